/*
 * Measures CPU load, reads positive counts from the environment, and records per session what the
 * service's threads deliver. Each record class guards its map with its own lock and hands results
 * out by value, so a test can poll while callbacks still write. The echo helper keeps no state.
 */
#include "reliability.h"

#include <cstdlib>

namespace velmor::test {

long count_from_environment(const char *name, long fallback) {
    const char *text = std::getenv(name);
    if (!text || !*text) return fallback;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Trailing text rejects the whole value: "12x" stops at the x and gives the fallback, as do
    // "0" and "-3".
    return (end && *end == '\0' && value > 0) ? value : fallback;
}

int cpu_percent_over(int window_ms) {
    const int64_t cpu_start = process_cpu_ms();
    const int64_t wall_start = platform::monotonic_us();
    platform::sleep_ms(window_ms);
    const int64_t wall_ms = elapsed_ms_since(wall_start);
    // CPU time sums over threads, so 150 ms used in 100 ms gives 150.
    return static_cast<int>((process_cpu_ms() - cpu_start) * 100 / (wall_ms > 0 ? wall_ms : 1));
}

void IdCounts::add(uint32_t id) {
    platform::LockGuard guard(lock_);
    counts_[id] += 1;
}

int IdCounts::count(uint32_t id) {
    platform::LockGuard guard(lock_);
    // Looking up with find keeps a query from inserting an id.
    auto found = counts_.find(id);
    return found == counts_.end() ? 0 : found->second;
}

int IdCounts::total() {
    platform::LockGuard guard(lock_);
    int sum = 0;
    for (const auto &entry : counts_) sum += entry.second;
    return sum;
}

void StreamsById::append(uint32_t id, const char *data, int32_t length) {
    platform::LockGuard guard(lock_);
    // Empty items create no entry, so all() omits sessions that sent nothing.
    if (data && length > 0) {
        streams_[id].append(data, static_cast<std::size_t>(length));
        total_ += static_cast<std::size_t>(length);
    }
}

std::string StreamsById::of(uint32_t id) {
    platform::LockGuard guard(lock_);
    auto found = streams_.find(id);
    return found == streams_.end() ? std::string() : found->second;
}

std::map<uint32_t, std::string> StreamsById::all() {
    platform::LockGuard guard(lock_);
    return streams_;
}

std::size_t StreamsById::total_bytes() {
    platform::LockGuard guard(lock_);
    return total_;
}

int32_t echo_item(Connection *item) {
    if (!item->GetData()) return -1;
    return item->Send(item->GetData(), item->GetDataLength());
}

}  // namespace velmor::test
