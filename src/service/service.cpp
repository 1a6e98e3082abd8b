// The service object's life: BeginService, the teardown in its two forms (from an application
// thread, from one of the service's own callbacks), and the calls the application makes on a
// running service.
#include "service/service.h"

namespace velmor {

std::atomic<uint32_t> session_id_counter{0};

namespace {

constexpr uint32_t kLastSessionId = 0xB0000000u;

// A service that cannot be built must not leave anything behind; like every service torn
// down, it ends the start of the socket layer that the application made for it.
int32_t refuse_service(platform::Failure why) {
    platform::end_sockets();
    return failed(why);
}

// A thread that cannot start fails the service, and says so.
bool no_thread() {
    platform::set_failure(platform::Failure::NoResources);
    return false;
}

}  // namespace

int32_t begin_service(int32_t mode, const ListenerSource &source, ConnectionFilter data_callback,
                      ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                      Service **out) {
    // A service without a data callback could only crash on its first item.
    if (!out || !data_callback) return refuse_service(platform::Failure::InvalidArgument);
    ServiceObject *service = create_object<ServiceObject>(mode);
    if (!service) return refuse_service(platform::Failure::NoResources);
    service->data_callback = data_callback;
    service->accept_callback = accept_callback;
    service->closed_callback = closed_callback;
    if (!service->start(source)) {
        // The teardown makes system calls of its own: the start's failure is what says why.
        const platform::ErrorKept kept;
        delete service;
        return -1;
    }
    *out = service;
    return 0;
}

uint32_t next_session_id() {
    uint32_t current = session_id_counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = (current > kLastSessionId - 1 ? 0 : current) + 1;
    } while (!session_id_counter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

ServiceObject::ServiceObject(int32_t service_mode)
    : mode(mode_of(without_flags(service_mode))),
      inline_callbacks(asks_inline(service_mode)),
      shares_port(asks_shared_port(service_mode)) {
    set_default_options();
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
    destroy_list(retired.load(std::memory_order_acquire));
    destroy_list(ready.load(std::memory_order_acquire));
    take_back_given();
    // Every socket closes before the start of the socket layer ends: when it is the last
    // start, Windows resets whatever is still open, lingering replies included.
    lingering.close_all();
    close_flushing();
    if (listen_socket != kNoSocket) platform::close_socket(listen_socket);
    wakeup.close();
    platform::end_sockets();
}

bool ServiceObject::start(const ListenerSource &source) {
    const bool listening =
        source.handed != kNoSocket ? take_listener(source.handed) : open_listener(source.port);
    if (!listening) return false;
    if (start_threads()) {
        threads_started.store(true, std::memory_order_release);
        return true;
    }
    // A socket the service could not run on stays the application's: the teardown leaves it.
    if (source.handed != kNoSocket) listen_socket = kNoSocket;
    return false;
}

bool ServiceObject::start_threads() {
    // Without a wake-up the service still works, only later: a stop, a socket given back or
    // input to read again is seen when the wait under way times out.
    wakeup.open();
    // Every mode waits through the standing watch where the platform keeps one: a wake then
    // costs what its wait reported, however many sockets the service holds.
    waiter.open();
    if (inline_callbacks) {
        // No dispatcher: whoever ends the service finds it done already.
        dispatcher_done_event.signal();
        return poll_thread.start(&poll_body, this) || no_thread();
    }
    if (!poll_thread.start(&poll_body, this)) return no_thread();
    if (dispatcher_thread.start(&dispatcher_body, this)) return true;
    request_stop();
    wakeup.trigger();
    poll_thread.join();
    return no_thread();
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
            // Its end is being reported: it is ending already, and the report's object lives on.
            if (session->life.reporting()) return failed(platform::Failure::InvalidArgument);
            note_cause(session, EndCause::CloseSession);
            remove_session(session, SessionEnd::Aborted);
            return 0;
        }
    }
    // No session has the id: it ended, or never was.
    return failed(platform::Failure::NoSocket);
}

int32_t ServiceObject::SetDrainedCallback(ConnectionNotify callback) {
    if (!mode.reports_drained()) return failed(platform::Failure::InvalidArgument);
    drained_callback.store(callback, std::memory_order_release);
    return 0;
}

int32_t ServiceObject::SetRoomCallback(ConnectionNotify callback) {
    if (!mode.reports_drained()) return failed(platform::Failure::InvalidArgument);
    room_callback.store(callback, std::memory_order_release);
    return 0;
}

void destroy_list(ConnectionObject *head) {
    while (head) {
        ConnectionObject *next = head->next;
        delete head;
        head = next;
    }
}

}  // namespace velmor
