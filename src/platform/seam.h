// A narrow seam for tests: it makes a chosen platform call or allocation fail, once or at a
// seeded random rate, and records the message box instead of showing it. Nothing in the
// public header reaches it; the library itself only asks `should_fail`, which costs one
// relaxed load while nothing is armed.
#ifndef VELMOR_SEAM_H
#define VELMOR_SEAM_H

#include <atomic>
#include <cstdint>

namespace velmor::seam {

// WaiterTable: the poll thread's epoll set's table of handle numbers, when it grows.
// Socket: a socket's creation. Wait: any wait on sockets. ReverseLookup: the look-up of a
// peer's name. NonBlocking: a socket's switch to non-blocking mode. The others are the socket
// calls of the same names.
enum class Point : int {
    ThreadStart,
    EventCreate,
    Allocation,
    WaiterTable,
    Socket,
    Accept,
    Connect,
    Receive,
    Send,
    SendTo,
    Wait,
    Shutdown,
    Close,
    ReverseLookup,
    NonBlocking,
    kCount
};
constexpr int kPointCount = static_cast<int>(Point::kCount);

// The point's name as written above, for figures and messages.
const char *name_of(Point point);

// Arms `point`: after `skip` calls that succeed, the next one fails, once.
void fail_once(Point point, int skip = 0);

// Every point fails at `per_million` calls in a million, until disarmed. Each point decides
// from a stream of its own, drawn from the seed: the n-th call a point sees (counted from
// here) fails or not by the seed, the point and n alone, so the same seed and the same calls
// at a point give the same faults there whatever the other points see.
void arm_random(uint64_t seed, uint32_t per_million);
// While armed at random: `point` fails at its own rate instead (0 leaves it alone).
void set_random_rate(Point point, uint32_t per_million);
void disarm_random();

// Disarms every point, the random mode too.
void reset();

// What a point saw while anything was armed (fail_once or random): its calls, and how many of
// them were made to fail. Calls on an exempt thread are not counted.
struct Figures {
    uint64_t calls = 0;
    uint64_t faults = 0;
};
Figures figures(Point point);
void clear_figures();

// While one lives on a thread, no point fails on that thread: a test's own helpers (its raw
// peers, its threads) share the platform layer with the library and must not be hit.
class Exempt {
public:
    Exempt();
    ~Exempt();
    Exempt(const Exempt &) = delete;
    Exempt &operator=(const Exempt &) = delete;
};

using MessageBoxHook = void (*)(const char *text, const char *caption);
// With a hook set, the message box is handed to it instead of being shown (a modal box
// would wait for a click that never comes in a test).
void set_message_box_hook(MessageBoxHook hook);
MessageBoxHook message_box_hook();

namespace detail {
// Non-zero while any point is armed: the count of armed fail_once points, plus kRandomArmed
// while the random mode is on. The one value the fast path reads.
constexpr uint32_t kRandomArmed = 1u << 16;
extern std::atomic<uint32_t> armed;
bool consume(Point point);
}  // namespace detail

// True when this call at `point` is to fail.
inline bool should_fail(Point point) {
    if (detail::armed.load(std::memory_order_relaxed) == 0) return false;
    return detail::consume(point);
}

}  // namespace velmor::seam

#endif
