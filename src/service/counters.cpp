// GetCounters: what a service has done, read from any thread. Each counter is kept by the thread
// that counts it, in memory that thread writes anyway (counters.h); this only loads them.
#include "service/service.h"

#include <algorithm>
#include <cstring>

namespace velmor {

namespace {

// The caller's struct must hold at least its size field and the word beside it.
constexpr uint32_t kLeastCountersSize = 8;

uint64_t ended_by(const PollCounters &counters, EndCause cause) {
    return counters.ended[static_cast<int>(cause)].read();
}

}  // namespace

int32_t ServiceObject::GetCounters(VelmorCounters *out) {
    if (!out || out->size < kLeastCountersSize)
        return failed(platform::Failure::InvalidArgument);
    VelmorCounters all{};
    all.sessions_held = static_cast<uint64_t>(std::max(sessions_held(), 0));
    all.sessions_most = counters.sessions_most.read();
    all.admitted = counters.admitted.read();
    all.refused = counters.refused.read();
    all.waited_for_place = counters.waited_for_place.read();
    all.ended_by_client = ended_by(counters, EndCause::Client);
    all.ended_by_reset = ended_by(counters, EndCause::Reset);
    all.ended_by_idle_limit = ended_by(counters, EndCause::IdleLimit);
    all.ended_by_vanished_peer = ended_by(counters, EndCause::Vanished);
    all.ended_by_close_session = ended_by(counters, EndCause::CloseSession);
    all.ended_by_end_session = ended_by(counters, EndCause::EndSession);
    all.ended_otherwise = ended_by(counters, EndCause::Otherwise);
    all.items_delivered = items_delivered.read();
    all.bytes_read = counters.bytes_read.read();
    all.bytes_posted = output_counters.posted.read();
    all.bytes_sent = output_counters.sent.read();
    all.output_dropped = output_counters.dropped.read();
    all.posts_refused = output_counters.refused.read();
    all.datagrams_read = counters.datagrams_read.read();
    all.datagrams_dropped = counters.datagrams_dropped.read();
    // The socket is the service's until it is freed, and only asked here.
    if (mode.reads_datagrams() && listen_socket != kNoSocket)
        all.datagrams_dropped += platform::datagrams_dropped_by_system(listen_socket);
    const uint32_t filled = std::min<uint32_t>(out->size, sizeof all);
    all.size = filled;
    std::memcpy(out, &all, filled);
    return 0;
}

EndCause ServiceObject::cause_of_failure() {
    switch (platform::last_loss()) {
        case platform::LostConnection::Reset: return EndCause::Reset;
        case platform::LostConnection::Vanished: return EndCause::Vanished;
        case platform::LostConnection::Other: break;
    }
    return EndCause::Otherwise;
}

}  // namespace velmor
