// Linux only: a process with few descriptors left. With RLIMIT_NOFILE at 32 any descriptor
// the library leaks ends in EMFILE within a few cycles; and when accept itself meets EMFILE,
// the service must neither crash nor spin a core, and must serve again once descriptors free.
#include "descriptor_limit.h"
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr rlim_t kLowLimit = 32;


// Descriptors taken up by /dev/null until none is left.
class Fillers {
public:
    void fill() {
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            fds_.push_back(fd);
        }
    }
    void release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    std::size_t size() const { return fds_.size(); }
    ~Fillers() { release(); }

private:
    std::vector<int> fds_;
};


class LowDescriptors : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_data = [](Connection *item) {
            echo_item(item);
            return 0;
        };
        hooks.on_accept = [this](Connection *) {
            admitted_.fetch_add(1);
            return 1;
        };
    }
    uint16_t port_ = 0;
    std::atomic<int> admitted_{0};
};

enum class Client { Raw, LibraryWithReceiver };

struct CycleCase {
    const char *what;
    int32_t mode;
    Client client;
};

// One connect, send, reply, close with a raw client: empty on success.
std::string raw_cycle(uint16_t port, int32_t mode, int index) {
    RawSocket client = connect_to(port);
    if (!client.valid()) return "connect failed";
    const std::string message = "m" + std::to_string(index);
    if (!client.send_all(message)) return "send failed";
    if (mode == SERVICE_STREAM_ONCE) {
        bool closed = false;
        const std::string reply = client.receive_until_close(kHangBoundMs, &closed);
        if (reply != message || !closed) return "reply \"" + reply + "\" then no close";
        return "";
    }
    const std::string reply = client.receive_exactly(message.size(), kHangBoundMs);
    return reply == message ? "" : "reply \"" + reply + "\"";
}

struct ReceiverRecord {
    platform::Lock lock;
    std::string bytes;
};
ReceiverRecord *receiver_record = nullptr;

void record_block(Connection *connection) {
    platform::LockGuard guard(receiver_record->lock);
    receiver_record->bytes.append(connection->GetData(),
                                  static_cast<std::size_t>(connection->GetDataLength()));
}

// The same cycle with the library's client and its receiver thread.
std::string receiver_cycle(uint16_t port, int index) {
    ReceiverRecord record;
    receiver_record = &record;
    Connection *client = nullptr;
    if (OpenConnection(kLoopback, port, CONNECTION_STREAM, &record_block, nullptr, &client) != 0)
        return "open failed";
    const std::string message = "m" + std::to_string(index);
    std::string failure;
    if (client->Send(message.data(), static_cast<int32_t>(message.size())) !=
        static_cast<int32_t>(message.size())) {
        failure = "send failed";
    } else if (!wait_until([&] {
                   platform::LockGuard guard(record.lock);
                   return record.bytes.size() >= message.size();
               })) {
        failure = "no reply";
    } else {
        platform::LockGuard guard(record.lock);
        if (record.bytes != message) failure = "reply \"" + record.bytes + "\"";
    }
    CloseConnection(client);
    receiver_record = nullptr;
    return failure;
}

TEST_F(LowDescriptors, ThousandsOfCyclesFitInThirtyTwoDescriptors) {
    const CycleCase cases[] = {
        {"stream echo, raw client", SERVICE_STREAM, Client::Raw},
        {"single read, raw client", SERVICE_STREAM_ONCE, Client::Raw},
        {"stream echo, client with a receiver thread", SERVICE_STREAM, Client::LibraryWithReceiver},
    };
    constexpr int kCycles = 2000;
    const int handles_before = open_handle_count();
    ASSERT_GE(handles_before, 0);
    ASSERT_LT(handles_before, 20) << "too many descriptors inherited for a limit of 32";
    for (const CycleCase &c : cases) {
        port_ = begin_service(c.mode, &service_, true);
        ASSERT_NE(port_, 0) << c.what;
        {
            DescriptorLimit limit(kLowLimit);
            ASSERT_TRUE(limit.ok());
            for (int i = 0; i < kCycles; ++i) {
                const std::string failure = c.client == Client::Raw
                                                ? raw_cycle(port_, c.mode, i)
                                                : receiver_cycle(port_, i);
                ASSERT_EQ(failure, "") << c.what << ", cycle " << i << ", "
                                       << open_handle_count() << " handles open";
            }
        }
        FinishService(service_);
        service_ = nullptr;
        EXPECT_EQ(admitted_.load(), kCycles) << c.what;
        admitted_.store(0);
        EXPECT_TRUE(wait_until([&] { return open_handle_count() == handles_before; }))
            << c.what << ": " << open_handle_count() << " handles, " << handles_before
            << " before";
    }
}

TEST_F(LowDescriptors, AcceptMeetingEmfileNeitherSpinsNorStopsTheService) {
    const int handles_before = open_handle_count();
    port_ = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port_, 0);
    constexpr int kClients = 3;  // they wait in the listen backlog while accepts fail
    std::vector<RawSocket> clients;
    std::vector<std::string> messages;
    {
        DescriptorLimit limit(kLowLimit);
        ASSERT_TRUE(limit.ok());
        // The clients' sockets exist before the descriptors run out; their connects and sends
        // need none, while the service's accepts do.
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back(platform::open_stream_socket());
            ASSERT_TRUE(clients.back().valid());
        }
        Fillers fillers;
        fillers.fill();
        ASSERT_GT(fillers.size(), 0u);
        for (int i = 0; i < kClients; ++i) {
            ASSERT_TRUE(platform::connect_to(clients[i].get(), loopback_address(), port_)) << i;
            messages.push_back("while full " + std::to_string(i));
            ASSERT_TRUE(clients[i].send_all(messages.back()));
        }
        platform::sleep_ms(100);  // the poll thread has met the failing accept by now
        const int busy = cpu_percent_over(1000);
        EXPECT_LT(busy, 30) << "the process used " << busy << "% of a core while accepts failed";
        EXPECT_EQ(admitted_.load(), 0);
        std::printf("while accept fails with EMFILE: %d%% of a core\n", busy);
        fillers.release();
        // Served once descriptors are free again: every waiting client, in the backlog order.
        for (int i = 0; i < kClients; ++i) {
            EXPECT_EQ(clients[i].receive_exactly(messages[i].size(), kHangBoundMs), messages[i]) << i;
        }
        EXPECT_EQ(admitted_.load(), kClients);
    }
    clients.clear();
    FinishService(service_);
    service_ = nullptr;
    EXPECT_EQ(open_handle_count(), handles_before);
}

}  // namespace
}  // namespace velmor::test
