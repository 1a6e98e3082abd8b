// Floods that the data callback cannot keep up with, as a server meets them: what the service
// has read and not yet delivered stays bounded, and FinishService does not wait for it. Each
// prints what it measured as a "[figure]" line.
#include "misbehaving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// Checks, as the items come, that each session's blocks joined are a prefix of the pattern.
// It keeps an offset per session, not the bytes, so that a flood costs it no memory.
class PatternCheck {
public:
    void take(uint32_t id, const char *data, int32_t length) {
        platform::LockGuard guard(lock_);
        uint64_t &offset = offsets_[id];
        for (int32_t i = 0; data && i < length; ++i) {
            if (data[i] == pattern_byte(offset + static_cast<uint64_t>(i))) continue;
            if (mismatches_++ == 0) {
                first_mismatch_ = "session " + std::to_string(id) + " at byte " +
                                  std::to_string(offset + static_cast<uint64_t>(i));
            }
            break;
        }
        offset += static_cast<uint64_t>(length);
        bytes_ += static_cast<uint64_t>(length);
    }
    int mismatches() {
        platform::LockGuard guard(lock_);
        return mismatches_;
    }
    std::string first_mismatch() {
        platform::LockGuard guard(lock_);
        return first_mismatch_;
    }
    uint64_t bytes() {
        platform::LockGuard guard(lock_);
        return bytes_;
    }

private:
    platform::Lock lock_;
    std::map<uint32_t, uint64_t> offsets_;
    int mismatches_ = 0;
    std::string first_mismatch_;
    uint64_t bytes_ = 0;
};

// Watches, for each session, the bytes its socket holds that the service has not read yet:
// the longest a session had input waiting and got no item while other sessions' items were
// delivered is how long the service left it unserved (its own bound of undelivered items
// included, which the dispatcher works off in the order the items came).
class ServingWatch {
public:
    void admitted(uint32_t id, Socket socket) {
        platform::LockGuard guard(lock_);
        sessions_[id].socket = socket;
    }
    void served(uint32_t id) {
        const int64_t now_us = platform::monotonic_us();
        platform::LockGuard guard(lock_);
        sessions_[id].served_us = now_us;
        last_served_us_ = now_us;
        last_served_id_ = id;
        if (first_served_us_ == 0) first_served_us_ = now_us;
    }
    // One look at every session's socket (while no session can end).
    void look() {
        platform::LockGuard guard(lock_);
        const int64_t now_us = platform::monotonic_us();
        for (auto &entry : sessions_) {
            Session &session = entry.second;
            if (session.socket == kNoSocket) continue;
            // Waiting from the first look that finds input after the session's last item.
            const bool waiting = unread_bytes(session.socket) > 0;
            if (!waiting || session.waiting_since_us == 0 ||
                session.served_us > session.waiting_since_us) {
                session.waiting_since_us = waiting ? now_us : 0;
                continue;
            }
            const bool others_served =
                last_served_id_ != entry.first && last_served_us_ > session.waiting_since_us;
            if (others_served)
                longest_unserved_us_ =
                    std::max(longest_unserved_us_, now_us - session.waiting_since_us);
        }
    }
    int64_t longest_unserved_ms() {
        platform::LockGuard guard(lock_);
        return longest_unserved_us_ / 1000;
    }
    int64_t first_served_us() {
        platform::LockGuard guard(lock_);
        return first_served_us_;
    }
    int served_sessions() {
        platform::LockGuard guard(lock_);
        int count = 0;
        for (const auto &entry : sessions_) count += entry.second.served_us != 0;
        return count;
    }

private:
    struct Session {
        Socket socket = kNoSocket;
        int64_t served_us = 0;
        int64_t waiting_since_us = 0;
    };
    platform::Lock lock_;
    std::map<uint32_t, Session> sessions_;
    int64_t last_served_us_ = 0;
    uint32_t last_served_id_ = 0;
    int64_t first_served_us_ = 0;
    int64_t longest_unserved_us_ = 0;
};

// ---- floods ---------------------------------------------------------------------------------

constexpr int kFloodMs = VELMOR_MISBEHAVING_FLOOD_MS;
constexpr bool kResidentChecked = VELMOR_MISBEHAVING_RESIDENT_CHECK != 0;
constexpr int64_t kResidentGrowthLimit = 64 * kMegabyte;
// A library that keeps whatever it reads would take the machine's memory: past this the flood
// stops, the case having failed already.
constexpr int64_t kFloodMemoryCap = 2 * kResidentGrowthLimit;
constexpr int kCallbackMs = 2;
constexpr int kFinishBoundMs = 3000;
// Only a hang: every session of a flood has had several items within a second in every run.
constexpr int kEverySessionServedBoundMs = 60000;

enum class Flood { Stream, OneByteWrites, Datagrams };

struct FloodCase {
    const char *name;
    const char *what;
    Flood flood;
    int clients;
};

const FloodCase kFloods[] = {
    {"OneStream", "stream flood", Flood::Stream, 1},
    {"OneByteWrites", "one-byte writes from 16 clients", Flood::OneByteWrites, 16},
    {"Datagrams", "one-byte datagram flood", Flood::Datagrams, 1},
};

// One flooding client's loop, until `stop`: whether a send failed before `finishing` (after
// it, the end of the service ends the connection).
bool flood_from(const FloodCase &c, const RawSocket &client, uint16_t port,
                const std::atomic<bool> &stop, const std::atomic<bool> &finishing) {
    uint64_t offset = 0;
    const std::string datagram = "d";
    while (!stop.load()) {
        switch (c.flood) {
            case Flood::Stream: {
                const std::string chunk = pattern(offset, 65536);
                if (!client.send_all(chunk)) return !finishing.load();
                offset += chunk.size();
                break;
            }
            case Flood::OneByteWrites: {
                const char byte = pattern_byte(offset);
                if (platform::send_bytes(client.get(), &byte, 1) != 1) return !finishing.load();
                ++offset;
                if (VELMOR_MISBEHAVING_PACED_WRITES) platform::sleep_ms(1);
                break;
            }
            case Flood::Datagrams:
                // A datagram that finds the service's buffer full is dropped, as datagrams may be.
                send_datagram(client, port, datagram);
                break;
        }
    }
    return false;
}

void PrintTo(const FloodCase &c, std::ostream *out) { *out << c.what; }

class Floods : public HookedServices<::testing::TestWithParam<FloodCase>> {};

// The data callback takes 2 ms an item while clients send as fast as they can: what the
// service has read and not yet delivered must stay bounded, FinishService under the flood must
// not wait for the backlog, and a stream loses and reorders nothing.
TEST_P(Floods, UndeliveredInputStaysBoundedAndFinishServiceIsPrompt) {
    const FloodCase &c = GetParam();
    const bool stream = c.flood != Flood::Datagrams;
    PatternCheck check;
    std::atomic<int64_t> items{0};
    // Once FinishService has had its time the callback stops sleeping, so that a service that
    // waits for its whole backlog still ends and the case fails instead of hanging.
    std::atomic<bool> hurry{false};
    ServingWatch serving;
    hooks.on_accept = [&](Connection *session) {
        serving.admitted(session->GetId(), session->GetSocket());
        return 1;
    };
    hooks.on_data = [&](Connection *item) {
        items.fetch_add(1);
        if (item->GetId() != 0) {
            serving.served(item->GetId());
            check.take(item->GetId(), item->GetData(), item->GetDataLength());
        }
        if (!hurry.load()) platform::sleep_ms(kCallbackMs);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    const uint16_t port =
        begin_service(stream ? SERVICE_STREAM : SERVICE_DATAGRAM, &service_, stream);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    for (int k = 0; k < c.clients; ++k) {
        clients.push_back(stream ? connect_to(port) : bound_datagram_socket());
        ASSERT_TRUE(clients.back().valid()) << k;
        if (c.flood == Flood::OneByteWrites) {
            ASSERT_TRUE(send_without_delay(clients.back().get()));
        }
    }
    // The flood starts once a session is in: what is measured is the flood, not how long the
    // first admission takes (its peer's look-up, on a loaded machine under a sanitizer).
    if (stream) {
        ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }, 20000));
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> finishing{false};
    std::atomic<int> failed_sends{0};
    Latch go;
    std::atomic<int> ready{0};
    int64_t baseline = 0;
    int64_t peak = 0;
    int64_t flood_ms = 0;
    int64_t finish_ms = 0;
    int64_t finish_bound_ms = kFinishBoundMs;
    int64_t items_during_flood = 0;
    int64_t flood_start_us = 0;
    bool all_served = true;
    bool capped = false;
    {
        std::vector<std::unique_ptr<Background>> senders;
        for (int k = 0; k < c.clients; ++k) {
            senders.push_back(std::make_unique<Background>([&, k] {
                ready.fetch_add(1);
                go.wait();
                if (flood_from(c, clients[k], port, stop, finishing)) failed_sends.fetch_add(1);
            }));
        }
        // The growth counts from when the senders' threads exist: their stacks are not the
        // service's doing.
        wait_until([&] { return ready.load() == c.clients; });
        baseline = peak = resident_bytes();
        go.open();
        const int64_t start = platform::monotonic_us();
        flood_start_us = start;
        int64_t last_memory_look = start;
        while (elapsed_ms_since(start) < kFloodMs) {
            platform::sleep_ms(5);
            if (stream) serving.look();
            if (elapsed_ms_since(last_memory_look) < 20) continue;
            last_memory_look = platform::monotonic_us();
            peak = std::max(peak, resident_bytes());
            if (peak - baseline > kFloodMemoryCap) {
                capped = true;
                finishing.store(true);
                stop.store(true);
                break;
            }
        }
        flood_ms = elapsed_ms_since(start);
        items_during_flood = items.load();
        // A service that leaves one session unread while it serves the others would never
        // serve it: the flood goes on until every session has had an item, or for a minute.
        if (stream) {
            all_served = wait_until([&] { return serving.served_sessions() == c.clients; },
                                    kEverySessionServedBoundMs);
        }

        std::atomic<bool> finished{false};
        {
            Background watchdog([&] {
                if (!wait_until([&] { return finished.load(); }, kFinishBoundMs)) hurry.store(true);
            });
            const SchedulerLateness lateness;
            finishing.store(true);
            const int64_t begun = platform::monotonic_us();
            finish();
            finish_ms = elapsed_ms_since(begun);
            finish_bound_ms = lateness.widen(kFinishBoundMs);
            finished.store(true);
        }
        peak = std::max(peak, resident_bytes());
        stop.store(true);
        // A send that the flow control holds up ends with the connection.
        for (RawSocket &client : clients) platform::shutdown_both(client.get());
    }

    const int64_t growth = peak - baseline;
    std::printf("[figure] %s: resident +%.1f MB%s, FinishService %.2f s%s; %lld items "
                "delivered in the %.1f s of flood, %.1f MB in all\n",
                c.what, in_megabytes(growth), capped ? " when the flood was cut short" : "",
                in_seconds(finish_ms),
                hurry.load() ? " (the callback stopped sleeping after 3 s)" : "",
                static_cast<long long>(items_during_flood), in_seconds(flood_ms),
                in_megabytes(static_cast<int64_t>(check.bytes())));
    if (stream) {
        const int64_t first_us = serving.first_served_us();
        std::printf("[figure] %s: first item %.3f s after the flood began; %d of %d sessions "
                    "served, none left with input unread longer than %.3f s while others were "
                    "served\n",
                    c.what, first_us ? in_seconds((first_us - flood_start_us) / 1000) : -1.0,
                    serving.served_sessions(), c.clients,
                    in_seconds(serving.longest_unserved_ms()));
    }
    if (kResidentChecked) {
        EXPECT_LT(growth, kResidentGrowthLimit)
            << c.what << ": resident memory grew by " << in_megabytes(growth) << " MB";
    }
    EXPECT_LT(finish_ms, finish_bound_ms)
        << c.what << ": FinishService waited for the flood's backlog (bound widened by the "
        << "wake-ups' lateness over the call)";
    EXPECT_GT(items.load(), 0) << c.what;
    if (stream) {
        EXPECT_TRUE(all_served) << c.what << ": " << serving.served_sessions() << " of "
                                << c.clients << " sessions had an item after "
                                << kEverySessionServedBoundMs / 1000 << " s of flood";
        EXPECT_EQ(failed_sends.load(), 0) << c.what << ": the service broke off a session";
        EXPECT_GT(check.bytes(), 0u) << c.what;
        EXPECT_EQ(check.mismatches(), 0)
            << c.what << ": lost or reordered bytes, first in " << check.first_mismatch();
    }
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, Floods, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmor::test
