// An application's view of velmor: this program includes nothing of the library but its
// public header, and links it as an application would. It exits 0 when every step works.
#include "velmor.h"

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "outside program: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    check(IP_CLOSE() == -1, "IP_CLOSE without IP_OPEN");
    check(IP_OPEN() == 0, "IP_OPEN");

    const unsigned char loopback_bytes[4] = {127, 0, 0, 1};
    uint32_t loopback;
    std::memcpy(&loopback, loopback_bytes, sizeof loopback);
    check(resolve_addr("127.0.0.1") == loopback, "resolve_addr of a dotted address");

    Connection *connection = nullptr;
    check(OpenConnection("127.0.0.1", 9, 2, nullptr, nullptr, &connection) == -1 &&
              connection == nullptr,
          "OpenConnection with an unknown type");

    check(OpenConnection("127.0.0.1", 9, CONNECTION_DATAGRAM, nullptr, nullptr, &connection) == 0,
          "OpenConnection of a datagram endpoint");
    if (connection) {
        check(connection->GetId() == 0 && connection->GetData() == nullptr &&
                  connection->GetDataLength() == 0 && connection->GetPeerName()[0] == '\0',
              "a fresh datagram endpoint's accessors");
        check(connection->GetSocket() != VELMOR_NO_SOCKET, "GetSocket of an open endpoint");
        CloseConnection(connection);
    }

    check(IP_CLOSE() == 0, "IP_CLOSE");
    if (failures == 0) std::printf("outside program: all steps passed\n");
    return failures == 0 ? 0 : 1;
}
