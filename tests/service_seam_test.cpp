// Services from the inside: failures provoked through the seam, the message box, the
// process-wide callback total and id counter, and the order of the lists.
#include "platform/seam.h"
#include "service/service.h"
#include "support/service_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

struct Box {
    std::string text;
    std::string caption;
    int shown = 0;
};
Box box;
void record_box(const char *text, const char *caption) {
    box.text = text;
    box.caption = caption;
    box.shown += 1;
}

ServiceObject &inside(Service *service) { return *static_cast<ServiceObject *>(service); }

std::size_t ready_count(Service *service) {
    ServiceObject &object = inside(service);
    platform::LockGuard guard(object.lock);
    std::size_t count = 0;
    for (ConnectionObject *item = object.first_ready(); item; item = item->next) ++count;
    return count;
}

// The items of one session (or, with id 0, datagrams) in the ready queue, and their bytes.
// Only while the dispatcher is held in a callback: it then takes nothing off the queue.
struct Queued {
    int items = 0;
    int64_t bytes = 0;
};
Queued queued_of(Service *service, uint32_t id) {
    Queued queued;
    for (ConnectionObject *item = inside(service).first_ready(); item; item = item->next) {
        if (item->id != id) continue;
        ++queued.items;
        queued.bytes += item->data_length;
    }
    return queued;
}

// A data callback that records every item and holds the dispatcher in the first one until
// let go: while it is held, what the poll thread reads stays in the ready queue.
struct FirstItemHeld {
    Deliveries delivered;
    Latch entered;
    Latch go_on;
    std::atomic<int> calls{0};

    void install() {
        hooks.on_data = [this](Connection *item) {
            delivered.add(describe(item));
            if (calls.fetch_add(1) == 0) {
                entered.open();
                go_on.wait(20000);
            }
            return 0;
        };
    }
};

// The blocks of one session joined in the order they were delivered.
std::string joined(Deliveries &deliveries, uint32_t id) {
    std::string stream;
    for (const Delivery &delivery : deliveries.all())
        if (delivery.id == id) stream += delivery.data;
    return stream;
}

// Lets the poll thread through one whole cycle after this call: it is woken from its wait,
// and waits again twice. The seam counts the waits (it is armed, at a call never reached, for
// that); the calling thread's own calls are exempt.
bool one_more_cycle(Service *service) {
    seam::fail_once(seam::Point::ThreadStart, 1 << 30);
    const seam::Exempt exempt;
    for (int i = 0; i < 2; ++i) {
        const uint64_t waits = seam::figures(seam::Point::Wait).calls;
        inside(service).resume_reading();
        if (!wait_until([&] { return seam::figures(seam::Point::Wait).calls > waits; }))
            return false;
    }
    return true;
}

std::vector<uint32_t> session_ids(Service *service) {
    ServiceObject &object = inside(service);
    platform::LockGuard guard(object.lock);
    std::vector<uint32_t> ids;
    for (ConnectionObject *session = object.first_session(); session; session = session->next)
        ids.push_back(session->id);
    return ids;
}

// Whether a datagram waits on the socket right now (the service's own socket, only looked at).
bool readable_now(Socket socket) {
    const timeval none = {0, 0};
    return platform::wait_readable(socket, &none);
}

class ServiceSeam : public ::testing::Test {
protected:
    void SetUp() override {
        layer_ = std::make_unique<SocketLayer>();
        ASSERT_TRUE(layer_->ok());
        hooks = ServiceHooks();
        hooks.on_data = [this](Connection *item) {
            deliveries_.add(describe(item));
            return 0;
        };
        box = Box();
        seam::set_message_box_hook(&record_box);
    }
    void TearDown() override {
        seam::reset();
        seam::set_message_box_hook(nullptr);
        hooks = ServiceHooks();
        callback_total.store(0);
        session_id_counter.store(0);
    }

    // After every socket of the test is closed: every start made for a service was ended, so
    // once the test's own start is let go none is held.
    void expect_no_start_left() {
        layer_.reset();
        EXPECT_EQ(IP_CLOSE(), -1);
    }

    std::unique_ptr<SocketLayer> layer_;
    Deliveries deliveries_;
};

struct BeginFailure {
    const char *what;
    seam::Point point;
    int skip;
};

TEST_F(ServiceSeam, BeginFailsCleanlyWhenAPieceCannotBeHad) {
    const BeginFailure cases[] = {
        {"the service object", seam::Point::Allocation, 0},
        {"the poll thread", seam::Point::ThreadStart, 0},
        {"the dispatcher thread", seam::Point::ThreadStart, 1},
    };
    const int handles_before = open_handle_count();
    const int threads_before = thread_count();
    for (const BeginFailure &c : cases) {
        Service *const untouched = reinterpret_cast<Service *>(0x1234);
        Service *service = untouched;
        ASSERT_EQ(IP_OPEN(), 0);
        seam::fail_once(c.point, c.skip);
        const int32_t begun =
            BeginService(SERVICE_STREAM, free_port(), &hook_data, nullptr, nullptr, &service);
        const int code = velmor_last_error();
        EXPECT_EQ(begun, -1) << c.what;
        EXPECT_EQ(code, VELMOR_PLATFORM_CODE(ENOMEM, WSAENOBUFS)) << c.what;
        EXPECT_EQ(service, untouched) << c.what;
        seam::reset();
        EXPECT_TRUE(threads_at_most(threads_before)) << c.what;
        if (handles_before >= 0) {
            EXPECT_EQ(open_handle_count(), handles_before) << c.what;
        }
    }
    EXPECT_EQ(box.shown, 0);
    expect_no_start_left();
}

// A socket handed in stays the application's when the service taking it cannot start: open,
// still listening, never closed by the teardown.
TEST_F(ServiceSeam, AHandedListenerOutlivesABeginThatFails) {
    const BeginFailure cases[] = {
        {"the poll thread", seam::Point::ThreadStart, 0},
        {"the dispatcher thread", seam::Point::ThreadStart, 1},
    };
    for (const BeginFailure &c : cases) {
        RawSocket listener(platform::open_stream_socket());
        ASSERT_TRUE(listener.valid() && platform::bind_any(listener.get(), 0) &&
                    platform::listen_on(listener.get(), 4))
            << c.what;
        Service *service = nullptr;
        ASSERT_EQ(IP_OPEN(), 0);
        seam::fail_once(c.point, c.skip);
        EXPECT_EQ(BeginServiceOnSocket(SERVICE_STREAM, listener.get(), &hook_data, nullptr,
                                       nullptr, &service),
                  -1)
            << c.what;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(ENOMEM, WSAENOBUFS)) << c.what;
        seam::reset();
        EXPECT_EQ(platform::kind_of(listener.get()), platform::SocketKind::Listener) << c.what;
        RawSocket client = connect_to(local_port(listener.get()));
        EXPECT_TRUE(client.valid()) << c.what << ": nothing listens any more";
    }
    expect_no_start_left();
}

TEST_F(ServiceSeam, MissingEventShowsTheBoxAndTheServiceStillWorks) {
    struct Case {
        const char *what;
        int skip;  // the service creates its data-ready event first, then its done event
    };
    for (const Case &c : {Case{"the data-ready event", 0}, Case{"the dispatcher-done event", 1}}) {
        box = Box();
        const std::size_t delivered_before = deliveries_.size();
        seam::fail_once(seam::Point::EventCreate, c.skip);
        Service *service = nullptr;
        const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
        ASSERT_NE(port, 0) << c.what;
        EXPECT_EQ(box.shown, 1) << c.what;
        EXPECT_EQ(box.text, "CreateEvent failed.") << c.what;
        EXPECT_EQ(box.caption, "VELMOR ERROR") << c.what;
        RawSocket sender = bound_datagram_socket();
        ASSERT_EQ(send_datagram(sender, port, "still delivered"), 15) << c.what;
        ASSERT_TRUE(deliveries_.wait_for(delivered_before + 1)) << c.what;
        EXPECT_EQ(deliveries_.all().back().data, "still delivered") << c.what;
        SchedulerLateness lateness;
        const int64_t start = platform::monotonic_us();
        FinishService(service);
        EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
            << c.what << ": wake-ups came up to " << lateness.worst_ms() << " ms late";
        sender.reset();
    }
    expect_no_start_left();
}

// A datagram listener whose switch to non-blocking mode failed still delivers everything, and
// never reads ahead of its wait: a read with nothing queued would block the poll thread until
// the next datagram, and FinishService with it.
TEST_F(ServiceSeam, DatagramListenerLeftBlockingDeliversAndFinishesPromptly) {
    seam::fail_once(seam::Point::NonBlocking);  // the listener's, the first a service makes
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(inside(service).listener_is_nonblocking());
    RawSocket sender = bound_datagram_socket();
    constexpr int kBurst = 20;  // a burst is what makes a service read ahead
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(send_datagram(sender, port, "burst"), 5) << i;
    EXPECT_TRUE(deliveries_.wait_for(kBurst));

    struct Finish {
        Service *service;
        Latch finished;
    } finish{service, {}};
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    platform::Thread finisher;
    ASSERT_TRUE(finisher.start(
        [](void *argument) {
            auto *finish = static_cast<Finish *>(argument);
            FinishService(finish->service);
            finish->finished.open();
        },
        &finish));
    // A poll thread blocked in a read never lets FinishService return: this wait only ends the
    // test; the promptness is the elapsed time below.
    if (!finish.finished.wait(kHangBoundMs)) {
        // A poll thread blocked in a read: one more datagram lets it go, so the test ends.
        ADD_FAILURE() << "FinishService waited for a datagram";
        send_datagram(sender, port, "free");
    }
    finisher.join();
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
        << "FinishService was slow; wake-ups came up to " << lateness.worst_ms() << " ms late";
    sender.reset();
    expect_no_start_left();
}

TEST_F(ServiceSeam, SessionThatCannotBeAllocatedIsClosedWithoutAnId) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service);
    ASSERT_NE(port, 0);
    seam::fail_once(seam::Point::Allocation);
    RawSocket dropped = connect_to(port);
    EXPECT_TRUE(dropped.sees_close(kHangBoundMs));
    RawSocket kept = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    EXPECT_EQ(service->FirstSession()->GetId(), 1u);
    FinishService(service);
}

// Without its look-up worker a service looks peers up on the poll thread: the admission is
// still answered at once, with the right text, not after the look-up's time-out.
TEST_F(ServiceSeam, PeerTextWithoutALookUpWorkerComesAtOnce) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service);
    ASSERT_NE(port, 0);
    seam::fail_once(seam::Point::ThreadStart);  // the worker, started by the first look-up
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    RawSocket client = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(1500))
        << "the admission waited for a look-up; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    // 127.0.0.1 has a reverse name here ("localhost").
    EXPECT_STREQ(service->FirstSession()->GetPeerName(), "127.0.0.1");
    FinishService(service);
}

TEST_F(ServiceSeam, ItemCopyThatCannotBeHadEndsTheSession) {
    std::atomic<int> closed{0};
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service, false, true);
    ASSERT_NE(port, 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    // The block is allocated, then the item that would carry it is not.
    seam::fail_once(seam::Point::Allocation, 1);
    ASSERT_TRUE(client.send_all("lost?"));
    EXPECT_TRUE(client.sees_close(kHangBoundMs));
    // The session is shut down before its closed callback runs, so the client may see the end
    // first; the callback must still come, once.
    EXPECT_TRUE(wait_until([&] { return closed.load() >= 1; }));
    FinishService(service);
    EXPECT_EQ(closed.load(), 1);
}

// A home for a lone service socket: what is given back is closed at once.
class ClosingHome : public SocketHome {
public:
    void give_back(ServiceSocket *socket) override { socket->close_and_free(); }
    void resume_reading(ServiceSocket *) override {}
    void last_item_delivered() override {}
    void output_waiting(ServiceSocket *) override { ++waiting; }
    int waiting = 0;
};

// What a stream with Post output lost must be its end: once the queue was dropped (an abort,
// even one whose shutdown did not take and left the socket open) or a post was cut short for
// want of memory (which resets the connection), posts and sends fail, and the peer gets the
// start of what was posted and never a byte from after the loss.
TEST_F(ServiceSeam, NothingFollowsPostOutputThatWasLost) {
    enum class Loss { DroppedWithTheSocketStillOpen, CutShortForWantOfMemory };
    for (const Loss loss : {Loss::DroppedWithTheSocketStillOpen, Loss::CutShortForWantOfMemory}) {
        // (No SCOPED_TRACE: under Windows GoogleTest starts a thread for it, which would count
        // as one left behind.)
        const char *what = loss == Loss::CutShortForWantOfMemory ? "cut short" : "dropped";
        TcpListener listener;
        RawSocket session_end(platform::open_stream_socket());
        ASSERT_TRUE(platform::connect_to(session_end.get(), loopback_address(), listener.port()));
        RawSocket peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        ASSERT_TRUE(platform::set_nonblocking(session_end.get()));
        ClosingHome home;
        ServiceSocket *socket = ServiceSocket::create(session_end.release(), &home);
        ASSERT_NE(socket, nullptr);

        // Far more than the socket buffers take: most of it is queued, or would be.
        const std::string reply = pattern(9, 8 << 20);
        const int32_t length = static_cast<int32_t>(reply.size());
        if (loss == Loss::CutShortForWantOfMemory) {
            seam::fail_once(seam::Point::Allocation);
            EXPECT_EQ(socket->post(reply.data(), length), -1) << what;
            seam::reset();
        } else {
            EXPECT_EQ(socket->post(reply.data(), length), length) << what;
            EXPECT_EQ(home.waiting, 1) << what;
            socket->drop_output();
        }
        EXPECT_EQ(socket->post("late", 4), -1) << what;
        EXPECT_TRUE(socket->output_closed()) << what;
        socket->let_go();

        bool closed = false;
        const std::string got = peer.receive_until_close(kHangBoundMs, &closed);
        EXPECT_TRUE(closed) << what;
        EXPECT_LT(got.size(), reply.size()) << what;
        EXPECT_TRUE(is_prefix(got, reply)) << what << ": the peer got bytes from after the loss";
    }
}

// A send of queued output can fail with the socket still open (the seam makes one fail here):
// the queue is lost, and nothing is left on the socket for a read to find. The session ends all
// the same, with its closed callback, so that its client is not left waiting for the lost
// bytes: it gets a beginning of the reply, then the end.
TEST_F(ServiceSeam, AFailedSendOfQueuedOutputEndsTheSession) {
    const std::string reply = pattern(5, 8 << 20);  // far more than the socket buffers take
    std::atomic<int> posted{0};
    std::atomic<int> closed{0};
    hooks.on_data = [&](Connection *item) {
        const int32_t length = static_cast<int32_t>(reply.size());
        if (item->Post(reply.data(), length) == length) posted.fetch_add(1);
        return 0;
    };
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service, false, true);
    ASSERT_NE(port, 0);
    // A small receive buffer keeps the reply queued on the service's side.
    RawSocket client(platform::open_stream_socket());
    ASSERT_TRUE(client.valid());
    platform::set_option(client.get(), platform::SocketOption::ReceiveBuffer, 4096);
    ASSERT_TRUE(platform::connect_to(client.get(), loopback_address(), port));
    ASSERT_TRUE(client.send_all("go"));
    ASSERT_TRUE(wait_until([&] { return posted.load() == 1; }));
    const std::string first = client.receive_exactly(65536, kHangBoundMs);
    ASSERT_EQ(first.size(), 65536u);

    // The next send is the poll thread's, of the queue, once the client reads on.
    seam::fail_once(seam::Point::Send);
    bool ended = false;
    const std::string rest = client.receive_until_close(kHangBoundMs, &ended);
    EXPECT_TRUE(ended) << "the client was left waiting for the lost output";
    EXPECT_LT(first.size() + rest.size(), reply.size()) << "no send failed";
    EXPECT_TRUE(is_prefix(first + rest, reply)) << "what came is not the reply's beginning";
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));
    FinishService(service);
}

TEST_F(ServiceSeam, IdsWrapAfterTheirLastValue) {
    struct Step {
        uint32_t counter;
        uint32_t next;
    };
    const Step steps[] = {{0, 1}, {41, 42}, {0xAFFFFFFFu, 0xB0000000u}, {0xB0000000u, 1},
                          {0xFFFFFFFFu, 1}};
    for (const Step &step : steps) {
        session_id_counter.store(step.counter);
        EXPECT_EQ(next_session_id(), step.next) << step.counter;
    }

    session_id_counter.store(0xB0000000u - 1);
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    for (uint32_t expected : {0xB0000000u, 1u}) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(wait_until([&] {
            Connection *first = service->FirstSession();
            return first && first->GetId() == expected;
        })) << expected;
    }
    // Above 2147483647 an id reads as negative where it is taken as signed; it still matches.
    EXPECT_EQ(service->CloseSession(0xB0000000u), 0);
    FinishService(service);
}

TEST_F(ServiceSeam, ClientsConnectingAtOnceAreAdmittedOnePerCycle) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    const int64_t start = platform::monotonic_us();
    for (int i = 0; i < 5; ++i) clients.push_back(connect_to(port));
    ASSERT_TRUE(wait_until([&] { return session_ids(service).size() == 5; }));
    // Each admission's cycle returns at once while more wait. Were the next one taken only
    // after a wait's 1 s, the four after the first would take 4 s at least, however quiet the
    // machine: that, and not a guess at a loaded machine's speed, is the bound.
    EXPECT_LT(elapsed_ms_since(start), 4000) << "an admission waited for a wait's time-out";
    const std::vector<uint32_t> ids = session_ids(service);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] - 1);
    FinishService(service);
}

TEST_F(ServiceSeam, DatagramsArrivingDuringASlowCallbackComeInOneBatchNewestFirst) {
    Latch entered;
    Latch go_on;
    hooks.on_data = [&](Connection *item) {
        deliveries_.add(describe(item));
        entered.open();
        go_on.wait(10000);
        return 0;
    };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    ASSERT_EQ(send_datagram(sender, port, "first"), 5);
    ASSERT_TRUE(entered.wait());
    for (const char *datagram : {"a", "b", "c"}) ASSERT_EQ(send_datagram(sender, port, datagram), 1);
    ASSERT_TRUE(wait_until([&] { return ready_count(service) == 3; }));
    go_on.open();
    ASSERT_TRUE(deliveries_.wait_for(4));
    std::vector<std::string> order;
    for (const Delivery &delivery : deliveries_.all()) order.push_back(delivery.data);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "c", "b", "a"}));
    FinishService(service);
}

// Results that sum to 0 within one batch leave the total at 0, in either order: delivery goes
// on, and a later datagram is delivered.
TEST_F(ServiceSeam, ResultsThatSumToZeroLetDeliveryGoOn) {
    struct Order {
        const char *first;
        const char *second;
    };
    for (const Order &order : {Order{"minus", "plus"}, Order{"plus", "minus"}}) {
        Deliveries delivered;
        Latch entered;
        Latch go_on;
        hooks.on_data = [&](Connection *item) {
            const std::string data = describe(item).data;
            delivered.add(describe(item));
            if (data == "hold") {
                entered.open();
                go_on.wait(10000);
            }
            if (data == "plus") return 1;
            if (data == "minus") return -1;
            return 0;
        };
        Service *service = nullptr;
        const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
        ASSERT_NE(port, 0) << order.first;
        RawSocket sender = bound_datagram_socket();
        ASSERT_EQ(send_datagram(sender, port, "hold"), 4);
        ASSERT_TRUE(entered.wait()) << order.first;
        ASSERT_EQ(send_datagram(sender, port, order.first), static_cast<int32_t>(std::strlen(order.first)));
        ASSERT_EQ(send_datagram(sender, port, order.second), static_cast<int32_t>(std::strlen(order.second)));
        ASSERT_TRUE(wait_until([&] { return ready_count(service) == 2; })) << order.first;
        go_on.open();
        ASSERT_TRUE(delivered.wait_for(3)) << order.first;
        EXPECT_EQ(callback_total.load(), 0) << order.first << " first";
        ASSERT_EQ(send_datagram(sender, port, "after"), 5);
        EXPECT_TRUE(delivered.wait_for(4)) << order.first << " first: delivery ended";
        FinishService(service);
    }
}

TEST_F(ServiceSeam, NonZeroTotalEndsDeliveryOfEveryServiceAfterOneMoreBatch) {
    Deliveries second_deliveries;
    hooks.on_data = [&](Connection *item) {
        const Delivery delivery = describe(item);
        if (delivery.data.rfind("to-second", 0) == 0) {
            second_deliveries.add(delivery);
            return 0;
        }
        deliveries_.add(delivery);
        return delivery.data == "five" ? 5 : 0;
    };
    Service *first = nullptr;
    Service *second = nullptr;
    const uint16_t first_port = begin_service(SERVICE_DATAGRAM, &first);
    const uint16_t second_port = begin_service(SERVICE_DATAGRAM, &second);
    ASSERT_NE(first_port, 0);
    ASSERT_NE(second_port, 0);
    RawSocket sender = bound_datagram_socket();
    // A first delivery shows that the second dispatcher is running and back in its wait.
    ASSERT_EQ(send_datagram(sender, second_port, "to-second 0"), 11);
    ASSERT_TRUE(second_deliveries.wait_for(1));
    ASSERT_EQ(send_datagram(sender, first_port, "five"), 4);
    ASSERT_TRUE(deliveries_.wait_for(1));
    EXPECT_EQ(callback_total.load(), 5);

    // The first service's dispatcher has ended: nothing more is delivered there.
    ASSERT_EQ(send_datagram(sender, first_port, "ignored"), 7);
    // The second one's was waiting: it delivers one more batch, then ends too.
    ASSERT_EQ(send_datagram(sender, second_port, "to-second 1"), 11);
    ASSERT_TRUE(second_deliveries.wait_for(2));
    ASSERT_EQ(send_datagram(sender, second_port, "to-second 2"), 11);
    // What the services read now is dropped instead of piling up in their queues.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(send_datagram(sender, first_port, "dropped"), 7);
        ASSERT_EQ(send_datagram(sender, second_port, "dropped"), 7);
    }
    // Read by now: neither listening socket holds a datagram any more.
    EXPECT_TRUE(wait_until([&] { return !readable_now(inside(first).listening_socket()); }));
    EXPECT_TRUE(wait_until([&] { return !readable_now(inside(second).listening_socket()); }));
    EXPECT_EQ(ready_count(first), 0);
    EXPECT_EQ(ready_count(second), 0);
    EXPECT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(second_deliveries.size(), 2u);
    // Both services still finish.
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    FinishService(first);
    FinishService(second);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(1000))
        << "FinishService was slow; wake-ups came up to " << lateness.worst_ms() << " ms late";
    sender.reset();
    expect_no_start_left();
}

// A single-read (or datagram) service whose listening socket reports an exception stops by
// itself: IsRunning gives 0 from then on, and the object stays until FinishService. Made here
// by giving the listener's number to a connection with urgent data waiting, which POSIX can
// do and Windows cannot.
TEST_F(ServiceSeam, ServiceThatStopsItselfReportsItWithIsRunning) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service);
    ASSERT_NE(port, 0);
    EXPECT_EQ(service->IsRunning(), 1);
    TcpListener other;
    RawSocket client = connect_to(other.port());
    RawSocket urgent = other.accept();
    ASSERT_TRUE(urgent.valid());
    ASSERT_EQ(send_urgent(client.get(), "!", 1), 1);
    platform::SocketSet none;
    platform::SocketSet except;
    except.add(urgent.get());
    const timeval arrival = milliseconds(5000);
    ASSERT_EQ(platform::wait_sockets(&none, &except, &arrival, nullptr), 1);
    if (!replace_socket(inside(service).listening_socket(), urgent.get())) {
        FinishService(service);
        GTEST_SKIP() << "a socket's number cannot be given to another socket here";
    }
    inside(service).listener_replaced();  // the next wait looks at the listener as it is now
    EXPECT_TRUE(wait_until([&] { return service->IsRunning() == 0; }));
    EXPECT_EQ(service->FirstSession(), nullptr);
    EXPECT_EQ(service->CloseSession(1), -1);
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    FinishService(service);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "FinishService was slow; wake-ups came up to " << lateness.worst_ms() << " ms late";
    expect_no_start_left();
}

// A single-read service admits no one while 64 of its connections are in hand (admitted, or
// waiting for delivery, or in the callback): the next client waits in the listen backlog until
// the dispatcher has taken some, so the service never holds more descriptors than that.
TEST_F(ServiceSeam, SingleReadAdmitsNoOneWhile64ConnectionsWaitForDelivery) {
    constexpr int kBound = 64;
    FirstItemHeld held;
    held.install();
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service);
    ASSERT_NE(port, 0);
    std::vector<RawSocket> clients;
    clients.push_back(connect_to(port));
    ASSERT_TRUE(clients.back().send_all("held"));
    ASSERT_TRUE(held.entered.wait());
    // Admitted before the bound, it sends only once the bound is reached.
    RawSocket quiet = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    for (int i = 1; i < kBound - 1; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().send_all("request " + std::to_string(i))) << i;
        ASSERT_TRUE(wait_until([&] { return ready_count(service) == static_cast<std::size_t>(i); }))
            << i;
    }
    // 64 in hand (one in the callback, one quiet): a later client is not admitted, even in a
    // cycle that reads another connection after it came.
    RawSocket late = connect_to(port);
    ASSERT_TRUE(late.send_all("late"));
    ASSERT_TRUE(quiet.send_all("quiet"));
    ASSERT_TRUE(wait_until([&] { return ready_count(service) == kBound - 1; }));
    EXPECT_EQ(service->FirstSession(), nullptr) << "admitted with 64 in hand";
    EXPECT_EQ(ready_count(service), static_cast<std::size_t>(kBound - 1));
    held.go_on.open();
    // Once some are delivered it admits again: every request is delivered, the late one too.
    ASSERT_TRUE(held.delivered.wait_for(kBound + 1));
    // It came in with the first places freed, so in the batch after the held one at the
    // earliest (a single-read batch is delivered newest first).
    const std::vector<Delivery> delivered = held.delivered.all();
    const auto late_one = std::find_if(delivered.begin(), delivered.end(),
                                       [](const Delivery &d) { return d.data == "late"; });
    ASSERT_NE(late_one, delivered.end());
    EXPECT_GT(late_one - delivered.begin(), 0);
    FinishService(service);
}

struct SessionBoundCase {
    const char *what;
    std::size_t block;  // each block's size when they are sent one at a time
    bool one_at_a_time;
};

// A persistent session with 16 items waiting for delivery (at most 64 KiB) is not read until
// the dispatcher has taken some; the other sessions are, and nothing of its stream is lost.
TEST_F(ServiceSeam, SessionWith16ItemsWaitingIsNotReadUntilSomeAreDelivered) {
    const SessionBoundCase cases[] = {
        {"small blocks, one at a time", 100, true},
        {"a stream of 160 KiB at once", 4096, false},
    };
    constexpr int kBound = 16;
    for (const SessionBoundCase &c : cases) {
        FirstItemHeld held;
        held.install();
        Deliveries &delivered = held.delivered;
        Service *service = nullptr;
        const uint16_t port = begin_service(SERVICE_STREAM, &service);
        ASSERT_NE(port, 0) << c.what;
        RawSocket flooder = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; })) << c.what;
        const uint32_t flooder_id = service->FirstSession()->GetId();
        RawSocket bystander = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return session_ids(service).size() == 2; })) << c.what;
        const uint32_t bystander_id = session_ids(service).front();

        // A first block small enough to be read whole: the dispatcher holds it as a batch of
        // its own, so every later item stays in the queue, where it is counted.
        std::string whole = pattern(0, 100);
        ASSERT_TRUE(flooder.send_all(whole)) << c.what;
        ASSERT_TRUE(held.entered.wait()) << c.what;
        // What the item in the callback holds.
        auto held_bytes = [&] { return static_cast<int64_t>(joined(delivered, flooder_id).size()); };
        if (c.one_at_a_time) {
            // Each block read as an item of its own, up to the bound.
            for (int k = 1; k < kBound; ++k) {
                const std::string block = pattern(whole.size(), c.block);
                ASSERT_TRUE(flooder.send_all(block)) << c.what;
                whole += block;
                ASSERT_TRUE(wait_until([&] { return queued_of(service, flooder_id).items == k; }))
                    << c.what << ", block " << k;
            }
        }
        // Far more, sent aside: the sender waits once the socket layer's buffers are full.
        const std::string rest = pattern(whole.size(), 40 * 4096);
        whole += rest;
        Background sender([&] { flooder.send_all(rest); });
        ASSERT_TRUE(wait_until([&] { return queued_of(service, flooder_id).items == kBound - 1; }))
            << c.what;
        // The bystander's block is read in a cycle after the bound was reached, and the
        // flooder's stream is not.
        ASSERT_TRUE(bystander.send_all("bystander")) << c.what;
        ASSERT_TRUE(wait_until([&] { return queued_of(service, bystander_id).items == 1; }))
            << c.what;
        const Queued queued = queued_of(service, flooder_id);
        EXPECT_EQ(queued.items, kBound - 1) << c.what;
        EXPECT_LE(held_bytes() + queued.bytes, 64 * 1024) << c.what;
        held.go_on.open();
        EXPECT_TRUE(wait_until([&] { return joined(delivered, flooder_id).size() == whole.size(); }))
            << c.what;
        sender.join();
        EXPECT_TRUE(joined(delivered, flooder_id) == whole) << c.what << ": lost or reordered bytes";
        EXPECT_EQ(joined(delivered, bystander_id), "bystander") << c.what;
        FinishService(service);
    }
}

struct DatagramBoundCase {
    const char *what;
    std::size_t size;
    int queued;  // the datagrams queued at the bound, beside the one in the callback
};

// A datagram service stops reading while 4096 datagrams, or 4 MiB of them, wait for delivery:
// what comes meanwhile stays with the socket layer, which drops what no longer fits.
TEST_F(ServiceSeam, DatagramServiceStopsReadingAt4096DatagramsOr4MiB) {
    const DatagramBoundCase cases[] = {
        {"one-byte datagrams", 1, 4096 - 1},
        {"4096-byte datagrams", 4096, (4 << 20) / 4096},
    };
    for (const DatagramBoundCase &c : cases) {
        FirstItemHeld held;
        held.install();
        Service *service = nullptr;
        const uint16_t port = begin_service(SERVICE_DATAGRAM, &service);
        ASSERT_NE(port, 0) << c.what;
        RawSocket sender = bound_datagram_socket();
        ASSERT_EQ(send_datagram(sender, port, "hold"), 4) << c.what;
        ASSERT_TRUE(held.entered.wait()) << c.what;
        // Sent in steps that the socket layer's buffer holds, until the service stops taking
        // them (some may be dropped on the way: datagrams may be).
        const std::string datagram(c.size, 'd');
        const int64_t start = platform::monotonic_us();
        while (ready_count(service) < static_cast<std::size_t>(c.queued) &&
               elapsed_ms_since(start) < 20000) {
            for (int i = 0; i < 32; ++i) send_datagram(sender, port, datagram);
            wait_until([&] {
                return ready_count(service) >= static_cast<std::size_t>(c.queued) ||
                       !readable_now(inside(service).listening_socket());
            }, 2000);
        }
        ASSERT_EQ(ready_count(service), static_cast<std::size_t>(c.queued)) << c.what;
        // More, which the service must leave with the socket layer through another cycle.
        for (int i = 0; i < 8; ++i) send_datagram(sender, port, datagram);
        ASSERT_TRUE(one_more_cycle(service)) << c.what;
        EXPECT_EQ(ready_count(service), static_cast<std::size_t>(c.queued)) << c.what;
        EXPECT_TRUE(readable_now(inside(service).listening_socket())) << c.what << ": read on";
        held.go_on.open();
        // Once the batch is delivered it reads again.
        EXPECT_TRUE(wait_until([&] { return !readable_now(inside(service).listening_socket()); }))
            << c.what;
        FinishService(service);
        seam::reset();
    }
}

// A session whose switch to non-blocking mode failed is served all the same: its blocks are
// read and answered, its end is seen, and FinishService stays prompt.
TEST_F(ServiceSeam, SessionLeftBlockingIsServedAndEnds) {
    std::atomic<int> closed{0};
    hooks.on_data = [&](Connection *item) {
        deliveries_.add(describe(item));
        item->Send(item->GetData(), item->GetDataLength());
        return 0;
    };
    hooks.on_closed = [&](Connection *) { closed.fetch_add(1); };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service, false, true);
    ASSERT_NE(port, 0);
    seam::clear_figures();
    seam::fail_once(seam::Point::NonBlocking);  // the next session's switch
    RawSocket blocking = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    EXPECT_EQ(seam::figures(seam::Point::NonBlocking).faults, 1u) << "the switch did not fail";
    // Left blocking, where the platform can tell (the session lives until its client ends it,
    // which comes later).
    const int blocking_mode = is_blocking(service->FirstSession()->GetSocket());
    if (blocking_mode >= 0) {
        EXPECT_EQ(blocking_mode, 1) << "the session that was admitted is not the one left blocking";
    }
    RawSocket other = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return session_ids(service).size() == 2; }));
    for (const char *message : {"one", "two", "three"}) {
        ASSERT_TRUE(blocking.send_all(message));
        EXPECT_EQ(blocking.receive_exactly(std::strlen(message), kHangBoundMs), message);
    }
    ASSERT_TRUE(other.send_all("other"));
    EXPECT_EQ(other.receive_exactly(5, kHangBoundMs), "other");
    // Its client's end ends it, with the whole reply first.
    ASSERT_TRUE(blocking.send_all("last"));
    platform::shutdown_send(blocking.get());
    bool seen_close = false;
    EXPECT_EQ(blocking.receive_until_close(kHangBoundMs, &seen_close), "last");
    EXPECT_TRUE(seen_close);
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }));
    SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    FinishService(service);
    EXPECT_LT(elapsed_ms_since(start), lateness.widen(500))
        << "FinishService was slow; wake-ups came up to " << lateness.worst_ms() << " ms late";
}

}  // namespace
}  // namespace velmor::test
