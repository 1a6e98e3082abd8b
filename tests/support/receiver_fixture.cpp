/*
 * Collects what a connection's receive and close callbacks see into the record that a file-level
 * pointer names. SetUp points it at the fixture's record and TearDown sets it to null, so no
 * callback may run outside that span. Tests poll the atomics and read the bytes under the lock.
 */
#include "support/receiver_fixture.h"

namespace velmor::test {

namespace {
ReceiverRecord *record = nullptr;
}  // namespace

void record_block(Connection *connection) {
    const int32_t length = connection->GetDataLength();
    const char *data = connection->GetData();
    {
        platform::LockGuard guard(record->lock);
        record->bytes.append(data, static_cast<std::size_t>(length));
    }
    if (length > record->largest_block.load()) record->largest_block.store(length);
    // Reads one byte past the reported length, so the receive buffer must extend beyond its data.
    if (data[length] != '\0') record->every_block_terminated.store(false);
    record->receive_argument.store(connection);
    // fetch_add returns the old count, so just the first block gets 0 and sleeps. Counting after
    // the append means a test that sees the count finds the bytes too.
    if (record->blocks.fetch_add(1) == 0 && record->sleep_in_first_block_ms > 0) {
        record->in_first_block.open();
        platform::sleep_ms(record->sleep_in_first_block_ms);
        record->left_first_block.store(true);
    }
}

void record_close(Connection *connection) {
    record->socket_at_close.store(connection->GetSocket());
    record->closes.fetch_add(1);
}

void record_callbacks_into(ReceiverRecord *into) { record = into; }

void ReceiverClients::SetUp() {
    ASSERT_TRUE(layer_.ok());
    record = &record_;
}

void ReceiverClients::TearDown() { record = nullptr; }

Connection *ReceiverClients::open(RawSocket *peer, ConnectionNotify close_callback) {
    Connection *connection = connect_client(listener_, peer, &record_block, close_callback);
    EXPECT_NE(connection, nullptr);
    EXPECT_TRUE(peer->valid());
    return connection;
}

std::string ReceiverClients::bytes_seen() {
    platform::LockGuard guard(record_.lock);
    return record_.bytes;
}

}  // namespace velmor::test
