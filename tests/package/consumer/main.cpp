// An application of the installed velmor: it includes only the installed header and links
// only the installed library. It begins a SERVICE_DATAGRAM service on loopback, sends it one
// datagram through a CONNECTION_DATAGRAM endpoint and checks that exactly those bytes are
// delivered; then a SERVICE_STREAM service answers a Transact with Post, and tells a failed
// post with the header's inline velmor_send_would_block, which needs what the package makes
// programs link (wsock32 on Windows).
// Exit status 0 when every step works, 1 otherwise.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int failures = 0;

bool check(bool condition, const char *what) {
    std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) ++failures;
    return condition;
}

const char kMessage[] = "velmor package check";
std::atomic<bool> delivered{false};

// Windows Sockets 1.1 gives no exclusive use of a datagram port: another program's socket on
// the same port may take a datagram, or send one here. So only this program's message counts,
// and it is sent again until it comes.
int32_t receive(Connection *item) {
    const bool ours = item->GetDataLength() == static_cast<int32_t>(sizeof kMessage - 1) &&
                      std::memcmp(item->GetData(), kMessage, sizeof kMessage - 1) == 0;
    if (ours) delivered.store(true);
    return 0;
}

std::atomic<int> posts_refused{0};

int32_t answer(Connection *item) {
    if (item->Post("answer", 6) != 6 && velmor_send_would_block()) posts_refused.fetch_add(1);
    return 0;
}

// A service on the first port it can bind from a base; each try makes the start of the socket
// layer that the service (or its failed begin) ends.
int32_t begin_service(int32_t mode, ConnectionFilter data, Service **service) {
    const int32_t base = 30000 + static_cast<int32_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count() %
                                     20000);
    for (int32_t port = base; port < base + 200; ++port) {
        if (IP_OPEN() != 0) return -1;
        if (BeginService(mode, port, data, nullptr, nullptr, service) == 0) return port;
    }
    return -1;
}

}  // namespace

int main() {
    if (!check(IP_OPEN() == 0, "IP_OPEN")) return 1;
    const unsigned char loopback_bytes[4] = {127, 0, 0, 1};
    uint32_t loopback;
    std::memcpy(&loopback, loopback_bytes, sizeof loopback);
    check(resolve_addr("127.0.0.1") == loopback,
          "resolve_addr(\"127.0.0.1\") gives 127.0.0.1 in network order");

    Service *service = nullptr;
    const int32_t port = begin_service(SERVICE_DATAGRAM, &receive, &service);
    if (check(port > 0, "BeginService(SERVICE_DATAGRAM) on loopback")) {
        Connection *connection = nullptr;
        const int32_t opened =
            OpenConnection("127.0.0.1", port, CONNECTION_DATAGRAM, nullptr, nullptr, &connection);
        if (check(opened == 0 && connection != nullptr, "OpenConnection(CONNECTION_DATAGRAM)")) {
            const int32_t size = static_cast<int32_t>(sizeof kMessage - 1);
            check(connection->SendDatagram(kMessage, size) == size,
                  "SendDatagram returns the byte count");
            for (int waited = 1; waited <= 5000 && !delivered.load(); ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (waited % 250 == 0) connection->SendDatagram(kMessage, size);
            }
            check(delivered.load(), "the datagram is delivered unchanged");
            CloseConnection(connection);
        }
        FinishService(service);
    }

    const int32_t stream_port = begin_service(SERVICE_STREAM, &answer, &service);
    if (check(stream_port > 0, "BeginService(SERVICE_STREAM) on loopback")) {
        Connection *client = nullptr;
        if (check(OpenConnection("127.0.0.1", stream_port, CONNECTION_STREAM, nullptr, nullptr,
                                 &client) == 0,
                  "OpenConnection(CONNECTION_STREAM)")) {
            char reply[16];
            int32_t size = sizeof reply;
            timeval timeout = {5, 0};
            check(client->Transact("ask", 3, reply, &size, &timeout) == 0 && size == 6 &&
                      std::memcmp(reply, "answer", 6) == 0,
                  "the service answers with Post");
            check(posts_refused.load() == 0, "no post was refused");
            CloseConnection(client);
        }
        FinishService(service);
    }

    check(IP_CLOSE() == 0, "IP_CLOSE ends the start");
    check(IP_CLOSE() == -1, "a second IP_CLOSE finds no start held");
    return failures == 0 ? 0 : 1;
}
