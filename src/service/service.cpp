// BeginService, the service object, its lists, its stop protocol and the poll thread's driver.
#include "service/service.h"

#include "service/service_object.h"

namespace velmor {

namespace {

constexpr timeval kIdleWait = {3, 0};
constexpr int64_t kAcceptPauseUs = 100000;

// A service that cannot be built must not leave anything behind; like every service torn
// down, it ends the start of the socket layer that the application made for it.
int32_t refuse_service() {
    platform::end_sockets();
    return -1;
}

}  // namespace

int32_t begin_service(int32_t mode, int32_t port, ConnectionFilter data_callback,
                      ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                      Service **out) {
    // A service without a data callback could only crash on its first item.
    if (!out || !data_callback) return refuse_service();
    ServiceObject *service = create_object<ServiceObject>(mode);
    if (!service) return refuse_service();
    if (!service->dispatcher_done_event.created() ||
        OpenListener(mode, port, service->listen_socket) < 0) {
        delete service;
        return -1;
    }
    service->data_callback = data_callback;
    service->accept_callback = accept_callback;
    service->closed_callback = closed_callback;
    // Without a wake-up a stop still happens, only after the wait under way times out.
    service->stop_wakeup.open();
    // A single-read service's sockets change from each wait to the next (a connection is read
    // once, then lingers and closes): following them would cost more system calls than the
    // remembering wait saves, so its waits stay plain.
    if (mode != SERVICE_STREAM_ONCE) service->waiter.open();
    if (!service->start_threads()) {
        delete service;
        return -1;
    }
    *out = service;
    return 0;
}

ServiceObject::ServiceObject(int32_t service_mode) : mode(service_mode) {
    if (!data_ready_event.create()) {
        // The one message the library shows; the service still runs, its dispatcher then
        // looks for items at short intervals instead of being woken.
        platform::show_message_box("CreateEvent failed.", "VELMOR ERROR");
    }
    dispatcher_done_event.create();
}

ServiceObject::~ServiceObject() {
    DestroyList(sessions);
    DestroyList(ready.load(std::memory_order_acquire));
    if (listen_socket != kNoSocket) platform::close_socket(listen_socket);
    // Every socket closes before the start of the socket layer ends: when it is the last
    // start, Windows resets whatever is still open, lingering replies included.
    lingering.close_all();
    stop_wakeup.close();
    platform::end_sockets();
}

bool ServiceObject::start_threads() {
    if (!poll_thread.start(&poll_body, this)) return false;
    if (dispatcher_thread.start(&dispatcher_body, this)) return true;
    request_stop();
    stop_wakeup.trigger();
    poll_thread.join();
    return false;
}

int32_t ServiceObject::IsRunning() {
    return stop_requested.load(std::memory_order_acquire) == 0 ? 1 : 0;
}

void ServiceObject::Release() {
    if (IsRunning()) request_stop();
    stop_wakeup.trigger();
    // The dispatcher signals this as its last act (it stays signalled if it ended early); the
    // poll thread's last act wakes a dispatcher that still waits.
    dispatcher_done_event.wait();
    poll_thread.join();
    dispatcher_thread.join();
    delete this;
}

Connection *ServiceObject::FirstSession() {
    platform::LockGuard guard(lock);
    return sessions;
}

int32_t ServiceObject::CloseSession(uint32_t id) {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next) {
        if (session->GetId() == id) {
            RemoveSession(session);
            return 0;
        }
    }
    return -1;
}

void ServiceObject::PrependSession(ConnectionObject *connection) {
    platform::LockGuard guard(lock);
    connection->next = sessions;
    sessions = connection;
}

namespace {

// Unlinks `connection` from the list at `head`: true if it was there.
bool unlink(ConnectionObject *&head, ConnectionObject *connection) {
    for (ConnectionObject **link = &head; *link; link = &(*link)->next) {
        if (*link == connection) {
            *link = connection->next;
            connection->next = nullptr;
            return true;
        }
    }
    return false;
}

}  // namespace

void ServiceObject::MoveToReady(ConnectionObject *connection) {
    platform::LockGuard guard(lock);
    if (unlink(sessions, connection)) QueueReady(connection);
}

// The ready queue is a stack that needs no lock: the poll thread pushes, the dispatcher takes
// it whole. So the dispatcher never contends for the lock the poll thread works under.
void ServiceObject::QueueReady(ConnectionObject *item) {
    ConnectionObject *head = ready.load(std::memory_order_relaxed);
    do {
        item->next = head;
    } while (!ready.compare_exchange_weak(head, item, std::memory_order_release,
                                          std::memory_order_relaxed));
}

void ServiceObject::RemoveSession(ConnectionObject *connection) {
    platform::LockGuard guard(lock);
    // Shut down first: the client sees the close at once, even while the poll thread waits
    // on the socket or an item still holds it.
    const Socket socket = connection->current_socket();
    if (socket != kNoSocket) platform::shutdown_both(socket);
    unlink(sessions, connection);
    delete connection;
}

ConnectionObject *ServiceObject::TakeReady() {
    return ready.exchange(nullptr, std::memory_order_acquire);
}

void ServiceObject::fill_sets(platform::SocketSet *read, platform::SocketSet *except,
                              bool sessions_in_except, bool listen_in_except) {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next) {
        // The read and exception sets take the same sessions, so one flag marks both.
        session->in_wait = read->add(session->current_socket());
        if (session->in_wait && sessions_in_except) except->add(session->current_socket());
    }
    if (!accepting_paused()) read->add(listen_socket);
    if (listen_in_except) except->add(listen_socket);
}

void ServiceObject::pause_accepting() {
    accept_resume_us = platform::monotonic_us() + kAcceptPauseUs;
}

bool ServiceObject::accepting_paused() {
    if (accept_resume_us == 0) return false;
    if (platform::monotonic_us() < accept_resume_us) return true;
    accept_resume_us = 0;
    return false;
}

int ServiceObject::wait_for_traffic(platform::SocketSet *read, platform::SocketSet *except,
                                    const timeval &timeout) {
    // Only single-read services park connections to close.
    platform::SocketSet closing;
    const bool tend_closes = mode == SERVICE_STREAM_ONCE;
    if (tend_closes) lingering.watch(&closing);
    // While accepting is paused the wait ends in time to take the listening socket back.
    const timeval paused_wait = {0, static_cast<long>(kAcceptPauseUs)};
    const timeval *limit = accept_resume_us != 0 ? &paused_wait : &timeout;
    const int reported =
        waiter.wait(read, except, limit, &stop_wakeup, tend_closes ? &closing : nullptr);
    if (tend_closes) lingering.tend(closing);
    return reported;
}

void DestroyList(ConnectionObject *head) {
    while (head) {
        ConnectionObject *next = head->next;
        delete head;
        head = next;
    }
}

int32_t IdleCycle(ServiceObject &service) {
    // No socket of its own: the poll thread just waits for the stop, without spinning.
    platform::SocketSet none_read;
    platform::SocketSet none_except;
    service.wait_for_traffic(&none_read, &none_except, kIdleWait);
    return 0;
}

namespace {

int32_t run_cycle(ServiceObject &service) {
    switch (service.mode) {
        case SERVICE_DATAGRAM: return DatagramCycle(service);
        case SERVICE_STREAM: return StreamCycle(service);
        case SERVICE_STREAM_ONCE: return SingleReadCycle(service);
        default: return IdleCycle(service);
    }
}

// Items that will never be delivered. Unless each is its own connection (single-read), its
// socket belongs to the listening socket or a live session, which the teardown closes.
void drop_undelivered(ServiceObject &service) {
    ConnectionObject *items = service.TakeReady();
    if (service.mode != SERVICE_STREAM_ONCE) {
        for (ConnectionObject *item = items; item; item = item->next) item->forget_socket();
    }
    DestroyList(items);
}

}  // namespace

void poll_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    while (service.IsRunning()) {
        const int32_t result = run_cycle(service);
        if (service.data_pending) {
            service.data_ready_event.signal();
            service.data_pending = false;
        }
        if (result < 0) break;
    }
    drop_undelivered(service);
    service.poll_finished.store(1, std::memory_order_release);
    service.data_ready_event.signal();
}

}  // namespace velmor
