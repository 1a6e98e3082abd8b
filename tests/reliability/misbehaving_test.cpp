// Clients that misbehave, as a server meets them: floods that the data callback cannot keep up
// with, a stop asked for behind a slow callback, clients that close their sending side or
// reset, connections that send nothing, traffic after delivery ended, and a thousand clients
// connecting at once. Each prints what it measured as a "[figure]" line.
#include "misbehaving.h"
#include "support/service_fixture.h"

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

constexpr int64_t kMegabyte = 1024 * 1024;

double in_megabytes(int64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }
double in_seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }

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

// Delivery, once a data callback returned non-zero, is over for the whole process: a test that
// ends it must have its process to itself, as ctest gives every test.
bool alone_in_process() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

// Services with an accept callback that counts admissions and a closed callback that counts
// ends per session; the data callback is each test's.
class Misbehaving : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_accept = [this](Connection *session) {
            last_admitted_.store(session->GetId());
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }

    // Begins a service of `mode` into service_ with both session callbacks: false on failure.
    bool begin(int32_t mode) {
        port_ = begin_service(mode, &service_, true, true);
        return port_ != 0;
    }

    // Connects a raw client and waits for its admission: the session's id, or 0.
    uint32_t admit(RawSocket *client) {
        const int before = admitted_.load();
        *client = connect_to(port_);
        if (!client->valid() || !wait_until([&] { return admitted_.load() > before; }))
            return 0;
        return last_admitted_.load();
    }

    uint16_t port_ = 0;
    IdCounts closed_;
    std::atomic<int> admitted_{0};
    std::atomic<uint32_t> last_admitted_{0};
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

enum class Flood { Stream, OneByteWrites, Datagrams };

// A case of a table that runs one scenario in several service modes.
struct ModeCase {
    const char *what;
    int32_t mode;
};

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
    hooks.on_data = [&](Connection *item) {
        items.fetch_add(1);
        if (item->GetId() != 0) check.take(item->GetId(), item->GetData(), item->GetDataLength());
        if (!hurry.load()) platform::sleep_ms(kCallbackMs);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    const uint16_t port = begin_service(stream ? SERVICE_STREAM : SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    for (int k = 0; k < c.clients; ++k) {
        clients.push_back(stream ? connect_to(port) : bound_datagram_socket());
        ASSERT_TRUE(clients.back().valid()) << k;
        if (c.flood == Flood::OneByteWrites) {
            ASSERT_TRUE(send_without_delay(clients.back().get()));
        }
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
    int64_t items_during_flood = 0;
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
        while (elapsed_ms_since(start) < kFloodMs) {
            platform::sleep_ms(20);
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

        std::atomic<bool> finished{false};
        {
            Background watchdog([&] {
                if (!wait_until([&] { return finished.load(); }, kFinishBoundMs)) hurry.store(true);
            });
            finishing.store(true);
            const int64_t begun = platform::monotonic_us();
            finish();
            finish_ms = elapsed_ms_since(begun);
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
    if (kResidentChecked) {
        EXPECT_LT(growth, kResidentGrowthLimit)
            << c.what << ": resident memory grew by " << in_megabytes(growth) << " MB";
    }
    EXPECT_LT(finish_ms, kFinishBoundMs) << c.what;
    EXPECT_GT(items.load(), 0) << c.what;
    if (stream) {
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

// ---- a stop behind a slow callback ----------------------------------------------------------

// With a 50 ms callback and a hundred items waiting, FinishService must end delivery after the
// callback under way, not after the whole batch.
TEST_F(Misbehaving, FinishServiceStopsDeliveryBehindASlowCallbackAtOnce) {
    const ModeCase cases[] = {
        {"datagrams", SERVICE_DATAGRAM},
        {"single-read requests", SERVICE_STREAM_ONCE},
        {"blocks of a stream", SERVICE_STREAM},
    };
    constexpr int kItems = 100;
    constexpr int kSingleReadClients = 40;
    constexpr int kSlowMs = 50;
    for (const ModeCase &c : cases) {
        std::atomic<int> entered{0};
        std::atomic<int> entered_after_finish{0};
        std::atomic<bool> finishing{false};
        Latch queued;
        hooks.on_data = [&](Connection *) {
            if (finishing.load()) entered_after_finish.fetch_add(1);
            // A first item on its own holds the dispatcher until the others are queued, so
            // that they come to it as one batch.
            if (entered.fetch_add(1) == 0) {
                queued.wait(5000);
            } else {
                platform::sleep_ms(kSlowMs);
            }
            return 0;
        };
        AtScopeEnd finished_first([&] {
            queued.open();
            finish();
        });
        ASSERT_TRUE(begin(c.mode)) << c.what;
        RawSocket sender = c.mode == SERVICE_DATAGRAM ? bound_datagram_socket() : RawSocket();
        std::vector<RawSocket> clients;
        if (c.mode != SERVICE_DATAGRAM) clients.push_back(connect_to(port_));
        auto send_item = [&](const std::string &text) {
            if (c.mode == SERVICE_DATAGRAM) return send_datagram(sender, port_, text) > 0;
            if (c.mode == SERVICE_STREAM_ONCE && !clients.back().valid()) return false;
            return clients.back().send_all(text);
        };
        ASSERT_TRUE(send_item("first")) << c.what;
        ASSERT_TRUE(wait_until([&] { return entered.load() == 1; })) << c.what;
        for (int i = 0; i < (c.mode == SERVICE_STREAM_ONCE ? kSingleReadClients : kItems); ++i) {
            if (c.mode == SERVICE_STREAM_ONCE) clients.push_back(connect_to(port_));
            ASSERT_TRUE(send_item("item " + std::to_string(i) + ";")) << c.what;
            if (c.mode == SERVICE_STREAM) platform::sleep_ms(1);  // one read, one item
        }
        platform::sleep_ms(100);  // the poll thread has read them all by now
        queued.open();
        ASSERT_TRUE(wait_until([&] { return entered.load() >= 2; })) << c.what;
        // Well within the second item's 50 ms: no further callback can have begun yet.
        finishing.store(true);
        const int64_t start = platform::monotonic_us();
        finish();
        const int64_t finish_ms = elapsed_ms_since(start);
        std::printf("[figure] FinishService behind a %d ms callback, %s: %.2f s, %d callbacks "
                    "begun after it was called\n",
                    kSlowMs, c.what, in_seconds(finish_ms), entered_after_finish.load());
        EXPECT_LT(finish_ms, 1500) << c.what;
        EXPECT_EQ(entered_after_finish.load(), 0) << c.what;
        hooks.on_data = nullptr;
    }
}

// ---- half-closes and resets -----------------------------------------------------------------

constexpr int kReplyDelayMs = 20;

struct HalfCloseCase {
    const char *what;
    std::size_t size;
};

// A client that sends its request and then closes its sending side (as a pipe into a network
// tool does) must get the whole echo and then the end of the stream, every time; the session
// then ends with one closed callback.
TEST_F(Misbehaving, HalfClosingClientsGetTheWholeReplyAndThenTheClose) {
    const HalfCloseCase cases[] = {
        {"one byte", 1},
        {"a few KB", 6000},
    };
    constexpr int kRounds = 20;
    std::atomic<int> short_sends{0};
    hooks.on_data = [&](Connection *item) {
        // The reply takes a moment, as real replies do: by the time it is sent, the service has
        // read the end of the client's stream.
        platform::sleep_ms(kReplyDelayMs);
        const int32_t sent = echo_item(item);
        if (sent != item->GetDataLength()) short_sends.fetch_add(1);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    for (const HalfCloseCase &c : cases) {
        ASSERT_TRUE(begin(SERVICE_STREAM)) << c.what;
        const std::string request = c.size == 1 ? std::string("x") : pattern(0, c.size);
        int whole = 0;
        std::string first_failure;
        std::vector<uint32_t> ids;
        for (int round = 0; round < kRounds; ++round) {
            RawSocket client;
            const uint32_t id = admit(&client);
            ASSERT_NE(id, 0u) << c.what << ", round " << round;
            ids.push_back(id);
            ASSERT_TRUE(client.send_all(request)) << c.what;
            platform::shutdown_send(client.get());
            bool closed = false;
            const std::string reply = client.receive_until_close(3000, &closed);
            if (reply == request && closed) {
                ++whole;
            } else if (first_failure.empty()) {
                first_failure = "round " + std::to_string(round) + " got " +
                                std::to_string(reply.size()) + " of " +
                                std::to_string(request.size()) + " bytes" +
                                (closed ? ", then the close" : " and no close");
            }
        }
        EXPECT_TRUE(wait_until([&] {
            for (uint32_t id : ids)
                if (closed_.count(id) != 1) return false;
            return true;
        }, 2000)) << c.what << ": a session without its closed callback";
        // Finished, so that no closed callback can still come: each session had exactly one.
        finish();
        for (uint32_t id : ids) EXPECT_EQ(closed_.count(id), 1) << c.what << ", session " << id;
        std::printf("[figure] half-close, %s: %d of %d clients got the whole reply and the "
                    "close\n", c.what, whole, kRounds);
        EXPECT_EQ(whole, kRounds) << c.what << ", first failure: " << first_failure;
    }
    EXPECT_EQ(short_sends.load(), 0);
}

enum class Reset { WithAnUnreadReply, RightAfterTheRequest, AfterAHalfClose };

struct ResetCase {
    const char *what;
    Reset reset;
};

// A reset ends the session at once, whether or not replies are still owed to it, with exactly
// one closed callback, and other sessions go on.
TEST_F(Misbehaving, ResettingClientsEndTheirSessionPromptlyWithOneClosedCallback) {
    const ResetCase cases[] = {
        {"close with an unread reply", Reset::WithAnUnreadReply},
        {"abortive close right after the request", Reset::RightAfterTheRequest},
        {"abortive close after a half-close", Reset::AfterAHalfClose},
    };
    constexpr int kRounds = 5;
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    ASSERT_TRUE(begin(SERVICE_STREAM));
    RawSocket bystander;
    const uint32_t bystander_id = admit(&bystander);
    ASSERT_NE(bystander_id, 0u);
    for (const ResetCase &c : cases) {
        int64_t slowest_ms = 0;
        for (int round = 0; round < kRounds; ++round) {
            RawSocket client;
            const uint32_t id = admit(&client);
            ASSERT_NE(id, 0u) << c.what;
            ASSERT_TRUE(client.send_all("ping")) << c.what;
            switch (c.reset) {
                case Reset::WithAnUnreadReply:
                    // Unread bytes make the close a reset.
                    ASSERT_TRUE(wait_until([&] {
                        timeval none = {0, 0};
                        return platform::wait_readable(client.get(), &none);
                    })) << c.what;
                    break;
                case Reset::RightAfterTheRequest:
                    ASSERT_TRUE(make_close_abortive(client.get())) << c.what;
                    break;
                case Reset::AfterAHalfClose:
                    platform::shutdown_send(client.get());
                    ASSERT_TRUE(make_close_abortive(client.get())) << c.what;
                    break;
            }
            const int64_t start = platform::monotonic_us();
            client.reset();
            EXPECT_TRUE(wait_until([&] { return closed_.count(id) >= 1; }, 1000))
                << c.what << ", round " << round << ": the session outlived the reset";
            slowest_ms = std::max(slowest_ms, elapsed_ms_since(start));
            // The bystander's round trip takes the poll thread through more cycles: a second
            // closed callback for the ended session would have come in them.
            ASSERT_TRUE(bystander.send_all("still here")) << c.what;
            EXPECT_EQ(bystander.receive_exactly(10, 3000), "still here") << c.what;
            EXPECT_EQ(closed_.count(id), 1) << c.what << ", round " << round;
        }
        std::printf("[figure] reset, %s: the session ended within %lld ms\n", c.what,
                    static_cast<long long>(slowest_ms));
    }
    EXPECT_EQ(closed_.count(bystander_id), 0);
}

// ---- empty reads ----------------------------------------------------------------------------

// An empty datagram, or a single-read connection closed without a request, is an item of its
// own: it must be delivered without waiting for other traffic to come.
TEST_F(Misbehaving, EmptyReadsAreDeliveredWithoutOtherTraffic) {
    const ModeCase cases[] = {
        {"empty datagram", SERVICE_DATAGRAM},
        {"single-read connection closed without a request", SERVICE_STREAM_ONCE},
    };
    for (const ModeCase &c : cases) {
        Deliveries deliveries;
        hooks.on_data = [&](Connection *item) {
            deliveries.add(describe(item));
            return 0;
        };
        AtScopeEnd finished_first([this] { finish(); });
        ASSERT_TRUE(begin(c.mode)) << c.what;
        RawSocket client = c.mode == SERVICE_DATAGRAM ? bound_datagram_socket() : connect_to(port_);
        ASSERT_TRUE(client.valid()) << c.what;
        const int64_t start = platform::monotonic_us();
        if (c.mode == SERVICE_DATAGRAM) {
            ASSERT_EQ(send_datagram(client, port_, ""), 0) << c.what;
        } else {
            client.reset();
        }
        const bool delivered = deliveries.wait_for(1, 1000);
        const int64_t waited_ms = elapsed_ms_since(start);
        finish();
        hooks.on_data = nullptr;
        if (delivered) {
            std::printf("[figure] %s: delivered after %lld ms\n", c.what,
                        static_cast<long long>(waited_ms));
        } else {
            std::printf("[figure] %s: not delivered within 1 s\n", c.what);
        }
        EXPECT_TRUE(delivered) << c.what;
        for (const Delivery &delivery : deliveries.all()) {
            EXPECT_TRUE(delivery.null_data) << c.what;
            EXPECT_EQ(delivery.length, 0) << c.what;
        }
    }
}

// Port scanners and health checks connect and close without a word. Their connections must be
// delivered and closed as they come, not held until a real request turns up.
TEST_F(Misbehaving, ConnectAndCloseProbesLeaveNoConnectionBehind) {
    constexpr int kProbes = 500;
    std::atomic<int> empty{0};
    std::atomic<int> with_data{0};
    hooks.on_data = [&](Connection *item) {
        (item->GetDataLength() == 0 ? empty : with_data).fetch_add(1);
        return 0;
    };
    AtScopeEnd finished_first([this] { finish(); });
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    const int handles_before = open_handle_count();
    for (int i = 0; i < kProbes; ++i) {
        RawSocket probe = connect_to(port_);
        ASSERT_TRUE(probe.valid()) << "probe " << i;
    }
    // Each is delivered and closed as it comes: a second after the last here (the goal);
    // the bound is looser for a loaded machine, and under Wine, where every call is slower.
    const int64_t last_probe = platform::monotonic_us();
    const bool settled = wait_until([&] {
        return empty.load() == kProbes &&
               (handles_before < 0 || open_handle_count() <= handles_before + 3);
    }, 5000);
    const int64_t settled_ms = elapsed_ms_since(last_probe);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] %d connect-and-close probes: descriptors %d before, %d after; "
                    "%d delivered; settled %lld ms after the last\n",
                    kProbes, handles_before, handles_after, empty.load(),
                    static_cast<long long>(settled_ms));
        EXPECT_LE(handles_after, handles_before + 3) << "descriptors still held by probes";
    } else {
        std::printf("[figure] %d connect-and-close probes: %d delivered, %lld ms after the "
                    "last\n", kProbes, empty.load(), static_cast<long long>(settled_ms));
    }
    EXPECT_TRUE(settled);
    EXPECT_EQ(empty.load(), kProbes);
    EXPECT_EQ(with_data.load(), 0);
}

// ---- after delivery ended -------------------------------------------------------------------

class AfterDeliveryEnded : public Misbehaving {
protected:
    void SetUp() override {
        if (!alone_in_process()) {
            GTEST_SKIP() << "ends delivery for the whole process, so it runs only in a process "
                            "of its own: as ctest runs it, or alone with --gtest_filter";
        }
        Misbehaving::SetUp();
        hooks.on_data = [this](Connection *) {
            // The first item ends delivery in every service of the process.
            return calls_.fetch_add(1) == 0 ? 1 : 0;
        };
    }

    // A client whose request makes the data callback end delivery: false if it did not.
    bool end_delivery() {
        RawSocket client = connect_to(port_);
        return client.send_all("the last request") &&
               wait_until([&] { return calls_.load() == 1; });
    }

    // Whether the process's descriptors come back to at most a few above `before` within 5 s
    // (true where they cannot be counted).
    static bool settles_at(int before) {
        return before < 0 || wait_until([&] { return open_handle_count() <= before + 3; }, 5000);
    }

    std::atomic<int> calls_{0};
};

// What single-read clients send after delivery ended is never delivered: the service must
// drop it and close the connection, not keep the connection for a delivery that will not come.
TEST_F(AfterDeliveryEnded, SingleReadClientsLeaveNoConnectionBehind) {
    constexpr int kClients = 500;
    constexpr int kWatched = 5;
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    const int handles_before = open_handle_count();
    ASSERT_TRUE(end_delivery());
    for (int i = 0; i < kClients; ++i) {
        RawSocket client = connect_to(port_);
        ASSERT_TRUE(client.valid()) << "client " << i;
        ASSERT_TRUE(client.send_all("request " + std::to_string(i))) << "client " << i;
    }
    // A few more wait to see their connection closed by the service.
    int closed_by_service = 0;
    for (int i = 0; i < kWatched; ++i) {
        RawSocket client = connect_to(port_);
        ASSERT_TRUE(client.valid()) << "watched client " << i;
        ASSERT_TRUE(client.send_all("watched request " + std::to_string(i)));
        if (client.sees_close(2000)) ++closed_by_service;
    }
    const int64_t last_client = platform::monotonic_us();
    const bool settled = settles_at(handles_before);
    const int64_t settled_ms = elapsed_ms_since(last_client);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] after delivery ended, %d single-read clients: descriptors %d "
                    "before, %d after, settled %lld ms after the last; %d of %d connections "
                    "closed by the service\n",
                    kClients, handles_before, handles_after, static_cast<long long>(settled_ms),
                    closed_by_service, kWatched);
        EXPECT_TRUE(settled) << "descriptors still held by clients: " << handles_after;
    } else {
        std::printf("[figure] after delivery ended: %d of %d single-read connections closed by "
                    "the service\n", closed_by_service, kWatched);
    }
    EXPECT_EQ(closed_by_service, kWatched);
    EXPECT_EQ(calls_.load(), 1);
}

// Stream sessions still end, through their closed callback, and leave nothing behind.
TEST_F(AfterDeliveryEnded, StreamSessionsStillEndWithTheirClosedCallback) {
    constexpr int kClients = 100;
    ASSERT_TRUE(begin(SERVICE_STREAM));
    const int handles_before = open_handle_count();
    ASSERT_TRUE(end_delivery());
    std::vector<uint32_t> ids;
    for (int i = 0; i < kClients; ++i) {
        RawSocket client;
        const uint32_t id = admit(&client);
        ASSERT_NE(id, 0u) << "client " << i;
        ids.push_back(id);
        ASSERT_TRUE(client.send_all("after the end " + std::to_string(i)));
        client.reset();
        EXPECT_TRUE(wait_until([&] { return closed_.count(id) == 1; }, 2000)) << "client " << i;
    }
    const int64_t last_client = platform::monotonic_us();
    const bool settled = settles_at(handles_before);
    const int64_t settled_ms = elapsed_ms_since(last_client);
    const int handles_after = open_handle_count();
    if (handles_before >= 0) {
        std::printf("[figure] after delivery ended, %d stream sessions: descriptors %d before, "
                    "%d after, settled %lld ms after the last\n",
                    kClients, handles_before, handles_after, static_cast<long long>(settled_ms));
        EXPECT_TRUE(settled) << "descriptors still held by sessions: " << handles_after;
    }
    // Finished, so that no closed callback can still come: each session had exactly one.
    finish();
    for (uint32_t id : ids) EXPECT_EQ(closed_.count(id), 1) << "session " << id;
    EXPECT_EQ(calls_.load(), 1);
}

// The total is process-wide and sticky: a service begun after delivery ended delivers
// nothing. What its clients send is read and dropped, and each connection closed.
TEST_F(AfterDeliveryEnded, AServiceBegunLaterDeliversNothing) {
    ASSERT_TRUE(begin(SERVICE_STREAM_ONCE));
    ASSERT_TRUE(end_delivery());
    Service *later = nullptr;
    AtScopeEnd finished_later([&] {
        if (later) FinishService(later);
    });
    const uint16_t later_port = begin_service(SERVICE_STREAM_ONCE, &later);
    ASSERT_NE(later_port, 0);
    for (int i = 0; i < 5; ++i) {
        RawSocket client = connect_to(later_port);
        ASSERT_TRUE(client.valid()) << i;
        ASSERT_TRUE(client.send_all("to the later service " + std::to_string(i))) << i;
        // Read, dropped and closed: the service ran its path for the request.
        EXPECT_TRUE(client.sees_close(2000)) << i;
    }
    FinishService(later);
    later = nullptr;
    EXPECT_EQ(calls_.load(), 1) << "the later service delivered";
}

// ---- bursts ---------------------------------------------------------------------------------

constexpr int kBurstClients = VELMOR_MISBEHAVING_BURST;
constexpr int kBurstBoundMs = 20000;

enum class Stage { Connecting, AwaitingReply, Served, Reset, Wrong };

struct BurstClient {
    RawSocket socket;
    Stage stage = Stage::Connecting;
    std::string message;
    std::string got;
    int64_t started_us = 0;
    int64_t served_us = 0;
};

bool busy(const BurstClient &client) {
    return client.stage == Stage::Connecting || client.stage == Stage::AwaitingReply;
}

// Reads what came. A stream client is served by its echo; a single-read client by its reply
// and then the close.
void read_reply(BurstClient &client, bool until_close) {
    char buffer[256];
    const int32_t got = platform::receive_bytes(client.socket.get(), buffer, sizeof buffer);
    if (got < 0) {
        if (!platform::last_call_would_block()) client.stage = Stage::Reset;
        return;
    }
    client.got.append(buffer, static_cast<std::size_t>(got));
    const bool complete = until_close ? got == 0 : client.got.size() >= client.message.size();
    if (got == 0 && !complete) {
        client.stage = Stage::Wrong;  // closed before the whole reply
    } else if (complete) {
        client.stage = client.got == client.message ? Stage::Served : Stage::Wrong;
    }
    if (client.stage == Stage::Served) client.served_us = platform::monotonic_us();
    if (!busy(client)) client.socket.reset();
}

class Bursts : public HookedServices<::testing::TestWithParam<int32_t>> {};

// A thousand clients connect at the same moment, each sends one message as soon as its connect
// completes and waits for the reply. Every one must be served, none reset or refused.
TEST_P(Bursts, ClientsConnectingAtOnceAreAllServed) {
    const int32_t mode = GetParam();
    const bool single_read = mode == SERVICE_STREAM_ONCE;
    // Each client's socket and its session's.
    ASSERT_TRUE(allow_descriptors(2 * kBurstClients + 64));
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    const uint16_t port = begin_service(mode, &service_);
    ASSERT_NE(port, 0);
    std::vector<BurstClient> clients(kBurstClients);
    for (int i = 0; i < kBurstClients; ++i) {
        BurstClient &client = clients[i];
        client.message = "burst client " + std::to_string(i);
        client.socket.reset(platform::open_stream_socket());
        ASSERT_TRUE(client.socket.valid()) << i;
        platform::set_nonblocking(client.socket.get());
    }
    const int64_t start = platform::monotonic_us();
    for (BurstClient &client : clients) {
        client.started_us = platform::monotonic_us();
        // Non-blocking: the connect goes on in the background.
        platform::connect_to(client.socket.get(), loopback_address(), port);
    }
    constexpr int kGroup = platform::SocketSet::kCapacity;
    for (;;) {
        bool any_busy = false;
        for (int first = 0; first < kBurstClients; first += kGroup) {
            const int last = std::min(kBurstClients, first + kGroup);
            platform::SocketSet read;
            platform::SocketSet except;
            for (int i = first; i < last; ++i) {
                BurstClient &client = clients[i];
                if (!busy(client)) continue;
                any_busy = true;
                // Until the connect completes the send fails and is tried again.
                if (client.stage == Stage::Connecting &&
                    client.socket.send(client.message) ==
                        static_cast<int32_t>(client.message.size()))
                    client.stage = Stage::AwaitingReply;
                read.add(client.socket.get());
                except.add(client.socket.get());  // a failed connect, on Windows
            }
            if (read.size() == 0) continue;
            timeval none = {0, 0};
            if (platform::wait_sockets(&read, &except, &none, nullptr) <= 0) continue;
            for (int i = first; i < last; ++i) {
                BurstClient &client = clients[i];
                if (!busy(client)) continue;
                if (read.contains(client.socket.get()) || except.contains(client.socket.get()))
                    read_reply(client, single_read);
            }
        }
        if (!any_busy || elapsed_ms_since(start) > kBurstBoundMs) break;
        platform::sleep_ms(1);
    }
    const int64_t elapsed_ms = elapsed_ms_since(start);

    int served = 0, resets = 0, wrong = 0, unfinished = 0;
    std::vector<int64_t> latencies_ms;
    for (const BurstClient &client : clients) {
        if (client.stage == Stage::Served) {
            ++served;
            latencies_ms.push_back((client.served_us - client.started_us) / 1000);
        }
        if (client.stage == Stage::Reset) ++resets;
        if (client.stage == Stage::Wrong) ++wrong;
        if (busy(client)) ++unfinished;
    }
    clients.clear();
    finish();
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto percentile = [&](std::size_t per_cent) -> long long {
        if (latencies_ms.empty()) return -1;
        const std::size_t rank = (latencies_ms.size() * per_cent + 99) / 100;
        return static_cast<long long>(latencies_ms[std::max<std::size_t>(rank, 1) - 1]);
    };
    std::printf("[figure] burst of %d, %s: %d served, %d reset or refused, %d wrong, %d "
                "unfinished in %.1f s; the served took: median %lld ms, p99 %lld ms, slowest "
                "%lld ms\n",
                kBurstClients, single_read ? "single read" : "stream echo", served, resets, wrong,
                unfinished, in_seconds(elapsed_ms), percentile(50), percentile(99),
                percentile(100));
    EXPECT_EQ(served, kBurstClients);
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(unfinished, 0) << "not served within " << kBurstBoundMs / 1000 << " s";
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, Bursts,
                         ::testing::Values(SERVICE_STREAM, SERVICE_STREAM_ONCE),
                         [](const ::testing::TestParamInfo<int32_t> &info) {
                             return std::string(info.param == SERVICE_STREAM ? "StreamEcho"
                                                                             : "SingleRead");
                         });

}  // namespace
}  // namespace velmor::test
