// Services through the public interface: start, stop, the operations of the Service, and
// datagram services.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace velmor::test {
namespace {

using Services = DeliveringServices<>;

struct ModeCase {
    const char *what;
    int32_t mode;
    bool listens;
};

// In every mode, and in modes without a cycle (a service with no socket that runs until it is
// finished), FinishService is prompt right after BeginService and once the poll thread waits,
// and leaves no thread or socket behind.
TEST_F(Services, FinishIsPromptInEveryModeAndLeavesNothingBehind) {
    const ModeCase cases[] = {
        {"datagram", SERVICE_DATAGRAM, true},
        {"stream", SERVICE_STREAM, true},
        {"single read", SERVICE_STREAM_ONCE, true},
        {"mode 3", 3, false},
        {"mode 7", 7, false},
        {"mode 9", 9, false},
        {"mode -1", -1, false},
        {"the most negative mode", INT32_MIN, false},
        {"the largest mode", INT32_MAX, false},
    };
    const int handles_before = open_handle_count();
    const int threads_before = thread_count();
    for (const ModeCase &c : cases) {
        for (const bool idle : {false, true}) {
            Service *service = nullptr;
            const uint16_t port = begin_service(c.mode, &service);
            ASSERT_NE(port, 0) << c.what;
            EXPECT_EQ(service->IsRunning(), 1) << c.what;
            EXPECT_EQ(service->FirstSession(), nullptr) << c.what;
            if (!c.listens) {
                EXPECT_FALSE(connect_to(port).valid()) << c.what << ": something listens";
            }
            if (idle) platform::sleep_ms(50);  // the poll thread is now inside its wait
            SchedulerLateness lateness;
            const int64_t start = platform::monotonic_us();
            FinishService(service);
            EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
                << c.what << (idle ? ", idle" : ", at once") << ": wake-ups came up to "
                << lateness.worst_ms() << " ms late";
        }
    }
    EXPECT_TRUE(threads_at_most(threads_before));
    if (handles_before >= 0) {
        EXPECT_EQ(open_handle_count(), handles_before);
    }
}

std::atomic<int> taken_by_second{0};

int32_t count_for_second(Connection *) {
    taken_by_second.fetch_add(1);
    return 0;
}

enum class Occupant { DatagramSocket, Listener, DatagramService };

struct PortInUseCase {
    const char *what;
    int32_t mode;
    Occupant occupant;
};

// A port that another socket holds fails BeginService with -1, *out untouched and the start
// made for the service ended, nothing left open. Windows Sockets 1.1 has no exclusive use of
// a port: there a second datagram service on a first one's port succeeds and takes its
// datagrams, as the README says.
TEST_F(Services, PortInUseFailsAndEndsTheStart) {
    const PortInUseCase cases[] = {
        {"datagram, a socket bound without address reuse", SERVICE_DATAGRAM,
         Occupant::DatagramSocket},
        {"stream, a listening socket", SERVICE_STREAM, Occupant::Listener},
        {"single read, a listening socket", SERVICE_STREAM_ONCE, Occupant::Listener},
        {"datagram, a datagram service", SERVICE_DATAGRAM, Occupant::DatagramService},
    };
    constexpr int kDatagrams = 10;
    // Counted only while no socket is open: on Windows the count ends every start, the
    // helpers' own too, and the last one ends the sockets with it.
    const int starts = socket_layer_starts();
    for (const PortInUseCase &c : cases) {
        uint16_t port = 0;
        RawSocket occupant_socket;
        std::unique_ptr<TcpListener> occupant_listener;
        Service *first = nullptr;
        const std::size_t delivered_before = deliveries_.size();
        switch (c.occupant) {
            case Occupant::DatagramSocket: occupant_socket = bound_datagram_socket(&port); break;
            case Occupant::Listener:
                occupant_listener = std::make_unique<TcpListener>();
                port = occupant_listener->port();
                break;
            case Occupant::DatagramService: port = begin_service(SERVICE_DATAGRAM, &first); break;
        }
        ASSERT_NE(port, 0) << c.what;
        const int handles_before = open_handle_count();
        Service *const untouched = reinterpret_cast<Service *>(0x1234);
        Service *second = untouched;
        ASSERT_EQ(IP_OPEN(), 0);
        taken_by_second.store(0);
        const int32_t result = BeginService(c.mode, port, &count_for_second, nullptr, nullptr,
                                            &second);
        const int code = velmor_last_error();
        const bool shared_port = c.occupant == Occupant::DatagramService && on_windows();
        if (!shared_port) {
            EXPECT_EQ(result, -1) << c.what;
            // The bind's own code, kept through the teardown that follows it (Wine refuses
            // a port another socket holds with WSAEACCES).
            EXPECT_TRUE(code == VELMOR_PLATFORM_CODE(EADDRINUSE, WSAEADDRINUSE) ||
                        code == VELMOR_PLATFORM_CODE(EADDRINUSE, WSAEACCES))
                << c.what << ": code " << code;
            EXPECT_EQ(second, untouched) << c.what;
            if (handles_before >= 0) {
                EXPECT_EQ(open_handle_count(), handles_before) << c.what;
            }
        } else {
            EXPECT_EQ(result, 0) << c.what;
        }
        if (first) {
            // Whose are the datagrams now: the first service's alone, or the second's.
            RawSocket sender = bound_datagram_socket();
            for (int i = 0; i < kDatagrams; ++i) {
                ASSERT_GT(send_datagram(sender, port, "datagram " + std::to_string(i)), 0);
            }
            const bool all_came = wait_until([&] {
                return deliveries_.size() - delivered_before + taken_by_second.load() >=
                       kDatagrams;
            });
            EXPECT_TRUE(all_came) << c.what;
            std::printf("[figure] second datagram service on a port in use: BeginService %d; "
                        "the first got %zu of %d datagrams, the second %d\n",
                        result, deliveries_.size() - delivered_before, kDatagrams,
                        taken_by_second.load());
            if (shared_port) {
                EXPECT_EQ(taken_by_second.load(), kDatagrams) << c.what;
            } else {
                EXPECT_EQ(deliveries_.size() - delivered_before,
                          static_cast<std::size_t>(kDatagrams)) << c.what;
            }
            if (result == 0) FinishService(second);
            FinishService(first);
        }
        occupant_socket.reset();
        occupant_listener.reset();
        // A failed BeginService ended the start made for it (a kept one would show here).
        EXPECT_EQ(socket_layer_starts(), starts) << c.what;
    }
}

// Release is FinishService's own operation: it stops the service, closes its sockets and ends
// the start made for it.
TEST_F(Services, ReleaseStopsTheServiceAndEndsItsStart) {
    // Counted only while no socket is open (see PortInUseFailsAndEndsTheStart).
    const int starts = socket_layer_starts();
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);  // with its own start
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    ASSERT_EQ(send_datagram(sender, port, "before"), 6);
    ASSERT_TRUE(deliveries_.wait_for(1));
    // Before the count: its own thread is no thread of the service.
    SchedulerLateness lateness;
    const int threads_before = thread_count();
    const int64_t start = platform::monotonic_us();
    service->Release();
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "Release was slow; wake-ups came up to " << lateness.worst_ms() << " ms late";
    if (threads_before >= 0) {
        // Its poll and dispatcher threads (the inline form has the poll thread alone).
        EXPECT_TRUE(threads_at_most(threads_before - (inline_form() ? 1 : 2)));
    }
    sender.reset();
    EXPECT_EQ(socket_layer_starts(), starts) << "the service's start was not ended";
    // Nothing listens there any more: a new service takes the port.
    ASSERT_EQ(IP_OPEN(), 0);
    Service *again = nullptr;
    ASSERT_EQ(BeginService(SERVICE_DATAGRAM, port, &hook_data, nullptr, nullptr, &again), 0);
    FinishService(again);
}

struct RefusedBeginCase {
    const char *what;
    int32_t mode;
    bool with_data_callback;
    bool with_out;
};

// BeginService without a data callback or without an out pointer fails, leaves *out as it
// was, and ends the start made for the service.
TEST_F(Services, RefusesANullDataCallbackOrOut) {
    const RefusedBeginCase cases[] = {
        {"datagram, no data callback", SERVICE_DATAGRAM, false, true},
        {"stream with accept and closed callbacks, no data callback", SERVICE_STREAM, false, true},
        {"datagram, no out", SERVICE_DATAGRAM, true, false},
        {"single read, no out", SERVICE_STREAM_ONCE, true, false},
    };
    const int starts = socket_layer_starts();  // no socket is open: see PortInUse...
    for (const RefusedBeginCase &c : cases) {
        Service *const untouched = reinterpret_cast<Service *>(0x1234);
        Service *service = untouched;
        ASSERT_EQ(IP_OPEN(), 0);
        EXPECT_EQ(BeginService(c.mode, free_port(c.mode == SERVICE_DATAGRAM),
                               c.with_data_callback ? &hook_data : nullptr, &hook_accept,
                               &hook_closed, c.with_out ? &service : nullptr),
                  -1)
            << c.what;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL)) << c.what;
        EXPECT_EQ(service, untouched) << c.what;
        EXPECT_EQ(socket_layer_starts(), starts) << c.what << ": the start was kept";
    }
}

TEST_F(Services, OperationsOfAServiceWithoutSessions) {
    Service *service = nullptr;
    ASSERT_NE(begin_service(SERVICE_DATAGRAM, &service), 0);
    EXPECT_EQ(service->IsRunning(), 1);
    EXPECT_EQ(service->FirstSession(), nullptr);
    // No session has the id: the code says so, never what an earlier call left.
    for (const uint32_t id : {1u, 0u}) {
        platform::set_last_error(VELMOR_PLATFORM_CODE(EAGAIN, WSAEWOULDBLOCK));
        EXPECT_EQ(service->CloseSession(id), -1) << "id " << id;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(ENOTCONN, WSAENOTCONN)) << "id " << id;
    }
    FinishService(service);
}

TEST_F(Services, DatagramItemsCarryOneDatagramEach) {
    int32_t send_result = 0;
    int32_t datagram_result = 0;
    hooks.on_data = [&](Connection *item) {
        send_result = item->Send("x", 1);
        datagram_result = item->SendDatagram("x", 1);
        deliveries_.add(describe(item));
        return 0;
    };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    std::set<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        const std::string datagram = "datagram " + std::to_string(i);
        sent.insert(datagram);
        ASSERT_EQ(send_datagram(sender, port, datagram), static_cast<int32_t>(datagram.size()));
    }
    ASSERT_TRUE(deliveries_.wait_for(10));
    platform::sleep_ms(50);
    FinishService(service);

    const std::vector<Delivery> all = deliveries_.all();
    ASSERT_EQ(all.size(), 10u);
    std::set<std::string> received;
    for (const Delivery &delivery : all) {
        received.insert(delivery.data);
        EXPECT_EQ(delivery.id, 0u);
        EXPECT_EQ(delivery.peer, "127.0.0.1");  // the sender
        EXPECT_NE(delivery.socket, VELMOR_NO_SOCKET);
        EXPECT_EQ(delivery.socket, all.front().socket);  // the listening socket, every time
    }
    EXPECT_EQ(received, sent);
    // Not connected: a plain send has no destination; a send-to goes back to the sender.
    EXPECT_EQ(send_result, -1);
    EXPECT_EQ(datagram_result, 1);
}

// A stream of datagrams is read without waits in between, and sparse ones after a wait: either
// way every datagram comes once, and a lone one comes at once, not after the wait's time-out.
TEST_F(Services, DatagramsInBurstsAndAloneEachComeOncePromptly) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    std::multiset<std::string> sent;
    std::size_t expected = 0;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 50; ++i) {
            const std::string datagram = "burst " + std::to_string(round) + "." + std::to_string(i);
            sent.insert(datagram);
            ASSERT_EQ(send_datagram(sender, port, datagram), static_cast<int32_t>(datagram.size()));
        }
        expected += 50;
        ASSERT_TRUE(deliveries_.wait_for(expected)) << "round " << round;
        for (int lone = 0; lone < 3; ++lone) {
            platform::sleep_ms(30);
            const std::string datagram = "lone " + std::to_string(round) + "." + std::to_string(lone);
            sent.insert(datagram);
            SchedulerLateness lateness;
            const int64_t start = platform::monotonic_us();
            ASSERT_EQ(send_datagram(sender, port, datagram), static_cast<int32_t>(datagram.size()));
            ++expected;
            ASSERT_TRUE(deliveries_.wait_for(expected)) << datagram;
            EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
                << datagram << " waited for the poll's time-out; wake-ups came up to "
                << lateness.worst_ms() << " ms late";
        }
    }
    platform::sleep_ms(50);
    FinishService(service);
    std::multiset<std::string> received;
    for (const Delivery &delivery : deliveries_.all()) received.insert(delivery.data);
    EXPECT_EQ(received, sent);
}

constexpr std::size_t kLargestDatagram = 65507;  // 65535 less the IPv4 and UDP headers

struct OddDatagramCase {
    const char *what;
    std::size_t size;
};

// A datagram that gives no block, or more than one read takes, is one item of its own, at
// once, and the service goes on: the next datagram comes as the next item. One longer than
// the 4096-byte read comes cut to its first 4096 bytes on Linux and without data on Windows.
TEST_F(Services, EmptyAndOversizedDatagramsAreOneItemEachAndTheServiceGoesOn) {
    const OddDatagramCase cases[] = {
        {"empty", 0},
        {"5000 bytes", 5000},
        {"the largest, 65507 bytes", kLargestDatagram},
    };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    std::size_t delivered = 0;
    for (const OddDatagramCase &c : cases) {
        const std::string datagram = pattern(0, c.size);
        ASSERT_EQ(send_datagram(sender, port, datagram), static_cast<int32_t>(c.size)) << c.what;
        ASSERT_EQ(send_datagram(sender, port, "after"), 5) << c.what;
        ASSERT_TRUE(deliveries_.wait_for(delivered + 2)) << c.what;
        // The two may come in one batch, which is delivered newest first.
        const std::vector<Delivery> all = deliveries_.all();
        const Delivery &odd = all[all[delivered].data == "after" ? delivered + 1 : delivered];
        const Delivery &after = all[all[delivered].data == "after" ? delivered : delivered + 1];
        const bool without_data = c.size == 0 || (c.size > 4096 && on_windows());
        if (without_data) {
            EXPECT_TRUE(odd.null_data) << c.what;
            EXPECT_EQ(odd.length, 0) << c.what;
        } else {
            EXPECT_EQ(odd.length, 4096) << c.what;
            EXPECT_TRUE(odd.data == datagram.substr(0, 4096)) << c.what << ": not its first bytes";
        }
        EXPECT_EQ(odd.id, 0u) << c.what;
        EXPECT_EQ(after.data, "after") << c.what;
        EXPECT_EQ(service->IsRunning(), 1) << c.what;
        delivered += 2;
    }
    FinishService(service);
    EXPECT_EQ(deliveries_.size(), delivered);  // nothing beside them, no tail of a long one
}

TEST_F(Services, DeliveryGoesOnWhileEveryResultIsZero) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(send_datagram(sender, port, "d"), 1);
        ASSERT_TRUE(deliveries_.wait_for(static_cast<std::size_t>(i + 1))) << i;
    }
    FinishService(service);
}

TEST_F(Services, FinishLeavesNoSocketOrThreadBehind) {
    const int handles_before = open_handle_count();
    const int threads_before = thread_count();
    {
        Service *service = nullptr;
        const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
        ASSERT_NE(port, 0);
        RawSocket sender = bound_datagram_socket();
        ASSERT_EQ(send_datagram(sender, port, "one"), 3);
        ASSERT_TRUE(deliveries_.wait_for(1));
        FinishService(service);
    }
    EXPECT_TRUE(threads_at_most(threads_before));
    if (handles_before >= 0) {
        EXPECT_EQ(open_handle_count(), handles_before);
    }
}

}  // namespace
}  // namespace velmor::test
