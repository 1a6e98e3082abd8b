// What only POSIX can do to a library that was made for Winsock: signals that interrupt its
// calls, and descriptors above select's fixed limit.
#include "platform/seam.h"
#include "support/service_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

void ignore_signal(int) {}

// Delivers SIGUSR1 to one thread every few milliseconds, with a handler installed without
// SA_RESTART, so every blocking call in that thread is interrupted over and over.
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) : target_(target) {
        struct sigaction action {};
        action.sa_handler = &ignore_signal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &previous_);
        storm_ = std::make_unique<Background>([this] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                platform::sleep_ms(3);
            }
        });
    }
    ~SignalStorm() {
        stop_.store(true);
        storm_.reset();
        sigaction(SIGUSR1, &previous_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::unique_ptr<Background> storm_;
};

class Posix : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(layer_.ok()); }
    SocketLayer layer_;
    TcpListener listener_;
};

TEST_F(Posix, SignalsNeitherEndAWaitEarlyNorFailARead) {
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    RawSocket peer = listener_.accept();
    SignalStorm storm(pthread_self());
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = {0, 300000};
    const int64_t start = platform::monotonic_us();
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1);
    EXPECT_GE(elapsed_ms_since(start), 290);  // the whole time-out, not the first signal

    Background late_reply([&] {
        platform::sleep_ms(100);
        peer.send_all("late");
    });
    size = sizeof buffer;
    timeout = {5, 0};
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "late");
    late_reply.join();
    CloseConnection(connection);
}

// What a client's receiver stands on when urgent data comes: at the urgent byte the mark says
// so, before it it does not. (With a small window a wait may report that lone byte readable
// as well as urgent; a plain read there would skip it and wait.)
TEST_F(Posix, TheMarkSaysWhenTheNextByteIsUrgent) {
    RawSocket peer;
    Connection *connection = connect_client(listener_, &peer);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(peer.valid());
    const Socket socket = connection->GetSocket();
    ASSERT_TRUE(peer.send_all(std::string(4096, 'a')));
    ASSERT_EQ(send_urgent(peer.get(), "!", 1), 1);
    platform::sleep_ms(50);
    char buffer[1000];
    int32_t read = 0;
    EXPECT_FALSE(platform::at_urgent_mark(socket));
    while (read < 4096) {
        const int32_t got = platform::receive_bytes(socket, buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        read += got;
    }
    EXPECT_EQ(read, 4096);
    platform::SocketSet readable;
    platform::SocketSet urgent;
    readable.add(socket);
    urgent.add(socket);
    const timeval none{0, 0};
    ASSERT_GE(platform::wait_sockets(&readable, &urgent, &none, nullptr), 1);
    EXPECT_TRUE(urgent.contains(socket));
    EXPECT_TRUE(platform::at_urgent_mark(socket));
    std::printf("at the mark the wait reported the socket %sreadable\n",
                readable.contains(socket) ? "" : "not ");
    CloseConnection(connection);
}

TEST_F(Posix, SocketsAboveTheSelectLimitWork) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1300) GTEST_SKIP() << "the descriptor limit is too low here";
    const rlimit saved = limit;
    limit.rlim_cur = 1300;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Take every descriptor up to 1100, so the library's next sockets come above 1024.
    std::vector<int> fillers;
    for (int fd = 0; fd >= 0 && fd < 1100;) {
        fd = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) fillers.push_back(fd);
    }

    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    EXPECT_GT(connection->GetSocket(), 1024);
    RawSocket peer = listener_.accept();
    ASSERT_TRUE(peer.send_all("high"));
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = {5, 0};
    ASSERT_EQ(connection->Receive(buffer, &size, &timeout), 0);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "high");
    CloseConnection(connection);

    // A service's waits too: its listening socket and sessions are all above 1024.
    {
        EchoService service;
        ASSERT_NE(service.port(), 0);
        RawSocket client = connect_to(service.port());
        EXPECT_EQ(EchoService::echo(client, "echo me"), "echo me");
    }

    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
}

// The poll thread's waiter (an epoll set) on one socket at a time, after a first one.
class Waiter : public Posix {
protected:
    void SetUp() override {
        Posix::SetUp();
        waiter_.open();
        old_client_ = connect_to(listener_.port());
        old_socket_ = listener_.accept();
        ASSERT_TRUE(old_socket_.valid());
        EXPECT_EQ(wait_on(old_socket_.get(), 20), 0);
    }

    // Waits on `socket` for reading (and for urgent data too): what the wait returns.
    int wait_on(Socket socket, int timeout_ms, bool urgent_too = false) {
        read_.clear();
        except_.clear();
        read_.add(socket);
        if (urgent_too) except_.add(socket);
        const timeval timeout = milliseconds(timeout_ms);
        return waiter_.wait(&read_, &except_, &timeout, nullptr);
    }

    platform::SocketWaiter waiter_;
    platform::SocketSet read_;
    platform::SocketSet except_;
    RawSocket old_client_;
    RawSocket old_socket_;
};

// A socket can outlive its close when another descriptor still refers to it (a child forked
// without exec holds one): it may then still report under its old number. Once its owner has
// forgotten and closed it, the wait must neither take it for the new socket that has the
// number now nor spin on it.
TEST_F(Waiter, ASocketOutlivingItsCloseNeitherPosesAsItsNumbersNewOwnerNorSpinsTheWait) {
    const int survivor = ::dup(old_socket_.get());
    ASSERT_GE(survivor, 0);
    const Socket number = old_socket_.get();
    RawSocket new_client = connect_to(listener_.port());
    waiter_.forget(number);
    old_socket_.reset();
    RawSocket new_socket = listener_.accept();
    ASSERT_EQ(new_socket.get(), number);
    ASSERT_TRUE(old_client_.send_all("to the old socket"));
    platform::sleep_ms(20);

    int waits = 0;
    const int64_t start = platform::monotonic_us();
    while (elapsed_ms_since(start) < 300) {
        ++waits;
        ASSERT_EQ(wait_on(new_socket.get(), 20), 0);
        ASSERT_EQ(read_.size(), 0);
    }
    // 20 ms waits: about fifteen in 300 ms; a wait that kept returning at once makes thousands.
    EXPECT_LT(waits, 100);

    ASSERT_TRUE(new_client.send_all("to the new one"));
    EXPECT_EQ(wait_on(new_socket.get(), 2000), 1);
    ::close(survivor);
}

// The standing watch: each socket reported only for what it is watched for, until it is
// watched for nothing.
TEST_F(Waiter, AWatchedWaitReportsEachSocketOnlyForWhatItIsWatchedFor) {
    using Watch = platform::SocketWaiter::Watch;
    ASSERT_TRUE(waiter_.keeps_watches());
    RawSocket client = connect_to(listener_.port());
    RawSocket written = listener_.accept();
    ASSERT_TRUE(written.valid());
    ASSERT_TRUE(waiter_.watch(old_socket_.get(), Watch{true, true, false}));
    ASSERT_TRUE(waiter_.watch(written.get(), Watch{false, false, true}));
    // Both have bytes to read; only the first is watched for them.
    ASSERT_TRUE(old_client_.send_all("read me"));
    ASSERT_TRUE(client.send_all("not watched for this"));
    platform::sleep_ms(20);
    const timeval timeout = milliseconds(2000);
    ASSERT_EQ(waiter_.wait_watched(&timeout, nullptr), 2);
    for (int i = 0; i < 2; ++i) {
        const platform::SocketWaiter::Report report = waiter_.report(i);
        const bool read_one = report.socket == old_socket_.get();
        ASSERT_TRUE(read_one || report.socket == written.get());
        EXPECT_EQ(report.readable, read_one);
        EXPECT_EQ(report.writable, !read_one);
        EXPECT_FALSE(report.urgent);
    }

    // Watched for nothing, it is out of the set; the other stays as it was.
    ASSERT_TRUE(waiter_.watch(written.get(), Watch{}));
    ASSERT_EQ(waiter_.wait_watched(&timeout, nullptr), 1);
    EXPECT_EQ(waiter_.report(0).socket, old_socket_.get());
    EXPECT_TRUE(waiter_.report(0).readable);
}

// A socket closed between a wait and the look at its reports may already have a new socket
// under its number: forget() takes its report back, so it is not read as the new one's.
TEST_F(Waiter, AReportNotTakenBeforeItsSocketIsForgottenIsDropped) {
    ASSERT_TRUE(waiter_.watch(old_socket_.get(), {true, false, false}));
    ASSERT_TRUE(old_client_.send_all("x"));
    const timeval timeout = milliseconds(2000);
    ASSERT_EQ(waiter_.wait_watched(&timeout, nullptr), 1);
    ASSERT_EQ(waiter_.report(0).socket, old_socket_.get());
    waiter_.forget(old_socket_.get());
    EXPECT_EQ(waiter_.report(0).socket, kNoSocket);
    EXPECT_FALSE(waiter_.report(0).readable);
    // Forgotten, it is out of the set too.
    const timeval brief = milliseconds(30);
    EXPECT_EQ(waiter_.wait_watched(&brief, nullptr), 0);
}

// The wake-up ends a watched wait at once, is no report, and is cleared by it: the next wait
// sleeps its whole time-out.
TEST_F(Waiter, AWakeUpEndsAWatchedWaitOnceAndIsCleared) {
    platform::Wakeup wakeup;
    ASSERT_TRUE(wakeup.open());
    ASSERT_TRUE(waiter_.watch(wakeup.handle(), {true, false, false}));
    wakeup.trigger();
    // Long, so that a wait that ran to its time-out shows against it on any machine.
    const timeval long_wait = milliseconds(20000);
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(waiter_.wait_watched(&long_wait, &wakeup), 0);
    EXPECT_LT(elapsed_ms_since(start), 10000) << "the wake-up did not end the wait";
    const timeval brief = milliseconds(60);
    start = platform::monotonic_us();
    EXPECT_EQ(waiter_.wait_watched(&brief, &wakeup), 0);
    EXPECT_GE(elapsed_ms_since(start), 55);
}

}  // namespace
}  // namespace velmor::test
