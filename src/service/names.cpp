#include "service/names.h"

namespace velmor {

PeerNames::~PeerNames() { stop(); }

void PeerNames::destroy_waiting() {
    platform::LockGuard guard(lock_);
    for (int i = 0; i < waiting_count_; ++i) delete waiting_[i].session;
    waiting_count_ = 0;
}

bool PeerNames::kept(uint32_t address, int64_t now, bool *named) const {
    for (const Answer &answer : answers_) {
        if (answer.until_us > now && answer.address == address) {
            *named = answer.named;
            return true;
        }
    }
    return false;
}

void PeerNames::keep(uint32_t address, bool named) {
    Answer &replaced = answers_[oldest_];
    oldest_ = (oldest_ + 1) % kAnswers;
    replaced.address = address;
    replaced.named = named;
    // From when the answer came: a slow look-up still gets its full second.
    replaced.until_us = platform::monotonic_us() + kKeptUs;
    for (int i = 0; i < waiting_count_; ++i) {
        if (waiting_[i].address != address) continue;
        waiting_[i].answered = true;
        waiting_[i].named = named;
    }
}

bool PeerNames::known(uint32_t address, bool *named) {
    platform::LockGuard guard(lock_);
    return kept(address, platform::monotonic_us(), named);
}

bool PeerNames::ask(ConnectionObject *session, uint32_t address, bool *named) {
    if (!start_worker()) {
        // No worker: the look-up blocks the poll thread, as it must be answered somehow; with
        // the worker's short waits, or a name server that never answers would hold every
        // session (and FinishService) for the resolver's default of two tries of 5 s.
        if (!poll_thread_waits_limited_) {
            platform::limit_name_service_waits();
            poll_thread_waits_limited_ = true;
        }
        *named = platform::has_reverse_name(address);
        platform::LockGuard guard(lock_);
        keep(address, *named);
        return false;
    }
    {
        platform::LockGuard guard(lock_);
        // Admission pauses before it comes to this; should it not, the connection is let in
        // unnamed rather than written past the end of the list.
        if (waiting_count_ == kMostWaiting) {
            *named = false;
            return false;
        }
        waiting_[waiting_count_++] =
            Waiting{session, address, platform::monotonic_us() + kAnswerWithinUs};
    }
    questions_.signal();
    return true;
}

ConnectionObject *PeerNames::take_answered(uint32_t *address, bool *named) {
    if (waiting_count_ == 0) return nullptr;
    platform::LockGuard guard(lock_);
    const int64_t now = platform::monotonic_us();
    for (int i = 0; i < waiting_count_; ++i) {
        const Waiting waiting = waiting_[i];
        // Not answered in time: as a look-up that failed.
        if (!waiting.answered && now < waiting.deadline_us) continue;
        *named = waiting.answered && waiting.named;
        for (int j = i + 1; j < waiting_count_; ++j) waiting_[j - 1] = waiting_[j];
        --waiting_count_;
        *address = waiting.address;
        return waiting.session;
    }
    return nullptr;
}

int64_t PeerNames::next_deadline_us() const {
    // In the order they came, so the first has the earliest deadline.
    return waiting_count_ == 0 ? -1 : waiting_[0].deadline_us;
}

bool PeerNames::start_worker() {
    if (worker_.started()) return true;
    if (worker_failed_) return false;
    worker_failed_ = !questions_.create() || !worker_.start(&PeerNames::worker_body, this);
    return !worker_failed_;
}

void PeerNames::stop() {
    if (!worker_.started()) return;
    stopping_.store(true);
    questions_.signal();
    worker_.join();
}

void PeerNames::worker_body(void *argument) { static_cast<PeerNames *>(argument)->work(); }

// The first address still waiting whose answer is not kept; the connections waiting for it
// may have given up by the time it comes, but the answer is kept for those that follow.
bool PeerNames::next_question(uint32_t *address) {
    platform::LockGuard guard(lock_);
    const int64_t now = platform::monotonic_us();
    for (int i = 0; i < waiting_count_; ++i) {
        bool named = false;
        if (!waiting_[i].answered && now < waiting_[i].deadline_us &&
            !kept(waiting_[i].address, now, &named)) {
            *address = waiting_[i].address;
            return true;
        }
    }
    return false;
}

void PeerNames::work() {
    platform::limit_name_service_waits();
    while (!stopping_.load()) {
        uint32_t address = 0;
        if (!next_question(&address)) {
            questions_.wait();
            continue;
        }
        const bool named = platform::has_reverse_name(address);
        {
            platform::LockGuard guard(lock_);
            keep(address, named);
        }
        wakeup_.trigger();
    }
}

}  // namespace velmor
