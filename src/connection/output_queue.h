// What a stream session's socket did not take at once of the blocks posted to it, kept in
// order until the poll thread can send it.
#ifndef VELMOR_OUTPUT_QUEUE_H
#define VELMOR_OUTPUT_QUEUE_H

#include "base/counters.h"
#include "platform/platform.h"
#include "velmor.h"

#include <atomic>
#include <cstdint>

namespace velmor {

// Any thread posts; the poll thread sends what is queued when the socket has room. One lock
// keeps a block whole and in its place: a post that finds the queue empty sends at once under
// it, so that nothing the poll thread sends meanwhile can come between.
class OutputQueue {
public:
    // Above this many queued bytes the session is not read: its client is slowed by TCP, and
    // what it asks for cannot pile up here without bound.
    static constexpr int64_t kHighWater = VELMOR_POST_HIGH_WATER;
    // The most ever queued, for output that no input asked for.
    static constexpr int64_t kCap = VELMOR_POST_CAP;

    OutputQueue() = default;
    // Before the first post: where what is posted, sent, dropped and refused is counted.
    void count_into(OutputCounters *counters) { counters_ = counters; }
    ~OutputQueue() { drop(); }
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    enum class Posted {
        Sent,         // the socket took it all
        Queued,       // the rest is queued, behind what was there
        QueuedFirst,  // the rest is queued, and the queue was empty: the poll thread must know
        Full,         // it would pass the cap: nothing sent, nothing queued
        Failed,       // the send failed (its code says why): nothing queued
        NoMemory,     // nothing sent, nothing queued
        CutShort,     // part went, and the rest could not be queued: the stream has a hole
        Closed,       // the queue was dropped: nothing more may follow what was lost
    };
    // Any thread: sends what the socket takes now (when nothing is queued before it) and
    // queues the rest.
    Posted post(platform::Socket socket, const char *bytes, int32_t length);

    // Any thread; without a lock. A session with nothing queued costs its poll thread this one
    // load and nothing more.
    int64_t bytes() const { return bytes_.load(std::memory_order_acquire); }
    // Any thread: whether queued bytes were dropped. Bytes sent after them would follow a hole.
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    enum class Flushed { Empty, Pending, Failed };
    // Poll thread, when the socket has room: sends what it takes. Failed once a send fails
    // (the queue is then dropped: nobody will read it, and nothing may follow the loss).
    // *fell_below_mark (if given): whether this flush took the queue from above kHighWater to
    // at or below it.
    Flushed flush(platform::Socket socket, bool *fell_below_mark = nullptr);
    // Any thread: what is queued is dropped, at once; if that was anything, every post from
    // now on fails.
    void drop();
    // Any thread, once the last block is posted: the sending side is shut down as soon as the
    // queue is out (the client then reads the end after the whole reply). False when nothing
    // is queued: the caller shuts it down itself, now.
    bool shut_send_when_flushed();

private:
    struct Chunk;
    bool append(const char *bytes, int32_t length);
    void count_posted(int32_t length, int32_t sent);
    Flushed flush_locked(platform::Socket socket);
    void drop_locked();

    // First: the poll thread reads the count of every session in every cycle, and here it
    // shares the cache line of the socket's other counts, which that read loads anyway.
    std::atomic<int64_t> bytes_{0};
    std::atomic<bool> closed_{false};
    bool shut_send_pending_ = false;
    OutputCounters *counters_ = nullptr;
    Chunk *head_ = nullptr;
    Chunk *tail_ = nullptr;
    platform::Lock lock_;
};

}  // namespace velmor

#endif
