// Peer texts of stream sessions. A session's peer text says whether its address has a reverse
// name, and finding out can wait seconds on a name server that does not answer. So the look-up
// never runs on the poll thread: a worker thread of the service makes them one after another,
// and an accepted connection waits for its answer, at most two seconds (then the peer counts as
// unnamed), while the sessions already admitted are served. Answers are kept for a second, so
// a client that connects again and again costs one look-up a second.
#ifndef VELMOR_NAMES_H
#define VELMOR_NAMES_H

#include "connection/connection.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdint>

namespace velmor {

class PeerNames {
public:
    // Connections that may wait for their answer at once. A session limit raised past it does
    // not raise it: admission pauses while this many wait (see full).
    static constexpr int kMostWaiting = 64;
    // How long an admission waits for its answer.
    static constexpr int64_t kAnswerWithinUs = 2000000;

    // The worker triggers `wakeup` when an answer comes.
    explicit PeerNames(platform::Wakeup &wakeup) : wakeup_(wakeup) {}
    // Stops the worker (see stop).
    ~PeerNames();
    PeerNames(const PeerNames &) = delete;
    PeerNames &operator=(const PeerNames &) = delete;

    // Poll thread. Whether the address has a reverse name, from a kept answer: false when
    // none is kept (ask then).
    bool known(uint32_t address, bool *named);
    // Poll thread: `session` (its socket's peer at `address`) waits for the answer. Without a
    // worker (none could be started) the look-up is made here instead: false then, with
    // *named set, and the session does not wait.
    bool ask(ConnectionObject *session, uint32_t address, bool *named);
    // Poll thread: the first waiting session whose answer came or whose time is up, with
    // its peer's address and whether it has a name; null when none is.
    ConnectionObject *take_answered(uint32_t *address, bool *named);
    // Destroys the sessions still waiting (the teardown, once the worker has stopped).
    void destroy_waiting();
    int waiting() const { return waiting_count_; }
    // Poll thread: whether no more connections can wait for their answer now.
    bool full() const { return waiting_count_ >= kMostWaiting; }
    // When the first waiting session's time is up (monotonic), or -1 when none waits.
    int64_t next_deadline_us() const;
    // Ends the worker: its wait ends at once, a look-up under way is waited for (on POSIX
    // the name service's waits are short in the worker: see limit_name_service_waits).
    void stop();

private:
    struct Answer {
        uint32_t address = 0;
        bool named = false;
        int64_t until_us = 0;  // 0: no answer
    };
    struct Waiting {
        ConnectionObject *session = nullptr;
        uint32_t address = 0;
        int64_t deadline_us = 0;
        bool answered = false;  // under lock_, with named
        bool named = false;
    };
    static constexpr int kAnswers = 8;
    static constexpr int64_t kKeptUs = 1000000;

    bool start_worker();
    static void worker_body(void *argument);
    void work();
    // Under lock_.
    bool kept(uint32_t address, int64_t now, bool *named) const;
    // Keeps the answer, and gives it to every connection waiting for it.
    void keep(uint32_t address, bool named);
    bool next_question(uint32_t *address);

    platform::Lock lock_;
    Answer answers_[kAnswers];  // under lock_
    int oldest_ = 0;            // under lock_
    // The poll thread's, in the order they came; the worker reads their addresses under
    // lock_.
    Waiting waiting_[kMostWaiting];
    int waiting_count_ = 0;
    platform::Thread worker_;
    platform::Event questions_;
    std::atomic<bool> stopping_{false};
    platform::Wakeup &wakeup_;
    bool worker_failed_ = false;
    // Poll thread: whether its own look-ups wait as briefly as the worker's (see ask).
    bool poll_thread_waits_limited_ = false;
};

}  // namespace velmor

#endif
