// Allocations that fail. Each public call sequence runs again and again with the seam failing
// the library's Nth allocation, N = 0, 1, 2, ... until a run completes with none failed. At
// every N the sequence must end: no crash, no hang, no socket or thread left behind (and, in
// the AddressSanitizer build, no leak at exit), no success reported for what failed (a -1
// says ENOMEM / WSAENOBUFS), and nothing accepted lost without a word: bytes a Post took
// arrive, and bytes a peer sent are delivered or their connection ends.
#include "platform/seam.h"
#include "support/service_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace velmor::test {
namespace {

const int kNoMemory = VELMOR_PLATFORM_CODE(ENOMEM, WSAENOBUFS);
// More allocations than any sequence here makes: a sweep that gets there never completed.
constexpr int kMostAllocations = 400;

// Runs `sequence` with the Nth allocation failing, for N from 0 on, until a run made no
// allocation fail; each run must leave no socket or thread behind. The runs it took.
int sweep(const char *what, const std::function<void(int n)> &sequence) {
    for (int n = 0; n < kMostAllocations; ++n) {
        const int handles = open_handle_count();
        const int threads = thread_count();
        seam::clear_figures();
        seam::fail_once(seam::Point::Allocation, n);
        sequence(n);
        const bool failed = seam::figures(seam::Point::Allocation).faults > 0;
        seam::reset();
        EXPECT_TRUE(threads_at_most(threads)) << what << ", allocation " << n << " failed: a thread is left";
        if (handles >= 0) {
            EXPECT_TRUE(wait_until([&] { return open_handle_count() <= handles; }, 2000))
                << what << ", allocation " << n << " failed: a socket is left";
        }
        if (::testing::Test::HasFailure()) return n + 1;
        if (!failed) return n + 1;
    }
    ADD_FAILURE() << what << ": never completed in " << kMostAllocations << " allocations";
    return kMostAllocations;
}

// What the data callback of the service sequences saw and did.
struct Reply {
    std::atomic<bool> called{false};
    std::atomic<int32_t> posted{0};  // Post's result
    std::atomic<int> error{0};
};
Reply reply;
const std::string kRequest = "ping";
const std::string kAnswer = "pong:ping";

int32_t answer(Connection *item) {
    if (!item->GetData()) return 0;
    const std::string text = "pong:" + std::string(item->GetData(), item->GetDataLength());
    const int32_t result = item->Post(text.data(), static_cast<int32_t>(text.size()));
    reply.error.store(result < 0 ? velmor_last_error() : 0);
    reply.posted.store(result);
    reply.called.store(true);
    return 0;
}

class AllocationSweep : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(layer_.ok()); }
    void TearDown() override { seam::reset(); }

    // BeginService with the start of the socket layer it ends: the service, or null after a
    // failure that said it had no memory.
    static Service *begin(int32_t mode, int n) {
        EXPECT_EQ(IP_OPEN(), 0);
        Service *const untouched = reinterpret_cast<Service *>(0x1234);
        Service *service = untouched;
        if (BeginService(mode, 0, answer, nullptr, nullptr, &service) == 0) return service;
        EXPECT_EQ(velmor_last_error(), kNoMemory) << "BeginService, allocation " << n;
        EXPECT_EQ(service, untouched) << "a failed BeginService wrote its out";
        return nullptr;
    }

    SocketLayer layer_;
};

// A stream client sends the request; its bytes are delivered (and the reply it was posted
// arrives whole) or its connection ends.
void stream_exchange(uint16_t port, int n) {
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.valid()) << "allocation " << n;
    ASSERT_TRUE(client.send_all(kRequest));
    std::string got;
    bool closed = false;
    const bool settled = wait_until([&] {
        if (!closed) got += client.receive(5, 65536, &closed);
        return closed || (reply.called.load() && (reply.posted.load() < 0 || got.size() >= kAnswer.size()));
    });
    EXPECT_TRUE(settled) << "allocation " << n << ": the request neither delivered nor its connection ended";
    if (reply.called.load() && reply.posted.load() >= 0) {
        EXPECT_EQ(got, kAnswer) << "allocation " << n << ": a reply that Post took did not arrive whole";
    }
    if (reply.called.load() && reply.posted.load() < 0) {
        EXPECT_EQ(reply.error.load(), kNoMemory) << "allocation " << n << ": Post's code";
    }
}

void datagram_exchange(uint16_t port, int n) {
    uint16_t own_port = 0;
    RawSocket client = bound_datagram_socket(&own_port);
    ASSERT_EQ(send_datagram(client, port, kRequest), static_cast<int32_t>(kRequest.size()));
    // A datagram whose item cannot be had is dropped, as the network may drop it: no wait
    // beyond a bound, and no word but its absence.
    if (!wait_until([] { return reply.called.load(); }, 500)) return;
    if (reply.posted.load() < 0) {
        EXPECT_EQ(reply.error.load(), kNoMemory) << "allocation " << n << ": Post's code";
        return;
    }
    platform::Sender from;
    EXPECT_EQ(receive_datagram(client, 5000, &from), kAnswer)
        << "allocation " << n << ": a reply that Post sent did not arrive";
}

struct ServiceCase {
    const char *what;
    int32_t mode;
};

TEST_F(AllocationSweep, ServiceOfEachModeAndFormServesAReply) {
    const ServiceCase cases[] = {
        {"stream", SERVICE_STREAM},
        {"stream, inline", SERVICE_STREAM | VELMOR_SERVICE_INLINE},
        {"single-read", SERVICE_STREAM_ONCE},
        {"single-read, inline", SERVICE_STREAM_ONCE | VELMOR_SERVICE_INLINE},
        {"datagram", SERVICE_DATAGRAM},
        {"datagram, inline", SERVICE_DATAGRAM | VELMOR_SERVICE_INLINE},
    };
    for (const ServiceCase &c : cases) {
        const int runs = sweep(c.what, [&](int n) {
            reply.called.store(false);
            reply.posted.store(0);
            Service *service = begin(c.mode, n);
            if (!service) return;
            const uint16_t port = static_cast<uint16_t>(service->GetOption(VELMOR_OPTION_PORT));
            if ((c.mode & 0xFF) == SERVICE_DATAGRAM) {
                datagram_exchange(port, n);
            } else {
                stream_exchange(port, n);
            }
            FinishService(service);
        });
        EXPECT_GT(runs, 1) << c.what << ": the sequence allocates nothing through the seam";
        std::printf("%s: %d runs, the last with no allocation failed\n", c.what, runs);
    }
}

std::atomic<int> blocks{0};
std::atomic<int> closes{0};
void count_block(Connection *) { blocks.fetch_add(1); }
void count_close(Connection *) { closes.fetch_add(1); }

// An open that failed says so with the code (`error`, read right after it), writes nothing to
// its out and leaves nothing.
bool opened(int32_t result, int error, Connection *connection, int n) {
    if (result == 0) return true;
    EXPECT_EQ(error, kNoMemory) << "OpenConnection, allocation " << n;
    EXPECT_EQ(connection, nullptr) << "a failed OpenConnection wrote its out";
    return false;
}

TEST_F(AllocationSweep, StreamClientTransacts) {
    TcpListener listener;
    const int runs = sweep("stream client", [&](int n) {
        Connection *client = nullptr;
        const int32_t result = OpenConnection(kLoopback, listener.port(), CONNECTION_STREAM,
                                              nullptr, nullptr, &client);
        const int error = velmor_last_error();
        RawSocket server = listener.accept(result == 0 ? 5000 : 200);
        if (!opened(result, error, client, n)) return;
        ASSERT_TRUE(server.valid());
        ASSERT_TRUE(server.send_all("reply"));
        char buffer[64];
        int32_t size = sizeof buffer;
        timeval bound = milliseconds(5000);
        if (client->Transact("request", 7, buffer, &size, &bound) == 0) {
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "reply");
            EXPECT_EQ(server.receive_exactly(7, kHangBoundMs), "request");
        } else {
            EXPECT_EQ(velmor_last_error(), kNoMemory) << "Transact, allocation " << n;
        }
        CloseConnection(client);
    });
    EXPECT_GT(runs, 1);
}

TEST_F(AllocationSweep, StreamClientWithReceiverGetsABlockOrItsEnd) {
    TcpListener listener;
    const int runs = sweep("stream client with a receiver", [&](int n) {
        blocks.store(0);
        closes.store(0);
        Connection *client = nullptr;
        const int32_t result = OpenConnection(kLoopback, listener.port(), CONNECTION_STREAM,
                                              count_block, count_close, &client);
        const int error = velmor_last_error();
        RawSocket server = listener.accept(result == 0 ? 5000 : 200);
        if (!opened(result, error, client, n)) return;
        ASSERT_TRUE(server.valid());
        ASSERT_TRUE(server.send_all("block"));
        // A block that cannot be kept ends the connection: its close callback says so.
        EXPECT_TRUE(wait_until([] { return blocks.load() == 1 || closes.load() == 1; }))
            << "allocation " << n << ": the block neither delivered nor the connection ended";
        if (closes.load() == 1) {
            EXPECT_TRUE(server.sees_close(kHangBoundMs));
        }
        CloseConnection(client);
    });
    EXPECT_GT(runs, 1);
}

TEST_F(AllocationSweep, DatagramClientTransacts) {
    uint16_t server_port = 0;
    RawSocket server = bound_datagram_socket(&server_port);
    const int runs = sweep("datagram client", [&](int n) {
        Connection *client = nullptr;
        const int32_t result =
            OpenConnection(kLoopback, server_port, CONNECTION_DATAGRAM, nullptr, nullptr, &client);
        if (!opened(result, velmor_last_error(), client, n)) return;
        ASSERT_EQ(client->SendDatagram("hello", 5), 5);
        platform::Sender from;
        ASSERT_EQ(receive_datagram(server, 5000, &from), "hello");
        // The reply goes once the request has come: a datagram that waited before the request
        // is no reply to it.
        std::atomic<bool> requested{false};
        Background answerer([&] {
            platform::Sender asker;
            if (receive_datagram(server, 5000, &asker) != "request") return;
            requested.store(true);
            send_datagram(server, asker.port, "reply");
        });
        char buffer[64];
        int32_t size = sizeof buffer;
        timeval bound = milliseconds(5000);
        if (client->Transact("request", 7, buffer, &size, &bound) == 0) {
            EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "reply");
            EXPECT_TRUE(requested.load());
        } else {
            EXPECT_EQ(velmor_last_error(), kNoMemory) << "Transact, allocation " << n;
        }
        CloseConnection(client);
    });
    EXPECT_GT(runs, 0);
}

// Post past the mark: the data callback posts five 64 KiB blocks to a client that reads only
// afterwards. Every block Post took arrives, in order, unless a block was cut short for want
// of memory: then the client sees the stream end early (a reset), never a hole.
struct Posts {
    std::atomic<bool> done{false};
    std::string taken;  // written by the callback before `done`
    std::atomic<int> errors_not_memory{0};
    std::atomic<bool> failed{false};
};
Posts posts;
const std::string kBlock = pattern(0, 64 * 1024);

int32_t post_past_the_mark(Connection *item) {
    if (!item->GetData()) return 0;
    for (int i = 0; i < 5; ++i) {
        const int32_t result = item->Post(kBlock.data(), static_cast<int32_t>(kBlock.size()));
        if (result == static_cast<int32_t>(kBlock.size())) {
            posts.taken += kBlock;
            continue;
        }
        posts.failed.store(true);
        const int code = velmor_last_error();
        if (code != kNoMemory && code != VELMOR_PLATFORM_CODE(ENOTCONN, WSAENOTCONN))
            posts.errors_not_memory.fetch_add(1);
    }
    posts.done.store(true);
    return 0;
}

TEST_F(AllocationSweep, PostPastTheMark) {
    const int runs = sweep("Post past the mark", [&](int n) {
        posts.done.store(false);
        posts.taken.clear();
        posts.errors_not_memory.store(0);
        posts.failed.store(false);
        ASSERT_EQ(IP_OPEN(), 0);
        Service *service = nullptr;
        if (BeginService(SERVICE_STREAM, 0, post_past_the_mark, nullptr, nullptr, &service) != 0) {
            EXPECT_EQ(velmor_last_error(), kNoMemory);
            return;
        }
        const uint16_t port = static_cast<uint16_t>(service->GetOption(VELMOR_OPTION_PORT));
        RawSocket client = small_buffered_client(port);
        ASSERT_TRUE(client.valid());
        ASSERT_TRUE(client.send_all("go"));
        bool closed = false;
        std::string got;
        const bool settled = wait_until([&] {
            if (!closed) got += client.receive(5, 1 << 20, &closed);
            return closed || (posts.done.load() && got == posts.taken);
        }, 10000);
        EXPECT_TRUE(settled) << "allocation " << n << ": neither the reply nor the end came";
        if (posts.done.load()) {
            EXPECT_EQ(posts.errors_not_memory.load(), 0) << "allocation " << n << ": a Post's code";
            // The service never ends a live session itself: an end means a block was cut
            // short (part sent, the rest without memory), and the stream ends there.
            if (closed) {
                EXPECT_TRUE(posts.failed.load()) << "allocation " << n << ": the stream ended, no Post failed";
                EXPECT_TRUE(is_prefix(got, posts.taken + kBlock)) << "allocation " << n << ": a hole in the stream";
            }
        }
        FinishService(service);
    });
    EXPECT_GT(runs, 1);
}

}  // namespace
}  // namespace velmor::test
