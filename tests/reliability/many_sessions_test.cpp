// A stream service whose session limit was raised serves a thousand clients at once: every one
// admitted while all the others stay connected, every one echoed. Under Wine as many as the
// Windows build's limit allows, up to the same thousand. Prints what it measured as a
// "[figure]" line.
#include "misbehaving.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int kClients = 1000;

class ManySessions : public HookedServices<> {};

// Reads what came on every socket of `clients` that `got` still waits for, until each has its
// `expected` bytes or the bound runs out: one wait on all of them at a time, as a wait set of
// their size holds them.
void read_echoes(std::vector<RawSocket> &clients, const std::vector<std::string> &expected,
                 std::vector<std::string> *got, int bound_ms) {
    const int64_t start = platform::monotonic_us();
    platform::SocketSet read;
    platform::SocketSet except;
    ASSERT_TRUE(read.reserve(static_cast<int>(clients.size())));
    ASSERT_TRUE(except.reserve(static_cast<int>(clients.size())));
    while (elapsed_ms_since(start) < bound_ms) {
        read.clear();
        except.clear();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if ((*got)[i].size() < expected[i].size()) read.add(clients[i].get());
        }
        if (read.size() == 0) return;
        timeval limit = milliseconds(100);
        if (platform::wait_sockets(&read, &except, &limit, nullptr) <= 0) continue;
        read.sort_for_lookup();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!read.contains(clients[i].get())) continue;
            const std::string part = clients[i].receive(0, 4096);
            if (part.empty()) return;  // a close or a failure: the comparison below tells
            (*got)[i] += part;
        }
    }
}

TEST_F(ManySessions, AThousandClientsAtOnceAreAllServed) {
    const int limit = std::min(kClients, platform::most_waited_sockets());
    // Each client's socket and its session's.
    ASSERT_TRUE(allow_descriptors(2 * limit + 64));
    std::atomic<int> live{0};
    std::atomic<int> peak{0};
    std::atomic<int> admitted{0};
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    hooks.on_accept = [&](Connection *) {
        const int now = live.fetch_add(1) + 1;
        if (now > peak.load()) peak.store(now);  // the poll thread alone changes it
        admitted.fetch_add(1);
        return 1;
    };
    hooks.on_closed = [&](Connection *) { live.fetch_sub(1); };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->GetOption(VELMOR_OPTION_SESSION_LIMIT), 64);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, limit), 0);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_SESSION_LIMIT), limit);

    const int64_t resident_before = resident_bytes();
    const int64_t start = platform::monotonic_us();
    std::vector<RawSocket> clients;
    clients.reserve(static_cast<std::size_t>(limit));
    for (int i = 0; i < limit; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().valid()) << "client " << i;
    }
    // All of them at once, none gone yet.
    EXPECT_TRUE(wait_until([&] { return admitted.load() == limit; }, 30000))
        << admitted.load() << " of " << limit << " admitted";
    const int64_t admitted_ms = elapsed_ms_since(start);
    // The sessions' memory, with the little the test's own clients add.
    const int64_t resident_grown = resident_bytes() - resident_before;
    std::vector<std::string> expected;
    for (int i = 0; i < limit; ++i) {
        expected.push_back("client " + std::to_string(i) + " of many");
        ASSERT_TRUE(clients[i].send_all(expected.back()));
    }
    std::vector<std::string> got(clients.size());
    read_echoes(clients, expected, &got, 30000);
    const int64_t served_ms = elapsed_ms_since(start);
    int echoed = 0;
    for (int i = 0; i < limit; ++i) {
        if (got[i] == expected[i]) {
            ++echoed;
        } else {
            ADD_FAILURE() << "client " << i << " got \"" << got[i] << "\"";
            if (echoed + 5 < i) break;  // enough said
        }
    }
    EXPECT_EQ(echoed, limit);
    EXPECT_EQ(peak.load(), limit);
    std::printf("[figure] %d clients at once (session limit %d, the most this build takes %d): "
                "all admitted in %.1f s, %d echoed in %.1f s; peak %d sessions; resident memory "
                "grew %lld KiB with them idle (%lld bytes a session)\n",
                limit, service_->GetOption(VELMOR_OPTION_SESSION_LIMIT),
                platform::most_waited_sockets(), admitted_ms / 1000.0, echoed,
                served_ms / 1000.0, peak.load(), static_cast<long long>(resident_grown / 1024),
                static_cast<long long>(resident_grown / limit));
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return live.load() == 0; }, 30000)) << live.load() << " left";
    finish();
}

// A single-read service that holds many connections still silent (each waiting for its one
// read) answers every other client as it comes, and then each held one once it speaks: the
// waits follow connections that come and go beside the ones that stay.
TEST_F(ManySessions, SingleReadServesClientsBesideManyThatStaySilent) {
    constexpr int kShort = 200;
    const int held_count = std::min(kClients, platform::most_waited_sockets() - 64);
    ASSERT_TRUE(allow_descriptors(2 * held_count + 256));
    std::atomic<int> admitted{0};
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    hooks.on_accept = [&](Connection *) {
        admitted.fetch_add(1);
        return 1;
    };
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service_, true, false);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, held_count + 64), 0);
    std::vector<RawSocket> held;
    held.reserve(static_cast<std::size_t>(held_count));
    for (int i = 0; i < held_count; ++i) {
        held.push_back(connect_to(port));
        ASSERT_TRUE(held.back().valid()) << "held client " << i;
    }
    ASSERT_TRUE(wait_until([&] { return admitted.load() == held_count; }, 30000))
        << admitted.load() << " of " << held_count << " admitted";
    for (int i = 0; i < kShort; ++i) {
        RawSocket client = connect_to(port);
        const std::string request = "short " + std::to_string(i);
        ASSERT_TRUE(client.send_all(request));
        ASSERT_EQ(client.receive_until_close(5000), request) << "short client " << i;
    }
    // Every held one is still watched: each gets its own reply, then the close.
    std::vector<std::string> expected;
    for (int i = 0; i < held_count; ++i) {
        expected.push_back("held " + std::to_string(i));
        ASSERT_TRUE(held[i].send_all(expected.back()));
    }
    std::vector<std::string> got(held.size());
    read_echoes(held, expected, &got, 30000);
    int answered = 0;
    for (int i = 0; i < held_count; ++i) {
        if (got[i] == expected[i]) {
            ++answered;
        } else {
            ADD_FAILURE() << "held client " << i << " got \"" << got[i] << "\"";
            if (answered + 5 < i) break;  // enough said
        }
    }
    EXPECT_EQ(answered, held_count);
    EXPECT_EQ(admitted.load(), held_count + kShort);
    finish();
}

// Lowering the limit ends no session and holds new clients back until the places held fall
// below it; raising it lets the one waiting in the backlog in.
TEST_F(ManySessions, TheLimitHoldsNewClientsAndEndsNone) {
    std::atomic<int> admitted{0};
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    hooks.on_accept = [&](Connection *) {
        admitted.fetch_add(1);
        return 1;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> held;
    for (int i = 0; i < 3; ++i) held.push_back(connect_to(port));
    ASSERT_TRUE(wait_until([&] { return admitted.load() == 3; }));
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 1), 0);
    RawSocket waiting = connect_to(port);
    ASSERT_TRUE(waiting.valid());
    for (RawSocket &client : held) EXPECT_EQ(EchoService::echo(client, "still here"), "still here");
    platform::sleep_ms(300);
    EXPECT_EQ(admitted.load(), 3) << "admitted over the limit";
    // Two places freed still leave one held: the limit of one is reached.
    held[0].reset();
    held[1].reset();
    platform::sleep_ms(300);
    EXPECT_EQ(admitted.load(), 3) << "admitted with the one place of the limit held";
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 2), 0);
    EXPECT_TRUE(wait_until([&] { return admitted.load() == 4; }));
    EXPECT_EQ(EchoService::echo(waiting, "let in"), "let in");
    EXPECT_EQ(EchoService::echo(held[2], "and on"), "and on");
    finish();
}

}  // namespace
}  // namespace velmor::test
