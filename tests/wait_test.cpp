// The socket layer's waits: the plain one, and the one a poll thread uses again and again,
// which must report exactly what the plain one does however its sockets change between waits.
#include "support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace velmor::test {
namespace {

using platform::SocketSet;

// One of the two waits, behind one call.
class Waits {
public:
    explicit Waits(bool waiter) {
        if (waiter) {
            waiter_ = std::make_unique<platform::SocketWaiter>();
            waiter_->open();
        }
    }
    int wait(SocketSet *read, SocketSet *except, int timeout_ms,
             platform::Wakeup *wakeup = nullptr, SocketSet *lingering = nullptr) {
        const timeval timeout = milliseconds(timeout_ms);
        return waiter_ ? waiter_->wait(read, except, &timeout, wakeup, lingering)
                       : platform::wait_sockets(read, except, &timeout, wakeup, lingering);
    }

    // Closes a socket that a wait may have held, as its owner does: the waiter forgets it
    // first.
    void close(RawSocket &socket) {
        if (waiter_) waiter_->forget(socket.get());
        socket.reset();
    }

private:
    std::unique_ptr<platform::SocketWaiter> waiter_;
};

// A connected pair of stream sockets on loopback.
struct Pair {
    Pair() : client(connect_to(listener.port())), server(listener.accept()) {}
    TcpListener listener;
    RawSocket client;
    RawSocket server;
};

SocketSet set_of(std::initializer_list<Socket> sockets) {
    SocketSet set;
    for (Socket socket : sockets) set.add(socket);
    return set;
}

// Whether each socket of `read` is readable and each of `except` has urgent data within 5 s:
// waited for one at a time with the plain wait.
bool arrived(std::initializer_list<Socket> read, std::initializer_list<Socket> except) {
    for (Socket socket : read) {
        SocketSet one = set_of({socket});
        SocketSet none;
        const timeval timeout = milliseconds(5000);
        if (platform::wait_sockets(&one, &none, &timeout, nullptr) != 1) return false;
    }
    for (Socket socket : except) {
        SocketSet none;
        SocketSet one = set_of({socket});
        const timeval timeout = milliseconds(5000);
        if (platform::wait_sockets(&none, &one, &timeout, nullptr) != 1) return false;
    }
    return true;
}

class Wait : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(layer_.ok()); }
    SocketLayer layer_;
    Waits waits_{GetParam()};
};

TEST_P(Wait, ReportsReadableClosedAndUrgentSocketsAndReducesTheSetsToThem) {
    Pair quiet, data, closing, urgent;
    ASSERT_TRUE(quiet.server.valid() && data.server.valid() && closing.server.valid() && urgent.server.valid());
    ASSERT_TRUE(data.client.send_all("x"));
    closing.client.reset();
    ASSERT_EQ(send_urgent(urgent.client.get(), "!", 1), 1);
    // Each of the three has arrived (seen one at a time by the plain wait), so that the wait
    // under test finds all of them at once.
    ASSERT_TRUE(arrived({data.server.get(), closing.server.get()}, {}));
    ASSERT_TRUE(arrived({}, {urgent.server.get()}));

    SocketSet read = set_of({quiet.server.get(), data.server.get(), closing.server.get()});
    SocketSet except = set_of({quiet.server.get(), urgent.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 2000), 3);
    EXPECT_EQ(read.size(), 2);
    EXPECT_TRUE(read.contains(data.server.get()));
    EXPECT_TRUE(read.contains(closing.server.get()));
    EXPECT_EQ(except.size(), 1);
    EXPECT_TRUE(except.contains(urgent.server.get()));
}

TEST_P(Wait, EndsWithNothingAfterItsTimeOutOrAtOnceWhenWoken) {
    Pair quiet;
    ASSERT_TRUE(quiet.server.valid());
    SocketSet read = set_of({quiet.server.get()});
    SocketSet except;
    int64_t start = platform::monotonic_us();
    EXPECT_EQ(waits_.wait(&read, &except, 100), 0);
    EXPECT_GE(elapsed_ms_since(start), 95);
    EXPECT_EQ(read.size(), 0);

    platform::Wakeup wakeup;
    ASSERT_TRUE(wakeup.open());
    wakeup.trigger();
    read = set_of({quiet.server.get()});
    start = platform::monotonic_us();
    // Long, so that a wait that ran to its time-out shows against it on any machine.
    EXPECT_EQ(waits_.wait(&read, &except, 20000, &wakeup), 0);
    EXPECT_LT(elapsed_ms_since(start), 10000) << "the wake-up did not end the wait";
    EXPECT_EQ(read.size(), 0);
}

TEST_P(Wait, LingeringSocketsAreReportedApartAndNotCounted) {
    Pair quiet, lingering_data, lingering_quiet;
    ASSERT_TRUE(quiet.server.valid() && lingering_data.server.valid() && lingering_quiet.server.valid());
    ASSERT_TRUE(lingering_data.client.send_all("late"));
    SocketSet read = set_of({quiet.server.get()});
    SocketSet except;
    SocketSet lingering = set_of({lingering_quiet.server.get(), lingering_data.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 2000, nullptr, &lingering), 0);
    EXPECT_EQ(read.size(), 0);
    EXPECT_EQ(lingering.size(), 1);
    EXPECT_TRUE(lingering.contains(lingering_data.server.get()));
}

TEST_P(Wait, AHandleThatIsNotOpenFailsTheWait) {
    Pair pair;
    ASSERT_TRUE(pair.server.valid());
    const Socket gone = pair.server.release();
    platform::close_socket(gone);
    SocketSet read = set_of({gone});
    SocketSet except;
    EXPECT_EQ(waits_.wait(&read, &except, 2000), -1);
}

// What a poll thread does: wait after wait on sets that change a little each time.
TEST_P(Wait, FollowsSetsThatChangeFromOneWaitToTheNext) {
    Pair first, second;
    ASSERT_TRUE(first.server.valid() && second.server.valid());
    ASSERT_TRUE(first.client.send_all("a"));
    SocketSet read = set_of({first.server.get(), second.server.get()});
    SocketSet except;
    EXPECT_EQ(waits_.wait(&read, &except, 2000), 1);
    EXPECT_TRUE(read.contains(first.server.get()));

    // Left out of the next wait, a readable socket is not reported.
    read = set_of({second.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 50), 0);

    // Back in it, it is; and asked for urgent data only, it is not reported as readable.
    read = set_of({first.server.get(), second.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 2000), 1);
    read.clear();
    except = set_of({first.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 50), 0);
    ASSERT_EQ(send_urgent(second.client.get(), "!", 1), 1);
    read = set_of({first.server.get()});
    except = set_of({first.server.get(), second.server.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 2000), 2);
    EXPECT_TRUE(read.contains(first.server.get()));
    EXPECT_TRUE(except.contains(second.server.get()));
}

// A socket closed by its owner after a wait and its number handed to a new one: the new socket
// is the one waited on (POSIX hands out the lowest free number, so here it is the same number).
TEST_P(Wait, ASocketThatTakesAClosedOnesNumberIsWaitedOnAsItself) {
    Pair old_pair;
    ASSERT_TRUE(old_pair.server.valid());
    const Socket number = old_pair.server.get();
    SocketSet read = set_of({number});
    SocketSet except;
    EXPECT_EQ(waits_.wait(&read, &except, 50), 0);

    TcpListener listener;
    RawSocket client = connect_to(listener.port());
    waits_.close(old_pair.server);
    RawSocket reused = listener.accept();
    ASSERT_TRUE(reused.valid());
    read = set_of({reused.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 50), 0);
    ASSERT_TRUE(client.send_all("new"));
    read = set_of({reused.get()});
    EXPECT_EQ(waits_.wait(&read, &except, 2000), 1);
    EXPECT_TRUE(read.contains(reused.get()));
}

INSTANTIATE_TEST_SUITE_P(Both, Wait, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "waiter" : "plain");
                         });

}  // namespace
}  // namespace velmor::test
