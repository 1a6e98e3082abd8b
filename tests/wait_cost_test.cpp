// What one echo costs the poll thread of a service that holds many idle sessions: its waits,
// counted through the seam. An echo needs one wait (the one that finds the request); the
// sessions held add none, whatever the platform's wait costs. Prints what it measured as
// "[figure]" lines: the waits per echo, the median echo, and the cost of one wait on as many
// sockets as the service holds (select on Windows, poll on Linux).
#include "platform/seam.h"
#include "support/service_fixture.h"
#include "support/service_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int kEchoes = 200;

class WaitCost : public HookedServices<::testing::TestWithParam<int>> {
protected:
    void TearDown() override {
        seam::reset();
        HookedServices<::testing::TestWithParam<int>>::TearDown();
    }
};

int64_t median_of(std::vector<int64_t> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// One wait on the sockets, nothing ready, no time-out: what a wait over that many costs.
int64_t median_wait_us(const std::vector<RawSocket> &sockets) {
    std::vector<int64_t> took;
    platform::SocketSet read;
    platform::SocketSet except;
    if (!read.reserve(static_cast<int>(sockets.size()))) return -1;
    for (int round = 0; round < 21; ++round) {
        read.clear();
        for (const RawSocket &socket : sockets) read.add(socket.get());
        const timeval none = {0, 0};
        const int64_t start = platform::monotonic_us();
        if (platform::wait_sockets(&read, &except, &none, nullptr) < 0) return -1;
        took.push_back(platform::monotonic_us() - start);
    }
    return median_of(took);
}

TEST_P(WaitCost, AnEchoCostsOneWaitHoweverManySessionsAreHeld) {
    // The held ones and the busy one, within the most this build serves.
    const int held_count = std::min(GetParam(), platform::most_waited_sockets() - 1);
    ASSERT_TRUE(allow_descriptors(2 * held_count + 64));
    hooks.on_data = [](Connection *item) {
        item->Send(item->GetData(), item->GetDataLength());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, held_count + 1), 0);
    // The test's own waits and sockets are not the service's: they are not counted.
    const seam::Exempt exempt;
    std::vector<RawSocket> held;
    held.reserve(static_cast<std::size_t>(held_count));
    for (int i = 0; i < held_count; ++i) {
        held.push_back(connect_to(port));
        ASSERT_TRUE(held.back().valid()) << "held client " << i;
        // Served once: admitted, then idle.
        ASSERT_EQ(EchoService::echo(held.back(), "in"), "in") << "held client " << i;
    }
    RawSocket busy = connect_to(port);
    ASSERT_EQ(EchoService::echo(busy, "warm"), "warm");

    // Counting starts with a point armed at a call never reached.
    seam::fail_once(seam::Point::ThreadStart, 1 << 30);
    seam::clear_figures();
    const int64_t start = platform::monotonic_us();
    std::vector<int64_t> echo_us;
    for (int i = 0; i < kEchoes; ++i) {
        const std::string text = "echo " + std::to_string(i);
        const int64_t sent = platform::monotonic_us();
        ASSERT_EQ(EchoService::echo(busy, text), text);
        echo_us.push_back(platform::monotonic_us() - sent);
    }
    const uint64_t waits = seam::figures(seam::Point::Wait).calls;
    const double seconds = (platform::monotonic_us() - start) / 1e6;
    // Beside the echoes' own waits only the ends of the wait's time-out (1 s) may come.
    EXPECT_LE(waits, static_cast<uint64_t>(kEchoes + 2 * seconds + 4));
    std::printf("[figure] %d sessions held idle, %s form: %.2f waits of the poll thread per "
                "echo, median echo %lld us; one wait on %d sockets, nothing ready: median "
                "%lld us\n",
                held_count, inline_form() ? "inline" : "default",
                static_cast<double>(waits) / kEchoes,
                static_cast<long long>(median_of(echo_us)), held_count,
                static_cast<long long>(median_wait_us(held)));
    finish();
}

INSTANTIATE_TEST_SUITE_P(Held, WaitCost, ::testing::Values(64, 256, 1024),
                         [](const ::testing::TestParamInfo<int> &held) {
                             return std::to_string(held.param);
                         });

}  // namespace
}  // namespace velmor::test
