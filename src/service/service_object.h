// The library's Service: one server on one local port, run by a poll thread and a dispatcher
// thread.
#ifndef VELMOR_SERVICE_OBJECT_H
#define VELMOR_SERVICE_OBJECT_H

#include "connection/connection.h"
#include "platform/platform.h"
#include "service/lingering.h"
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
uint32_t NextSessionId();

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

// Whether addresses have a reverse name, as the last look-ups found. A look-up blocks the poll
// thread (a hosts file read, or a name server's answer) and would repeat for every connection
// from the same client, so an answer is kept for a second.
class ReverseNames {
public:
    bool has_name(uint32_t address);

private:
    struct Answer {
        uint32_t address = 0;
        bool named = false;
        int64_t until_us = 0;  // 0: no answer
    };
    static constexpr int kAnswers = 8;
    static constexpr int64_t kKeptUs = 1000000;
    Answer answers_[kAnswers];
    int oldest_ = 0;
};

class ServiceObject final : public ::Service {
public:
    explicit ServiceObject(int32_t mode);
    // Teardown: closes every socket it still owns and ends one start of the socket layer.
    ~ServiceObject();
    ServiceObject(const ServiceObject &) = delete;
    ServiceObject &operator=(const ServiceObject &) = delete;

    int32_t IsRunning() override;
    void Release() override;
    Connection *FirstSession() override;
    int32_t CloseSession(uint32_t id) override;

    // Starts the poll thread, then the dispatcher. False, with nothing left running, if
    // either cannot be started.
    bool start_threads();

    // The lists: the sessions under `lock` (which is re-entrant); the ready queue without one.
    void PrependSession(ConnectionObject *connection);
    void MoveToReady(ConnectionObject *connection);
    void QueueReady(ConnectionObject *item);
    // Ends a session: the peer sees the close at once; the session is destroyed.
    void RemoveSession(ConnectionObject *connection);
    ConnectionObject *TakeReady();

    void request_stop() { stop_requested.store(1, std::memory_order_release); }

    // Waits for the cycle's sets (null time-out: no limit), the stop wake-up and the closes
    // that linger; returns what the socket layer's wait returns for the two sets.
    int wait_for_traffic(platform::SocketSet *read, platform::SocketSet *except,
                         const timeval &timeout);
    // Puts sessions' sockets (in list order, while there is room) and then the listening
    // socket into the cycle's sets; marks the sessions that are in them. Which of the two
    // go into the exception set is the cycle's choice.
    void fill_sets(platform::SocketSet *read, platform::SocketSet *except, bool sessions_in_except,
                   bool listen_in_except);

    // A pending connection that cannot be accepted for want of descriptors keeps the
    // listening socket readable: waiting on it would turn the poll loop into a busy loop.
    // So accepting pauses a moment, while the sessions are still served.
    void pause_accepting();
    bool accepting_paused();

    // The fields, in groups that start cache lines of their own:
    // the poll thread's, the hand-off between the two threads, and what stays as it is while
    // the service runs; then the poll thread's additions. A line that both threads write
    // moves between processors on every write, so the poll thread's lock and flags keep off
    // the lines of the hand-off.

    // The poll thread's (and the lock's, which the application's session calls take too).
    ConnectionObject *sessions = nullptr;
    Socket listen_socket = kNoSocket;
    char receive_buffer[kReadSize];
    bool data_pending = false;  // poll thread only
    platform::Lock lock;

    // The hand-off: the poll thread queues and signals, the dispatcher takes.
    alignas(platform::kCacheLine) std::atomic<ConnectionObject *> ready{nullptr};
    platform::Event data_ready_event;

    // Written once or not at all while the service runs.
    alignas(platform::kCacheLine) std::atomic<uint8_t> stop_requested{0};
    std::atomic<uint8_t> poll_finished{0};
    const int32_t mode;
    platform::Thread poll_thread;
    platform::Thread dispatcher_thread;
    platform::Event dispatcher_done_event;
    ConnectionFilter data_callback = nullptr;
    ConnectionFilter accept_callback = nullptr;
    ConnectionNotify closed_callback = nullptr;

    // The poll thread's again (the lingering closes are the dispatcher's too), on lines of
    // their own: several change every cycle.

    // Ends the poll thread's wait when a stop is requested, instead of after its time-out.
    alignas(platform::kCacheLine) platform::Wakeup stop_wakeup;
    // The poll thread's waits, which keep to much the same sockets from one to the next.
    platform::SocketWaiter waiter;
    // Connections of a single-read service whose reply is out, waiting for the client to
    // finish before they are closed.
    LingeringCloser lingering;
    // When accepting resumes after it ran out of descriptors (0: not paused). Poll thread only.
    int64_t accept_resume_us = 0;
    // Datagram services only; poll thread only.
    ReadAhead read_ahead;
    // Stream services only; poll thread only.
    ReverseNames reverse_names;
};

void DestroyList(ConnectionObject *head);

// Reads once (at most 4096 bytes) into the service's buffer and keeps the bytes as the
// connection's block: the count, or -1 when nothing came (close, error, would-block) or the
// block could not be had.
int32_t ReadStep(ServiceObject &service, ConnectionObject &connection);
// The second half of the read step, for `got` bytes already in the service's buffer.
int32_t KeepBlock(ServiceObject &service, ConnectionObject &connection, int32_t got);

// Opens the listening endpoint of `mode` into `listen_socket`: the socket, -1, or 0 for a
// mode without one.
int32_t OpenListener(int32_t mode, int32_t port, Socket &listen_socket);

// One cycle of the poll thread for each mode; each returns 0.
int32_t DatagramCycle(ServiceObject &service);
int32_t StreamCycle(ServiceObject &service);
int32_t SingleReadCycle(ServiceObject &service);
int32_t IdleCycle(ServiceObject &service);

// Accepts one pending connection as a session, under the accept callback.
void Admit(ServiceObject &service);

void poll_body(void *argument);
void dispatcher_body(void *argument);

}  // namespace velmor

#endif
