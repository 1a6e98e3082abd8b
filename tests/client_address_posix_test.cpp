// A client's address and port, for a log line or a limit per address, as the README shows it:
// getpeername on the socket of a session or an item, whatever its peer text says (a client
// whose address has no reverse name reads "<<Unknown>>" there). A datagram item shares the
// service's unconnected socket, so there its sender is in GetPeerName instead.
#include "support/service_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// The README's function, word for word.
std::string client_address(Connection *session) {
    sockaddr_in peer = {};
    socklen_t size = sizeof peer;            // Windows: int
    if (getpeername(session->GetSocket(), reinterpret_cast<sockaddr *>(&peer), &size) != 0)
        return "";
    return std::string(inet_ntoa(peer.sin_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
}

std::mutex seen_lock;
std::vector<std::string> seen;  // what the callbacks found, in the order they ran
void note(const std::string &what) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back(what);
}
std::vector<std::string> noted() {
    std::lock_guard<std::mutex> hold(seen_lock);
    return seen;
}

int32_t note_accept(Connection *session) {
    note("accept " + client_address(session));
    return 1;
}
int32_t note_item(Connection *item) {
    note("item " + client_address(item) + " peer text " + item->GetPeerName());
    return 0;
}

// A client of 127.0.0.2, bound to a port of its own, so that neither the address nor the port
// could come from anywhere but the client's socket.
RawSocket client_from_second_loopback(int type, uint16_t *port) {
    RawSocket client(::socket(AF_INET, type, 0));
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7f000002);
    socklen_t size = sizeof local;
    if (!client.valid() || ::bind(client.get(), reinterpret_cast<sockaddr *>(&local), size) != 0 ||
        ::getsockname(client.get(), reinterpret_cast<sockaddr *>(&local), &size) != 0)
        return RawSocket();
    *port = ntohs(local.sin_port);
    return client;
}

bool connect_loopback(const RawSocket &client, uint16_t port) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return ::connect(client.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
}

class ClientAddress : public ::testing::TestWithParam<int32_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        std::lock_guard<std::mutex> hold(seen_lock);
        seen.clear();
    }
    void TearDown() override {
        if (service_) FinishService(service_);
    }
    SocketLayer layer_;
    Service *service_ = nullptr;
};

TEST_P(ClientAddress, GetpeernameOnTheSocketOfASessionAndOfItsItemsGivesTheClient) {
    const int32_t mode = GetParam();
    IP_OPEN();
    ASSERT_EQ(BeginService(mode, 0, &note_item, &note_accept, nullptr, &service_), 0);
    const uint16_t service_port = static_cast<uint16_t>(service_->GetOption(VELMOR_OPTION_PORT));
    uint16_t client_port = 0;
    RawSocket client = client_from_second_loopback(SOCK_STREAM, &client_port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(connect_loopback(client, service_port));
    ASSERT_TRUE(client.send_all("hello"));
    ASSERT_TRUE(wait_until([] { return noted().size() >= 2; }));
    const std::string address = "127.0.0.2:" + std::to_string(client_port);
    const std::vector<std::string> found = noted();
    EXPECT_EQ(found[0], "accept " + address);
    EXPECT_EQ(found[1].rfind("item " + address + " peer text ", 0), 0u) << found[1];
}

INSTANTIATE_TEST_SUITE_P(StreamModes, ClientAddress,
                         ::testing::Values(SERVICE_STREAM, SERVICE_STREAM_ONCE));

TEST_F(ClientAddress, ADatagramItemHasNoPeerOnItsSocketAndNamesItsSenderInItsPeerText) {
    IP_OPEN();
    ASSERT_EQ(BeginService(SERVICE_DATAGRAM, 0, &note_item, nullptr, nullptr, &service_), 0);
    const uint16_t service_port = static_cast<uint16_t>(service_->GetOption(VELMOR_OPTION_PORT));
    uint16_t client_port = 0;
    RawSocket client = client_from_second_loopback(SOCK_DGRAM, &client_port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(connect_loopback(client, service_port));
    ASSERT_EQ(client.send("one datagram"), 12);
    ASSERT_TRUE(wait_until([] { return noted().size() >= 1; }));
    EXPECT_EQ(noted()[0], "item  peer text 127.0.0.2");
}

}  // namespace
}  // namespace velmor::test
