// Services from the inside: failures provoked through the seam, the message box, the
// process-wide callback total and id counter, and the order of the lists.
#include "platform/seam.h"
#include "service/service.h"
#include "support/service_support.h"

#include <gtest/gtest.h>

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
        EXPECT_EQ(BeginService(SERVICE_STREAM, free_port(), &hook_data, nullptr, nullptr, &service),
                  -1)
            << c.what;
        EXPECT_EQ(service, untouched) << c.what;
        seam::reset();
        EXPECT_EQ(thread_count(), threads_before) << c.what;
        if (handles_before >= 0) {
            EXPECT_EQ(open_handle_count(), handles_before) << c.what;
        }
    }
    EXPECT_EQ(box.shown, 0);
    expect_no_start_left();
}

TEST_F(ServiceSeam, PortThatCannotBeBoundEndsTheStart) {
    TcpListener occupant;
    ASSERT_EQ(IP_OPEN(), 0);
    Service *service = nullptr;
    EXPECT_EQ(BeginService(SERVICE_STREAM, occupant.port(), &hook_data, nullptr, nullptr,
                           &service),
              -1);
    EXPECT_EQ(service, nullptr);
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
        const int64_t start = platform::monotonic_us();
        FinishService(service);
        EXPECT_LT(elapsed_ms_since(start), 500) << c.what;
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
    const int64_t start = platform::monotonic_us();
    platform::Thread finisher;
    ASSERT_TRUE(finisher.start(
        [](void *argument) {
            auto *finish = static_cast<Finish *>(argument);
            FinishService(finish->service);
            finish->finished.open();
        },
        &finish));
    if (!finish.finished.wait(2000)) {
        // A poll thread blocked in a read: one more datagram lets it go, so the test ends.
        ADD_FAILURE() << "FinishService waited for a datagram";
        send_datagram(sender, port, "free");
    }
    finisher.join();
    EXPECT_LT(elapsed_ms_since(start), 1000);
    sender.reset();
    expect_no_start_left();
}

TEST_F(ServiceSeam, SessionThatCannotBeAllocatedIsClosedWithoutAnId) {
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service);
    ASSERT_NE(port, 0);
    seam::fail_once(seam::Point::Allocation);
    RawSocket dropped = connect_to(port);
    EXPECT_TRUE(dropped.sees_close(2000));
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
    const int64_t start = platform::monotonic_us();
    RawSocket client = connect_to(port);
    ASSERT_TRUE(wait_until([&] { return service->FirstSession() != nullptr; }));
    EXPECT_LT(elapsed_ms_since(start), 1500);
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
    EXPECT_TRUE(client.sees_close(2000));
    EXPECT_EQ(closed.load(), 1);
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
    // Each admission's cycle returns at once while more wait: far less than one wait's 1 s.
    EXPECT_LT(elapsed_ms_since(start), 1000);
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

TEST_F(ServiceSeam, ResultsThatSumToZeroLetDeliveryGoOn) {
    Latch entered;
    Latch go_on;
    hooks.on_data = [&](Connection *item) {
        deliveries_.add(describe(item));
        const std::string data = describe(item).data;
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
    ASSERT_NE(port, 0);
    RawSocket sender = bound_datagram_socket();
    ASSERT_EQ(send_datagram(sender, port, "hold"), 4);
    ASSERT_TRUE(entered.wait());
    ASSERT_EQ(send_datagram(sender, port, "minus"), 5);
    ASSERT_EQ(send_datagram(sender, port, "plus"), 4);
    ASSERT_TRUE(wait_until([&] { return ready_count(service) == 2; }));
    go_on.open();
    ASSERT_TRUE(deliveries_.wait_for(3));
    EXPECT_EQ(callback_total.load(), 0);
    ASSERT_EQ(send_datagram(sender, port, "after"), 5);
    EXPECT_TRUE(deliveries_.wait_for(4));
    FinishService(service);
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
    EXPECT_TRUE(wait_until([&] { return !readable_now(inside(first).listen_socket); }));
    EXPECT_TRUE(wait_until([&] { return !readable_now(inside(second).listen_socket); }));
    EXPECT_EQ(ready_count(first), 0);
    EXPECT_EQ(ready_count(second), 0);
    EXPECT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(second_deliveries.size(), 2u);
    // Both services still finish.
    const int64_t start = platform::monotonic_us();
    FinishService(first);
    FinishService(second);
    EXPECT_LT(elapsed_ms_since(start), 1000);
    sender.reset();
    expect_no_start_left();
}

TEST_F(ServiceSeam, ModeWithoutACycleOpensNoSocket) {
    const int handles_before = open_handle_count();
    Service *service = nullptr;
    ASSERT_EQ(IP_OPEN(), 0);
    ASSERT_EQ(BeginService(9, 0, &hook_data, nullptr, nullptr, &service), 0);
    EXPECT_EQ(inside(service).listening_socket(), kNoSocket);
    EXPECT_EQ(service->IsRunning(), 1);
    FinishService(service);
    if (handles_before >= 0) {
        EXPECT_EQ(open_handle_count(), handles_before);
    }
    expect_no_start_left();
}

}  // namespace
}  // namespace velmor::test
