// Helpers shared by the reliability tests: resident memory, counts from the environment,
// per-session records filled in by the service's threads, and a time-out in milliseconds.
#ifndef VELMOR_RELIABILITY_H
#define VELMOR_RELIABILITY_H

#include "support/service_support.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmor::test {

// Resident memory of the process in bytes, or -1 where the platform cannot tell.
int64_t resident_bytes();

// A positive count from the environment variable `name`, or `fallback` when it is unset or
// not a positive number.
long count_from_environment(const char *name, long fallback);


// The process's CPU time over `window_ms` of wall time, in per cent of that wall time: near
// 100 while one thread spins.
int cpu_percent_over(int window_ms);

// How often something happened per session id; updated from the service's threads.
class IdCounts {
public:
    void add(uint32_t id);
    int count(uint32_t id);
    int total();

private:
    platform::Lock lock_;
    std::map<uint32_t, int> counts_;
};

// The bytes each session's items carried, joined in the order the data callback got them.
class StreamsById {
public:
    void append(uint32_t id, const char *data, int32_t length);
    std::string of(uint32_t id);
    std::map<uint32_t, std::string> all();
    std::size_t total_bytes();

private:
    platform::Lock lock_;
    std::map<uint32_t, std::string> streams_;
    std::size_t total_ = 0;
};

// A data callback body: sends the item's block back to its client; the send's result.
int32_t echo_item(Connection *item);

}  // namespace velmor::test

#endif
