// A session's life as an application sees it: callbacks that take the application's own lock
// while its threads call the service; sessions that hold a place until they are gone, and stay
// reachable meanwhile; the orderly end; the room callback; the options.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <memory>
#include <vector>

namespace velmor::test {
namespace {

using LifeTest = HookedServices<>;

// Finishes the test's service when the scope ends, before the locals its callbacks use go
// (declared after them), also when an assertion returns early.
class FinishedFirst {
public:
    explicit FinishedFirst(Service *&service) : service_(service) {}
    ~FinishedFirst() {
        if (service_) FinishService(service_);
        service_ = nullptr;
    }
    FinishedFirst(const FinishedFirst &) = delete;
    FinishedFirst &operator=(const FinishedFirst &) = delete;

private:
    Service *&service_;
};

// A client whose own receive buffer is small, so that what it does not read stays queued on the
// service's side.
RawSocket small_buffered_client(uint16_t port) {
    RawSocket client(platform::open_stream_socket());
    if (!client.valid()) return client;
    platform::set_option(client.get(), platform::SocketOption::ReceiveBuffer, 4096);
    if (!platform::connect_to(client.get(), loopback_address(), port)) client.reset();
    return client;
}

// The room callback's hook.
std::function<void(Connection *)> on_room;
void hook_room(Connection *session) {
    if (on_room) on_room(session);
}

// The README's pattern for a thread of the application that posts: a set of live sessions,
// cleared in the closed callback and read, with CloseSession, under the application's own lock.
// A callback that waited for that lock while the service's own was held would stop the service
// for good; so would the other way round.
TEST_F(LifeTest, TheApplicationsOwnLockAroundCloseSessionNeverStallsTheService) {
    std::mutex app_lock;
    std::set<uint32_t> live;
    hooks.on_accept = [&](Connection *session) {
        std::lock_guard<std::mutex> guard(app_lock);
        live.insert(session->GetId());
        return 1;
    };
    hooks.on_closed = [&](Connection *session) {
        std::lock_guard<std::mutex> guard(app_lock);
        live.erase(session->GetId());
    };
    hooks.on_data = [](Connection *item) {
        item->Post(item->GetData(), item->GetDataLength());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> closes{0};
    Background closer([&] {
        while (!stop.load()) {
            std::lock_guard<std::mutex> guard(app_lock);
            for (uint32_t id : live) {
                if (service_->CloseSession(id) == 0) ++closes;
                break;
            }
        }
    });
    // Clients that finish their streams (closed callbacks) while others are closed under the
    // lock; every round must be answered, or the service stalled.
    std::atomic<int> answered{0};
    std::atomic<int64_t> last_answer_us{platform::monotonic_us()};
    std::vector<std::unique_ptr<Background>> clients;
    for (int c = 0; c < 4; ++c) {
        clients.push_back(std::make_unique<Background>([&] {
            while (!stop.load()) {
                RawSocket client = connect_to(port);
                if (!client.valid() || !client.send_all("ping")) continue;
                bool closed = false;
                client.receive(2000, 4, &closed);
                platform::shutdown_send(client.get());
                client.sees_close(2000);
                ++answered;
                last_answer_us.store(platform::monotonic_us());
            }
        }));
    }
    const int64_t start = platform::monotonic_us();
    bool stalled = false;
    while (elapsed_ms_since(start) < 5000) {
        platform::sleep_ms(100);
        if (platform::monotonic_us() - last_answer_us.load() > 4000000) {
            stalled = true;
            break;
        }
    }
    if (stalled) {
        // The service's threads wait for each other and for the lock: nothing would end them.
        std::fprintf(stderr, "the service stalled: %d rounds, %d closes\n", answered.load(),
                     closes.load());
        std::fflush(stderr);
        std::_Exit(1);
    }
    stop.store(true);
    for (auto &client : clients) client->join();
    closer.join();
    EXPECT_GT(answered.load(), 20);
    finish();
}

// Clients that send, half-close and never read, while the data callback posts more than the
// socket takes: each session stays, ending, while its output waits, and it holds its place
// until it is gone. So no more than 64 are ever admitted, and the application can still
// reach every one of them: CloseSession frees its place and the next client is served.
TEST_F(LifeTest, HalfClosedNonReadersHoldTheirPlacesAndCanBeClosed) {
    constexpr int kPlaces = 64;
    const std::string big(1 << 20, 'x');
    std::mutex ids_lock;
    std::vector<uint32_t> ids;
    hooks.on_data = [&](Connection *item) {
        {
            std::lock_guard<std::mutex> guard(ids_lock);
            if (std::find(ids.begin(), ids.end(), item->GetId()) == ids.end())
                ids.push_back(item->GetId());
        }
        if (item->GetData()[0] == 'n') item->Post(big.data(), static_cast<int32_t>(big.size()));
        if (item->GetData()[0] == 'y') item->Post("yes", 3);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    for (int i = 0; i < kPlaces + 8; ++i) {
        clients.push_back(small_buffered_client(port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(clients.back().send_all("n"));
        platform::shutdown_send(clients.back().get());
    }
    auto admitted = [&] {
        std::lock_guard<std::mutex> guard(ids_lock);
        return ids.size();
    };
    ASSERT_TRUE(wait_until([&] { return admitted() == kPlaces; }));
    platform::sleep_ms(300);
    EXPECT_EQ(admitted(), static_cast<std::size_t>(kPlaces)) << "admitted past the places held";
    ASSERT_NE(service_->FirstSession(), nullptr) << "ending sessions must stay reachable";

    std::vector<uint32_t> held;
    {
        std::lock_guard<std::mutex> guard(ids_lock);
        held = ids;
    }
    for (uint32_t id : held) EXPECT_EQ(service_->CloseSession(id), 0) << id;
    // The waiting clients come in, and so does a new one, which is answered.
    RawSocket fresh = connect_to(port);
    ASSERT_TRUE(fresh.send_all("y"));
    EXPECT_EQ(fresh.receive_exactly(3, kHangBoundMs), "yes");
    finish();
}

// EndSession: what is queued goes out whole to a slow reader, then the end of the stream,
// then the closed callback; the session is read no more after the call.
TEST_F(LifeTest, EndSessionDeliversEverythingQueuedThenTheEnd) {
    const std::string reply = pattern(0, 8 << 20);
    std::atomic<uint32_t> id{0};
    std::atomic<int> items{0};
    std::atomic<int> closed{0};
    hooks.on_data = [&](Connection *item) {
        if (items++ == 0) {
            id.store(item->GetId());
            EXPECT_EQ(item->Post(reply.data(), static_cast<int32_t>(reply.size())),
                      static_cast<int32_t>(reply.size()));
        }
        return 0;
    };
    hooks.on_closed = [&](Connection *) { ++closed; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return id.load() != 0; }));
    ASSERT_EQ(service_->EndSession(id.load()), 0);
    EXPECT_EQ(service_->EndSession(id.load()), -1) << "a second end of the same session";
    EXPECT_TRUE(client.send_all("not read"));
    bool ended = false;
    const std::string got = client.receive_until_close(30000, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), reply.size());
    EXPECT_TRUE(got == reply) << "the stream came changed";
    EXPECT_EQ(items.load(), 1) << "read after EndSession";
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));
    EXPECT_EQ(service_->CloseSession(id.load()), -1);
    EXPECT_EQ(service_->EndSession(12345678), -1);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(ENOTCONN, WSAENOTCONN));
    finish();
}

TEST_F(LifeTest, EndSessionThenFinishServiceIsPrompt) {
    const std::string reply(4 << 20, 'r');
    std::atomic<uint32_t> id{0};
    hooks.on_data = [&](Connection *item) {
        item->Post(reply.data(), static_cast<int32_t>(reply.size()));
        id.store(item->GetId());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return id.load() != 0; }));
    ASSERT_EQ(service_->EndSession(id.load()), 0);
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    finish();
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(2000))
        << "FinishService waited for the ended session's output; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
}

// The README's pattern for a long reply: Post past the mark, Post more each time the room
// callback says there is room again, and EndSession after the last piece.
class StreamedReply {
public:
    StreamedReply(Service *&service, std::size_t total)
        : whole(pattern(0, total)), service_(service) {}

    void post_more(Connection *session) {
        id.store(session->GetId());
        // Past the mark, so that a fall below it comes.
        while (posted_ < whole.size() && session->QueuedBytes() <= VELMOR_POST_HIGH_WATER) {
            const std::size_t n = std::min(kPiece, whole.size() - posted_);
            if (session->Post(whole.data() + posted_, static_cast<int32_t>(n)) !=
                static_cast<int32_t>(n))
                return;
            posted_ += n;
        }
        if (posted_ == whole.size() && !ended_) {
            ended_ = true;
            end_result.store(service_->EndSession(session->GetId()));
        }
    }
    void on_room(Connection *session) {
        ++rooms;
        EXPECT_EQ(session->GetId(), id.load());
        EXPECT_LE(session->QueuedBytes(), VELMOR_POST_HIGH_WATER);
        post_more(session);
    }

    const std::string whole;
    std::atomic<int> rooms{0};
    std::atomic<uint32_t> id{0};
    std::atomic<int32_t> end_result{1};

private:
    static constexpr std::size_t kPiece = 64 << 10;
    Service *&service_;
    // Only the service's one callback thread posts.
    std::size_t posted_ = 0;
    bool ended_ = false;
};

struct StreamedReplyCase {
    const char *what;
    const char *request;
    bool finishes;  // the client finishes its stream after its request
    std::size_t size;
};

class StreamedReplies : public LifeTest, public ::testing::WithParamInterface<StreamedReplyCase> {};

// The room callback streams a reply of any length without polling and without the cap. A
// client that sends its request and finishes its own stream (as HTTP/1.0 clients and many
// scripts do) gets it whole too, then the end: the room callbacks still come while its reply
// goes out, EndSession after the last piece is taken, and the session is then gone.
TEST_P(StreamedReplies, TheRoomCallbackStreamsALongReplyWholeAndInOrder) {
    const StreamedReplyCase &c = GetParam();
    StreamedReply reply(service_, c.size);
    hooks.on_data = [&](Connection *item) {
        reply.post_more(item);
        return 0;
    };
    on_room = [&](Connection *session) { reply.on_room(session); };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetRoomCallback(&hook_room), 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all(c.request));
    if (c.finishes) platform::shutdown_send(client.get());
    bool ended = false;
    const std::string got = client.receive_until_close(60000, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), reply.whole.size());
    EXPECT_TRUE(got == reply.whole);
    EXPECT_GT(reply.rooms.load(), 1);
    EXPECT_EQ(reply.end_result.load(), 0) << "EndSession after the last piece";
    if (c.finishes) {
        // No place is held for it once its reply is out.
        EXPECT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }));
    }
    finish();
    on_room = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Clients, StreamedReplies,
                         ::testing::Values(StreamedReplyCase{"Talking", "go", false, 8 << 20},
                                           StreamedReplyCase{"Finished", "GET / HTTP/1.0\r\n\r\n",
                                                             true, 3 << 20}),
                         [](const ::testing::TestParamInfo<StreamedReplyCase> &info) {
                             return std::string(info.param.what);
                         });

// A fall below the mark seen while the data callback is still posting, which takes the queue
// above the mark again before it returns, calls no room callback at a queue that has no room:
// the word for that fall is stale by the time the dispatcher reaches it, and the next fall
// brings the callback.
TEST_F(LifeTest, NoRoomCallbackComesWhileTheQueueIsAboveTheMarkAgain) {
    VELMOR_NEEDS_DISPATCHER_THREAD();  // the data callback waits for the poll thread's sends
    constexpr int32_t kPiece = 64 << 10;
    const std::string piece(kPiece, 'r');
    std::atomic<int> pieces{0};
    auto post_past_the_mark = [&](Connection *session) {
        while (session->QueuedBytes() <= VELMOR_POST_HIGH_WATER &&
               session->Post(piece.data(), kPiece) == kPiece)
            ++pieces;
    };
    std::atomic<bool> fell_inside{false};
    hooks.on_data = [&](Connection *item) {
        post_past_the_mark(item);
        fell_inside = wait_until([&] { return item->QueuedBytes() <= VELMOR_POST_HIGH_WATER; });
        post_past_the_mark(item);
        return 0;
    };
    std::atomic<int> rooms{0};
    std::atomic<int32_t> most_queued_at_room{0};
    on_room = [&](Connection *session) {
        most_queued_at_room = std::max(most_queued_at_room.load(), session->QueuedBytes());
        ++rooms;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetRoomCallback(&hook_room), 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    // Read as it comes until the callback's last post is out.
    std::size_t got = 0;
    ASSERT_TRUE(wait_until([&] {
        got += client.receive(100, 1 << 16).size();
        return fell_inside && got == static_cast<std::size_t>(pieces.load()) * kPiece &&
               rooms.load() > 0;
    }));
    EXPECT_LE(most_queued_at_room.load(), VELMOR_POST_HIGH_WATER)
        << "a room callback came with the queue above the mark";
    finish();
    on_room = nullptr;
}

// A reply posted once, past the mark, to a client that finished its stream: the session closes
// once the queue has drained, whether or not a room callback is set (one that posts nothing).
TEST_F(LifeTest, AReplyPostedOnceToAFinishedClientEndsWhenItHasDrained) {
    const std::string block(3 * VELMOR_POST_HIGH_WATER, 'p');
    hooks.on_data = [&](Connection *item) {
        item->Post(block.data(), static_cast<int32_t>(block.size()));
        return 0;
    };
    std::atomic<int> rooms{0};
    on_room = [&](Connection *) { ++rooms; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    for (const bool with_room_callback : {false, true}) {
        ASSERT_EQ(service_->SetRoomCallback(with_room_callback ? &hook_room : nullptr), 0);
        RawSocket client = small_buffered_client(port);
        ASSERT_TRUE(client.send_all("r"));
        platform::shutdown_send(client.get());
        bool ended = false;
        const std::string got = client.receive_until_close(20000, &ended);
        EXPECT_TRUE(ended) << with_room_callback;
        EXPECT_EQ(got.size(), block.size()) << with_room_callback;
        EXPECT_EQ(rooms.load(), with_room_callback ? 1 : 0);
        EXPECT_TRUE(wait_until([&] { return service_->FirstSession() == nullptr; }))
            << with_room_callback;
    }
    finish();
    on_room = nullptr;
}

// Once per fall below the mark, and never for a session that has ended.
TEST_F(LifeTest, TheRoomCallbackComesOncePerFallAndNeverAfterTheEnd) {
    const std::string block(2 * VELMOR_POST_HIGH_WATER, 'b');
    std::atomic<int> rooms{0};
    std::atomic<uint32_t> id{0};
    hooks.on_data = [&](Connection *item) {
        id.store(item->GetId());
        item->Post(block.data(), static_cast<int32_t>(block.size()));
        return 0;
    };
    on_room = [&](Connection *) { ++rooms; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetRoomCallback(&hook_room), 0);
    RawSocket reader = small_buffered_client(port);
    ASSERT_TRUE(reader.send_all("1"));
    EXPECT_EQ(reader.receive_exactly(block.size(), 20000).size(), block.size());
    ASSERT_TRUE(wait_until([&] { return rooms.load() == 1; }));
    platform::sleep_ms(200);
    EXPECT_EQ(rooms.load(), 1);

    // A session closed while above the mark gets no word of room.
    RawSocket stuck = small_buffered_client(port);
    id.store(0);
    ASSERT_TRUE(stuck.send_all("2"));
    ASSERT_TRUE(wait_until([&] { return id.load() != 0; }));
    ASSERT_EQ(service_->CloseSession(id.load()), 0);
    stuck.receive_until_close(kHangBoundMs);
    platform::sleep_ms(200);
    EXPECT_EQ(rooms.load(), 1);
    finish();
    on_room = nullptr;
}

struct OptionCase {
    const char *what;
    int32_t option;
    int32_t value;
    bool accepted;
};

TEST_F(LifeTest, OptionsTakeTheirRangeAndRefuseTheRest) {
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_PORT), port);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_IDLE_LIMIT_MS), 0);
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_KEEPALIVE_S), 60);
    const OptionCase cases[] = {
        {"idle limit off", VELMOR_OPTION_IDLE_LIMIT_MS, 0, true},
        {"idle limit a day", VELMOR_OPTION_IDLE_LIMIT_MS, 86400000, true},
        {"idle limit negative", VELMOR_OPTION_IDLE_LIMIT_MS, -1, false},
        {"idle limit past a day", VELMOR_OPTION_IDLE_LIMIT_MS, 86400001, false},
        {"keepalive off", VELMOR_OPTION_KEEPALIVE_S, 0, true},
        {"keepalive the most Linux takes", VELMOR_OPTION_KEEPALIVE_S, 32767, true},
        {"keepalive negative", VELMOR_OPTION_KEEPALIVE_S, -5, false},
        {"keepalive past what Linux takes", VELMOR_OPTION_KEEPALIVE_S, 32768, false},
        {"keepalive a day", VELMOR_OPTION_KEEPALIVE_S, 86400, false},
        {"the port is read only", VELMOR_OPTION_PORT, 80, false},
        {"option 0", 0, 1, false},
        {"an unknown option", 1000, 1, false},
        {"a negative option", -1, 1, false},
    };
    for (const OptionCase &c : cases) {
        const int32_t before = service_->GetOption(c.option);
        const int32_t result = service_->SetOption(c.option, c.value);
        if (c.accepted) {
            EXPECT_EQ(result, 0) << c.what;
            EXPECT_EQ(service_->GetOption(c.option), c.value) << c.what;
        } else {
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL)) << c.what;
            EXPECT_EQ(service_->GetOption(c.option), before) << c.what << ": changed";
        }
    }
    EXPECT_EQ(service_->GetOption(1000), -1);
    EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL));
    finish();
}

TEST_F(LifeTest, EveryModeWithASocketTellsItsPort) {
    for (const int32_t mode : {SERVICE_DATAGRAM, SERVICE_STREAM, SERVICE_STREAM_ONCE}) {
        ASSERT_EQ(IP_OPEN(), 0);
        Service *service = nullptr;
        ASSERT_EQ(BeginService(mode, 0, &hook_data, nullptr, nullptr, &service), 0) << mode;
        const int32_t port = service->GetOption(VELMOR_OPTION_PORT);
        EXPECT_GT(port, 0) << mode;
        if (mode != SERVICE_DATAGRAM) {
            EXPECT_TRUE(connect_to(static_cast<uint16_t>(port)).valid()) << mode;
        }
        FinishService(service);
    }
}

TEST_F(LifeTest, SessionCallsRefuseModesWithoutSessions) {
    for (const int32_t mode : {SERVICE_DATAGRAM, SERVICE_STREAM_ONCE}) {
        ASSERT_EQ(IP_OPEN(), 0);
        Service *service = nullptr;
        ASSERT_EQ(BeginService(mode, 0, &hook_data, nullptr, nullptr, &service), 0) << mode;
        EXPECT_EQ(service->SetRoomCallback(&hook_room), -1) << mode;
        EXPECT_EQ(service->EndSession(1), -1) << mode;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL)) << mode;
        FinishService(service);
    }
}

// Keepalive is on for every session by default, and off for sessions admitted after it was
// turned off.
TEST_F(LifeTest, SessionsHaveKeepaliveAsTheOptionSays) {
    std::atomic<velmor_socket> socket{VELMOR_NO_SOCKET};
    hooks.on_data = [&](Connection *item) {
        socket.store(item->GetSocket());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    for (const bool on : {true, false}) {
        if (!on) {
            ASSERT_EQ(service_->SetOption(VELMOR_OPTION_KEEPALIVE_S, 0), 0);
        }
        socket.store(VELMOR_NO_SOCKET);
        RawSocket client = connect_to(port);
        ASSERT_TRUE(client.send_all("k"));
        ASSERT_TRUE(wait_until([&] { return socket.load() != VELMOR_NO_SOCKET; }));
        EXPECT_EQ(keepalive_of(socket.load()), on ? 1 : 0) << (on ? "default" : "turned off");
    }
    finish();
}

// Post refuses a null block of non-zero length whatever is queued before it.
TEST_F(LifeTest, PostRefusesANullBlockAlsoWithOutputQueued) {
    const std::string big(1 << 20, 'q');
    std::atomic<int> results_ok{0};
    std::atomic<bool> done{false};
    hooks.on_data = [&](Connection *item) {
        item->Post(big.data(), static_cast<int32_t>(big.size()));
        const bool queued = item->QueuedBytes() > 0;
        const int32_t result = item->Post(nullptr, 100);
        const bool refused =
            result == -1 && velmor_last_error() == VELMOR_PLATFORM_CODE(EFAULT, WSAEFAULT);
        if (queued && refused) ++results_ok;
        done.store(true);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    RawSocket client = small_buffered_client(port);
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return done.load(); }));
    EXPECT_EQ(results_ok.load(), 1);
    // The stream itself is whole: the refused post added nothing.
    EXPECT_EQ(client.receive_exactly(big.size(), kHangBoundMs), big);
    EXPECT_EQ(client.receive(200), "");
    finish();
}

// Clients that connect, send and reset while the data callback is slow: every session ends with
// items still to deliver, and each holds its place (and its descriptor) until they are. So the
// process never holds more descriptors than the places, whatever the clients do.
TEST_F(LifeTest, ResetFloodsAgainstASlowCallbackHoldNoMoreDescriptorsThanThePlaces) {
    const int before = open_handle_count();
    if (before < 0) GTEST_SKIP() << "the platform does not say how many handles are open";
    constexpr int kPlaces = 64;
    constexpr int kClients = 8;
    hooks.on_data = [](Connection *) {
        platform::sleep_ms(2);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    const int with_service = open_handle_count();
    std::atomic<bool> stop{false};
    std::atomic<int> most{0};
    std::atomic<int> rounds{0};
    std::vector<std::unique_ptr<Background>> clients;
    const std::string request(4096, 'r');
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<Background>([&] {
            while (!stop.load()) {
                RawSocket client = connect_to(port);
                if (!client.valid()) continue;
                client.send_all(request);
                client.abort();
                ++rounds;
            }
        }));
    }
    const int64_t start = platform::monotonic_us();
    while (elapsed_ms_since(start) < 2000) {
        const int now = open_handle_count();
        if (now > most.load()) most.store(now);
        platform::sleep_ms(1);
    }
    stop.store(true);
    for (auto &client : clients) client->join();
    EXPECT_GT(rounds.load(), kPlaces);
    // The service's own, its places, and the clients' sockets of the moment.
    EXPECT_LE(most.load() - with_service, kPlaces + kClients + 4) << rounds.load() << " rounds";
    finish();
}

// ---- the idle limit ----

constexpr int kIdleLimitMs = 400;

// A client that has gone silent is ended once the limit has run out, not before; one that keeps
// talking, however slowly, never is.
TEST_F(LifeTest, TheIdleLimitEndsSilentSessionsAndSparesSlowTalkers) {
    std::mutex lock;
    std::vector<std::pair<uint32_t, int64_t>> closed;
    std::atomic<uint32_t> silent_id{0};
    std::atomic<uint32_t> talker_id{0};
    hooks.on_data = [&](Connection *item) {
        if (item->GetData()[0] == 's') silent_id.store(item->GetId());
        if (item->GetData()[0] == 't') talker_id.store(item->GetId());
        return 0;
    };
    hooks.on_closed = [&](Connection *session) {
        std::lock_guard<std::mutex> guard(lock);
        closed.emplace_back(session->GetId(), platform::monotonic_us());
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    const FinishedFirst finished_first(service_);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, kIdleLimitMs), 0);
    RawSocket silent = connect_to(port);
    RawSocket talker = connect_to(port);
    ASSERT_TRUE(talker.send_all("t"));
    ASSERT_TRUE(silent.send_all("s"));
    SchedulerLateness lateness;
    const int64_t silent_since = platform::monotonic_us();
    ASSERT_TRUE(wait_until([&] { return silent_id.load() != 0 && talker_id.load() != 0; }));
    // The talker speaks every quarter of the limit for three limits' time.
    for (int i = 0; i < 12; ++i) {
        platform::sleep_ms(kIdleLimitMs / 4);
        ASSERT_TRUE(talker.send_all("t")) << i;
    }
    EXPECT_TRUE(silent.sees_close(kHangBoundMs));
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].first, silent_id.load());
    const int64_t after_ms = (closed[0].second - silent_since) / 1000;
    EXPECT_GE(after_ms, kIdleLimitMs * 9 / 10) << "ended before its limit";
    EXPECT_LE(after_ms, lateness.widen(kIdleLimitMs + 3000))
        << "ended long after its limit; wake-ups came up to " << lateness.worst_ms() << " ms late";
}

// A single-read connection whose read never comes is delivered without data, as one that came
// empty, and ends as every single-read connection does.
TEST_F(LifeTest, TheIdleLimitEndsASingleReadConnectionThatNeverSends) {
    Deliveries deliveries;
    hooks.on_data = [&](Connection *item) {
        deliveries.add(describe(item));
        item->Post("bye", 3);
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service_);
    ASSERT_NE(port, 0);
    const FinishedFirst finished_first(service_);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, kIdleLimitMs), 0);
    RawSocket quiet = connect_to(port);
    ASSERT_TRUE(quiet.valid());
    bool closed = false;
    EXPECT_EQ(quiet.receive_until_close(kHangBoundMs, &closed), "bye");
    EXPECT_TRUE(closed);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries.all()[0].length, 0);
}

// Output that the client never reads ends its session once it has not moved for the limit: the
// queue is dropped and the place freed.
TEST_F(LifeTest, TheIdleLimitEndsASessionWhoseOutputDoesNotMove) {
    const std::string big(4 << 20, 'o');
    std::atomic<int> closed{0};
    std::atomic<uint32_t> id{0};
    hooks.on_data = [&](Connection *item) {
        item->Post(big.data(), static_cast<int32_t>(big.size()));
        id.store(item->GetId());
        return 0;
    };
    hooks.on_closed = [&](Connection *) { ++closed; };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, false, true);
    ASSERT_NE(port, 0);
    const FinishedFirst finished_first(service_);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, kIdleLimitMs), 0);
    RawSocket stuck = small_buffered_client(port);
    ASSERT_TRUE(stuck.send_all("x"));
    ASSERT_TRUE(wait_until([&] { return id.load() != 0; }));
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }, kIdleLimitMs + 5000));
    EXPECT_EQ(service_->CloseSession(id.load()), -1) << "still listed after its end";
    // What the client then reads is a part of the stream, then its end: never all of it.
    bool ended = false;
    const std::string got = stuck.receive_until_close(kHangBoundMs, &ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(got.size(), big.size());
}

}  // namespace
}  // namespace velmor::test
