// velmor in one process on loopback: a stream echo service answered by two clients (one with a
// receive callback, one with Transact) and a datagram service fed by a datagram endpoint.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> echoed_blocks{0};
std::atomic<int> datagrams{0};
std::atomic<bool> reply_seen{false};
char reply_text[64];

// Stream service: answer every block with the same bytes, on the item itself.
int32_t echo(Connection *item) {
    item->Send(item->GetData(), item->GetDataLength());
    echoed_blocks.fetch_add(1);
    return 0;
}

int32_t count_datagram(Connection *item) {
    std::printf("  datagram service got %d bytes: \"%s\"\n", item->GetDataLength(),
                item->GetData() ? item->GetData() : "");
    datagrams.fetch_add(1);
    return 0;
}

void on_reply(Connection *connection) {
    std::snprintf(reply_text, sizeof reply_text, "%.*s", connection->GetDataLength(),
                  connection->GetData());
    reply_seen.store(true);
}

// Begins a service on the first free port from a base: each failed BeginService has ended
// one start of the socket layer, so a new one is made for every try.
int32_t begin_on_free_port(int32_t mode, ConnectionFilter callback, Service **service) {
    const int32_t base = 20000 + static_cast<int32_t>(std::chrono::steady_clock::now()
                                                          .time_since_epoch()
                                                          .count() %
                                                      20000);
    for (int32_t port = base; port < base + 200; ++port) {
        if (IP_OPEN() != 0) return -1;
        if (BeginService(mode, port, callback, nullptr, nullptr, service) == 0) return port;
    }
    return -1;
}

// Callbacks run on the library's threads; the demo looks for their results for up to 5 s.
template <class Condition>
bool wait_for(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

int fail(const char *step) {
    std::fprintf(stderr, "demo: %s failed\n", step);
    return 1;
}

}  // namespace

int main() {
    if (IP_OPEN() != 0) return fail("IP_OPEN");

    Service *echo_service = nullptr;
    const int32_t echo_port = begin_on_free_port(SERVICE_STREAM, &echo, &echo_service);
    if (echo_port < 0) return fail("BeginService (stream echo)");
    std::printf("stream echo service on 127.0.0.1:%d\n", echo_port);

    Connection *listener = nullptr;
    if (OpenConnection("127.0.0.1", echo_port, CONNECTION_STREAM, &on_reply, nullptr,
                       &listener) != 0)
        return fail("OpenConnection (with a receive callback)");
    listener->Send("hello, callbacks", 16);
    if (!wait_for([] { return reply_seen.load(); })) return fail("the receive callback");
    std::printf("  client with a receive callback sent \"hello, callbacks\", got \"%s\"\n",
                reply_text);
    CloseConnection(listener);

    Connection *client = nullptr;
    if (OpenConnection("127.0.0.1", echo_port, CONNECTION_STREAM, nullptr, nullptr, &client) != 0)
        return fail("OpenConnection (for Transact)");
    char buffer[64];
    int32_t size = sizeof buffer - 1;
    timeval timeout = {5, 0};
    if (client->Transact("ping", 4, buffer, &size, &timeout) != 0) return fail("Transact");
    buffer[size] = '\0';
    std::printf("  Transact sent \"ping\", got \"%s\"\n", buffer);
    CloseConnection(client);

    Service *datagram_service = nullptr;
    const int32_t datagram_port =
        begin_on_free_port(SERVICE_DATAGRAM, &count_datagram, &datagram_service);
    if (datagram_port < 0) return fail("BeginService (datagram)");
    std::printf("datagram service on 127.0.0.1:%d\n", datagram_port);
    Connection *sender = nullptr;
    if (OpenConnection("127.0.0.1", datagram_port, CONNECTION_DATAGRAM, nullptr, nullptr,
                       &sender) != 0)
        return fail("OpenConnection (datagram)");
    sender->SendDatagram("one datagram", 12);
    const bool delivered = wait_for([] { return datagrams.load() > 0; });
    CloseConnection(sender);
    if (!delivered) return fail("datagram delivery");

    FinishService(datagram_service);
    FinishService(echo_service);
    std::printf("services finished; %d block(s) echoed\n", echoed_blocks.load());
    if (IP_CLOSE() != 0) return fail("IP_CLOSE");
    std::printf("demo: all steps passed\n");
    return 0;
}
