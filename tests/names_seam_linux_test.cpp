// A service whose look-up worker could not be started makes the reverse look-ups of its new
// clients on its poll thread, which serves every session: a build that links the library
// statically reaches the seam that fails the worker's start.
#include "platform/seam.h"
#include "support/service_support.h"
#include "support/silent_name_server_linux.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

namespace velmor::test {
namespace {

// A name server that never answers holds the poll thread for the worker's own short waits,
// one try of a second, not the resolver's default of two tries of 5 s: every admitted
// session waits as long, and so does FinishService.
TEST(NameSeam, ALookUpOnThePollThreadWaitsNoLongerThanTheWorkersWould) {
    if (!inside_namespace()) {
        rerun_inside_namespace("NameSeam.ALookUpOnThePollThreadWaitsNoLongerThanTheWorkersWould");
        return;
    }
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    // Holds the port, so that queries are neither answered nor refused.
    RawSocket name_server(platform::open_datagram_socket());
    ASSERT_TRUE(bind_address(name_server.get(), platform::parse_address("127.0.0.53"), 53));
    std::atomic<int64_t> admitted_us{0};
    hooks = ServiceHooks();
    hooks.on_data = [](Connection *) { return 0; };
    hooks.on_accept = [&](Connection *) {
        admitted_us.store(platform::monotonic_us());
        return 1;
    };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service, true);
    ASSERT_NE(port, 0);
    // The worker starts with the first look-up, the next thread the process starts.
    seam::fail_once(seam::Point::ThreadStart);
    const int64_t connected_us = platform::monotonic_us();
    RawSocket client = connect_from(address_of_bytes(127, 0, 0, 2), port);
    ASSERT_TRUE(client.valid());
    const bool admitted = wait_until([&] { return admitted_us.load() != 0; });
    const seam::Figures starts = seam::figures(seam::Point::ThreadStart);
    seam::reset();
    FinishService(service);
    hooks = ServiceHooks();
    ASSERT_TRUE(admitted) << "the client was never admitted";
    const int64_t admission_ms = (admitted_us.load() - connected_us) / 1000;
    std::printf("[figure] the look-up on the poll thread, with a name server that never "
                "answers: the client admitted after %.2f s\n",
                static_cast<double>(admission_ms) / 1000);
    EXPECT_EQ(starts.faults, 1u) << "no thread start was failed: the worker made the look-up";
    timeval none = {0, 0};
    EXPECT_TRUE(platform::wait_readable(name_server.get(), &none))
        << "no query reached the name server";
    // The resolver's default first try alone is 5 s, however quiet the machine; its second
    // would follow. Anything sooner used the short times.
    EXPECT_LT(admission_ms, 5000) << "the poll thread waited with the resolver's default times";
}

}  // namespace
}  // namespace velmor::test
