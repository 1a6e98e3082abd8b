// The inline form (VELMOR_SERVICE_INLINE): every callback on the poll thread, no dispatcher
// thread, and the flag taken only with one of the three modes. (The rest of the service tests
// run in this form too: see tests/CMakeLists.txt.)
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace velmor::test {
namespace {

using InlineForm = HookedServices<>;

TEST_F(InlineForm, EveryCallbackRunsOnTheOneThreadItStarts) {
    const int threads_before = thread_count();
    std::atomic<uint64_t> accept_thread{0};
    std::atomic<uint64_t> data_thread{0};
    std::atomic<uint64_t> closed_thread{0};
    hooks.on_accept = [&](Connection *) {
        accept_thread.store(platform::current_thread_id());
        return 1;
    };
    hooks.on_data = [&](Connection *item) {
        data_thread.store(platform::current_thread_id());
        item->Post(item->GetData(), item->GetDataLength());
        return 0;
    };
    hooks.on_closed = [&](Connection *) { closed_thread.store(platform::current_thread_id()); };
    ASSERT_EQ(IP_OPEN(), 0);
    ASSERT_EQ(BeginService(SERVICE_STREAM | VELMOR_SERVICE_INLINE, 0, &hook_data, &hook_accept,
                           &hook_closed, &service_),
              0);
    if (threads_before >= 0) {
        EXPECT_EQ(thread_count(), threads_before + 1) << "one thread only";
    }
    const int32_t port = service_->GetOption(VELMOR_OPTION_PORT);
    ASSERT_GT(port, 0);
    RawSocket client = connect_to(static_cast<uint16_t>(port));
    ASSERT_TRUE(client.send_all("echo"));
    EXPECT_EQ(client.receive_exactly(4, kHangBoundMs), "echo");
    client.reset();
    ASSERT_TRUE(wait_until([&] { return closed_thread.load() != 0; }));
    EXPECT_NE(data_thread.load(), platform::current_thread_id());
    EXPECT_EQ(accept_thread.load(), data_thread.load());
    EXPECT_EQ(closed_thread.load(), data_thread.load());
    finish();
}

// Inline, a session's blocks come to the data callback before its closed callback: the poll
// thread delivers what it read before it reports the end it found.
TEST_F(InlineForm, ASessionsLastBlocksComeBeforeItsClosedCallback) {
    std::atomic<int> blocks_before_close{-1};
    std::atomic<int> blocks{0};
    hooks.on_data = [&](Connection *) {
        ++blocks;
        return 0;
    };
    hooks.on_closed = [&](Connection *) { blocks_before_close.store(blocks.load()); };
    ASSERT_EQ(IP_OPEN(), 0);
    ASSERT_EQ(BeginService(SERVICE_STREAM | VELMOR_SERVICE_INLINE, 0, &hook_data, nullptr,
                           &hook_closed, &service_),
              0);
    RawSocket client = connect_to(static_cast<uint16_t>(service_->GetOption(VELMOR_OPTION_PORT)));
    ASSERT_TRUE(client.send_all("last words"));
    client.reset();
    ASSERT_TRUE(wait_until([&] { return blocks_before_close.load() >= 0; }));
    EXPECT_EQ(blocks_before_close.load(), blocks.load());
    EXPECT_GE(blocks.load(), 1);
    finish();
}

// The flag counts only with one of the three modes (VELMOR_SERVICE_INLINE alone is the inline
// datagram service); any other value stays the mode without a socket that it always was.
TEST_F(InlineForm, TheFlagWithoutAModeIsAModeWithoutASocket) {
    for (const int32_t mode : {VELMOR_SERVICE_INLINE | 3, VELMOR_SERVICE_INLINE | 7,
                               VELMOR_SERVICE_INLINE | 0x1000}) {
        ASSERT_EQ(IP_OPEN(), 0);
        Service *service = nullptr;
        ASSERT_EQ(BeginService(mode, 0, &hook_data, nullptr, nullptr, &service), 0) << mode;
        EXPECT_EQ(service->GetOption(VELMOR_OPTION_PORT), 0) << mode;
        FinishService(service);
    }
}

}  // namespace
}  // namespace velmor::test
