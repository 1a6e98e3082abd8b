// Transact and Post while the process gets signals: the request or block reaches the server
// whole (a send that a signal cut short is completed), or the call fails.
#include "support/support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <string>

namespace velmor::test {
namespace {

constexpr std::size_t kRequestSize = 1 << 20;

std::atomic<int> alarms{0};
void count_alarm(int) { alarms.fetch_add(1); }

// A timer that signals the calling thread's process every `interval_us`; the other threads of
// the test block the signal, so the thread in Transact gets it.
class SignalTimer {
public:
    SignalTimer(int interval_us, bool restart) {
        struct sigaction action {};
        action.sa_handler = &count_alarm;
        action.sa_flags = restart ? SA_RESTART : 0;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previous_);
        itimerval every{{0, interval_us}, {0, interval_us}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalTimer() {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

// Blocks SIGALRM on the calling thread while it lives; threads started meanwhile inherit it.
class AlarmsBlocked {
public:
    AlarmsBlocked() {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm, &previous_);
    }
    ~AlarmsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

struct SignalCase {
    const char *name;
    int interval_us;
    bool restart;
};

class TransactUnderSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TransactUnderSignals, TheServerGetsTheWholeRequestOrTransactFails) {
    const SignalCase &c = GetParam();
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    RawSocket peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    // The server reads slowly until the request stops coming, then answers with its count.
    std::atomic<std::size_t> received{0};
    std::unique_ptr<Background> server;
    {
        AlarmsBlocked on_the_server;
        server = std::make_unique<Background>([&] {
            for (;;) {
                std::string part = peer.receive(300, 4096);
                if (part.empty()) break;
                received.fetch_add(part.size());
                platform::sleep_ms(0);
            }
            peer.send_all(std::to_string(received.load()));
        });
    }

    const std::string request(kRequestSize, 'r');
    char reply[64];
    int32_t size = sizeof reply;
    timeval timeout = {30, 0};
    int32_t result = 0;
    alarms.store(0);
    {
        SignalTimer timer(c.interval_us, c.restart);
        result = connection->Transact(request.data(), static_cast<int32_t>(request.size()), reply,
                                      &size, &timeout);
    }
    server->join();
    EXPECT_GT(alarms.load(), 0);
    if (result == 0) {
        EXPECT_EQ(received.load(), kRequestSize);
        EXPECT_EQ(std::string(reply, static_cast<std::size_t>(size)), std::to_string(kRequestSize));
    } else {
        EXPECT_EQ(size, 0);
    }
    // A blocking client completes its send: the failure branch is for a socket that broke.
    EXPECT_EQ(result, 0);
    CloseConnection(connection);
}

// A client's Post of a block far larger than the socket buffers, to a server that reads slowly:
// every send the signals cut short is followed by the rest, so the server gets the block whole.
class PostUnderSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(PostUnderSignals, TheServerGetsTheWholeBlock) {
    const SignalCase &c = GetParam();
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener listener;
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    RawSocket peer = listener.accept();
    ASSERT_TRUE(peer.valid());

    const std::string block = pattern(0, kRequestSize);
    std::string received;
    std::unique_ptr<Background> server;
    {
        AlarmsBlocked on_the_server;
        server = std::make_unique<Background>([&] {
            for (;;) {
                std::string part = peer.receive(300, 4096);
                if (part.empty()) break;
                received += part;
                platform::sleep_ms(0);
            }
        });
    }
    int32_t result = 0;
    alarms.store(0);
    {
        SignalTimer timer(c.interval_us, c.restart);
        result = connection->Post(block.data(), static_cast<int32_t>(block.size()));
    }
    server->join();
    EXPECT_GT(alarms.load(), 0);
    // A blocking client completes its send: -1 is only for a socket that broke.
    EXPECT_EQ(result, static_cast<int32_t>(block.size()));
    EXPECT_EQ(received.size(), block.size());
    EXPECT_TRUE(received == block) << "the server did not get the block whole and in order";
    CloseConnection(connection);
}

INSTANTIATE_TEST_SUITE_P(
    Timers, PostUnderSignals,
    ::testing::Values(SignalCase{"Every1msRestarting", 1000, true},
                      SignalCase{"Every1msInterrupting", 1000, false}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Timers, TransactUnderSignals,
    ::testing::Values(SignalCase{"Every1msRestarting", 1000, true},
                      SignalCase{"Every1msInterrupting", 1000, false},
                      SignalCase{"Every10msInterrupting", 10000, false}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor::test
