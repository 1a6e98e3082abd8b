// What sharing a port gives away and how it ends (Linux; Windows refuses the flag): another
// socket of the same user that asks to share takes clients too; shared datagram services each
// get whole senders; finishing one shared service leaves every later client to the others.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int32_t kSharedStream = SERVICE_STREAM | VELMOR_SERVICE_SHARED_PORT;
constexpr int32_t kSharedDatagram = SERVICE_DATAGRAM | VELMOR_SERVICE_SHARED_PORT;

std::atomic<int> admitted{0};
int32_t count_admission(Connection *) {
    admitted.fetch_add(1);
    return 1;
}
int32_t echo(Connection *item) {
    item->Post(item->GetData(), item->GetDataLength());
    return 0;
}

// A plain listener of this process on the port, asking to share it, as any program of the
// same user can.
RawSocket sharing_listener(uint16_t port) {
    RawSocket listener(platform::open_stream_socket());
    if (!listener.valid() || !platform::share_port(listener.get()) ||
        !platform::bind_any(listener.get(), port) || !platform::listen_on(listener.get(), 128) ||
        !platform::set_nonblocking(listener.get()))
        listener.reset();
    return listener;
}

class SharedPort : public ::testing::Test {
protected:
    void SetUp() override {
        if (on_windows()) GTEST_SKIP() << "Windows refuses VELMOR_SERVICE_SHARED_PORT";
        ASSERT_TRUE(layer_.ok());
        admitted.store(0);
    }
    Service *begin(int32_t mode, int32_t port, ConnectionFilter data, ConnectionFilter accept) {
        Service *service = nullptr;
        if (IP_OPEN() != 0) return nullptr;
        return BeginService(mode | inline_flag(), port, data, accept, nullptr, &service) == 0
                   ? service
                   : nullptr;
    }
    static int32_t inline_flag() { return inline_form() ? VELMOR_SERVICE_INLINE : 0; }
    SocketLayer layer_;
};

// The flag lets any socket of the same user that asks to share the port in: it takes its share
// of the clients, which the service never sees.
TEST_F(SharedPort, AnotherSocketOfTheSameUserThatAsksTakesClients) {
    Service *service = begin(kSharedStream, 0, &echo, &count_admission);
    ASSERT_NE(service, nullptr);
    const auto port = static_cast<uint16_t>(service->GetOption(VELMOR_OPTION_PORT));
    RawSocket other = sharing_listener(port);
    ASSERT_TRUE(other.valid()) << "the port was not shared";
    constexpr int kClients = 100;
    std::vector<RawSocket> clients;
    std::vector<RawSocket> taken_clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().valid());
    }
    ASSERT_TRUE(wait_until([&] {
        uint32_t peer = 0;
        for (Socket s; (s = platform::accept_on(other.get(), &peer)) != kNoSocket;)
            taken_clients.emplace_back(s);
        return static_cast<int>(taken_clients.size()) + admitted.load() == kClients;
    }));
    const int taken = static_cast<int>(taken_clients.size());
    std::printf("of %d clients the other socket took %d, the service %d\n", kClients, taken,
                admitted.load());
    EXPECT_GT(taken, 0);
    EXPECT_GT(admitted.load(), 0);
    FinishService(service);
}

// Shared datagram services: the system picks one for each sender (by its address and port),
// so all of a sender's datagrams reach one service, and different senders reach both.
std::atomic<int> datagrams_first{0};
std::atomic<int> datagrams_second{0};
std::set<std::string> *senders_first = nullptr;
std::set<std::string> *senders_second = nullptr;
platform::Lock *senders_lock = nullptr;
void note_sender(std::set<std::string> *senders, Connection *item) {
    platform::LockGuard guard(*senders_lock);
    senders->insert(std::string(item->GetData(), static_cast<std::size_t>(item->GetDataLength())));
}
int32_t on_first(Connection *item) {
    note_sender(senders_first, item);
    datagrams_first.fetch_add(1);
    return 0;
}
int32_t on_second(Connection *item) {
    note_sender(senders_second, item);
    datagrams_second.fetch_add(1);
    return 0;
}

TEST_F(SharedPort, SharedDatagramServicesEachGetWholeSenders) {
    std::set<std::string> first_senders;
    std::set<std::string> second_senders;
    platform::Lock lock;
    senders_first = &first_senders;
    senders_second = &second_senders;
    senders_lock = &lock;
    Service *first = begin(kSharedDatagram, 0, &on_first, nullptr);
    ASSERT_NE(first, nullptr);
    const int32_t port = first->GetOption(VELMOR_OPTION_PORT);
    Service *second = begin(kSharedDatagram, port, &on_second, nullptr);
    ASSERT_NE(second, nullptr) << "a second shared datagram service on the port";
    constexpr int kSenders = 64;
    constexpr int kEach = 4;
    std::vector<RawSocket> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.push_back(bound_datagram_socket());
        for (int n = 0; n < kEach; ++n)
            ASSERT_EQ(send_datagram(senders.back(), static_cast<uint16_t>(port),
                                    "sender " + std::to_string(s)),
                      static_cast<int32_t>(7 + std::to_string(s).size()));
    }
    EXPECT_TRUE(wait_until(
        [&] { return datagrams_first.load() + datagrams_second.load() == kSenders * kEach; }));
    FinishService(first);
    FinishService(second);
    std::printf("of %d senders the first service got %zu, the second %zu\n", kSenders,
                first_senders.size(), second_senders.size());
    EXPECT_GT(first_senders.size(), 0u);
    EXPECT_GT(second_senders.size(), 0u);
    // No sender was split between them.
    EXPECT_EQ(first_senders.size() + second_senders.size(), static_cast<std::size_t>(kSenders));
    senders_first = senders_second = nullptr;
    senders_lock = nullptr;
}

// Clients that connect without pause while one of two shared services is finished: those that
// reached its backlog before its listener closed may be reset (unless net.ipv4.tcp_migrate_req
// hands them to the other), those it had accepted are closed with it, and every client after
// FinishService returned is answered by the other.
TEST_F(SharedPort, FinishingOneSharedServiceLeavesLaterClientsToTheOther) {
    Service *staying = begin(kSharedStream, 0, &echo, nullptr);
    ASSERT_NE(staying, nullptr);
    const int32_t port = staying->GetOption(VELMOR_OPTION_PORT);
    Service *leaving = begin(kSharedStream, port, &echo, nullptr);
    ASSERT_NE(leaving, nullptr);

    std::atomic<int> phase{0};  // 0: both run; 1: finishing; 2: finished
    std::atomic<int> unanswered_before{0};
    std::atomic<int> unanswered_during{0};
    std::atomic<int> reset_during{0};
    std::atomic<int> unanswered_after{0};
    std::atomic<int> after{0};
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    auto client_loop = [&] {
        while (!stop.load()) {
            const int at_start = phase.load();
            RawSocket client = connect_to(static_cast<uint16_t>(port));
            // The one byte back; 0 for an orderly end; -1 for a reset or a failure.
            const timeval limit = {5, 0};
            char byte = 0;
            const int32_t got =
                client.valid() && client.send_all("x") &&
                        platform::wait_readable(client.get(), &limit)
                    ? platform::receive_bytes(client.get(), &byte, 1)
                    : -1;
            const bool answered = got == 1 && byte == 'x';
            ++total;
            if (at_start == 2) ++after;
            if (answered) continue;
            if (at_start == 2) {
                ++unanswered_after;
            } else if (at_start == 1 || phase.load() != 0) {
                ++unanswered_during;
                // A reset, not the orderly end of a session the finished service had taken.
                if (got < 0) ++reset_during;
            } else {
                ++unanswered_before;
            }
        }
    };
    {
        std::vector<std::unique_ptr<Background>> clients;
        for (int c = 0; c < 4; ++c) clients.push_back(std::make_unique<Background>(client_loop));
        ASSERT_TRUE(wait_until([&] { return total.load() >= 400; }, 20000));
        phase.store(1);
        FinishService(leaving);
        phase.store(2);
        EXPECT_TRUE(wait_until([&] { return after.load() >= 400; }, 20000));
        stop.store(true);
    }
    std::printf("%d clients; unanswered: %d while both ran, %d while one finished (%d of them "
                "reset), %d after\n",
                total.load(), unanswered_before.load(), unanswered_during.load(),
                reset_during.load(), unanswered_after.load());
    EXPECT_EQ(unanswered_before.load(), 0);
    EXPECT_EQ(unanswered_after.load(), 0);
    FinishService(staying);
}

}  // namespace
}  // namespace velmor::test
