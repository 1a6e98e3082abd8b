// A service's counters against what the test's clients did: each count equal to what happened,
// read while the service runs.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

using Counters = HookedServices<>;

VelmorCounters read_counters(Service *service) {
    VelmorCounters counters;
    std::memset(&counters, 0xAB, sizeof counters);
    counters.size = sizeof counters;
    EXPECT_EQ(service->GetCounters(&counters), 0);
    EXPECT_EQ(counters.size, sizeof counters);
    return counters;
}

// Waits until the counters satisfy `condition`; the last reading either way.
template <class Condition>
VelmorCounters counters_when(Service *service, Condition condition) {
    VelmorCounters counters = read_counters(service);
    wait_until([&] {
        counters = read_counters(service);
        return condition(counters);
    });
    return counters;
}

void echo_with_post() {
    hooks.on_data = [](Connection *item) {
        item->Post(item->GetData(), item->GetDataLength());
        return 0;
    };
}

// An echo service with one place (session limit 1), held by `holder` once it was echoed: its
// port, or 0.
uint16_t begin_with_the_one_place_held(Service **service, RawSocket *holder) {
    echo_with_post();
    const uint16_t port = begin_service(SERVICE_STREAM, service);
    if (port == 0) return 0;
    EXPECT_EQ((*service)->SetOption(VELMOR_OPTION_SESSION_LIMIT, 1), 0);
    *holder = connect_to(port);
    EXPECT_EQ(EchoService::echo(*holder, "holder"), "holder");
    return ::testing::Test::HasFailure() ? 0 : port;
}

// Six clients: one refused by the accept callback, five let in, each sending one block and
// reading its echo, then ending in a different way.
TEST_F(Counters, EverySessionIsCountedByHowItEnded) {
    echo_with_post();
    std::atomic<int> accepts{0};
    hooks.on_accept = [&](Connection *) { return accepts.fetch_add(1) == 5 ? 0 : 1; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);

    const std::vector<std::string> blocks = {"finishes", "resets", "is closed", "is ended",
                                             "goes idle"};
    std::vector<RawSocket> clients;
    uint64_t bytes = 0;
    for (const std::string &block : blocks) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().valid());
        EXPECT_EQ(EchoService::echo(clients.back(), block), block);
        bytes += block.size();
    }
    RawSocket refused = connect_to(port);
    ASSERT_TRUE(refused.valid());
    EXPECT_TRUE(refused.sees_close(kHangBoundMs));

    // Items are counted once their batch is done: just after the echo went out.
    VelmorCounters counters = counters_when(service_, [](const VelmorCounters &c) {
        return c.refused == 1 && c.items_delivered == 5;
    });
    EXPECT_EQ(counters.sessions_held, 5u);
    // The refused client held a place while it was admitted.
    EXPECT_EQ(counters.sessions_most, 6u);
    EXPECT_EQ(counters.admitted, 5u);
    EXPECT_EQ(counters.refused, 1u);
    EXPECT_EQ(counters.waited_for_place, 0u);
    EXPECT_EQ(counters.items_delivered, 5u);
    EXPECT_EQ(counters.bytes_read, bytes);
    EXPECT_EQ(counters.bytes_posted, bytes);
    EXPECT_EQ(counters.bytes_sent, bytes);

    // The newest session is the last client's: ids follow the order of admission.
    const uint32_t last_id = service_->FirstSession()->GetId();
    platform::shutdown_send(clients[0].get());
    EXPECT_TRUE(clients[0].sees_close(kHangBoundMs));
    ASSERT_TRUE(clients[1].send_all("unread"));
    ASSERT_TRUE(reset_with_unread_bytes(clients[1]));
    EXPECT_EQ(service_->CloseSession(last_id - 2), 0);
    EXPECT_EQ(service_->EndSession(last_id - 1), 0);
    counters = counters_when(service_, [](const VelmorCounters &c) {
        return c.ended_by_client + c.ended_by_reset + c.ended_by_close_session +
                   c.ended_by_end_session ==
               4;
    });
    // Under Wine a reset reads as an orderly end.
    EXPECT_EQ(counters.ended_by_client, on_windows() ? 2u : 1u);
    EXPECT_EQ(counters.ended_by_reset, on_windows() ? 0u : 1u);
    EXPECT_EQ(counters.ended_by_close_session, 1u);
    EXPECT_EQ(counters.ended_by_end_session, 1u);
    EXPECT_EQ(counters.ended_by_idle_limit, 0u);

    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, 100), 0);
    counters =
        counters_when(service_, [](const VelmorCounters &c) { return c.sessions_held == 0; });
    EXPECT_EQ(counters.ended_by_idle_limit, 1u);
    EXPECT_EQ(counters.ended_by_vanished_peer, 0u);
    EXPECT_EQ(counters.ended_otherwise, 0u);
    EXPECT_EQ(counters.sessions_most, 6u);
    // The block of the client that reset was read and echoed before it reset.
    EXPECT_EQ(counters.bytes_read, bytes + 6);
    EXPECT_EQ(counters.bytes_posted, bytes + 6);
    EXPECT_EQ(counters.output_dropped, 0u);
    EXPECT_EQ(counters.posts_refused, 0u);
}

// Output that a client never reads: Posts past the cap are refused and counted, and what was
// queued when the session is closed is dropped; every byte posted is either sent or dropped.
TEST_F(Counters, RefusedPostsAndDroppedOutputAddUp) {
    hooks.on_data = [](Connection *) { return 0; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
    Connection *session = service_->FirstSession();
    const std::string block(1 << 20, 'x');
    uint64_t posted = 0;
    uint64_t refused = 0;
    for (int i = 0; i < 24; ++i) {
        if (session->Post(block.data(), static_cast<int32_t>(block.size())) >= 0) {
            posted += block.size();
        } else {
            EXPECT_TRUE(velmor_send_would_block());
            ++refused;
        }
    }
    ASSERT_GT(refused, 0u);
    const int32_t queued = session->QueuedBytes();
    ASSERT_GT(queued, 0);
    EXPECT_EQ(service_->CloseSession(session->GetId()), 0);

    const VelmorCounters counters = counters_when(service_, [](const VelmorCounters &c) {
        return c.ended_by_close_session == 1;
    });
    EXPECT_EQ(counters.posts_refused, refused);
    EXPECT_EQ(counters.bytes_posted, posted);
    EXPECT_EQ(counters.bytes_sent + counters.output_dropped, posted);
    EXPECT_GE(counters.output_dropped, 1u);
    EXPECT_LE(counters.output_dropped, static_cast<uint64_t>(queued));
}

// Session limit 1: the two clients that connect while the one place is held wait in the
// backlog, and are counted once let in; one that comes later, to a free place, is not.
TEST_F(Counters, ClientsThatWaitedForAPlaceAreCounted) {
    RawSocket first;
    const uint16_t port = begin_with_the_one_place_held(&service_, &first);
    ASSERT_NE(port, 0);
    RawSocket second = connect_to(port);
    RawSocket third = connect_to(port);
    ASSERT_TRUE(second.valid() && third.valid());
    ASSERT_TRUE(second.send_all("second") && third.send_all("third"));
    first.reset();
    EXPECT_EQ(second.receive_exactly(6, kHangBoundMs), "second");
    second.reset();
    EXPECT_EQ(third.receive_exactly(5, kHangBoundMs), "third");
    third.reset();
    ASSERT_TRUE(wait_until([&] { return read_counters(service_).sessions_held == 0; }));
    RawSocket later = connect_to(port);
    EXPECT_EQ(EchoService::echo(later, "later"), "later");

    const VelmorCounters counters =
        counters_when(service_, [](const VelmorCounters &c) { return c.items_delivered == 4; });
    EXPECT_EQ(counters.admitted, 4u);
    EXPECT_EQ(counters.waited_for_place, 2u);
    EXPECT_EQ(counters.sessions_most, 1u);
}

// Looks at the counters again and again, with no pause between looks, until no place is
// held: what comes next follows the reading as closely as a client can.
bool no_place_held_at_last_look(Service *service) {
    const int64_t deadline_us = platform::monotonic_us() + int64_t{kHangBoundMs} * 1000;
    while (read_counters(service).sessions_held != 0) {
        if (platform::monotonic_us() >= deadline_us) return false;
    }
    return true;
}

// Session limit 1, round after round: a client waits while the place is held, is let in once
// it is free, and leaves; a newcomer connects the moment the counters show the place free, and
// holds it for the next round. The newcomer never waited, however soon after the waiting
// client's end it comes: each round counts its waiting client alone.
TEST_F(Counters, AClientThatFindsThePlaceFreeIsNeverCountedAsWaiting) {
    RawSocket holder;
    const uint16_t port = begin_with_the_one_place_held(&service_, &holder);
    ASSERT_NE(port, 0);
    constexpr uint64_t kRounds = 200;
    for (uint64_t round = 1; round <= kRounds; ++round) {
        RawSocket waiting = connect_to(port);
        ASSERT_TRUE(waiting.valid() && waiting.send_all("waiting"));
        holder.reset();
        ASSERT_EQ(waiting.receive_exactly(7, kHangBoundMs), "waiting");
        waiting.reset();
        ASSERT_TRUE(no_place_held_at_last_look(service_)) << "round " << round;
        holder = connect_to(port);
        ASSERT_EQ(EchoService::echo(holder, "holder"), "holder");
        ASSERT_EQ(read_counters(service_).waited_for_place, round) << "round " << round;
    }
}

TEST_F(Counters, ASingleReadServiceCountsEachConnection) {
    echo_with_post();
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service_);
    ASSERT_NE(port, 0);
    uint64_t bytes = 0;
    for (const std::string request : {"GET /a", "GET /bb", "GET /ccc"}) {
        RawSocket client = connect_to(port);
        EXPECT_EQ(EchoService::echo(client, request), request);
        bytes += request.size();
    }
    const VelmorCounters counters = counters_when(service_, [](const VelmorCounters &c) {
        return c.sessions_held == 0 && c.items_delivered == 3;
    });
    EXPECT_EQ(counters.admitted, 3u);
    EXPECT_EQ(counters.items_delivered, 3u);
    EXPECT_EQ(counters.bytes_read, bytes);
    EXPECT_EQ(counters.bytes_posted, bytes);
    EXPECT_EQ(counters.bytes_sent, bytes);
}

TEST_F(Counters, EveryDatagramReadIsCounted) {
    std::atomic<int> delivered{0};
    hooks.on_data = [&](Connection *) {
        delivered.fetch_add(1);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    uint64_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string datagram(static_cast<std::size_t>(i), 'd');  // the first one empty
        ASSERT_EQ(send_datagram(sender, port, datagram), i);
        bytes += datagram.size();
        // One at a time: loopback loses none that the service reads as they come.
        ASSERT_TRUE(wait_until([&] { return delivered.load() == i + 1; }));
    }
    const VelmorCounters counters =
        counters_when(service_, [](const VelmorCounters &c) { return c.items_delivered == 20; });
    EXPECT_EQ(counters.datagrams_read, 20u);
    EXPECT_EQ(counters.items_delivered, 20u);
    EXPECT_EQ(counters.bytes_read, bytes);
    EXPECT_EQ(counters.datagrams_dropped, 0u);
    EXPECT_EQ(counters.admitted, 0u);
}

// While the data callback holds the dispatcher, the service holds its input at its bound and
// the system drops what its socket's buffer cannot hold: each datagram sent is counted once,
// read or dropped.
TEST_F(Counters, DatagramsDroppedWhileInputIsHeldAreCounted) {
    VELMOR_NEEDS_DISPATCHER_THREAD();
    if (on_windows()) GTEST_SKIP() << "Windows does not tell what a socket dropped";
    std::atomic<bool> release{false};
    std::atomic<int> delivered{0};
    hooks.on_data = [&](Connection *) {
        while (!release.load()) platform::sleep_ms(1);
        delivered.fetch_add(1);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    const std::string datagram(1000, 'd');
    // 6 MB: past the bound of undelivered bytes (4 MiB) and what the socket's buffer holds, so
    // that some are dropped however fast the poll thread reads.
    const int sent = 6000;
    for (int i = 0; i < sent; ++i) ASSERT_EQ(send_datagram(sender, port, datagram), 1000);
    release.store(true);
    const VelmorCounters counters = counters_when(service_, [&](const VelmorCounters &c) {
        return c.datagrams_read + c.datagrams_dropped == static_cast<uint64_t>(sent) &&
               c.items_delivered == c.datagrams_read;
    });
    EXPECT_EQ(counters.datagrams_read + counters.datagrams_dropped, static_cast<uint64_t>(sent));
    EXPECT_GT(counters.datagrams_dropped, 0u);
    EXPECT_EQ(counters.items_delivered, counters.datagrams_read);
    EXPECT_EQ(counters.bytes_read, counters.datagrams_read * 1000);
}

// The size field: a shorter struct (an older program's) gets its part, a longer one (a newer
// program's) learns how much this library filled; too short a struct is refused.
TEST_F(Counters, TheSizeFieldSaysHowMuchWasFilled) {
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return read_counters(service_).admitted == 1; }));

    struct Older {
        uint32_t size, reserved;
        uint64_t sessions_held, sessions_most, admitted;
        uint64_t beyond;  // not in the prefix asked for
    } older;
    std::memset(&older, 0xAB, sizeof older);
    older.size = offsetof(Older, beyond);
    ASSERT_EQ(service_->GetCounters(reinterpret_cast<VelmorCounters *>(&older)), 0);
    EXPECT_EQ(older.size, offsetof(Older, beyond));
    EXPECT_EQ(older.admitted, 1u);
    EXPECT_EQ(older.beyond, 0xABABABABABABABABull) << "written past the size given";

    struct Newer {
        VelmorCounters known;
        uint64_t unknown;
    } newer;
    std::memset(&newer, 0xAB, sizeof newer);
    newer.known.size = sizeof newer;
    ASSERT_EQ(service_->GetCounters(&newer.known), 0);
    EXPECT_EQ(newer.known.size, sizeof(VelmorCounters));
    EXPECT_EQ(newer.known.admitted, 1u);
    EXPECT_EQ(newer.unknown, 0xABABABABABABABABull);

    for (const uint32_t too_small : {0u, 4u, 7u}) {
        VelmorCounters counters{};
        counters.size = too_small;
        EXPECT_EQ(service_->GetCounters(&counters), -1) << too_small;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
    }
    EXPECT_EQ(service_->GetCounters(nullptr), -1);
}

}  // namespace
}  // namespace velmor::test
