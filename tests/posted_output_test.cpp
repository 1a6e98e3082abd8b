// Post on stream services: output the socket cannot take at once is queued and sent in order
// as the client reads; a session's reading pauses while too much of it waits; the ends of a
// session with output queued; the cap.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int64_t kMark = VELMOR_POST_HIGH_WATER;
constexpr int64_t kCap = VELMOR_POST_CAP;

// Reads `count` bytes, `chunk` at a time with `pause_ms` between reads (0: at full speed),
// until they came, the peer closed or `timeout_ms` passed.
std::string read_paced(const RawSocket &client, std::size_t count, int chunk, int pause_ms,
                       int timeout_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{timeout_ms} * 1000;
    std::string all;
    while (all.size() < count && platform::monotonic_us() < deadline) {
        const std::string part = client.receive_exactly(
            std::min<std::size_t>(static_cast<std::size_t>(chunk), count - all.size()), 2000);
        if (part.empty()) break;
        all += part;
        if (pause_ms > 0) platform::sleep_ms(pause_ms);
    }
    return all;
}

// Sends `bytes` from a thread of its own (its blocking sends wait while the service does not
// read) and is joined at the end of the scope; a test that gave up shuts the socket down
// first, so that the join never waits on a send for ever.
class Writer {
public:
    Writer(const RawSocket &client, std::string bytes)
        : client_(client), bytes_(std::move(bytes)), thread_([this] {
              ok_.store(client_.send_all(bytes_));
              done_.store(true);
          }) {}
    ~Writer() {
        if (!wait_until([this] { return done_.load(); }, 100))
            platform::shutdown_both(client_.get());
    }
    bool done() const { return done_.load(); }
    bool ok() const { return ok_.load(); }

private:
    const RawSocket &client_;
    const std::string bytes_;
    std::atomic<bool> done_{false};
    std::atomic<bool> ok_{false};
    Background thread_;  // last: it starts once the rest is set, and is joined first
};

class PostedOutput : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_closed = [this](Connection *) { closed_.fetch_add(1); };
    }
    uint16_t begin(int32_t mode = SERVICE_STREAM) {
        port_ = begin_service(mode, &service_, false, true);
        EXPECT_NE(port_, 0);
        return port_;
    }
    // An echo that answers every block with Post, and counts what it was given.
    void echo_with_post() {
        hooks.on_data = [this](Connection *item) {
            const int32_t length = item->GetDataLength();
            delivered_.fetch_add(length);
            if (item->Post(item->GetData(), length) != length) failed_posts_.fetch_add(1);
            return 0;
        };
    }
    // Posts `reply` (which must outlive the service) for every item.
    void answer_every_item_with(const std::string &reply) {
        hooks.on_data = [this, &reply](Connection *item) {
            if (item->Post(reply.data(), static_cast<int32_t>(reply.size())) < 0)
                failed_posts_.fetch_add(1);
            return 0;
        };
    }
    RawSocket admitted(RawSocket client) {
        EXPECT_TRUE(client.valid());
        EXPECT_TRUE(wait_until([&] { return service_->FirstSession() != nullptr; }));
        return client;
    }

    uint16_t port_ = 0;
    std::atomic<int64_t> delivered_{0};
    std::atomic<int> failed_posts_{0};
    std::atomic<int> closed_{0};
};

// Clients that read at full speed, in small slices, and slowly all get their bytes back, whole
// and in order, while they are still sending: nothing is lost or cut, however slow the reader.
TEST_F(PostedOutput, EveryReaderGetsItsEchoWholeAndInOrder) {
    echo_with_post();
    begin();
    const struct {
        const char *what;
        std::size_t bytes;
        int chunk;
        int pause_ms;
    } readers[] = {{"full speed", 1 << 20, 65536, 0},
                   {"64 KiB every 50 ms", 1 << 20, 65536, 50},
                   {"4 KiB every 20 ms", 256 << 10, 4096, 20}};
    for (const auto &reader : readers) {
        RawSocket client = small_buffered_client(port_);
        ASSERT_TRUE(client.valid()) << reader.what;
        const std::string sent = pattern(0, reader.bytes);
        Writer writer(client, sent);
        const std::string echoed =
            read_paced(client, reader.bytes, reader.chunk, reader.pause_ms, 30000);
        EXPECT_EQ(echoed.size(), reader.bytes) << reader.what;
        EXPECT_TRUE(echoed == sent) << reader.what << ": the echo differs from what was sent";
    }
    EXPECT_EQ(failed_posts_.load(), 0);
    finish();
}

// A client that sends without reading: once its queued echo passes the mark the session is no
// longer read, so what the service takes in stays bounded (TCP stops the client); once the
// client reads, reading resumes and every byte comes back in order.
TEST_F(PostedOutput, ReadingPausesAboveTheMarkAndResumesBelowIt) {
    echo_with_post();
    begin();
    RawSocket client = small_buffered_client(port_);
    ASSERT_TRUE(client.valid());
    const std::size_t total = 4 << 20;
    const std::string sent = pattern(0, total);
    Writer writer(client, sent);
    // The bound: the mark, what one post can add past it (its sixteen undelivered blocks of
    // 4 KiB), and the session's and client's small socket buffers.
    const int64_t bound = kMark + 16 * 4096 + 64 * 1024;
    int64_t before = -1;
    ASSERT_TRUE(wait_until(
        [&] {
            const int64_t now = delivered_.load();
            const bool still = now == before && now > kMark;
            before = now;
            if (!still) platform::sleep_ms(200);
            return still;
        },
        10000))
        << "the service never stopped taking input: " << delivered_.load() << " bytes";
    EXPECT_LE(delivered_.load(), bound);
    EXPECT_FALSE(writer.done()) << "the client could send all " << total << " bytes";

    const std::string echoed = read_paced(client, total, 65536, 0, 30000);
    EXPECT_EQ(echoed.size(), total);
    EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
    EXPECT_TRUE(wait_until([&] { return writer.done(); }));
    EXPECT_TRUE(writer.ok());
    EXPECT_EQ(failed_posts_.load(), 0);
}

// Send while output is queued sends nothing and says "no room" (a send then would overtake
// the queue); an application that Sends and Posts what did not go keeps its bytes in order,
// however the two alternate.
TEST_F(PostedOutput, SendAndPostMixedNeverReorder) {
    const std::string filler = pattern(1, 65536);
    std::atomic<bool> probing{true};
    std::atomic<int> probe_sent{-2};
    std::atomic<int> probe_would_block{-1};
    std::atomic<int> other_refusals{0};
    std::atomic<int> block{0};
    hooks.on_data = [&](Connection *item) {
        const char *data = item->GetData();
        const int32_t length = item->GetDataLength();
        if (probing.exchange(false)) {
            // Far more than the socket takes at once: most of it is queued when Send comes.
            item->Post(filler.data(), static_cast<int32_t>(filler.size()));
            probe_sent.store(item->Send("x", 1));
            probe_would_block.store(velmor_send_would_block());
            return 0;
        }
        if (block.fetch_add(1) % 3 == 0) {
            item->Post(data, length);
            return 0;
        }
        int32_t sent = item->Send(data, length);
        if (sent < 0) {
            if (!velmor_send_would_block()) other_refusals.fetch_add(1);
            sent = 0;
        }
        if (sent < length) item->Post(data + sent, length - sent);
        return 0;
    };
    begin();
    RawSocket client = small_buffered_client(port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send_all("probe"));
    EXPECT_TRUE(read_paced(client, filler.size(), 65536, 0, 5000) == filler);
    EXPECT_EQ(probe_sent.load(), -1) << "Send went out past queued output";
    EXPECT_EQ(probe_would_block.load(), 1);

    const std::size_t total = 1 << 20;
    const std::string sent = pattern(7, total);
    Writer writer(client, sent);
    const std::string echoed = read_paced(client, total, 16384, 5, 30000);
    EXPECT_EQ(echoed.size(), total);
    EXPECT_TRUE(echoed == sent) << "the echo differs from what was sent";
    EXPECT_EQ(other_refusals.load(), 0);
    finish();
}

// A client that finished its stream still gets every byte queued for it, then the close; the
// socket is closed only after that, once its last holder let go.
TEST_F(PostedOutput, AFinishedClientGetsEverythingQueuedThenTheClose) {
    const std::string reply = pattern(3, 2 << 20);
    answer_every_item_with(reply);
    begin();
    const int handles_before = open_handle_count();
    RawSocket client = admitted(small_buffered_client(port_));
    ASSERT_TRUE(client.send_all("go"));
    platform::shutdown_send(client.get());
    bool closed = false;
    const std::string got = client.receive_until_close(20000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_.load(), 1);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the reply differs from what was posted";
    EXPECT_EQ(failed_posts_.load(), 0);
    if (handles_before >= 0) {
        client.reset();
        EXPECT_TRUE(wait_until([&] { return open_handle_count() == handles_before; }))
            << open_handle_count() << " handles open, " << handles_before << " before";
    }
    finish();
}

// QueuedBytes counts what the session's socket has not taken: what Post queued beyond what
// went at once, seen alike through the item and the session, falling to 0 as the client reads.
TEST_F(PostedOutput, QueuedBytesIsWhatTheSocketHasNotTakenYet) {
    const std::string reply = pattern(5, 1 << 20);
    std::atomic<int32_t> queued_before{-1};
    std::atomic<int32_t> queued_after{-1};
    hooks.on_data = [&](Connection *item) {
        queued_before.store(item->QueuedBytes());
        if (item->Post(reply.data(), static_cast<int32_t>(reply.size())) < 0)
            failed_posts_.fetch_add(1);
        queued_after.store(item->QueuedBytes());
        return 0;
    };
    begin();
    RawSocket client = admitted(small_buffered_client(port_));
    Connection *session = service_->FirstSession();
    EXPECT_EQ(session->QueuedBytes(), 0);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return queued_after.load() >= 0; }));
    EXPECT_EQ(queued_before.load(), 0);
    // The socket takes no more than its small buffers hold; the rest waits.
    EXPECT_GT(queued_after.load(), static_cast<int32_t>(reply.size()) - 256 * 1024);
    EXPECT_LE(queued_after.load(), static_cast<int32_t>(reply.size()));
    EXPECT_GT(session->QueuedBytes(), 0);
    EXPECT_LE(session->QueuedBytes(), queued_after.load()) << "the queue grew by itself";

    const std::string got = read_paced(client, reply.size(), 65536, 0, 20000);
    EXPECT_TRUE(got == reply) << "the reply differs from what was posted";
    EXPECT_TRUE(wait_until([&] { return session->QueuedBytes() == 0; }));
    EXPECT_EQ(failed_posts_.load(), 0);
    finish();
}

// Objects that never queue: a client connection, and a datagram item even after a Post.
TEST_F(PostedOutput, QueuedBytesIsZeroForObjectsThatNeverQueue) {
    std::atomic<int32_t> item_queued{-1};
    hooks.on_data = [&](Connection *item) {
        item->Post("x", 1);
        item_queued.store(item->QueuedBytes());
        return 0;
    };
    begin(SERVICE_DATAGRAM);
    Connection *client = nullptr;
    ASSERT_EQ(OpenConnection(kLoopback, port_, CONNECTION_DATAGRAM, nullptr, nullptr, &client), 0);
    EXPECT_EQ(client->QueuedBytes(), 0);
    ASSERT_EQ(client->SendDatagram("d", 1), 1);
    ASSERT_TRUE(wait_until([&] { return item_queued.load() >= 0; }));
    EXPECT_EQ(item_queued.load(), 0);
    CloseConnection(client);
    finish();
}

// How a session with output queued may end at once.
enum class AbruptEnd { ClientResets, CloseSession, FinishService };

class PostedOutputEnds : public PostedOutput,
                         public ::testing::WithParamInterface<AbruptEnd> {};

// A reset, CloseSession or FinishService drops what is queued at once: the end is prompt, the
// client gets no more than part of it (never a byte out of place), and a later client, which
// may well get the freed socket number, never sees a byte of the old queue.
TEST_P(PostedOutputEnds, DropTheQueueAtOnce) {
    const std::string reply = pattern(11, 8 << 20);
    std::atomic<uint32_t> posted_id{0};
    hooks.on_data = [&](Connection *item) {
        const std::string data(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
        if (data == "flood") {
            if (item->Post(reply.data(), static_cast<int32_t>(reply.size())) < 0)
                failed_posts_.fetch_add(1);
            posted_id.store(item->GetId());
        } else {
            item->Post(data.data(), static_cast<int32_t>(data.size()));
        }
        return 0;
    };
    begin();
    RawSocket client = admitted(small_buffered_client(port_));
    ASSERT_TRUE(client.send_all("flood"));
    ASSERT_TRUE(wait_until([&] { return posted_id.load() != 0; }));
    // Some of it has come: the rest is queued.
    const std::string first = client.receive_exactly(65536, kHangBoundMs);
    ASSERT_EQ(first.size(), 65536u);

    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    switch (GetParam()) {
        case AbruptEnd::ClientResets:
            client.abort();
            EXPECT_TRUE(wait_until([&] { return closed_.load() == 1; }));
            break;
        case AbruptEnd::CloseSession:
            EXPECT_EQ(service_->CloseSession(posted_id.load()), 0);
            break;
        case AbruptEnd::FinishService: finish(); break;
    }
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
        << "the end waited for the posted output; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    if (client.valid()) {
        bool closed = false;
        const std::string rest = client.receive_until_close(kHangBoundMs, &closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(first.size() + rest.size(), reply.size()) << "the queue went out all the same";
        EXPECT_TRUE(is_prefix(first + rest, reply)) << "what came is not the reply's beginning";
    }
    EXPECT_EQ(failed_posts_.load(), 0);
    if (GetParam() == AbruptEnd::FinishService) return;

    for (int later = 0; later < 4; ++later) {
        RawSocket next = connect_to(port_);
        ASSERT_TRUE(next.valid());
        ASSERT_TRUE(next.send_all("hello"));
        EXPECT_EQ(next.receive_exactly(5, kHangBoundMs), "hello");
        EXPECT_EQ(next.receive(200), "") << "a later client got bytes of an old queue";
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(Ends, PostedOutputEnds,
                         ::testing::Values(AbruptEnd::ClientResets, AbruptEnd::CloseSession,
                                           AbruptEnd::FinishService),
                         [](const ::testing::TestParamInfo<AbruptEnd> &info) {
                             switch (info.param) {
                                 case AbruptEnd::ClientResets: return "ClientResets";
                                 case AbruptEnd::CloseSession: return "CloseSession";
                                 case AbruptEnd::FinishService: return "FinishService";
                             }
                             return "unknown";
                         });

// The cap: a post that would queue more than it queues nothing and says "no room"; what was
// accepted before it still comes whole and in order, and posts go on once it has gone.
TEST_F(PostedOutput, APostPastTheCapQueuesNothing) {
    const std::string piece = pattern(0, 1 << 20);
    std::vector<int32_t> results;
    int would_block = -1;
    int32_t after_reading = 0;
    Latch posted;
    Latch read_all;
    hooks.on_data = [&](Connection *item) {
        const std::string data(item->GetData(), static_cast<std::size_t>(item->GetDataLength()));
        if (data == "fill") {
            // The first piece goes at once up to the socket's room, the rest of 17 MiB is
            // queued, and the last piece finds the cap.
            for (int i = 0; i < 18; ++i) {
                results.push_back(item->Post(piece.data(), static_cast<int32_t>(piece.size())));
                if (results.back() < 0) {
                    would_block = velmor_send_would_block();
                    break;
                }
            }
            posted.open();
        } else if (data == "more") {
            after_reading = item->Post("tail", 4);
            read_all.open();
        }
        return 0;
    };
    begin();
    RawSocket client = admitted(small_buffered_client(port_));
    ASSERT_TRUE(client.send_all("fill"));
    ASSERT_TRUE(posted.wait(10000));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back(), -1) << "every one of " << results.size() << " posts was taken";
    EXPECT_EQ(would_block, 1);
    const std::size_t accepted = results.size() - 1;
    EXPECT_GE(accepted, static_cast<std::size_t>(kCap / piece.size()));
    EXPECT_LE(accepted, static_cast<std::size_t>(kCap / piece.size()) + 1);
    for (std::size_t i = 0; i < accepted; ++i)
        EXPECT_EQ(results[i], static_cast<int32_t>(piece.size())) << "post " << i;

    for (std::size_t i = 0; i < accepted; ++i) {
        const std::string one = read_paced(client, piece.size(), 65536, 0, 20000);
        ASSERT_TRUE(one == piece) << "piece " << i << " differs (" << one.size() << " bytes)";
    }
    ASSERT_TRUE(client.send_all("more"));
    ASSERT_TRUE(read_all.wait());
    EXPECT_EQ(after_reading, 4);
    EXPECT_EQ(client.receive_exactly(4, kHangBoundMs), "tail");
    EXPECT_EQ(client.receive(200), "") << "bytes of the refused post came";
    finish();
}

// The cap counts the block being posted, not only what waits before it: with 15 MiB queued a
// 2 MiB block is refused whole (nothing of it ever comes), while a 1 MiB block still fits.
TEST_F(PostedOutput, TheCapCountsTheNewBlock) {
    const std::string queued = pattern(0, 15 << 20);
    const std::string too_much = pattern(queued.size(), 2 << 20);
    const std::string fits = pattern(queued.size(), 1 << 20);
    int32_t first = 0;
    int32_t refused = 0;
    int refused_would_block = -1;
    int32_t fitting = 0;
    Latch posted;
    hooks.on_data = [&](Connection *item) {
        first = item->Post(queued.data(), static_cast<int32_t>(queued.size()));
        refused = item->Post(too_much.data(), static_cast<int32_t>(too_much.size()));
        refused_would_block = velmor_send_would_block();
        fitting = item->Post(fits.data(), static_cast<int32_t>(fits.size()));
        posted.open();
        return 0;
    };
    begin();
    RawSocket client = admitted(small_buffered_client(port_));
    ASSERT_TRUE(client.send_all("fill"));
    ASSERT_TRUE(posted.wait(10000));
    EXPECT_EQ(first, static_cast<int32_t>(queued.size()));
    EXPECT_EQ(refused, -1) << "a block that takes the queue past the cap was taken";
    EXPECT_EQ(refused_would_block, 1);
    EXPECT_EQ(fitting, static_cast<int32_t>(fits.size()));

    const std::string expected = queued + fits;
    const std::string got = read_paced(client, expected.size(), 65536, 0, 30000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "what came is not the accepted blocks, whole and in order";
    EXPECT_EQ(client.receive(200), "") << "bytes of the refused block came";
    finish();
}

// A single-read reply larger than the socket takes at once comes whole, then the close: the
// sending side is shut down only after the queue is out.
TEST_F(PostedOutput, SingleReadPostedReplyComesWholeThenTheClose) {
    const std::string reply = pattern(5, 1 << 20);
    answer_every_item_with(reply);
    begin(SERVICE_STREAM_ONCE);
    RawSocket client = small_buffered_client(port_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(client.send_all("request"));
    bool closed = false;
    const std::string got = client.receive_until_close(20000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the reply differs from what was posted";
    EXPECT_EQ(failed_posts_.load(), 0);
    finish();
}

}  // namespace
}  // namespace velmor::test
