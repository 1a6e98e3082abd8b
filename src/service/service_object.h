// The library's Service: one server on one local port, run by a poll thread and a dispatcher
// thread.
//
// Who owns what: the poll thread waits on the listening socket, the sessions' sockets and the
// lingering closes, and it alone closes any of them. Another thread that ends a session
// (CloseSession, the dispatcher letting go of a removed session's last item) shuts its socket
// down, so the client sees the close at once, and gives it back; the poll thread closes it
// after its current wait, which the give-back ends. A socket number therefore cannot be reused
// while a wait holds it.
#ifndef VELMOR_SERVICE_OBJECT_H
#define VELMOR_SERVICE_OBJECT_H

#include "connection/connection.h"
#include "platform/platform.h"
#include "service/lingering.h"
#include "service/names.h"
#include "velmor.h"

#include <atomic>
#include <cstdint>

namespace velmor {

// Process-wide, shared by every service and changed atomically. The sum of every data
// callback's result: while it is 0 dispatchers deliver.
extern std::atomic<int32_t> callback_total;
// The last session id handed out.
extern std::atomic<uint32_t> session_id_counter;

// Ids run 1, 2, ..., 0xB0000000 and then start again at 1.
uint32_t next_session_id();

class ServiceObject;

// Whether a datagram cycle reads before it waits. While reading ahead finds datagrams it goes
// on; each time it finds none, more of the cycles that follow wait first (up to 64), so that
// sparse traffic does not pay a read for nothing in every cycle.
class ReadAhead {
public:
    bool worth_trying() {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }
    void after_try(bool found);

private:
    static constexpr int kMostSkipped = 64;
    int misses_ = 0;
    int skip_ = 0;
};

// What each mode does, in one place (traits_of); what a mode leaves unset is false or 0.
struct ModeTraits {
    void (*cycle)(ServiceObject &service);
    // The poll thread's wait in each cycle.
    timeval wait;
    // Whether the sessions' sockets, and the listening socket, go into the exception set.
    // (A persistent-session service leaves its listener out: it stops only when released.)
    bool sessions_in_except;
    bool listen_in_except;
    // Whether connections close after their reply only once the client has finished.
    bool lingering_closes;
    // Whether a batch is delivered in arrival order (else newest first, as it is queued).
    bool oldest_first;
    // Whether the poll thread keeps its wait set from wait to wait (see SocketWaiter).
    bool keeps_wait_set;
    // Whether an item holds its own connection, which its delivery ends.
    bool item_is_connection;
    // Whether the listening socket accepts sessions (else it is read: datagrams).
    bool admits_sessions;
    // Whether sessions outlive their items, so that the end of one can be reported once its
    // items are delivered (SetDrainedCallback).
    bool reports_drained;
    // What the service keeps undelivered at most before it leaves the listening socket out
    // of its waits (0: no bound of the service's own; a persistent session has its own).
    int64_t most_undelivered_items;
    int64_t most_undelivered_bytes;
};

// A mode outside the three has no socket and no cycle but a wait for the stop.
const ModeTraits &traits_of(int32_t mode);

// How a session ends: its client finished its stream (what is still queued of it is
// answered, and the socket closes with the last of it), or at once (a reset, an error,
// urgent data, CloseSession, the stop).
enum class SessionEnd { Finished, Aborted };

// A service's undelivered items (datagrams, single-read connections), held at a bound:
// `queued` counts what the poll thread handed over, `delivered` what the dispatcher took off
// since; each is written by one thread. (A persistent session counts its own: ServiceSocket.)
class UndeliveredInput {
public:
    // Poll thread.
    void count_queued(int32_t bytes) {
        ++queued_items_;
        queued_bytes_ += bytes;
    }
    // Poll thread, for an item it dropped itself.
    void count_dropped(int32_t bytes) {
        --queued_items_;
        queued_bytes_ -= bytes;
    }
    // Poll thread: whether the bounds are reached. When they are, the input is held: the
    // dispatcher's next batch wakes the poll thread (count_delivered says so).
    bool hold_if_full(int64_t most_items, int64_t most_bytes);
    // Dispatcher, after a batch: true when the poll thread waits for it.
    bool count_delivered(int64_t items, int64_t bytes);

private:
    bool over(int64_t most_items, int64_t most_bytes) const;
    bool over_as_last_seen(int64_t most_items, int64_t most_bytes) const;
    int64_t queued_items_ = 0;
    int64_t queued_bytes_ = 0;
    // What the poll thread last read of the dispatcher's counts: they only grow, so what is
    // undelivered by these is never less than by the real ones, and the shared counts are
    // read only when these say full.
    int64_t delivered_items_seen_ = 0;
    int64_t delivered_bytes_seen_ = 0;
    std::atomic<int64_t> delivered_items_{0};
    std::atomic<int64_t> delivered_bytes_{0};
    std::atomic<bool> held_{false};
};

class ServiceObject final : public ::Service, public SocketHome {
public:
    // Sessions a stream service holds at most, admissions under way included.
    static constexpr int kMostSessions = platform::SocketSet::kCapacity;

    explicit ServiceObject(int32_t mode);
    // Teardown: closes every socket it still owns and ends one start of the socket layer.
    ~ServiceObject();
    ServiceObject(const ServiceObject &) = delete;
    ServiceObject &operator=(const ServiceObject &) = delete;

    int32_t IsRunning() override;
    // From an application thread: stops, waits for both threads and frees the service. From
    // one of the service's own callbacks: requests the stop and returns; the thread that ran
    // the callback frees the service once it has left its loop (end_thread).
    void Release() override;
    Connection *FirstSession() override;
    int32_t CloseSession(uint32_t id) override;
    int32_t SetDrainedCallback(ConnectionNotify callback) override;

    void give_back(ServiceSocket *socket) override;
    void resume_reading() override;

    // Starts the poll thread, then the dispatcher. False, with nothing left running, if
    // either cannot be started.
    bool start_threads();
    // The last act of the poll thread and of the dispatcher: the one whose callback released
    // the service waits for the other thread and frees the service.
    void end_thread(platform::Thread &own, platform::Thread &other, platform::Event *other_done);

    // The lists, under `lock` (re-entrant); the ready queue needs none.
    void prepend_session(ConnectionObject *session);
    // Unlinks a session and hands it over: a single-read session becomes its own item.
    void move_to_ready(ConnectionObject *session);
    // Poll thread: queues an item of `bytes` for the dispatcher and marks the batch pending;
    // once delivery has ended the item is dropped instead.
    void hand_over(ConnectionObject *item, int32_t bytes);
    // Ends a session: unlinked and destroyed; its socket is shut down at once if aborted.
    // With a drained callback set, the session's end is queued behind its items.
    void remove_session(ConnectionObject *session, SessionEnd end);
    // Poll thread, under `lock`: calls the closed callback for a session that has ended.
    // CloseSession on that session from inside it finds none, as the session is removed
    // when the callback returns.
    void report_closed(ConnectionObject *session);
    ConnectionObject *take_ready();

    void request_stop() { stop_requested.store(1, std::memory_order_release); }
    bool stopping() const { return stop_requested.load(std::memory_order_acquire) != 0; }

    // Poll thread. Waits for the cycle's sets, the wake-up and the lingering closes, for the
    // mode's time-out at most, then does what came due (after_wait). Returns what the
    // socket layer's wait returns for the two sets.
    int wait_for_traffic(platform::SocketSet *read, platform::SocketSet *except);
    // Puts the sessions' sockets (in list order, while there is room, leaving out those at
    // their bound) and then the listening socket into the cycle's sets as the mode says,
    // and marks the sessions that are in them.
    void fill_sets(platform::SocketSet *read, platform::SocketSet *except);

    // A pending connection that cannot be accepted for want of descriptors keeps the
    // listening socket readable: waiting on it would turn the poll loop into a busy loop.
    // So accepting pauses a moment, while the sessions are still served.
    void pause_accepting();
    bool accepting_paused();
    // Poll thread: whether the listening socket is left out of the read set this cycle: the
    // session limit, a pause in accepting, or the service's bound of undelivered input.
    bool listener_held();
    bool input_held();

    bool delivery_ended() const { return delivery_over.load(std::memory_order_acquire); }

    // The fields, in groups that start cache lines of their own:
    // the poll thread's, the hand-off between the two threads, and what stays as it is while
    // the service runs; then the poll thread's additions. A line that both threads write
    // moves between processors on every write, so the poll thread's lock and flags keep off
    // the lines of the hand-off.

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
    // The session whose closed callback runs (under `lock`), or null.
    ConnectionObject *reporting_closed = nullptr;
    Socket listen_socket = kNoSocket;
    // Whether the listening socket's switch to non-blocking took: reading ahead of a wait
    // needs it, or the read would wait for a datagram (and a stop) without limit.
    bool listener_nonblocking = false;
    char receive_buffer[kReadSize];
    bool data_pending = false;  // poll thread only
    platform::Lock lock;

    // The hand-off: the poll thread queues and signals, the dispatcher takes.
    alignas(platform::kCacheLine) std::atomic<ConnectionObject *> ready{nullptr};
    platform::Event data_ready_event;
    UndeliveredInput undelivered;

    // Written once or not at all while the service runs.
    alignas(platform::kCacheLine) std::atomic<uint8_t> stop_requested{0};
    std::atomic<uint8_t> poll_finished{0};
    // Set by a dispatcher that the process-wide total ended: what is read is then dropped.
    std::atomic<bool> delivery_over{false};
    const int32_t mode;
    const ModeTraits &traits;
    platform::Thread poll_thread;
    platform::Thread dispatcher_thread;
    platform::Event dispatcher_done_event;
    ConnectionFilter data_callback = nullptr;
    ConnectionFilter accept_callback = nullptr;
    ConnectionNotify closed_callback = nullptr;
    // Set at any time by the application; read when a session ends and when its end is
    // delivered.
    std::atomic<ConnectionNotify> drained_callback{nullptr};
    std::atomic<uint64_t> poll_thread_id{0};
    std::atomic<uint64_t> dispatcher_thread_id{0};
    // The first Release claims the teardown; one made from a callback names the thread that
    // finishes it.
    std::atomic<bool> release_claimed{false};
    std::atomic<uint64_t> released_by_thread{0};

    // The poll thread's again, on lines of their own: several change every cycle.

    // Ends the poll thread's wait: a stop, a socket given back, input to read again.
    alignas(platform::kCacheLine) platform::Wakeup wakeup;
    // Sockets given back by other threads, for the poll thread to close.
    std::atomic<ServiceSocket *> given_back{nullptr};
    // The poll thread's waits, which keep to much the same sockets from one to the next.
    platform::SocketWaiter waiter;
    // Single-read connections whose reply is out, waiting for the client to finish.
    LingeringCloser lingering{waiter};
    // When accepting resumes after it ran out of descriptors (0: not paused). Poll thread only.
    int64_t accept_resume_us = 0;
    // Datagram services only; poll thread only.
    ReadAhead read_ahead;
    // Stream services only: the admissions waiting for their peer's reverse look-up.
    PeerNames peer_names{wakeup};

private:
    // Waits for both threads and frees the service.
    void tear_down();
    // Queues the end of a session behind its items, for the drained callback.
    void hand_over_end(const ConnectionObject &session);

    // How long the wait may last: the mode's time-out, or less when something comes due
    // sooner (accepting resumes, an admission's look-up or a lingering close runs out).
    timeval wait_limit();
    // What other threads asked of the poll thread during its wait, and what came due: the
    // sockets given back, the lingering closes, the admissions whose look-up answered.
    void after_wait(const platform::SocketSet &lingering_readable);
    // Poll thread: closes a socket given back, or starts its lingering close.
    void dispose(ServiceSocket *socket);
    void take_back_given();
    void drop_if_delivery_ended();
};

void destroy_list(ConnectionObject *head);

// Opens the listening endpoint of `mode` into `listen_socket`, and says whether it is
// non-blocking. False on failure; the socket is then closed and `listen_socket` has none. A
// mode without a listener opens nothing.
bool open_listener(int32_t mode, int32_t port, Socket &listen_socket, bool *nonblocking);

// One cycle of the poll thread for each mode.
void datagram_cycle(ServiceObject &service);
void stream_cycle(ServiceObject &service);
void single_read_cycle(ServiceObject &service);
void idle_cycle(ServiceObject &service);

// Accepts one pending connection; it becomes a session once its peer is named (see
// names.h) and the accept callback lets it in.
void admit(ServiceObject &service);
// Poll thread, after each wait: the admissions whose peer text is ready go on.
void complete_admissions(ServiceObject &service);

void poll_body(void *argument);
void dispatcher_body(void *argument);

}  // namespace velmor

#endif
