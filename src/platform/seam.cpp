#include "platform/seam.h"

namespace velmor::seam {

namespace {

constexpr uint32_t kMillion = 1000000;

// Calls left before a point armed with fail_once fails, plus one: 0 is "not armed", so the
// table starts disarmed without an initialiser per point.
std::atomic<int> countdown[kPointCount];

std::atomic<bool> random_on{false};
std::atomic<uint64_t> random_seed{0};
std::atomic<uint32_t> random_rate[kPointCount];
// Where each point is in its stream: the calls it saw since arm_random.
std::atomic<uint64_t> random_position[kPointCount];

// One word each: enough for a run's figures, and lock-free on 32-bit Windows as well.
std::atomic<uint32_t> seen[kPointCount];
std::atomic<uint32_t> injected[kPointCount];

thread_local int exempt_depth = 0;

std::atomic<MessageBoxHook> box_hook{nullptr};

uint64_t mixed(uint64_t value) {
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// The decision of the n-th call at a point depends on nothing else, so a point's faults do
// not move when another point sees more or fewer calls.
bool random_decision(int point, uint64_t n) {
    const uint32_t rate = random_rate[point].load(std::memory_order_relaxed);
    if (rate == 0) return false;
    const uint64_t stream = mixed(random_seed.load(std::memory_order_relaxed) ^
                                  mixed(static_cast<uint64_t>(point) + 1));
    return mixed(stream + n) % kMillion < rate;
}

bool take_countdown(int point) {
    std::atomic<int> &left = countdown[point];
    int value = left.load();
    while (value > 0) {
        if (left.compare_exchange_weak(value, value - 1)) {
            if (value != 1) return false;
            detail::armed.fetch_sub(1);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace detail {
std::atomic<uint32_t> armed{0};

bool consume(Point point) {
    if (exempt_depth > 0) return false;
    const int index = static_cast<int>(point);
    seen[index].fetch_add(1, std::memory_order_relaxed);
    bool fail = take_countdown(index);
    if (!fail && random_on.load(std::memory_order_acquire)) {
        fail = random_decision(index, random_position[index].fetch_add(1, std::memory_order_relaxed));
    }
    if (fail) injected[index].fetch_add(1, std::memory_order_relaxed);
    return fail;
}
}  // namespace detail

const char *name_of(Point point) {
    static const char *const names[kPointCount] = {
        "ThreadStart", "EventCreate", "Allocation", "WaiterTable", "Socket",
        "Accept",      "Connect",     "Receive",    "Send",        "SendTo",
        "Wait",        "Shutdown",    "Close",      "ReverseLookup", "NonBlocking"};
    const int index = static_cast<int>(point);
    return index >= 0 && index < kPointCount ? names[index] : "?";
}

void fail_once(Point point, int skip) {
    if (skip < 0) skip = 0;
    const int previous = countdown[static_cast<int>(point)].exchange(skip + 1);
    if (previous <= 0) detail::armed.fetch_add(1);
}

void arm_random(uint64_t seed, uint32_t per_million) {
    disarm_random();
    random_seed.store(seed, std::memory_order_relaxed);
    for (int i = 0; i < kPointCount; ++i) {
        random_rate[i].store(per_million, std::memory_order_relaxed);
        random_position[i].store(0, std::memory_order_relaxed);
    }
    random_on.store(true, std::memory_order_release);
    detail::armed.fetch_add(detail::kRandomArmed);
}

void set_random_rate(Point point, uint32_t per_million) {
    random_rate[static_cast<int>(point)].store(per_million, std::memory_order_relaxed);
}

void disarm_random() {
    if (random_on.exchange(false)) detail::armed.fetch_sub(detail::kRandomArmed);
}

void reset() {
    for (auto &left : countdown) {
        if (left.exchange(0) > 0) detail::armed.fetch_sub(1);
    }
    disarm_random();
}

Figures figures(Point point) {
    const int index = static_cast<int>(point);
    Figures result;
    result.calls = seen[index].load(std::memory_order_relaxed);
    result.faults = injected[index].load(std::memory_order_relaxed);
    return result;
}

void clear_figures() {
    for (int i = 0; i < kPointCount; ++i) {
        seen[i].store(0, std::memory_order_relaxed);
        injected[i].store(0, std::memory_order_relaxed);
    }
}

Exempt::Exempt() { ++exempt_depth; }
Exempt::~Exempt() { --exempt_depth; }

void set_message_box_hook(MessageBoxHook hook) { box_hook.store(hook); }
MessageBoxHook message_box_hook() { return box_hook.load(); }

}  // namespace velmor::seam
