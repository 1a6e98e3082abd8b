// The process-wide total of data-callback results in the inline form, where each poll thread
// delivers what it reads itself: once the total is not 0, delivery ends for good, in the
// service whose callback made it so and in one begun later. A program of its own (see
// after_delivery_test.cpp): delivery, once ended, stays ended for the whole process.
#include "misbehaving.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::test {
namespace {

class InlineDeliveryEnd : public Misbehaving {
protected:
    void SetUp() override {
        if (!alone_in_process()) {
            GTEST_SKIP() << "ends delivery for the whole process, so it runs only in a process "
                            "of its own: as ctest runs it, or alone with --gtest_filter";
        }
        Misbehaving::SetUp();
        hooks.on_data = [this](Connection *) {
            // The first item ends delivery in every service of the process.
            return calls_.fetch_add(1) == 0 ? 1 : 0;
        };
    }
    void TearDown() override {
        if (later_) FinishService(later_);
        Misbehaving::TearDown();
    }

    // Begins an inline stream service with the session callbacks: its port, or 0.
    static uint16_t begin_inline(Service **service) {
        if (IP_OPEN() != 0) return 0;
        if (BeginService(SERVICE_STREAM | VELMOR_SERVICE_INLINE, 0, &hook_data, &hook_accept,
                         &hook_closed, service) != 0)
            return 0;
        return static_cast<uint16_t>((*service)->GetOption(VELMOR_OPTION_PORT));
    }

    // Connects a client to the service at `port` and waits for its admission: its session's
    // id, or 0.
    uint32_t admit_to(uint16_t port, RawSocket *client) {
        const int before = admitted_.load();
        *client = connect_to(port);
        if (!client->valid() || !wait_until([&] { return admitted_.load() > before; })) return 0;
        return last_admitted_.load();
    }

    // The client sends `text` and finishes its stream: true once its session's closed callback
    // came. Inline, a session's items are delivered before its closed callback, so by then any
    // delivery of `text` would have been made.
    bool send_and_finish(RawSocket &client, uint32_t id, const std::string &text) {
        if (!client.send_all(text)) return false;
        platform::shutdown_send(client.get());
        return wait_until([&] { return closed_.count(id) == 1; });
    }

    std::atomic<int> calls_{0};
    Service *later_ = nullptr;
};

TEST_F(InlineDeliveryEnd, NothingIsDeliveredAfterTheTotalIsNotZero) {
    port_ = begin_inline(&service_);
    ASSERT_NE(port_, 0);
    RawSocket first;
    const uint32_t first_id = admit_to(port_, &first);
    ASSERT_NE(first_id, 0u);
    ASSERT_TRUE(first.send_all("the last request"));
    ASSERT_TRUE(wait_until([&] { return calls_.load() == 1; }));
    // A later batch of the same session, and one of a session admitted after.
    ASSERT_TRUE(send_and_finish(first, first_id, "read after the end"));
    RawSocket second;
    const uint32_t second_id = admit_to(port_, &second);
    ASSERT_NE(second_id, 0u);
    ASSERT_TRUE(send_and_finish(second, second_id, "from a client admitted after the end"));
    EXPECT_EQ(calls_.load(), 1) << "delivered after the total was not 0";

    // A service begun after the end delivers nothing either.
    const uint16_t later_port = begin_inline(&later_);
    ASSERT_NE(later_port, 0);
    RawSocket third;
    const uint32_t third_id = admit_to(later_port, &third);
    ASSERT_NE(third_id, 0u);
    ASSERT_TRUE(send_and_finish(third, third_id, "to the later service"));
    EXPECT_EQ(calls_.load(), 1) << "the later service delivered";
}

}  // namespace
}  // namespace velmor::test
