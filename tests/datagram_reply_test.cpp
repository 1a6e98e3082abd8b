// A datagram service answers whoever wrote to it: an item's peer text is its sender, and Post
// and SendDatagram on it send one datagram to that sender alone, from the service's own port.
// A reply to a sender that has gone brings an error back to the service's socket, which must
// not stop the service nor turn into empty items.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

using DatagramReplies = HookedServices<>;

constexpr int kPerSender = 6;

// Several senders, one of them on another loopback address where it can be bound, each send
// their own datagrams; the service answers every one, with Post or SendDatagram by turns. Each
// sender gets exactly the answers to its own, from the port it wrote to, and nothing else.
TEST_F(DatagramReplies, AReplyReachesExactlyItsSenderAmongSeveral) {
    std::atomic<int> failed_replies{0};
    std::atomic<int> wrong_peer_texts{0};
    hooks.on_data = [&](Connection *item) {
        const std::string datagram(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
        // "<peer text> <n>": the sender wrote where the service should see it from.
        const std::string peer = datagram.substr(0, datagram.find(' '));
        if (peer != item->GetPeerName()) wrong_peer_texts.fetch_add(1);
        const std::string reply = "re " + datagram;
        const int32_t length = static_cast<int32_t>(reply.size());
        const bool by_post = datagram.back() % 2 == 0;
        const int32_t sent = by_post ? item->Post(reply.data(), length)
                                     : item->SendDatagram(reply.data(), length);
        if (sent != length) failed_replies.fetch_add(1);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);

    struct Sender {
        std::string peer;
        RawSocket socket;
    };
    std::vector<Sender> senders;
    for (int i = 0; i < 3; ++i) senders.push_back({"127.0.0.1", bound_datagram_socket()});
    // Wine binds a datagram socket given one address to all of them (so that it hears
    // broadcasts): its datagrams would leave from 127.0.0.1.
    RawSocket second(platform::open_datagram_socket());
    if (!on_windows() && bind_address(second.get(), address_of_bytes(127, 0, 0, 2), 0)) {
        senders.push_back({"127.0.0.2", std::move(second)});
    } else {
        std::printf("[figure] no sender on 127.0.0.2 here: senders on 127.0.0.1 only\n");
    }
    for (int n = 0; n < kPerSender; ++n) {
        for (std::size_t s = 0; s < senders.size(); ++s) {
            // Tagged with the sender: "127.0.0.1 s2 n3".
            const std::string datagram =
                senders[s].peer + " s" + std::to_string(s) + " n" + std::to_string(n);
            ASSERT_EQ(send_datagram(senders[s].socket, port, datagram),
                      static_cast<int32_t>(datagram.size()));
        }
    }
    for (std::size_t s = 0; s < senders.size(); ++s) {
        std::vector<std::string> got;
        for (int n = 0; n < kPerSender; ++n) {
            platform::Sender from;
            const std::string reply = receive_datagram(senders[s].socket, 5000, &from);
            if (reply.empty()) break;
            got.push_back(reply);
            EXPECT_EQ(from.port, port) << "the reply came from another port than the service's";
            if (senders[s].peer == "127.0.0.1") {
                EXPECT_EQ(from.address, loopback_address());
            }
        }
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kPerSender)) << "sender " << s;
        for (int n = 0; n < kPerSender; ++n) {
            const std::string expected =
                "re " + senders[s].peer + " s" + std::to_string(s) + " n" + std::to_string(n);
            EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end())
                << "sender " << s << " missed " << expected;
        }
    }
    // Nobody got a reply that was not theirs, late.
    platform::Sender from;
    for (const Sender &sender : senders)
        EXPECT_EQ(receive_datagram(sender.socket, 100, &from), "") << sender.peer;
    EXPECT_EQ(failed_replies.load(), 0);
    EXPECT_EQ(wrong_peer_texts.load(), 0);
    finish();
}

// How the service's socket hears of a sender that has gone.
struct GoneSenderCase {
    const char *what;
    bool icmp_errors_reported;  // Linux: the application set IP_RECVERR on the socket
};

class GoneSender : public HookedServices<::testing::TestWithParam<GoneSenderCase>> {};

// A reply to a sender that has gone brings back a port-unreachable answer: Windows fails the
// socket's next read with it, and Linux, where the application asked for such errors, reports
// the socket failed to every wait until the error is taken. Either way the service reads on:
// later datagrams are delivered, no item without data comes of it, and the poll thread does
// not spin.
TEST_P(GoneSender, AReplyToASenderThatHasGoneLeavesTheServiceReading) {
    const GoneSenderCase &c = GetParam();
    Latch entered;
    Latch gone;
    std::atomic<int> empty_items{0};
    std::atomic<int> afters{0};
    std::atomic<int> switch_refused{0};
    hooks.on_data = [&](Connection *item) {
        if (!item->GetData()) {
            empty_items.fetch_add(1);
            return 0;
        }
        const std::string datagram(item->GetData());
        if (datagram == "after") afters.fetch_add(1);
        if (datagram != "going") return 0;
        // An item's socket is the service's own.
        if (c.icmp_errors_reported && !report_icmp_errors(item->GetSocket())) switch_refused = 1;
        entered.open();
        gone.wait();
        for (int i = 0; i < 3; ++i) item->Post("too late", 8);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    {
        RawSocket leaving = bound_datagram_socket();
        ASSERT_EQ(send_datagram(leaving, port, "going"), 5);
        ASSERT_TRUE(entered.wait());
    }
    if (switch_refused.load()) {
        gone.open();
        finish();
        GTEST_SKIP() << "no switch for ICMP errors on this platform";
    }
    gone.open();
    platform::sleep_ms(100);  // the answers come back
    const int64_t cpu_before = process_cpu_ms();
    const int64_t start = platform::monotonic_us();
    platform::sleep_ms(500);
    const int64_t cpu_ms = process_cpu_ms() - cpu_before;
    const int64_t quiet_ms = elapsed_ms_since(start);
    std::printf("[figure] %s: %lld ms of CPU in %lld ms after the replies\n", c.what,
                static_cast<long long>(cpu_ms), static_cast<long long>(quiet_ms));
    EXPECT_LT(cpu_ms, quiet_ms / 2) << "the poll thread spins on the error";

    RawSocket staying = bound_datagram_socket();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send_datagram(staying, port, "after"), 5);
    EXPECT_TRUE(wait_until([&] { return afters.load() == 3; }));
    EXPECT_EQ(empty_items.load(), 0);
    EXPECT_EQ(service_->IsRunning(), 1);
    finish();
}

INSTANTIATE_TEST_SUITE_P(, GoneSender,
                         ::testing::Values(GoneSenderCase{"plain socket", false},
                                           GoneSenderCase{"IP_RECVERR", true}),
                         [](const auto &info) { return info.param.icmp_errors_reported
                                                           ? std::string("IcmpErrorsReported")
                                                           : std::string("Plain"); });

}  // namespace
}  // namespace velmor::test
