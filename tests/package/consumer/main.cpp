// An application of the installed velmor: it includes only velmor.h and links only the
// installed library. It sends one datagram through a velmor CONNECTION_DATAGRAM to a socket
// of its own on 127.0.0.1 and checks that exactly those bytes arrive. Exit status 0 when
// every step works, 1 otherwise.
#include "velmor.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
typedef int socket_length;
static void close_socket(velmor_socket s) { closesocket(s); }
static const velmor_socket kInvalid = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
typedef socklen_t socket_length;
static void close_socket(velmor_socket s) { close(s); }
static const velmor_socket kInvalid = -1;
#endif

static int failures = 0;

static bool check(bool condition, const char *what) {
    std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) ++failures;
    return condition;
}

int main() {
    if (!check(IP_OPEN() == 0, "IP_OPEN")) return 1;

    check(resolve_addr("127.0.0.1") == htonl(INADDR_LOOPBACK),
          "resolve_addr(\"127.0.0.1\") gives 127.0.0.1 in network order");

    // The receiving end: a plain UDP socket on an ephemeral loopback port.
    velmor_socket receiver = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socket_length length = sizeof address;
    if (!check(receiver != kInvalid &&
                   bind(receiver, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                   getsockname(receiver, reinterpret_cast<sockaddr *>(&address), &length) == 0,
               "a receiving socket on 127.0.0.1")) {
        IP_CLOSE();
        return 1;
    }
    const int port = ntohs(address.sin_port);

    Connection *connection = nullptr;
    const int32_t opened =
        OpenConnection("127.0.0.1", port, CONNECTION_DATAGRAM, nullptr, nullptr, &connection);
    if (check(opened == 0 && connection != nullptr, "OpenConnection(CONNECTION_DATAGRAM)")) {
        static const char message[] = "velmor package check";
        const int32_t size = static_cast<int32_t>(sizeof message - 1);
        check(connection->SendDatagram(message, size) == size,
              "SendDatagram returns the byte count");

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(receiver, &readable);
        timeval timeout = {5, 0};
        char buffer[256];
        int received = -1;
        if (select(static_cast<int>(receiver) + 1, &readable, nullptr, nullptr, &timeout) == 1)
            received = static_cast<int>(recv(receiver, buffer, sizeof buffer, 0));
        check(received == size && std::memcmp(buffer, message, size) == 0,
              "the datagram arrives unchanged");
        CloseConnection(connection);
    }
    close_socket(receiver);

    check(IP_CLOSE() == 0, "IP_CLOSE ends the start");
    check(IP_CLOSE() == -1, "a second IP_CLOSE finds no start held");
    return failures == 0 ? 0 : 1;
}
