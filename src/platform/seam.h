// A narrow seam for tests: it makes a chosen platform call or allocation fail, and records the
// message box instead of showing it. Nothing in the public header reaches it; the library
// itself only asks `should_fail`, which costs one relaxed load while nothing is armed.
#ifndef VELMOR_SEAM_H
#define VELMOR_SEAM_H

#include <atomic>

namespace velmor::seam {

// WaiterTable: the poll thread's epoll set's table of handle numbers, when it grows.
enum class Point : int { ThreadStart, EventCreate, Allocation, WaiterTable, kCount };

// Arms `point`: after `skip` calls that succeed, the next one fails, once.
void fail_once(Point point, int skip = 0);
// Disarms every point.
void reset();

using MessageBoxHook = void (*)(const char *text, const char *caption);
// With a hook set, the message box is handed to it instead of being shown (a modal box
// would wait for a click that never comes in a test).
void set_message_box_hook(MessageBoxHook hook);
MessageBoxHook message_box_hook();

namespace detail {
extern std::atomic<int> countdown[static_cast<int>(Point::kCount)];
bool consume(Point point);
}  // namespace detail

// True when this call at `point` is to fail.
inline bool should_fail(Point point) {
    if (detail::countdown[static_cast<int>(point)].load(std::memory_order_relaxed) < 0) return false;
    return detail::consume(point);
}

}  // namespace velmor::seam

#endif
