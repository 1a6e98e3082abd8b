// A service's counters (GetCounters): each one lives where the thread that counts it already
// writes, and costs that thread a relaxed load and store, or, where any thread counts (Post),
// one relaxed addition. Readers on any thread load them without a lock.
#ifndef VELMOR_BASE_COUNTERS_H
#define VELMOR_BASE_COUNTERS_H

#include "velmor.h"

#include <atomic>
#include <cstdint>

namespace velmor {

// Written by one thread at a time (or under one lock): no read-modify-write needed.
class Tally {
public:
    void add(uint64_t count = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }
    void raise_to(uint64_t count) {
        if (count > value_.load(std::memory_order_relaxed))
            value_.store(count, std::memory_order_relaxed);
    }
    uint64_t read() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// Written by any thread.
class SharedTally {
public:
    void add(uint64_t count = 1) { value_.fetch_add(count, std::memory_order_relaxed); }
    uint64_t read() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// Why a persistent session ended, as its first cause decides (a session that its client
// finished and that the idle limit then closes ended by its client).
enum class EndCause : uint8_t {
    None,
    Client,
    Reset,
    IdleLimit,
    Vanished,
    CloseSession,
    EndSession,
    Otherwise
};

// The poll thread's: admission, reads and the ends of sessions (these under the service's lock,
// which CloseSession on another thread holds too).
struct PollCounters {
    Tally sessions_most;
    Tally admitted;
    Tally refused;
    Tally waited_for_place;
    Tally ended[8];  // by EndCause
    Tally bytes_read;
    Tally datagrams_read;
    Tally datagrams_dropped;
};

// Stream output: any thread posts, the poll thread sends what was queued.
struct OutputCounters {
    SharedTally posted;
    SharedTally sent;
    SharedTally dropped;
    SharedTally refused;
};

}  // namespace velmor

#endif
