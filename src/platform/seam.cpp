#include "platform/seam.h"

namespace velmor::seam {

namespace detail {
std::atomic<int> countdown[static_cast<int>(Point::kCount)] = {{-1}, {-1}, {-1}, {-1}};

bool consume(Point point) {
    std::atomic<int> &left = countdown[static_cast<int>(point)];
    int value = left.load();
    while (value >= 0) {
        // 0 means "this call fails"; the point is then disarmed (-1).
        if (left.compare_exchange_weak(value, value - 1)) return value == 0;
    }
    return false;
}
}  // namespace detail

namespace {
std::atomic<MessageBoxHook> box_hook{nullptr};
}  // namespace

void fail_once(Point point, int skip) { detail::countdown[static_cast<int>(point)].store(skip); }

void reset() {
    for (auto &left : detail::countdown) left.store(-1);
}

void set_message_box_hook(MessageBoxHook hook) { box_hook.store(hook); }
MessageBoxHook message_box_hook() { return box_hook.load(); }


}  // namespace velmor::seam
