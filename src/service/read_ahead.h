// A datagram service's choice, each cycle, between reading first and waiting first.
#ifndef VELMOR_READ_AHEAD_H
#define VELMOR_READ_AHEAD_H

#include <algorithm>

namespace velmor {

// Whether a datagram cycle reads before it waits. While reading ahead finds datagrams it goes
// on; each time it finds none, more of the cycles that follow wait first (up to 64), so that
// sparse traffic does not pay a read for nothing in every cycle.
class ReadAhead {
public:
    bool worth_trying() {
        if (skip_ == 0) return true;
        --skip_;
        return false;
    }
    void after_try(bool found) {
        if (found) {
            misses_ = 0;
            return;
        }
        misses_ = misses_ == 0 ? 1 : std::min(misses_ * 2, kMostSkipped);
        skip_ = misses_;
    }

private:
    static constexpr int kMostSkipped = 64;
    int misses_ = 0;
    int skip_ = 0;
};

}  // namespace velmor

#endif
