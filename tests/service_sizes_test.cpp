// The options that size a service: its session limit's default and range, the socket buffers
// and read size of its sessions, the largest datagram it reads whole, and services that share
// one port (Linux) or are refused it (Windows).
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

using SizesTest = HookedServices<>;

struct RangeCase {
    const char *what;
    int32_t option;
    int32_t value;
    bool accepted;
};

// 1 MiB, or less where the system lets a socket's buffers be no larger (Linux:
// net.core.rmem_max and wmem_max).
int32_t most_session_buffer() { return std::min<int32_t>(1 << 20, platform::most_socket_buffer()); }

TEST_F(SizesTest, DefaultsAndRanges) {
    ASSERT_NE(begin_service(SERVICE_STREAM, &service_), 0);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_SESSION_LIMIT), 64);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_SESSION_BUFFER), 4096);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_DATAGRAM_SIZE), 4096);
    const int32_t most = platform::most_waited_sockets();
    EXPECT_GE(most, on_windows() ? 1024 : 4096);
    const RangeCase cases[] = {
        {"limit 1", VELMOR_OPTION_SESSION_LIMIT, 1, true},
        {"limit the most", VELMOR_OPTION_SESSION_LIMIT, most, true},
        {"limit 0", VELMOR_OPTION_SESSION_LIMIT, 0, false},
        {"limit negative", VELMOR_OPTION_SESSION_LIMIT, -64, false},
        {"limit past the most", VELMOR_OPTION_SESSION_LIMIT, most + 1, false},
        {"buffer 4096", VELMOR_OPTION_SESSION_BUFFER, 4096, true},
        {"buffer the most", VELMOR_OPTION_SESSION_BUFFER, most_session_buffer(), true},
        {"buffer below 4096", VELMOR_OPTION_SESSION_BUFFER, 4095, false},
        {"buffer past the most", VELMOR_OPTION_SESSION_BUFFER, most_session_buffer() + 1, false},
        {"buffer past 1 MiB", VELMOR_OPTION_SESSION_BUFFER, (1 << 20) + 1, false},
        {"buffer negative", VELMOR_OPTION_SESSION_BUFFER, -4096, false},
        {"datagram 4096", VELMOR_OPTION_DATAGRAM_SIZE, 4096, true},
        {"datagram 65507", VELMOR_OPTION_DATAGRAM_SIZE, 65507, true},
        {"datagram below 4096", VELMOR_OPTION_DATAGRAM_SIZE, 4095, false},
        {"datagram past 65507", VELMOR_OPTION_DATAGRAM_SIZE, 65508, false},
    };
    for (const RangeCase &c : cases) {
        const int32_t before = service_->GetOption(c.option);
        const int32_t result = service_->SetOption(c.option, c.value);
        if (c.accepted) {
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_EQ(service_->GetOption(c.option), c.value) << c.what;
        } else {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL)) << c.what;
            EXPECT_EQ(service_->GetOption(c.option), before) << c.what << ": changed";
        }
    }
    finish();
}

// What the system keeps for a buffer that was set to `value`.
int kept_buffer(int value) { return on_windows() ? value : 2 * value; }

// What a session's socket has, read in the accept callback.
struct SocketSettings {
    int keepalive = -1;
    KeepaliveTimes times;
    int send_buffer = -1;
    int receive_buffer = -1;
};

struct EdgeCase {
    const char *what;
    int32_t option;
    int32_t value;
    SocketSettings expected;  // -1: not looked at (the times: where the platform sets none)
};

SocketSettings keepalive_expected(int idle_s, int interval_s, int user_timeout_ms) {
    SocketSettings settings;
    settings.keepalive = idle_s > 0 ? 1 : 0;
    if (!on_windows() && idle_s > 0) settings.times = {idle_s, interval_s, 6, user_timeout_ms};
    return settings;
}

SocketSettings buffers_expected(int value) {
    SocketSettings settings;
    settings.send_buffer = settings.receive_buffer = kept_buffer(value);
    return settings;
}

// Every edge of the options that a session's socket carries, set and then read back from the
// socket of a session admitted after the call: each value accepted is the one the socket has.
TEST_F(SizesTest, EveryAcceptedValueIsWhatTheSessionsSocketHas) {
    const EdgeCase cases[] = {
        {"keepalive off", VELMOR_OPTION_KEEPALIVE_S, 0, keepalive_expected(0, 0, 0)},
        {"keepalive 1 s", VELMOR_OPTION_KEEPALIVE_S, 1, keepalive_expected(1, 1, 7000)},
        {"keepalive 59 s", VELMOR_OPTION_KEEPALIVE_S, 59, keepalive_expected(59, 9, 113000)},
        {"keepalive 60 s", VELMOR_OPTION_KEEPALIVE_S, 60, keepalive_expected(60, 10, 120000)},
        {"keepalive the most", VELMOR_OPTION_KEEPALIVE_S, 32767,
         keepalive_expected(32767, 10, 32827000)},
        {"buffer 4096", VELMOR_OPTION_SESSION_BUFFER, 4096, buffers_expected(4096)},
        {"buffer the most", VELMOR_OPTION_SESSION_BUFFER, most_session_buffer(),
         buffers_expected(most_session_buffer())},
    };
    std::atomic<bool> read{false};
    SocketSettings got;
    hooks.on_accept = [&](Connection *session) {
        const Socket socket = session->GetSocket();
        got.keepalive = keepalive_of(socket);
        got.times = keepalive_times_of(socket);
        got.send_buffer = platform::option_of(socket, platform::SocketOption::SendBuffer);
        got.receive_buffer = platform::option_of(socket, platform::SocketOption::ReceiveBuffer);
        read.store(true);
        return 1;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    for (const EdgeCase &c : cases) {
        ASSERT_EQ(service_->SetOption(c.option, c.value), 0) << c.what;
        read.store(false);
        RawSocket client = connect_to(port);
        ASSERT_TRUE(client.valid()) << c.what;
        ASSERT_TRUE(wait_until([&] { return read.load(); })) << c.what;
        const SocketSettings &want = c.expected;
        if (want.keepalive != -1) {
            EXPECT_EQ(got.keepalive, want.keepalive) << c.what;
        }
        if (want.times.idle_s != -1) {
            EXPECT_EQ(got.times.idle_s, want.times.idle_s) << c.what;
            EXPECT_EQ(got.times.interval_s, want.times.interval_s) << c.what;
            EXPECT_EQ(got.times.probes, want.times.probes) << c.what;
            EXPECT_EQ(got.times.user_timeout_ms, want.times.user_timeout_ms) << c.what;
        }
        if (want.send_buffer != -1) {
            EXPECT_EQ(got.send_buffer, want.send_buffer) << c.what;
            EXPECT_EQ(got.receive_buffer, want.receive_buffer) << c.what;
        }
    }
    finish();
}

struct BufferCase {
    const char *what;
    int32_t buffer;  // 0: the default
};

// The session's buffers as its socket reports them, and the size of the largest item a client
// that sends 512 KiB at once makes: never above the read size, and above 4096 once it was raised.
TEST_F(SizesTest, SessionBuffersAndReadSizeAreTheOption) {
    const BufferCase cases[] = {{"the default", 0}, {"256 KiB", 256 * 1024}};
    for (const BufferCase &c : cases) {
        std::atomic<int> send_buffer{-1};
        std::atomic<int> receive_buffer{-1};
        std::atomic<int> largest{0};
        std::atomic<int> total{0};
        hooks.on_accept = [&](Connection *session) {
            send_buffer.store(platform::option_of(session->GetSocket(),
                                                  platform::SocketOption::SendBuffer));
            receive_buffer.store(platform::option_of(session->GetSocket(),
                                                     platform::SocketOption::ReceiveBuffer));
            return 1;
        };
        hooks.on_data = [&](Connection *item) {
            largest.store(std::max(largest.load(), item->GetDataLength()));
            total.fetch_add(item->GetDataLength());
            return 0;
        };
        ASSERT_NE(begin_service(SERVICE_STREAM, &service_, true), 0) << c.what;
        const int32_t size = c.buffer ? c.buffer : 4096;
        if (c.buffer) {
            ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_BUFFER, c.buffer), 0);
        }
        RawSocket client = connect_to(static_cast<uint16_t>(service_->GetOption(VELMOR_OPTION_PORT)));
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(wait_until([&] { return receive_buffer.load() != -1; })) << c.what;
        EXPECT_EQ(send_buffer.load(), kept_buffer(size)) << c.what;
        EXPECT_EQ(receive_buffer.load(), kept_buffer(size)) << c.what;
        const int kSent = 512 * 1024;
        ASSERT_TRUE(client.send_all(pattern(0, kSent)));
        EXPECT_TRUE(wait_until([&] { return total.load() == kSent; }, 20000)) << c.what;
        EXPECT_LE(largest.load(), size) << c.what;
        if (c.buffer) {
            EXPECT_GT(largest.load(), 4096) << c.what << ": reads of 4096 still";
        }
        finish();
    }
}

struct DatagramCase {
    const char *what;
    int32_t size;       // the option; 0 leaves the default
    int32_t sent;
    int32_t delivered;  // -1: cut, as the platform cuts (4096 on Linux, no data on Windows)
};

TEST_F(SizesTest, DatagramsUpToTheSizeComeWhole) {
    const DatagramCase cases[] = {
        {"65507 with the option", 65507, 65507, 65507},
        {"65507 without", 0, 65507, -1},
        {"4096 without", 0, 4096, 4096},
        {"20000 with 16384", 16384, 20000, -1},
    };
    for (const DatagramCase &c : cases) {
        Deliveries deliveries;
        hooks.on_data = [&](Connection *item) {
            deliveries.add(describe(item));
            return 0;
        };
        const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
        ASSERT_NE(port, 0) << c.what;
        if (c.size) {
            ASSERT_EQ(service_->SetOption(VELMOR_OPTION_DATAGRAM_SIZE, c.size), 0);
        }
        RawSocket sender = bound_datagram_socket();
        ASSERT_TRUE(platform::set_option(sender.get(), platform::SocketOption::SendBuffer, 1 << 17));
        const std::string bytes = pattern(0, static_cast<std::size_t>(c.sent));
        // Sent right after the call, with nothing before it.
        ASSERT_EQ(send_datagram(sender, port, bytes), c.sent) << c.what;
        ASSERT_TRUE(deliveries.wait_for(1)) << c.what;
        const std::vector<Delivery> got = deliveries.all();
        const int32_t cut = on_windows() ? 0 : (c.size ? c.size : 4096);
        const int32_t expected = c.delivered == -1 ? cut : c.delivered;
        EXPECT_EQ(got[0].length, expected) << c.what;
        EXPECT_TRUE(got[0].data == bytes.substr(0, static_cast<std::size_t>(expected)))
            << c.what << ": other bytes";
        finish();
    }
}

// The size raised again and again on a running service, each raise followed at once by a
// datagram of the new size: they come whole, also when the service's wait was under way. The
// header's one exception, a read the poll thread had begun before the call (its look for more
// right after the delivery this test reacts to), may cut one on a loaded machine; a size
// applied only at the poll thread's next cycle cut 8 to 15 of the 40.
TEST_F(SizesTest, ADatagramSentRightAfterARaiseComesWhole) {
    Deliveries deliveries;
    hooks.on_data = [&](Connection *item) {
        deliveries.add(describe(item));
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    ASSERT_TRUE(platform::set_option(sender.get(), platform::SocketOption::SendBuffer, 1 << 17));
    constexpr int kRaises = 40;
    int whole = 0;
    for (int raise = 1; raise <= kRaises; ++raise) {
        const int32_t size = 4096 + raise * 1500;
        ASSERT_EQ(service_->SetOption(VELMOR_OPTION_DATAGRAM_SIZE, size), 0);
        const std::string bytes =
            pattern(static_cast<uint64_t>(raise), static_cast<std::size_t>(size));
        // A datagram that a loaded machine loses on the way is sent again: what is looked at
        // is the size of the read, and every try is sent after the raise.
        const std::size_t before = deliveries.size();
        bool delivered = false;
        for (int attempt = 0; attempt < 3 && !delivered; ++attempt) {
            ASSERT_EQ(send_datagram(sender, port, bytes), size);
            delivered = deliveries.wait_for(before + 1, 10000);
        }
        ASSERT_TRUE(delivered) << "raise " << raise << ": three datagrams lost";
        whole += deliveries.all()[before].data == bytes;
    }
    EXPECT_GE(whole, kRaises - 2);
    finish();
}

// Which of two services sharing a port admitted a client.
std::atomic<int> admitted_by_first{0};
std::atomic<int> admitted_by_second{0};
int32_t admit_on_first(Connection *) {
    admitted_by_first.fetch_add(1);
    return 1;
}
int32_t admit_on_second(Connection *) {
    admitted_by_second.fetch_add(1);
    return 1;
}
int32_t ignore_data(Connection *) { return 0; }

// Linux: services that share a port both get clients; one that does not ask is refused the
// port, and so is one that asks on a port held without it. Windows: the flag is refused.
TEST_F(SizesTest, SharedPortsSpreadClientsAndRefuseOthers) {
    constexpr int32_t kShared = SERVICE_STREAM | VELMOR_SERVICE_SHARED_PORT;
    Service *first = nullptr;
    Service *second = nullptr;
    Service *refused = nullptr;
    ASSERT_EQ(IP_OPEN(), 0);
    const int32_t result = BeginService(kShared, 0, ignore_data, admit_on_first, nullptr, &first);
    if (on_windows()) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
        EXPECT_EQ(first, nullptr);
        return;
    }
    ASSERT_EQ(result, 0);
    const int32_t port = first->GetOption(VELMOR_OPTION_PORT);
    ASSERT_EQ(IP_OPEN(), 0);
    ASSERT_EQ(BeginService(kShared, port, ignore_data, admit_on_second, nullptr, &second), 0);
    ASSERT_EQ(IP_OPEN(), 0);
    EXPECT_EQ(BeginService(SERVICE_STREAM, port, ignore_data, nullptr, nullptr, &refused), -1);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EADDRINUSE, WSAEADDRINUSE));

    // The system spreads the connections by their addresses: with 64 clients, one service
    // getting none would be a chance of one in 2^63.
    std::vector<RawSocket> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(connect_to(static_cast<uint16_t>(port)));
        ASSERT_TRUE(clients.back().valid());
    }
    EXPECT_TRUE(wait_until([] { return admitted_by_first.load() + admitted_by_second.load() == 64; }));
    EXPECT_GT(admitted_by_first.load(), 0);
    EXPECT_GT(admitted_by_second.load(), 0);
    FinishService(first);
    FinishService(second);

    // A port held without the flag is not shared with one that asks.
    const uint16_t plain_port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(plain_port, 0);
    ASSERT_EQ(IP_OPEN(), 0);
    EXPECT_EQ(BeginService(kShared, plain_port, ignore_data, nullptr, nullptr, &refused), -1);
    EXPECT_EQ(refused, nullptr);
    finish();
}

}  // namespace
}  // namespace velmor::test
