// Failures the platform only rarely produces, provoked through the library's internal seam:
// each must fail cleanly, never leave a half-built object or a thread that nobody joins.
#include "connection/connection.h"
#include "platform/seam.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::test {
namespace {

std::atomic<int> closes{0};
void count_close(Connection *) { closes.fetch_add(1); }
void ignore_receive(Connection *) {}

class Seam : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        closes.store(0);
    }
    void TearDown() override { seam::reset(); }

    SocketLayer layer_;
    TcpListener listener_;
};

struct OpenFailure {
    const char *what;
    seam::Point point;
    int skip;  // calls at the point that succeed before the one that fails
};

TEST_F(Seam, ReceiverThatCannotStartFailsTheOpen) {
    const OpenFailure cases[] = {
        {"the connection object", seam::Point::Allocation, 0},
        {"the receiver's state, made once the connect is done", seam::Point::Allocation, 1},
        {"the stopped event", seam::Point::EventCreate, 0},
        {"the receiver thread", seam::Point::ThreadStart, 0},
    };
    for (const OpenFailure &c : cases) {
        const int handles_before = open_handle_count();
        const int threads_before = thread_count();
        Connection *const untouched = reinterpret_cast<Connection *>(0x1234);
        Connection *connection = untouched;
        seam::fail_once(c.point, c.skip);
        EXPECT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, &ignore_receive,
                                 &count_close, &connection),
                  -1)
            << c.what;
        EXPECT_EQ(connection, untouched) << c.what;
        seam::reset();
        // The accepted end of a connection the failed open made sees it closed at once.
        RawSocket peer = listener_.accept(200);
        if (peer.valid()) {
            EXPECT_TRUE(peer.sees_close(kHangBoundMs)) << c.what;
        }
        peer.reset();
        EXPECT_TRUE(threads_at_most(threads_before)) << c.what;
        if (handles_before >= 0) {
            EXPECT_EQ(open_handle_count(), handles_before) << c.what;
        }
    }
    EXPECT_EQ(closes.load(), 0);
}

TEST_F(Seam, WithoutACallbackNoThreadOrEventIsNeeded) {
    seam::fail_once(seam::Point::ThreadStart);
    seam::fail_once(seam::Point::EventCreate);
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              0);
    CloseConnection(connection);
}

TEST_F(Seam, BlockThatCannotBeHadEndsTheStream) {
    Connection *connection = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, listener_.port(), CONNECTION_STREAM, &ignore_receive,
                             &count_close, &connection),
              0);
    RawSocket peer = listener_.accept();
    ASSERT_TRUE(peer.valid());
    seam::fail_once(seam::Point::Allocation);
    ASSERT_TRUE(peer.send_all("dropped"));
    // Bytes that could not be kept must not vanish silently: the connection ends.
    EXPECT_TRUE(wait_until([] { return closes.load() == 1; }));
    EXPECT_TRUE(peer.sees_close(kHangBoundMs));
    CloseConnection(connection);
}

}  // namespace
}  // namespace velmor::test
