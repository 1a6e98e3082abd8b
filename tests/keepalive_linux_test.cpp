// Keepalive as Linux sets it for a session: the first probe after the option's seconds, then
// 6 more a sixth of it apart (1 to 10 s), and output never acknowledged gives up within the
// same time. Values where a sixth and the clamps differ.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

namespace velmor::test {
namespace {

int tcp_option(velmor_socket socket, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, IPPROTO_TCP, option, &value, &length) != 0) return -1;
    return value;
}

struct KeepaliveCase {
    int32_t seconds;
    int interval;  // what a sixth of it gives, within 1 to 10 s
};

class Keepalive : public HookedServices<>, public ::testing::WithParamInterface<KeepaliveCase> {
protected:
    std::atomic<velmor_socket> socket_{VELMOR_NO_SOCKET};
};

TEST_P(Keepalive, ASessionProbesASixthOfTheValueApart) {
    const KeepaliveCase &c = GetParam();
    hooks.on_data = [this](Connection *item) {
        socket_.store(item->GetSocket());
        return 0;
    };
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_KEEPALIVE_S, c.seconds), 0);
    RawSocket client = connect_to(port);
    ASSERT_TRUE(client.send_all("k"));
    ASSERT_TRUE(wait_until([&] { return socket_.load() != VELMOR_NO_SOCKET; }));
    const velmor_socket session = socket_.load();
    EXPECT_EQ(keepalive_of(session), 1);
    EXPECT_EQ(tcp_option(session, TCP_KEEPIDLE), c.seconds);
    EXPECT_EQ(tcp_option(session, TCP_KEEPINTVL), c.interval);
    EXPECT_EQ(tcp_option(session, TCP_KEEPCNT), 6);
    EXPECT_EQ(tcp_option(session, TCP_USER_TIMEOUT), (c.seconds + 6 * c.interval) * 1000);
    finish();
}

INSTANTIATE_TEST_SUITE_P(Values, Keepalive,
                         ::testing::Values(KeepaliveCase{3, 1}, KeepaliveCase{12, 2},
                                           KeepaliveCase{120, 10}),
                         [](const ::testing::TestParamInfo<KeepaliveCase> &info) {
                             return std::to_string(info.param.seconds) + "s";
                         });

}  // namespace
}  // namespace velmor::test
