// BeginService, the service object, its lists, its stop protocol and the poll thread's driver.
#include "service/service.h"

#include "service/service_object.h"

#include "frame/callbacks.h"

#include <algorithm>
#include <cstring>

namespace velmor {

namespace {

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
    if (!open_listener(mode, port, service->listen_socket, &service->listener_nonblocking)) {
        delete service;
        return -1;
    }
    service->data_callback = data_callback;
    service->accept_callback = accept_callback;
    service->closed_callback = closed_callback;
    // Without a wake-up the service still works, only later: a stop, a socket given back or
    // input to read again is seen when the wait under way times out.
    service->wakeup.open();
    if (service->traits.keeps_wait_set) service->waiter.open();
    if (!service->start_threads()) {
        delete service;
        return -1;
    }
    *out = service;
    return 0;
}

ServiceObject::ServiceObject(int32_t service_mode)
    : mode(service_mode), traits(traits_of(service_mode)) {
    const bool data_ready = data_ready_event.create();
    const bool dispatcher_done = dispatcher_done_event.create();
    if (!data_ready || !dispatcher_done) {
        // The one message the library shows; the service still runs. Without its event the
        // dispatcher looks for items at short intervals instead of being woken; without the
        // other, Release joins the dispatcher without waiting for its signal first.
        platform::show_message_box("CreateEvent failed.", "VELMOR ERROR");
    }
}

ServiceObject::~ServiceObject() {
    // The threads have ended: whatever is given back from here on is closed below.
    peer_names.stop();
    peer_names.destroy_waiting();
    destroy_list(sessions);
    destroy_list(ready.load(std::memory_order_acquire));
    take_back_given();
    // Every socket closes before the start of the socket layer ends: when it is the last
    // start, Windows resets whatever is still open, lingering replies included.
    lingering.close_all();
    if (listen_socket != kNoSocket) platform::close_socket(listen_socket);
    wakeup.close();
    platform::end_sockets();
}

bool ServiceObject::start_threads() {
    if (!poll_thread.start(&poll_body, this)) return false;
    if (dispatcher_thread.start(&dispatcher_body, this)) return true;
    request_stop();
    wakeup.trigger();
    poll_thread.join();
    return false;
}

int32_t ServiceObject::IsRunning() { return stopping() ? 0 : 1; }

void ServiceObject::Release() {
    // A second release can come only from another callback, while the first one's thread
    // still ends the service: that one finishes it.
    if (release_claimed.exchange(true, std::memory_order_acq_rel)) return;
    request_stop();
    wakeup.trigger();
    const uint64_t caller = platform::current_thread_id();
    if (caller == poll_thread_id.load(std::memory_order_relaxed) ||
        caller == dispatcher_thread_id.load(std::memory_order_relaxed)) {
        // A callback of this service: waiting here for its own thread would never end.
        released_by_thread.store(caller, std::memory_order_relaxed);
        return;
    }
    tear_down();
}

void ServiceObject::tear_down() {
    // The dispatcher signals this as its last act (it stays signalled if it ended early); the
    // poll thread's last act wakes a dispatcher that still waits.
    dispatcher_done_event.wait();
    poll_thread.join();
    dispatcher_thread.join();
    delete this;
}

void ServiceObject::end_thread(platform::Thread &own, platform::Thread &other,
                               platform::Event *other_done) {
    if (released_by_thread.load(std::memory_order_relaxed) != platform::current_thread_id())
        return;
    if (other_done) other_done->wait();
    other.join();
    own.detach();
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
            if (session == reporting_closed) return -1;
            remove_session(session, SessionEnd::Aborted);
            return 0;
        }
    }
    return -1;
}

void ServiceObject::prepend_session(ConnectionObject *session) {
    platform::LockGuard guard(lock);
    session->next = sessions;
    sessions = session;
    ++session_count;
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

void ServiceObject::move_to_ready(ConnectionObject *session) {
    platform::LockGuard guard(lock);
    if (session == walk_next) walk_next = session->next;
    if (!unlink(sessions, session)) return;
    --session_count;
    hand_over(session, session->data_length);
}

// The ready queue is a stack that needs no lock: the poll thread pushes, the dispatcher takes
// it whole. So the dispatcher never contends for the lock the poll thread works under.
void ServiceObject::hand_over(ConnectionObject *item, int32_t bytes) {
    if (delivery_ended()) {
        delete item;
        return;
    }
    undelivered.count_queued(bytes);
    ConnectionObject *head = ready.load(std::memory_order_relaxed);
    do {
        item->next = head;
    } while (!ready.compare_exchange_weak(head, item));
    // Every item wakes the dispatcher, one without data too (a probe that connected and
    // closed, an empty datagram): it holds a descriptor or a place until it is delivered.
    data_pending = true;
}

void ServiceObject::remove_session(ConnectionObject *session, SessionEnd end) {
    platform::LockGuard guard(lock);
    // Shut down first: the client sees the close at once, even while the poll thread waits
    // on the socket or an item still holds it. A client that finished its stream gets the
    // replies to what is still queued: its socket closes with the last of them.
    const Socket socket = session->current_socket();
    if (end == SessionEnd::Aborted && socket != kNoSocket) platform::shutdown_both(socket);
    if (session == walk_next) walk_next = session->next;
    if (unlink(sessions, session)) --session_count;
    hand_over_end(*session);
    delete session;
}

void ServiceObject::report_closed(ConnectionObject *session) {
    if (!closed_callback) return;
    reporting_closed = session;
    call_notify(closed_callback, session);
    reporting_closed = nullptr;
}

int32_t ServiceObject::SetDrainedCallback(ConnectionNotify callback) {
    if (!traits.reports_drained) return -1;
    drained_callback.store(callback, std::memory_order_release);
    return 0;
}

// Queued like an item, the end comes to the dispatcher after every item of the session that
// was queued before it, and no item of the session is queued after it: the session is gone.
void ServiceObject::hand_over_end(const ConnectionObject &session) {
    if (!drained_callback.load(std::memory_order_acquire) || delivery_ended() || stopping())
        return;
    ConnectionObject *end = ConnectionObject::create_client();
    if (!end) return;  // without memory the report is lost, never an item
    end->end_of_session = true;
    end->id = session.id;
    std::memcpy(end->peer_name, session.peer_name, std::strlen(session.peer_name) + 1);
    ConnectionObject *head = ready.load(std::memory_order_relaxed);
    do {
        end->next = head;
    } while (!ready.compare_exchange_weak(head, end));
    // CloseSession ends sessions from other threads, which cannot use data_pending.
    if (platform::current_thread_id() == poll_thread_id.load(std::memory_order_relaxed)) {
        data_pending = true;
    } else {
        data_ready_event.signal();
    }
}

ConnectionObject *ServiceObject::take_ready() { return ready.exchange(nullptr); }

void ServiceObject::give_back(ServiceSocket *socket) {
    if (platform::current_thread_id() == poll_thread_id.load(std::memory_order_relaxed)) {
        dispose(socket);
        return;
    }
    ServiceSocket *head = given_back.load(std::memory_order_relaxed);
    do {
        socket->next = head;
    } while (!given_back.compare_exchange_weak(head, socket, std::memory_order_release,
                                               std::memory_order_relaxed));
    wakeup.trigger();
}

void ServiceObject::resume_reading() { wakeup.trigger(); }

void ServiceObject::dispose(ServiceSocket *socket) {
    if (socket->lingers() && !stopping()) {
        lingering.linger(socket);
        return;
    }
    waiter.forget(socket->handle());
    socket->close_and_free();
}

void ServiceObject::take_back_given() {
    ServiceSocket *socket = given_back.exchange(nullptr, std::memory_order_acquire);
    while (socket) {
        ServiceSocket *next = socket->next;
        dispose(socket);
        socket = next;
    }
}

void ServiceObject::drop_if_delivery_ended() {
    if (!delivery_ended() || !ready.load(std::memory_order_relaxed)) return;
    // Queued before the dispatcher ended; never to be delivered.
    for (ConnectionObject *item = take_ready(); item;) {
        ConnectionObject *next = item->next;
        if (!item->end_of_session) undelivered.count_dropped(item->data_length);
        delete item;
        item = next;
    }
}

void ServiceObject::fill_sets(platform::SocketSet *read, platform::SocketSet *except) {
    platform::LockGuard guard(lock);
    for (ConnectionObject *session = sessions; session; session = session->next) {
        // A session whose items wait for delivery at their bound is not read until the
        // dispatcher has taken some: its client is slowed by flow control, and only it.
        const ServiceSocket *shared = session->service_socket();
        session->in_wait =
            !(shared && shared->at_bound()) && read->add(session->current_socket());
        if (session->in_wait && traits.sessions_in_except) except->add(session->current_socket());
    }
    if (!listener_held()) read->add(listen_socket);
    if (traits.listen_in_except) except->add(listen_socket);
}

bool ServiceObject::listener_held() {
    if (input_held()) return true;
    if (!traits.admits_sessions) return false;
    if (session_count + peer_names.waiting() >= kMostSessions) return true;
    return accepting_paused();
}

bool ServiceObject::input_held() {
    // Once delivery has ended nothing is queued any more: what is read is dropped.
    return traits.most_undelivered_items != 0 && !delivery_ended() &&
           undelivered.hold_if_full(traits.most_undelivered_items, traits.most_undelivered_bytes);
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

namespace {

int64_t to_us(const timeval &value) {
    return static_cast<int64_t>(value.tv_sec) * 1000000 + value.tv_usec;
}

timeval to_timeval(int64_t microseconds) {
    timeval value{};
    value.tv_sec = static_cast<decltype(value.tv_sec)>(microseconds / 1000000);
    value.tv_usec = static_cast<decltype(value.tv_usec)>(microseconds % 1000000);
    return value;
}

}  // namespace

int ServiceObject::wait_for_traffic(platform::SocketSet *read, platform::SocketSet *except) {
    platform::SocketSet closing;
    if (traits.lingering_closes) lingering.watch(&closing);
    const timeval limit = wait_limit();
    const int reported = waiter.wait(read, except, &limit, &wakeup,
                                     traits.lingering_closes ? &closing : nullptr);
    after_wait(closing);
    return reported;
}

timeval ServiceObject::wait_limit() {
    int64_t limit_us = to_us(traits.wait);
    if (accept_resume_us != 0) limit_us = std::min(limit_us, kAcceptPauseUs);
    const int64_t admission_due_us = peer_names.next_deadline_us();
    const int64_t linger_due_us = lingering.next_deadline_us();
    // Most waits have nothing due: they need not read the clock.
    if (admission_due_us < 0 && linger_due_us < 0) return to_timeval(limit_us);
    const int64_t now = platform::monotonic_us();
    for (const int64_t due_us : {admission_due_us, linger_due_us}) {
        if (due_us >= 0) limit_us = std::min(limit_us, std::max<int64_t>(0, due_us - now));
    }
    return to_timeval(limit_us);
}

void ServiceObject::after_wait(const platform::SocketSet &lingering_readable) {
    take_back_given();
    if (traits.lingering_closes) lingering.close_finished(lingering_readable);
    drop_if_delivery_ended();
    complete_admissions(*this);
}

void destroy_list(ConnectionObject *head) {
    while (head) {
        ConnectionObject *next = head->next;
        delete head;
        head = next;
    }
}

void idle_cycle(ServiceObject &service) {
    // No socket of its own: the poll thread just waits for the stop, without spinning.
    platform::SocketSet none_read;
    platform::SocketSet none_except;
    service.wait_for_traffic(&none_read, &none_except);
}

bool UndeliveredInput::over_as_last_seen(int64_t most_items, int64_t most_bytes) const {
    return queued_items_ - delivered_items_seen_ >= most_items ||
           queued_bytes_ - delivered_bytes_seen_ >= most_bytes;
}

bool UndeliveredInput::over(int64_t most_items, int64_t most_bytes) const {
    return queued_items_ - delivered_items_.load() >= most_items ||
           queued_bytes_ - delivered_bytes_.load() >= most_bytes;
}

bool UndeliveredInput::hold_if_full(int64_t most_items, int64_t most_bytes) {
    if (!over_as_last_seen(most_items, most_bytes)) return false;
    delivered_items_seen_ = delivered_items_.load();
    delivered_bytes_seen_ = delivered_bytes_.load();
    if (!over_as_last_seen(most_items, most_bytes)) return false;
    // Held first, then looked at again: either this second look sees a batch the dispatcher
    // delivered meanwhile, or the dispatcher sees the hold and wakes the poll thread.
    held_.store(true);
    if (over(most_items, most_bytes)) return true;
    held_.store(false);
    return false;
}

bool UndeliveredInput::count_delivered(int64_t items, int64_t bytes) {
    delivered_items_.fetch_add(items);
    delivered_bytes_.fetch_add(bytes);
    return held_.load() && held_.exchange(false);
}

namespace {

// Items that will never be delivered.
void drop_undelivered(ServiceObject &service) { destroy_list(service.take_ready()); }

}  // namespace

void poll_body(void *argument) {
    ServiceObject &service = *static_cast<ServiceObject *>(argument);
    service.poll_thread_id.store(platform::current_thread_id(), std::memory_order_relaxed);
    while (service.IsRunning()) {
        service.traits.cycle(service);
        if (service.data_pending) {
            service.data_ready_event.signal();
            service.data_pending = false;
        }
    }
    drop_undelivered(service);
    service.poll_finished.store(1, std::memory_order_release);
    service.data_ready_event.signal();
    service.end_thread(service.poll_thread, service.dispatcher_thread,
                       &service.dispatcher_done_event);
}

}  // namespace velmor
