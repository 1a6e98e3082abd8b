// A fixture for client connections with a receiver thread: the callbacks are plain functions,
// so they report to one record, which every test starts afresh.
#ifndef VELMOR_TEST_RECEIVER_FIXTURE_H
#define VELMOR_TEST_RECEIVER_FIXTURE_H

#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {

// What the receive and close callbacks saw.
struct ReceiverRecord {
    platform::Lock lock;
    std::string bytes;  // under lock
    std::atomic<int> blocks{0};
    std::atomic<int> largest_block{0};
    std::atomic<bool> every_block_terminated{true};
    std::atomic<int> closes{0};
    std::atomic<Connection *> receive_argument{nullptr};
    std::atomic<velmor_socket> socket_at_close{VELMOR_NO_SOCKET};
    // The first receive callback sleeps this long, with `in_first_block` open meanwhile.
    int sleep_in_first_block_ms = 0;
    Latch in_first_block;
    std::atomic<bool> left_first_block{false};
};

void record_block(Connection *connection);
void record_close(Connection *connection);
// Where the two callbacks report from now on (the fixture's record_ until a test says else).
void record_callbacks_into(ReceiverRecord *record);

class ReceiverClients : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A client of `listener_` with the recording callbacks (or another close callback), and
    // its accepted peer.
    Connection *open(RawSocket *peer, ConnectionNotify close_callback = &record_close);
    std::string bytes_seen();

    SocketLayer layer_;
    TcpListener listener_;
    ReceiverRecord record_;
};

}  // namespace velmor::test

#endif
