// An application's view of velmor: this program includes nothing of the library but its
// public header, and links it as an application would. It runs clients against services of
// every mode in one process and exits 0 when every step works.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Runs four scenarios in a row from main, each of which begins its own service, connects clients
// over loopback and finishes the service before the next starts. Every step goes through check,
// which only counts failures here, so a failed step doesn't stop the ones after it. Service
// callbacks report back through atomics, which the scenarios poll with a time limit. Starts of the
// socket layer must balance: main holds one throughout, and its last two calls test that no
// service left another behind.
int failures = 0;

void check(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "outside program: %s failed\n", what);
        ++failures;
    }
}

// Polls about once a millisecond, so the condition is called repeatedly and must be cheap and free
// of side effects. The final call decides the result, so a condition that comes true just as the
// deadline passes still counts.
template <class Condition>
bool eventually(Condition done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

// Begins a service on the first free port from a base; each try makes the start of the
// socket layer that a finished (or failed) service ends.
int32_t begin(int32_t mode, ConnectionFilter data, ConnectionNotify closed, Service **service) {
    // The clock spreads runs over bases 30000 to 49999, so that runs close together rarely compete
    // for a port. A tick count of 1000012345 leaves 12345, which gives base 42345 and tries ports
    // 42345 to 42544.
    const int32_t base = 30000 + static_cast<int32_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count() %
                                     20000);
    for (int32_t port = base; port < base + 200; ++port) {
        if (IP_OPEN() != 0) return -1;
        if (BeginService(mode, port, data, nullptr, closed, service) == 0) return port;
    }
    return -1;
}

int32_t echo(Connection *item) {
    item->Send(item->GetData(), item->GetDataLength());
    return 0;
}

std::atomic<int> blocks{0};
// Not atomic itself: on_block fills it before raising blocks, and the scenario reads it only after
// seeing the new count. Keep that order, or the reader may see a half-written text.
char last_block[64];
void on_block(Connection *connection) {
    std::snprintf(last_block, sizeof last_block, "%s", connection->GetData());
    blocks.fetch_add(1);
}

// One Transact with a 5 s time-out: whether exactly `expected` came back for `request`.
bool answers(Connection *client, const char *request, const char *expected) {
    char reply[16];
    // Goes in as the room in reply and comes out as the number of bytes received, so an expected
    // text can be at most 16 bytes long.
    int32_t size = sizeof reply;
    timeval timeout = {5, 0};
    const auto length = static_cast<int32_t>(std::strlen(expected));
    return client->Transact(request, static_cast<int32_t>(std::strlen(request)), reply, &size,
                            &timeout) == 0 &&
           size == length && std::memcmp(reply, expected, static_cast<std::size_t>(length)) == 0;
}

void clients_against_an_echo_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_STREAM, &echo, nullptr, &service);
    check(port > 0, "BeginService (stream)");
    // Without a service there is nothing to connect to or finish, so the scenario ends here with
    // its failure already counted.
    if (port <= 0) return;

    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) == 0,
          "OpenConnection (stream)");
    if (client) {
        check(answers(client, "ping", "ping"), "Transact against the echo service");
        CloseConnection(client);
    }

    Connection *listener = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &on_block, nullptr, &listener) == 0,
          "OpenConnection with a receive callback");
    if (listener) {
        listener->Send("called back", 11);
        check(eventually([] { return blocks.load() == 1; }) &&
                  std::strcmp(last_block, "called back") == 0,
              "the receive callback");
        CloseConnection(listener);
    }
    FinishService(service);
}

std::atomic<int> datagrams{0};
int32_t count_datagram(Connection *item) {
    // A datagram item has no session id; its peer text is its sender.
    if (item->GetId() == 0 && std::strcmp(item->GetPeerName(), "127.0.0.1") == 0)
        datagrams.fetch_add(1);
    return 0;
}

void datagrams_to_a_datagram_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_DATAGRAM, &count_datagram, nullptr, &service);
    check(port > 0, "BeginService (datagram)");
    if (port <= 0) return;
    Connection *sender = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_DATAGRAM, nullptr, nullptr, &sender) == 0,
          "OpenConnection (datagram)");
    if (sender) {
        for (int i = 0; i < 3; ++i) sender->SendDatagram("d", 1);
        check(eventually([] { return datagrams.load() == 3; }), "three datagrams delivered");
        CloseConnection(sender);
    }
    FinishService(service);
}

int32_t reply_once(Connection *item) {
    item->Send("done", 4);
    return 0;
}

void one_request_to_a_single_read_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_STREAM_ONCE, &reply_once, nullptr, &service);
    check(port > 0, "BeginService (single read)");
    if (port <= 0) return;
    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) == 0,
          "OpenConnection to the single-read service");
    if (client) {
        check(answers(client, "request", "done"), "the single-read reply");
        char rest[16];
        int32_t size = sizeof rest;
        timeval timeout = {5, 0};
        check(client->Receive(rest, &size, &timeout) == -1, "the close after the reply");
        CloseConnection(client);
    }
    FinishService(service);
}

// An item whose session ended while its callback ran must never reach the connection that
// the service accepts next, even if that one gets the same socket handle.
std::atomic<bool> item_held{false};
std::atomic<bool> let_item_go{false};
std::atomic<int> sessions_closed{0};
std::atomic<bool> item_done{false};

int32_t hold_item(Connection *item) {
    item_held.store(true);
    // The limit lets the callback return even if the scenario never releases it. The result is
    // ignored because the late send is made either way.
    eventually([] { return let_item_go.load(); }, 10000);
    // Its client finished its stream: the reply may still go to it, never to a later one.
    item->Send("leak", 4);
    item_done.store(true);
    return 0;
}

void note_closed(Connection *) { sessions_closed.fetch_add(1); }

void stale_item_reaches_no_later_client() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_STREAM, &hold_item, &note_closed, &service);
    check(port > 0, "BeginService (stale item)");
    if (port <= 0) return;
    Connection *first = nullptr;
    Connection *second = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &first) == 0) {
        first->Send("a", 1);
        check(eventually([] { return item_held.load(); }), "the held item");
        CloseConnection(first);
        // This must come before the second client connects: the first session has to end while
        // hold_item still holds its item, which is the case under test.
        check(eventually([] { return sessions_closed.load() == 1; }), "the session's end");
        check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &second) == 0,
              "the later client");
        // The first session has already ended, so a session found now is taken to be the second
        // client's. Only then is the held item released.
        check(eventually([&] { return service->FirstSession() != nullptr; }), "its admission");
        let_item_go.store(true);
        check(eventually([] { return item_done.load(); }), "the item's late send");
        if (second) {
            char buffer[8];
            int32_t size = sizeof buffer;
            // Proving that nothing arrives means waiting. The 300 ms begin after item_done is set,
            // so the late send has already been made by then.
            timeval timeout = {0, 300000};
            check(second->Receive(buffer, &size, &timeout) == -1, "the later client gets nothing");
            CloseConnection(second);
        }
    } else {
        check(false, "OpenConnection (stale item)");
    }
    let_item_go.store(true);
    FinishService(service);
}

}  // namespace

int main() {
    check(IP_CLOSE() == -1, "IP_CLOSE without IP_OPEN");
    check(IP_OPEN() == 0, "IP_OPEN");

    const unsigned char loopback_bytes[4] = {127, 0, 0, 1};
    uint32_t loopback;
    // Copying the bytes in address order gives network order on any host; a little-endian machine
    // holds 0x0100007F.
    std::memcpy(&loopback, loopback_bytes, sizeof loopback);
    check(resolve_addr("127.0.0.1") == loopback, "resolve_addr of a dotted address");

    Connection *connection = nullptr;
    check(OpenConnection("127.0.0.1", 9, 2, nullptr, nullptr, &connection) == -1 &&
              connection == nullptr,
          "OpenConnection with an unknown type");

    clients_against_an_echo_service();
    datagrams_to_a_datagram_service();
    one_request_to_a_single_read_service();
    stale_item_reaches_no_later_client();

    check(IP_CLOSE() == 0, "IP_CLOSE");
    // A start left over from any service or failed begin would let this second call succeed, so -1
    // shows that they all ended.
    check(IP_CLOSE() == -1, "every start ended");
    if (failures == 0) std::printf("outside program: all steps passed\n");
    // The count itself would be a poor exit status: POSIX keeps only its low 8 bits, so 256
    // failures would read as success.
    return failures == 0 ? 0 : 1;
}
