// The library's Service: one server on one local port, run by a poll thread and a dispatcher
// thread. One block goes one way: the poll thread (poll_thread.cpp, wait_reports.cpp,
// admission.cpp) reads it and hands it over; the dispatcher (dispatcher.cpp) takes it and calls the application.
// service.cpp holds the object's life: its beginning, its end, and the calls the application
// makes on it.
//
// Who owns what: the poll thread owns the listening socket, the sessions' sockets and the
// lingering closes, and it alone closes any of them (end_socket says which thread may do
// what). The hand-off between the two threads is the ready stack, its event and the counts of
// undelivered input. The rest is set before the threads start and stays as it is.
#ifndef VELMOR_SERVICE_H
#define VELMOR_SERVICE_H

#include "base/counters.h"
#include "connection/connection.h"
#include "platform/platform.h"
#include "service/lingering.h"
#include "service/modes.h"
#include "service/names.h"
#include "service/read_ahead.h"
#include "service/sessions_by_socket.h"
#include "service/socket_end.h"
#include "service/undelivered_input.h"
#include "service/wait_sets.h"
#include "velmor.h"

#include <atomic>
#include <cstdint>

namespace velmor {

// Where a service's listening socket comes from: a port to bind, or a socket the application
// hands in (kNoSocket: none), which the service takes only if it is of the mode's kind.
struct ListenerSource {
    int32_t port = 0;
    Socket handed = kNoSocket;
};

int32_t begin_service(int32_t mode, const ListenerSource &source, ConnectionFilter data_callback,
                      ConnectionFilter accept_callback, ConnectionNotify closed_callback,
                      Service **out);
// The same on a socket the application hands in (handed_listener.cpp): only one of the mode's
// kind is taken, and one that is refused is left open.
int32_t begin_service_on_socket(int32_t mode, Socket socket, ConnectionFilter data_callback,
                                ConnectionFilter accept_callback,
                                ConnectionNotify closed_callback, Service **out);

// Process-wide, shared by every service and changed atomically. The sum of every data
// callback's result: while it is 0 dispatchers deliver.
extern std::atomic<int32_t> callback_total;
// The last session id handed out.
extern std::atomic<uint32_t> session_id_counter;

// Ids run 1, 2, ..., 0xB0000000 and then start again at 1.
uint32_t next_session_id();

class ServiceObject final : public ::Service, public SocketHome, public SocketCloser {
public:

    explicit ServiceObject(int32_t mode);
    // Teardown: closes every socket it still owns and ends one start of the socket layer.
    ~ServiceObject();
    ServiceObject(const ServiceObject &) = delete;
    ServiceObject &operator=(const ServiceObject &) = delete;

    // ---- the application's calls (service.cpp) ----
    int32_t IsRunning() override;
    // From an application thread: stops, waits for both threads and frees the service. From
    // one of the service's own callbacks: requests the stop and returns; the thread that ran
    // the callback frees the service once it has left its loop (end_thread).
    void Release() override;
    Connection *FirstSession() override;
    int32_t CloseSession(uint32_t id) override;
    int32_t SetDrainedCallback(ConnectionNotify callback) override;
    int32_t SetOption(int32_t option, int32_t value) override;
    int32_t GetOption(int32_t option) override;
    int32_t SetRoomCallback(ConnectionNotify callback) override;
    int32_t EndSession(uint32_t id) override;
    int32_t GetCounters(VelmorCounters *out) override;

    // Opens the listening socket (or takes the one handed in) and starts the poll thread,
    // then the dispatcher. False, with nothing left running, if any of it fails; a socket
    // handed in is then the application's again, open.
    bool start(const ListenerSource &source);
    bool start_threads();

    // ---- the end of a socket's life (socket_end.cpp) ----
    void end_socket(ServiceSocket *socket, SocketEnd end);
    void give_back(ServiceSocket *socket) override { end_socket(socket, SocketEnd::GivenBack); }
    void close_now(ServiceSocket *socket) override { end_socket(socket, SocketEnd::Closed); }
    void resume_reading(ServiceSocket *socket) override { watch_again(socket); }
    void output_waiting(ServiceSocket *socket) override { watch_again(socket); }
    // Every session's watch in line with its state before the next wait.
    void resume_reading() { look_at_sessions_again(); }
    void last_item_delivered() override {
        endings_to_check.store(true, std::memory_order_release);
        wakeup.trigger();
    }

    // ---- the threads' bodies ----
    static void poll_body(void *argument);
    static void dispatcher_body(void *argument);

    // ---- what the tests look at; the lists are under `lock` ----
    ConnectionObject *first_session() const { return sessions; }
    ConnectionObject *first_ready() const { return ready.load(std::memory_order_acquire); }
    int sessions_listed() const { return session_count; }
    int admissions_waiting() const { return peer_names.waiting(); }
    // The places held against the session limit: every socket the service accepted, from its
    // accept until it closes or lingers (a session in any stage, an admission, a socket held
    // by the items of a session that is gone, one whose last output is still going out), and
    // for a moment a place freed while clients wait for one (take_place).
    int sessions_held() const { return places_held.load(std::memory_order_relaxed); }
    Socket listening_socket() const { return listen_socket; }
    bool listener_is_nonblocking() const { return listener_nonblocking; }
    // A test gave the listening socket's number to another socket: the next wait watches that
    // one afresh (a watch follows the socket it was made for, not its number).
    void listener_replaced() {
        listener_to_rewatch.store(true, std::memory_order_relaxed);
        look_at_sessions_again();
    }
    platform::Lock lock;

private:
    // ---- the poll thread (poll_thread.cpp) ----
    // One wait and what it reported, for every mode: the wait is on whole sets, or, where
    // the waiter keeps a standing watch, through it (see start_watching); the walk that
    // follows reads each reported session the same way.
    void cycle();
    bool read_ahead_of_wait();
    // Puts the sessions' sockets (in list order, while there is room, leaving out of the read
    // set those at their bound of input or above their mark of output; those with output
    // queued into the write set), the sockets still flushing, and then the listening socket
    // into the cycle's sets as the mode says, and marks the sessions that are in them.
    void fill_sets(WaitSets *sets);
    // What a session's socket is waited for now: read unless it is held (at its bound of
    // undelivered items, or above its mark of queued output), written while output waits.
    platform::SocketWaiter::Watch wanted(const ConnectionObject &session) const;
    // Waits for traffic, the wake-up and (single-read) the lingering closes, for the mode's
    // time-out at most, then does what came due (after_wait). Returns how many sockets the
    // wait reported, 0 after a time-out or a wake-up, -1 when it failed.
    int wait_for_traffic(Reported *reported);
    int wait_on_sets(Reported *reported);
    // Puts the watch in line with what changed on other threads, and with the listener.
    void prepare_watched_wait();
    int wait_watched(Reported *reported);
    // How long the wait may last: the mode's time-out, or less when something comes due
    // sooner (accepting resumes, an admission's look-up or a lingering close runs out).
    timeval wait_limit();
    // What other threads asked of the poll thread during its wait, and what came due: the
    // sockets given back, the lingering closes, the admissions whose look-up answered.
    void after_wait(const platform::SocketSet &lingering_readable);
    void read_listener();
    // Reads the datagrams that are queued (one system call for a batch, where the platform
    // has it) into new items on the ready queue. Read ahead of the cycle's wait, it takes
    // nothing when none is there, and says so with false.
    bool take_datagrams(bool ahead_of_wait);
    void hand_over_datagram(const char *bytes, int32_t got, const platform::Sender &sender);
    // Reads the sessions the wait reported, under `lock`.
    void walk_reported(Reported *reported);
    // What the sets say of one session.
    static platform::SocketWaiter::Report report_in_sets(const ConnectionObject &session,
                                                         const WaitSets &sets);
    void take_watched_report(const platform::SocketWaiter::Report &report,
                             Reported *reported);
    // Sends what a reported session has room for, then reads it if it may be read.
    void session_reported(ConnectionObject *session, const platform::SocketWaiter::Report &report,
                          bool room_to_end);

    // The standing watch (where the waiter keeps one): what each socket is waited for
    // changes only when a session joins, leaves, pauses or resumes, and a cycle looks only at
    // what its wait reported. Should the set refuse a change, the poll thread goes back to
    // the waits on whole sets for good (watching turns false), whose first wait puts the
    // set in line with them.
    void start_watching();
    void stop_watching() { watching = false; }
    // Puts what the session is waited for in line with its state (under `lock`).
    void update_watch(ConnectionObject *session);
    void watch_listener();
    // After a resume or output posted from another thread (under `lock`): every session's
    // watch in line with its state.
    void recheck_watches();
    // A report for a socket that no session has: one still flushing goes into `writable`
    // when it has room; any other is watched no more.
    void unclaimed_report(const platform::SocketWaiter::Report &report, Reported *reported);
    // Takes the session out of the table of the watched wait (under `lock`).
    void unwatch(ConnectionObject *session);
    // Any thread: wakes the poll thread to put every session's watch in line first.
    void look_at_sessions_again();
    // Any thread: wakes the poll thread to put the watch of this socket's session in line
    // first (its output or its bound of input changed), and only that one's.
    void watch_again(const ServiceSocket *socket);
    // Poll thread: the sessions of the sockets that watch_again named.
    void recheck_changed();
    // Sends what a session's socket has room for of its queued output: false when a send
    // failed, which ended the session.
    bool send_output(ConnectionObject *session);
    // The sockets whose session has ended and whose last output is still going out: those
    // with room send it, and those done settle.
    void flush_ended(const platform::SocketSet &writable);
    void close_flushing();
    void read_persistent(ConnectionObject *session, bool readable, bool urgent,
                         bool room_to_end);
    void read_single(ConnectionObject *session);
    // The ready queue's poll-thread side: queues an item of `bytes` for the dispatcher and
    // marks the batch pending; once delivery has ended the item is dropped instead.
    void hand_over(ConnectionObject *item, int32_t bytes);
    void drop_if_delivery_ended();
    // Signals the dispatcher once for everything handed over since the last signal.
    void wake_dispatcher();
    // A socket back on the poll thread lingers or closes; take_back_given settles those that
    // other threads gave back.
    void settle(ServiceSocket *socket);
    void take_back_given();
    // Whether the listening socket is left out of the read set this cycle: the session limit,
    // a pause in accepting, or the service's bound of undelivered input.
    bool listener_held();
    bool input_held();
    // A pending connection that cannot be accepted for want of descriptors keeps the
    // listening socket readable: waiting on it would turn the poll loop into a busy loop. So
    // accepting pauses a moment, while the sessions are still served.
    void pause_accepting();
    bool accepting_paused();

    // ---- the session list (session_life.cpp), under `lock` (re-entrant): the poll thread's,
    // and the application's session calls' ----
    void prepend_session(ConnectionObject *session);
    // Unlinks a session and hands it over as its own item.
    void move_to_ready(ConnectionObject *session);
    // The session is gone: unlinked and destroyed. Aborted, its socket is shut down at once
    // and its queue dropped; in order, the client reads the end after what is queued, and the
    // socket lingers. With a drained callback set, the session's end is queued behind its
    // items.
    void remove_session(ConnectionObject *session, SessionEnd end);

    // ---- a session's life (session_life.cpp) ----
    // The walk found the session's end (under `lock`): it is read no more, and its closed
    // callback comes in report_ends.
    void end_found(ConnectionObject *session, SessionEnd end);
    // The first cause of a session's end is the one it is counted by.
    static void note_cause(ConnectionObject *session, EndCause cause) {
        if (session->life.cause == EndCause::None) session->life.cause = cause;
    }
    // A read or send of the session failed just now: the cause its error says.
    static EndCause cause_of_failure();
    // After the walk, with no lock held: the closed callbacks of the ends found, each session
    // then going on as its end says (gone, or ending while it has output or items).
    void report_ends();
    void after_report(ConnectionObject *session);
    // Whether an ending session has nothing left: no output queued, no item undelivered.
    static bool has_nothing_left(const ConnectionObject &session);
    // The ending sessions with nothing left go (an orderly end's closed callback first).
    void finish_endings();
    // The idle limit: sessions and sockets that have been silent or stuck too long end.
    void sweep_idle();
    bool sweep_due();
    void sweep_session(ConnectionObject *session, int64_t limit_us);
    void sweep_flushing(int64_t limit_us);
    // The clock of the cycle: read once after each wait while an idle limit holds, else 0.
    void read_cycle_clock();
    // A socket that the service accepted takes a place; one that closes or lingers frees it.
    // A place freed while clients wait for one in the backlog is kept for them instead: it
    // stays counted until the next of them takes it, or an accept finds none left (the next
    // cycle, see admit_waiting). So whoever sees a place free sees the waiting clients settled,
    // and a client that connects after that never counts as one that waited.
    void take_place() {
        if (places_kept > 0) {
            --places_kept;
            return;
        }
        counters.sessions_most.raise_to(
            static_cast<uint64_t>(places_held.fetch_add(1, std::memory_order_relaxed)) + 1);
    }
    void free_place() {
        if (backlog_held_by_limit && listener_nonblocking) {
            ++places_kept;
            return;
        }
        places_held.fetch_sub(1, std::memory_order_relaxed);
    }
    // The waiting clients are settled (or cannot be taken now): the places kept are free.
    void free_kept_places() {
        if (places_kept == 0) return;
        places_held.fetch_sub(places_kept, std::memory_order_relaxed);
        places_kept = 0;
    }
    // Queues word for the room callback that the session's output fell below the mark.
    void hand_over_room(const ConnectionObject &session);
    // Frees a removed session: at once on the poll thread, else there at its next turn.
    void retire(ConnectionObject *session);
    // Queues the end of a session behind its items, for the drained callback.
    void hand_over_end(const ConnectionObject &session);
    // Puts an item on the ready stack, which needs no lock.
    void push_ready(ConnectionObject *item);

    // ---- the options (options.cpp: every option's range, default and application) ----
    void set_default_options();
    // Poll thread, before each cycle's reads and before every read of the datagram socket:
    // what the sizing options changed takes effect (the wait sets and the lingering room grow
    // with the limit; the datagram buffers with their size). Two loads when nothing changed.
    void apply_size_options() {
        if (session_limit.load(std::memory_order_relaxed) != applied_session_limit ||
            datagram_size.load(std::memory_order_acquire) != applied_datagram_size)
            resize_for_options();
    }
    void resize_for_options();
    void resize_datagram_buffers(int32_t size);
    // Poll thread, for a session admitted now: the read size it gets, the poll thread's read
    // buffer grown to it first (as far as the memory allows).
    int32_t read_size_for_admission(int32_t wanted);
    char *read_buffer() { return large_read_buffer ? large_read_buffer.get() : receive_buffer; }
    // Whether the places held leave room for another admission.
    bool at_session_limit() const {
        return sessions_held() - places_kept >= session_limit.load(std::memory_order_relaxed);
    }

    // ---- admission (admission.cpp) ----
    bool open_listener(int32_t port);
    void stop_listening();
    // A socket handed in becomes the listening socket if it is of the mode's kind (handed_listener.cpp).
    bool take_listener(Socket handed);
    // Accepts one pending connection; it becomes a session once its peer is named (see
    // names.h) and the accept callback lets it in.
    void admit();
    // After each wait: the admissions whose peer text is ready go on.
    void complete_admissions();
    void admit_waiting();
    void let_in(ConnectionObject *session);
    ConnectionObject *prepare_session(Socket accepted);

    // ---- the dispatcher (dispatcher.cpp) ----
    void wait_for_items();
    ConnectionObject *take_ready() { return ready.exchange(nullptr); }
    // Calls the data callback for each item, until a stop is requested: returns the first
    // item dropped (null when all were delivered).
    ConnectionObject *deliver(ConnectionObject *items);
    void finish_batch(ConnectionObject *items, ConnectionObject *first_dropped);
    // Delivers what is on the ready queue as one batch: the dispatcher's round, and the poll
    // thread's own in the inline form. False once the process-wide total has ended delivery.
    bool deliver_ready();
    // Delivery has ended for good: what is read from now on is dropped.
    void end_delivery();

    // ---- the object's life (service.cpp) ----
    void request_stop() { stop_requested.store(1, std::memory_order_release); }
    bool stopping() const { return stop_requested.load(std::memory_order_acquire) != 0; }
    bool delivery_ended() const { return delivery_over.load(std::memory_order_acquire); }
    // Waits for both threads and frees the service.
    void tear_down();
    // The last act of the poll thread and of the dispatcher: the one whose callback released
    // the service waits for the other thread and frees the service.
    void end_thread(platform::Thread &own, platform::Thread &other, platform::Event *other_done);

    // The fields, in groups that start cache lines of their own: the poll thread's, the
    // hand-off between the two threads, and what stays as it is while the service runs; then
    // the poll thread's additions. A line that both threads write moves between processors on
    // every write, so the poll thread's lock and flags keep off the lines of the hand-off.

    // The poll thread's (and the lock's, which the application's session calls take too).
    // The lock is held while the poll thread builds a wait's sets and across its walk of the
    // sessions after the wait, the closed callbacks included: a closed callback may call
    // FirstSession and CloseSession (on another session), which take it again. The accept
    // callback runs before the walk, and the data callback on the dispatcher, both without it.
    ConnectionObject *sessions = nullptr;
    int session_count = 0;  // under `lock`
    // The session the poll thread's walk goes on with (under `lock`): a callback in the walk
    // may remove any other session, that one too, and remove_session then moves this on.
    ConnectionObject *walk_next = nullptr;
    // The ends the walk found, to report once it has let go of the lock. Poll thread only.
    ConnectionObject *ends_to_report = nullptr;
    Socket listen_socket = kNoSocket;
    // The port it is bound to, as the system reports it (0 without a socket).
    int32_t local_port = 0;
    // Whether the listening socket's switch to non-blocking took: reading ahead of a wait
    // needs it, or the read would wait for a datagram (and a stop) without limit.
    bool listener_nonblocking = false;
    char receive_buffer[kReadSize];
    // Where sessions are read once a session buffer above kReadSize was asked for: as large as
    // the largest read size given (read_buffer() says which). Poll thread only.
    Block large_read_buffer;
    int32_t read_buffer_size = kReadSize;
    // A datagram service's batch of reads: kDatagramBatch buffers of datagram_read_size bytes
    // (null without the memory: one datagram a read, into datagram_single, or receive_buffer
    // while that size is kReadSize).
    static constexpr int32_t kDatagramBatch = 16;
    Block datagram_batch;
    Block datagram_single;
    int32_t datagram_read_size = kReadSize;
    bool data_pending = false;  // poll thread only

    // The hand-off: the poll thread queues and signals, the dispatcher takes. The ready queue
    // is a stack that needs no lock, so the dispatcher never contends for the poll thread's.
    alignas(platform::kCacheLine) std::atomic<ConnectionObject *> ready{nullptr};
    platform::Event data_ready_event;
    UndeliveredInput undelivered;
    // The delivering thread's (the dispatcher, or the poll thread in the inline form).
    Tally items_delivered;

    // Written once or not at all while the service runs.
    alignas(platform::kCacheLine) std::atomic<uint8_t> stop_requested{0};
    std::atomic<uint8_t> poll_finished{0};
    // Set by a dispatcher that the process-wide total ended: what is read is then dropped.
    std::atomic<bool> delivery_over{false};
    const Mode &mode;
    // VELMOR_SERVICE_INLINE: the poll thread delivers what it read itself (deliver_ready).
    const bool inline_callbacks;
    // VELMOR_SERVICE_SHARED_PORT: the listener lets other sockets bind its port.
    const bool shares_port;
    platform::Thread poll_thread;
    platform::Thread dispatcher_thread;
    platform::Event dispatcher_done_event;

public:
    // Set by begin_service before the threads start.
    ConnectionFilter data_callback = nullptr;
    ConnectionFilter accept_callback = nullptr;
    ConnectionNotify closed_callback = nullptr;

private:
    // Set at any time by the application; read when a session ends and when its end is
    // delivered.
    std::atomic<ConnectionNotify> drained_callback{nullptr};
    std::atomic<ConnectionNotify> room_callback{nullptr};
    // The options (see the public header), set by any thread, read by the poll thread; their
    // defaults are set by the constructor (set_default_options, options.cpp).
    std::atomic<int32_t> idle_limit_ms{0};
    std::atomic<int32_t> keepalive_s{0};
    std::atomic<int32_t> session_limit{0};
    std::atomic<int32_t> session_buffer{0};
    std::atomic<int32_t> datagram_size{0};
    std::atomic<uint64_t> poll_thread_id{0};
    std::atomic<uint64_t> dispatcher_thread_id{0};
    // The first Release claims the teardown; one made from a callback names the thread that
    // finishes it.
    std::atomic<bool> release_claimed{false};
    // Set once both threads run: a start that failed leaves the listener to the teardown (a
    // socket handed in then stays the application's, open).
    std::atomic<bool> threads_started{false};
    std::atomic<uint64_t> released_by_thread{0};

    // The poll thread's again, on lines of their own: several change every cycle.

    // What Post does, on any thread, and what the poll thread sends of it: a line of its own.
    alignas(platform::kCacheLine) OutputCounters output_counters;

    // Ends the poll thread's wait: a stop, a socket given back, input to read again.
    alignas(platform::kCacheLine) platform::Wakeup wakeup;
    // Sockets given back by other threads, for the poll thread to close.
    std::atomic<ServiceSocket *> given_back{nullptr};
    // Sessions that other threads removed, for the poll thread to free (see retire).
    std::atomic<ConnectionObject *> retired{nullptr};
    // The poll thread's waits: through its standing watch where it keeps one, else on sets.
    platform::SocketWaiter waiter;
    // Single-read connections whose reply is out, waiting for the client to finish.
    LingeringCloser lingering{*this};
    // The sets of the waits on sets, and the option values the poll thread has applied.
    WaitSets wait_sets;
    int32_t applied_session_limit = 0;
    int32_t applied_datagram_size = kReadSize;
    // Sockets given back with Post output still queued, sent before they settle (a client that
    // finished its stream still gets every reply). Linked through ServiceSocket::next.
    ServiceSocket *flushing = nullptr;
    // When accepting resumes after it ran out of descriptors (0: not paused). Poll thread only.
    int64_t accept_resume_us = 0;
    // Datagram services only; poll thread only.
    ReadAhead read_ahead;
    // Stream services only: the admissions waiting for their peer's reverse look-up.
    PeerNames peer_names{wakeup};

    // The standing watch (see start_watching). Poll thread only, but for the sessions' table,
    // which leaves on any thread change (under `lock`).
    bool watching = false;
    SessionsBySocket sessions_by_socket;
    platform::SocketWaiter::Watch listener_watched;
    // Set before the poll thread is woken for a session that may be read again or has output
    // waiting: the next watched wait looks at every session once.
    std::atomic<bool> watches_to_check{false};
    // The sockets that watch_again named since the last wait; past their room, every
    // session is looked at instead (watches_to_check).
    static constexpr int kChangedRoom = 64;
    platform::Lock changed_lock;
    Socket changed_sockets[kChangedRoom];
    int changed_count = 0;
    std::atomic<bool> sockets_changed{false};
    std::atomic<bool> listener_to_rewatch{false};

    // Every socket the service accepted until it closes or lingers (see sessions_held). The
    // poll thread changes it, and tests read it.
    std::atomic<int> places_held{0};
    // The poll thread's counters (counters.h), beside the counts it changes anyway.
    PollCounters counters;
    // Whether the listener was held at the session limit since an accept last found the
    // backlog empty: the clients accepted until one does waited for a place. Poll thread only.
    bool backlog_held_by_limit = false;
    // Places freed while it was set, still counted in places_held (see take_place). Poll thread
    // only.
    int places_kept = 0;
    // Set when an ending session may have nothing left: the poll thread looks at the endings.
    std::atomic<bool> endings_to_check{false};
    // The idle limit as the poll thread applies it, its clock for this cycle, and when it next
    // looks for idle sessions. Poll thread only.
    int64_t idle_limit_us = 0;
    int64_t cycle_now_us = 0;
    int64_t next_sweep_us = 0;
};

void destroy_list(ConnectionObject *head);

}  // namespace velmor

#endif
