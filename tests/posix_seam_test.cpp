// The poll thread's waits when the waiter's table of handle numbers cannot grow: only a build
// that links the library statically reaches its fault seam, and only POSIX has the descriptor
// numbers to place a socket beyond the table.
#include "platform/seam.h"
#include "support/service_support.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace velmor::test {
namespace {

// Whether the process may hold `count` descriptors: these tests open that many to place a
// socket's number beyond the waiter's table.
bool may_open(rlim_t count) {
    rlimit limit{};
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count;
}

// When its table of handle numbers cannot grow, the waiter makes that wait a plain one, with
// the same result, however often it happens.
TEST(WaiterSeam, AWaitWhoseTableCannotGrowIsAPlainWait) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    if (!may_open(5200)) GTEST_SKIP() << "the descriptor limit is too low here";
    TcpListener listener;
    platform::SocketWaiter waiter;
    waiter.open();
    RawSocket first_client = connect_to(listener.port());
    RawSocket first = listener.accept();
    ASSERT_TRUE(first.valid());
    platform::SocketSet read;
    platform::SocketSet except;
    read.add(first.get());
    const timeval brief = milliseconds(20);
    ASSERT_EQ(waiter.wait(&read, &except, &brief, nullptr), 0);
    // The table exists now (that wait made it); this number lies beyond it.
    RawSocket high(::fcntl(first.get(), F_DUPFD_CLOEXEC, 5000));
    ASSERT_GE(high.get(), 5000);

    seam::clear_figures();
    // Every round's sockets stay open, so that each round has numbers the wait never had.
    std::vector<std::vector<RawSocket>> all_clients;
    std::vector<std::vector<RawSocket>> all_servers;
    const timeval arrival = milliseconds(5000);
    for (int round = 0; round < 8; ++round) {
        std::vector<RawSocket> &clients = all_clients.emplace_back();
        std::vector<RawSocket> &servers = all_servers.emplace_back();
        for (int i = 0; i < 63; ++i) {
            clients.push_back(connect_to(listener.port()));
            servers.push_back(listener.accept());
            ASSERT_TRUE(servers.back().valid());
        }
        ASSERT_TRUE(clients[10].send_all("x"));
        // Arrived before the brief wait under test looks.
        ASSERT_TRUE(platform::wait_readable(servers[10].get(), &arrival));
        read.clear();
        for (const RawSocket &server : servers) read.add(server.get());
        read.add(high.get());  // beyond the table, which is then made to fail to grow
        seam::fail_once(seam::Point::WaiterTable);
        EXPECT_EQ(waiter.wait(&read, &except, &brief, nullptr), 1) << "round " << round;
        EXPECT_TRUE(read.contains(servers[10].get()));
    }
    // Each round's growth was made to fail.
    EXPECT_EQ(seam::figures(seam::Point::WaiterTable).faults, 8u);
    seam::reset();
}

// A session whose socket the standing watch cannot take (its table cannot grow to the
// number) is still served: the poll thread goes back to waits on whole sets, for it and for
// the sessions after it.
TEST(StandingWatch, ASessionItCannotTakeIsStillServed) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    if (!may_open(700)) GTEST_SKIP() << "the descriptor limit is too low here";
    EchoService service;
    ASSERT_NE(service.port(), 0);
    RawSocket early = connect_to(service.port());
    EXPECT_EQ(EchoService::echo(early, "early"), "early");
    // The next session's number lies beyond the table the first ones made.
    std::vector<int> fillers;
    for (int fd = 0; fd >= 0 && fd < 600;) {
        fd = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) fillers.push_back(fd);
    }
    seam::clear_figures();
    seam::fail_once(seam::Point::WaiterTable);
    RawSocket late = connect_to(service.port());
    EXPECT_EQ(EchoService::echo(late, "late"), "late");
    RawSocket later = connect_to(service.port());
    EXPECT_EQ(EchoService::echo(later, "later"), "later");
    EXPECT_EQ(EchoService::echo(early, "again"), "again");
    EXPECT_EQ(seam::figures(seam::Point::WaiterTable).faults, 1u);
    seam::reset();
    for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace velmor::test
