/*
 * Undelivered input is the difference between the poll thread's plain totals and the dispatcher's
 * atomic ones. The poll thread tests its remembered copy first and refreshes it only when that
 * looks full. The hold flag then settles who notices the next delivery.
 */
#include "service/undelivered_input.h"

#include <algorithm>

namespace velmor {

bool UndeliveredInput::over_as_last_seen(int64_t most_items, int64_t most_bytes) const {
    return queued_items_ - delivered_items_seen_ >= most_items ||
           queued_bytes_ - delivered_bytes_seen_ >= most_bytes;
}

bool UndeliveredInput::over(int64_t most_items, int64_t most_bytes) const {
    return queued_items_ - delivered_items_.load() >= most_items ||
           queued_bytes_ - delivered_bytes_.load() >= most_bytes;
}

int64_t UndeliveredInput::room_as_last_seen(int64_t most_items, int64_t most_bytes,
                                            int64_t item_bytes) const {
    const int64_t items = most_items - (queued_items_ - delivered_items_seen_);
    // Rounds down, so `item_bytes` must not be zero: with 1000 bytes allowed and 900 undelivered,
    // items of 64 give 100 / 64 = 1.
    const int64_t bytes = (most_bytes - (queued_bytes_ - delivered_bytes_seen_)) / item_bytes;
    return std::max<int64_t>(1, std::min(items, bytes));
}

bool UndeliveredInput::hold_if_full(int64_t most_items, int64_t most_bytes) {
    if (!over_as_last_seen(most_items, most_bytes)) return false;
    delivered_items_seen_ = delivered_items_.load();
    delivered_bytes_seen_ = delivered_bytes_.load();
    if (!over_as_last_seen(most_items, most_bytes)) return false;
    // Held first, then looked at again: either this second look sees a batch the dispatcher
    // delivered meanwhile, or the dispatcher sees the hold and wakes the poll thread.
    held_.store(true);
    if (over(most_items, most_bytes)) return true;
    // The dispatcher may already have taken this hold, so count_delivered can return true although
    // this call returns false.
    held_.store(false);
    return false;
}

bool UndeliveredInput::count_delivered(int64_t items, int64_t bytes) {
    // Both totals must grow before `held_` is read, or each thread could miss the other's change.
    delivered_items_.fetch_add(items);
    delivered_bytes_.fetch_add(bytes);
    return held_.load() && held_.exchange(false);
}

}  // namespace velmor
