// Bursts of clients connecting at the same moment, as a server meets them: a thousand (two
// hundred under Wine) at an echo and at a single-read service, and 500 (two hundred under
// Wine, as many as the backlog holds) at an echo whose accept callback greets each one and
// whose clients keep their session a moment, so that sessions pile up to the limit of 64.
// Every client must be served, none reset, refused or left waiting. Each prints what it
// measured as a "[figure]" line.
#include "misbehaving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int kBurstClients = VELMOR_MISBEHAVING_BURST;
constexpr int kBurstBoundMs = 20000;
constexpr int kSessionLimit = platform::SocketSet::kCapacity;
constexpr const char *kGreeting = "hi";

// ---- the driver: many clients at once, without blocking ---------------------------------------

enum class Stage { Connecting, AwaitingReply, Holding, Served, Reset, Wrong };

// One client. It sends its message as soon as its connect lets it (a client that waited for
// the service to speak first could wait for ever: with the backlog full the kernel may answer
// with a cookie and drop the handshake's last step, which only the client's data repeats),
// and is served once the whole reply came: the greeting, if any, and the echo, and for a
// single-read client the close after them.
struct BurstClient {
    RawSocket socket;
    Stage stage = Stage::Connecting;
    std::string message;
    std::string reply;  // what must come back
    std::string got;
    int64_t started_us = 0;
    int64_t served_us = 0;
    int64_t hold_until_us = 0;
};

struct BurstShape {
    bool until_close;  // single read: the reply, then the close
    bool greeted;      // the accept callback sends kGreeting first
    // How long a served client keeps its session before it closes; held, it also keeps it
    // until every place of the session limit was held once, so that the sessions pile up to
    // the limit however slowly the service admits them (under Wine on a loaded machine a
    // 100 ms hold alone saw at most 36 to 52 sessions at once in most runs).
    int hold_ms;
};

bool busy(const BurstClient &client) {
    return client.stage == Stage::Connecting || client.stage == Stage::AwaitingReply ||
           client.stage == Stage::Holding;
}

void served(BurstClient &client, const BurstShape &shape) {
    client.served_us = platform::monotonic_us();
    if (shape.hold_ms > 0) {
        client.stage = Stage::Holding;
        client.hold_until_us = client.served_us + shape.hold_ms * 1000LL;
    } else {
        client.stage = Stage::Served;
    }
}

// Reads what came: a mismatch, or a close after part of the reply, is wrong; a failed read
// (a reset, a refused connect), or an end before any byte of the reply, is a reset. Wine reads
// a connection the peer reset, and a refused connect, as an orderly end (recv gives 0, not
// WSAECONNRESET or WSAECONNREFUSED), so there an end that came before anything was answered
// cannot be told from a reset; counted as one, the figure says what most likely happened.
void read_reply(BurstClient &client, const BurstShape &shape) {
    char buffer[256];
    const int32_t got = platform::receive_bytes(client.socket.get(), buffer, sizeof buffer);
    if (got < 0) {
        if (!platform::last_call_would_block()) client.stage = Stage::Reset;
    } else if (got == 0 && client.got.empty()) {
        client.stage = Stage::Reset;
    } else {
        client.got.append(buffer, static_cast<std::size_t>(got));
        const bool complete =
            shape.until_close ? got == 0 : client.got.size() >= client.reply.size();
        if (!is_prefix(client.got, client.reply) || (got == 0 && !complete)) {
            client.stage = Stage::Wrong;
        } else if (complete) {
            if (client.got == client.reply) {
                served(client, shape);
            } else {
                client.stage = Stage::Wrong;
            }
        }
    }
    if (!busy(client)) client.socket.reset();
}

struct BurstResult {
    int served = 0, resets = 0, wrong = 0, unfinished = 0;
    int64_t elapsed_ms = 0;
    std::vector<int64_t> latencies_ms;  // of the served, sorted

    long long percentile(std::size_t per_cent) const {
        if (latencies_ms.empty()) return -1;
        const std::size_t rank = (latencies_ms.size() * per_cent + 99) / 100;
        return static_cast<long long>(latencies_ms[std::max<std::size_t>(rank, 1) - 1]);
    }
};

// `count` clients connect to 127.0.0.1:port at the same moment and are driven until each is
// served or failed, or the bound runs out. A held client leaves once its time is up and
// `limit_reached` is.
BurstResult run_burst(int count, uint16_t port, const BurstShape &shape,
                      const std::atomic<bool> &limit_reached) {
    std::vector<BurstClient> clients(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        BurstClient &client = clients[i];
        client.message = "burst client " + std::to_string(i) + " says hello";
        client.reply = (shape.greeted ? std::string(kGreeting) : std::string()) + client.message;
        client.socket.reset(platform::open_stream_socket());
        EXPECT_TRUE(client.socket.valid()) << i;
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
        const int64_t now = platform::monotonic_us();
        // Waited on in groups that fit a wait set.
        for (int first = 0; first < count; first += kGroup) {
            const int last = std::min(count, first + kGroup);
            platform::SocketSet read;
            platform::SocketSet except;
            for (int i = first; i < last; ++i) {
                BurstClient &client = clients[i];
                if (client.stage == Stage::Holding && now >= client.hold_until_us &&
                    limit_reached.load()) {
                    client.socket.reset();
                    client.stage = Stage::Served;
                }
                if (!busy(client)) continue;
                any_busy = true;
                if (client.stage == Stage::Holding) continue;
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
                if (!busy(client) || client.stage == Stage::Holding) continue;
                if (read.contains(client.socket.get()) || except.contains(client.socket.get()))
                    read_reply(client, shape);
            }
        }
        if (!any_busy || elapsed_ms_since(start) > kBurstBoundMs) break;
        platform::sleep_ms(1);
    }
    BurstResult result;
    result.elapsed_ms = elapsed_ms_since(start);
    for (const BurstClient &client : clients) {
        if (client.stage == Stage::Served) {
            ++result.served;
            result.latencies_ms.push_back((client.served_us - client.started_us) / 1000);
        }
        if (client.stage == Stage::Reset) ++result.resets;
        if (client.stage == Stage::Wrong) ++result.wrong;
        if (busy(client)) ++result.unfinished;
    }
    std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
    return result;
}

// ---- the bursts ----------------------------------------------------------------------------

struct BurstCase {
    const char *name;
    const char *what;
    int32_t mode;
    int clients;
    BurstShape shape;
};

void PrintTo(const BurstCase &c, std::ostream *out) { *out << c.what; }

const BurstCase kBursts[] = {
    {"StreamEcho", "stream echo", SERVICE_STREAM, kBurstClients, {false, false, 0}},
    {"SingleRead", "single read", SERVICE_STREAM_ONCE, kBurstClients, {true, false, 0}},
    {"GreetedAndHeldAtTheSessionLimit", "stream echo, greeted, each session held 100 ms",
     SERVICE_STREAM, 500, {false, true, 100}},
};

class Bursts : public HookedServices<::testing::TestWithParam<BurstCase>> {};

// No burst is larger than the backlog the service listens with (200 on Windows), so that
// every client waits in the kernel's queue while the places are held. Past it the system
// decides, not the service: a SYN that finds the queue full is dropped and sent again a
// second or more later, and on a loaded machine Linux also gives up connections that waited
// in a queue more than half full of them (it retries their SYN-ACK fewer times) and resets
// them when their data comes (SyncookiesFailed in nstat). Under Wine a burst of 500 lost up
// to 6 clients that way in loaded runs: each reset after about 9 s, never handed to the
// service by accept.
int within_the_backlog(int clients) { return std::min(clients, platform::listen_backlog()); }

// Every client of the burst must be served, none reset or refused, and never more than 64
// sessions at a time.
TEST_P(Bursts, ClientsConnectingAtOnceAreAllServed) {
    const BurstCase &c = GetParam();
    const int clients = within_the_backlog(c.clients);
    // Each client's socket and its session's.
    ASSERT_TRUE(allow_descriptors(2 * clients + 64));
    std::atomic<int> sessions{0};
    std::atomic<int> peak{0};
    std::atomic<bool> limit_reached{false};
    std::atomic<int> admitted{0};
    std::atomic<int> closed{0};
    std::atomic<int> short_echoes{0};
    hooks.on_data = [&](Connection *item) {
        if (echo_item(item) != item->GetDataLength()) short_echoes.fetch_add(1);
        return 0;
    };
    hooks.on_accept = [&](Connection *session) {
        const int now = sessions.fetch_add(1) + 1;
        if (now > peak.load()) peak.store(now);  // the poll thread alone changes it
        if (now == kSessionLimit) limit_reached.store(true);
        admitted.fetch_add(1);
        if (c.shape.greeted) session->Send(kGreeting, 2);
        return 1;
    };
    hooks.on_closed = [&](Connection *) {
        sessions.fetch_sub(1);
        closed.fetch_add(1);
    };
    const uint16_t port = begin_service(c.mode, &service_, true, c.mode == SERVICE_STREAM);
    ASSERT_NE(port, 0);
    const BurstResult result = run_burst(clients, port, c.shape, limit_reached);
    if (c.mode == SERVICE_STREAM) {
        EXPECT_TRUE(wait_until([&] { return closed.load() == admitted.load(); }));
    }
    VelmorCounters counters;
    counters.size = sizeof counters;
    ASSERT_EQ(service_->GetCounters(&counters), 0);
    finish();
    std::printf("[figure] burst of %d, %s: %d served, %d reset or refused, %d wrong, %d "
                "unfinished in %.1f s; the served took: median %lld ms, p99 %lld ms, slowest "
                "%lld ms; %d admitted, %llu after a wait for a place%s\n",
                clients, c.what, result.served, result.resets, result.wrong, result.unfinished,
                in_seconds(result.elapsed_ms), result.percentile(50), result.percentile(99),
                result.percentile(100), admitted.load(),
                static_cast<unsigned long long>(counters.waited_for_place),
                c.mode == SERVICE_STREAM ? (", peak " + std::to_string(peak.load()) + " sessions").c_str()
                                         : "");
    EXPECT_EQ(result.served, clients);
    EXPECT_EQ(result.resets, 0);
    EXPECT_EQ(result.wrong, 0);
    EXPECT_EQ(result.unfinished, 0)
        << "not served within " << kBurstBoundMs / 1000 << " s"
        << (c.shape.hold_ms > 0 && !limit_reached.load()
                ? "; the held sessions never reached the limit"
                : "");
    EXPECT_EQ(short_echoes.load(), 0);
    EXPECT_EQ(admitted.load(), clients) << "admissions that served no client";
    if (c.mode == SERVICE_STREAM) {
        EXPECT_LE(peak.load(), kSessionLimit);
    }
    // The clients that came while every place was held waited in the backlog and were let in
    // as places came free.
    if (c.shape.hold_ms > 0) {
        EXPECT_GT(counters.waited_for_place, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Misbehaving, Bursts, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<BurstCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmor::test
