// The bound of what a service holds undelivered, counted by its two threads.
#ifndef VELMOR_UNDELIVERED_INPUT_H
#define VELMOR_UNDELIVERED_INPUT_H

#include <atomic>
#include <cstdint>

namespace velmor {

// A service's undelivered items (datagrams, single-read connections), held at a bound:
// `queued` counts what the poll thread handed over, `delivered` what the dispatcher took off
// since; each is written by one thread. (A persistent session counts its own: ServiceSocket.)
class UndeliveredInput {
public:
    // Poll thread.
    void count_queued(int32_t bytes) {
        ++queued_items_;
        queued_bytes_ += bytes;
    }
    // Poll thread, for an item it dropped itself.
    void count_dropped(int32_t bytes) {
        --queued_items_;
        queued_bytes_ -= bytes;
    }
    // Poll thread: how many more items of at most `item_bytes` fit under the bounds as the
    // poll thread last saw the dispatcher's counts (never more than really fit), at least 1.
    int64_t room_as_last_seen(int64_t most_items, int64_t most_bytes, int64_t item_bytes) const;
    // Poll thread: whether the bounds are reached. When they are, the input is held: the
    // dispatcher's next batch wakes the poll thread (count_delivered says so).
    bool hold_if_full(int64_t most_items, int64_t most_bytes);
    // Dispatcher, after a batch: true when the poll thread waits for it.
    bool count_delivered(int64_t items, int64_t bytes);

private:
    bool over(int64_t most_items, int64_t most_bytes) const;
    bool over_as_last_seen(int64_t most_items, int64_t most_bytes) const;
    int64_t queued_items_ = 0;
    int64_t queued_bytes_ = 0;
    // What the poll thread last read of the dispatcher's counts: they only grow, so what is
    // undelivered by these is never less than by the real ones, and the shared counts are
    // read only when these say full.
    int64_t delivered_items_seen_ = 0;
    int64_t delivered_bytes_seen_ = 0;
    std::atomic<int64_t> delivered_items_{0};
    std::atomic<int64_t> delivered_bytes_{0};
    std::atomic<bool> held_{false};
};

}  // namespace velmor

#endif
