// Soak: connect, send, receive the reply and close, over and over, against each stream mode,
// with the library's own client. No reply may be lost or mixed up, and the process must hold
// no more descriptors, threads or resident memory at the end than after a warm-up.
//
// VELMOR_SOAK_CYCLES sets the cycles per mode; without it the build's default is used
// (VELMOR_SOAK_DEFAULT_CYCLES, chosen per platform in CMakeLists.txt). The resident check is
// left out of sanitizer builds (VELMOR_SOAK_RESIDENT_CHECK 0), whose allocator grows by design.
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

namespace velmor::test {
namespace {

constexpr int64_t kResidentSlack = 2 * 1024 * 1024;
// A reply and the close after it must come: only a hang waits this long.
constexpr int kReplyWaitMs = kHangBoundMs;

struct SoakMode {
    const char *name;
    int32_t mode;
    // SERVICE_STREAM_ONCE: the reply is followed by the service's close.
    bool closes_after_reply;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const SoakMode &mode, std::ostream *out) { *out << mode.name; }

std::string reply_to(const std::string &request, const SoakMode &mode) {
    return mode.closes_after_reply ? "reply:" + request : request;
}

class Soak : public HookedServices<::testing::TestWithParam<SoakMode>> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        const SoakMode mode = GetParam();
        hooks.on_data = [mode](Connection *item) {
            if (!item->GetData()) return 0;  // a single-read client that sent nothing
            const std::string reply =
                reply_to(std::string(item->GetData(), item->GetDataLength()), mode);
            item->Send(reply.data(), static_cast<int32_t>(reply.size()));
            return 0;
        };
    }

    // One cycle with a fresh client connection: empty on success, else what went wrong.
    std::string cycle(long index) {
        const SoakMode mode = GetParam();
        Connection *client = nullptr;
        if (OpenConnection(kLoopback, port_, CONNECTION_STREAM, nullptr, nullptr, &client) != 0)
            return "the connection could not be opened";
        char text[40];
        std::snprintf(text, sizeof text, "soak %s %ld", mode.name, index);
        const std::string request = text;
        const std::string expected = reply_to(request, mode);
        std::string reply;
        char buffer[256];
        int32_t size = sizeof buffer;
        timeval timeout = milliseconds(kReplyWaitMs);
        std::string failure;
        if (client->Transact(request.data(), static_cast<int32_t>(request.size()), buffer, &size,
                             &timeout) != 0) {
            failure = "no reply";
        } else {
            reply.assign(buffer, static_cast<std::size_t>(size));
            // A reply split over two reads is still one reply.
            while (reply.size() < expected.size() && failure.empty()) {
                size = sizeof buffer;
                timeout = milliseconds(kReplyWaitMs);
                if (client->Receive(buffer, &size, &timeout) != 0) failure = "reply cut short";
                reply.append(buffer, static_cast<std::size_t>(size));
            }
            if (failure.empty() && reply != expected) failure = "wrong reply \"" + reply + "\"";
        }
        if (failure.empty() && mode.closes_after_reply) {
            size = sizeof buffer;
            timeout = milliseconds(kReplyWaitMs);
            const int64_t start = platform::monotonic_us();
            const int32_t after = client->Receive(buffer, &size, &timeout);
            if (after == 0) {
                failure = "bytes after the reply";
            } else if (elapsed_ms_since(start) >= kReplyWaitMs - 500) {
                failure = "no close after the reply";
            }
        }
        CloseConnection(client);
        return failure;
    }

    uint16_t port_ = 0;
};

// A loaded machine runs the cycles several times slower (under Wine with half the cores busy,
// 8000 single-read cycles took 117 s, against 9 to 15 s on an idle machine): past this time the
// soak ends with the cycles it has run, once they are well past the warm-up, so that the
// growth checks still compare many cycles and the test ends within its time-out.
constexpr int64_t kSoakBudgetMs = 60000;

TEST_P(Soak, EveryCycleIsAnsweredAndNothingGrows) {
    const long cycles = count_from_environment("VELMOR_SOAK_CYCLES", VELMOR_SOAK_DEFAULT_CYCLES);
    const long warm_up = std::max(1L, std::min(cycles / 10, 1000L));
    const int handles_before = open_handle_count();
    const int threads_before = thread_count();
    port_ = begin_service(GetParam().mode, &service_);
    ASSERT_NE(port_, 0);
    // The idle service's own handles (listening socket, wake-up) are all it may keep.
    const int handles_idle = open_handle_count();

    int handles_warm = -1;
    int64_t resident_warm = -1;
    const int64_t start = platform::monotonic_us();
    long ran = 0;
    for (long i = 0; i < cycles; ++i, ++ran) {
        if (i >= 2 * warm_up && elapsed_ms_since(start) > kSoakBudgetMs) break;
        if (i == warm_up) {
            handles_warm = open_handle_count();
            resident_warm = resident_bytes();
        }
        const std::string failure = cycle(i);
        ASSERT_EQ(failure, "") << "cycle " << i << " of " << cycles;
    }
    const int64_t elapsed = elapsed_ms_since(start);
    // A single-read connection is closed once its client has closed too, at the latest when
    // the poll thread's wait under way (3 s) ends: allow that.
    if (handles_idle >= 0) {
        EXPECT_TRUE(wait_until([&] { return open_handle_count() == handles_idle; }))
            << open_handle_count() << " open handles, " << handles_idle << " when idle";
    }
    const int64_t resident_end = resident_bytes();
    if (VELMOR_SOAK_RESIDENT_CHECK && resident_warm >= 0 && resident_end >= 0) {
        EXPECT_LE(resident_end - resident_warm, kResidentSlack)
            << "resident " << resident_warm << " bytes after the warm-up, " << resident_end
            << " at the end";
    }
    FinishService(service_);
    service_ = nullptr;
    EXPECT_TRUE(threads_at_most(threads_before));
    if (handles_before >= 0) {
        EXPECT_TRUE(wait_until([&] { return open_handle_count() == handles_before; }));
    }
    std::printf("soak %s: %ld of %ld cycles in %lld ms; handles %d before, %d idle, %d after the "
                "warm-up, %d at the end; resident %lld KB after the warm-up, %lld KB at the end\n",
                GetParam().name, ran, cycles, static_cast<long long>(elapsed), handles_before,
                handles_idle, handles_warm, open_handle_count(), static_cast<long long>(resident_warm / 1024),
                static_cast<long long>(resident_end / 1024));
}

const SoakMode kModes[] = {
    {"stream", SERVICE_STREAM, false},
    {"once", SERVICE_STREAM_ONCE, true},
};

INSTANTIATE_TEST_SUITE_P(Modes, Soak, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<SoakMode> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmor::test
