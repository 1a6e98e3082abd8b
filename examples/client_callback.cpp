// A client that receives asynchronously: its receive callback is called on the connection's
// receiver thread with every block, and its close callback once when the peer goes away.
//
// To have something to talk to, the program first begins a small stream service on loopback
// that answers each block with a greeting and closes the session after "bye".
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// ---- the peer: a persistent-session service --------------------------------------------

Service *peer_service = nullptr;

int32_t answer(Connection *item) {
    char reply[64];
    const int length = std::snprintf(reply, sizeof reply, "hello, %.*s", item->GetDataLength(),
                                     item->GetData());
    item->Send(reply, length);
    // A session is closed by its id; the client then sees the connection end.
    if (std::strncmp(item->GetData(), "bye", 3) == 0) peer_service->CloseSession(item->GetId());
    return 0;  // results are summed process-wide; a non-zero sum ends delivery
}

// The port the peer listens on, or -1. Port 0 takes a free port, which the service tells.
int32_t begin_peer() {
    IP_OPEN();  // the service ends this start itself, also when BeginService fails
    if (BeginService(SERVICE_STREAM, 0, &answer, nullptr, nullptr, &peer_service) != 0)
        return -1;
    return peer_service->GetOption(VELMOR_OPTION_PORT);
}

// ---- the client ------------------------------------------------------------------------

std::atomic<int> replies{0};
std::atomic<bool> closed{false};

// Runs on the receiver thread. The block is valid until the next one arrives; it is
// followed by a 0 byte, so it can be printed as text.
void on_receive(Connection *connection) {
    std::printf("received %d bytes: %s\n", connection->GetDataLength(), connection->GetData());
    replies.fetch_add(1);
}

// Runs once, on the receiver thread, before the library closes the socket. Never call
// CloseConnection from here: it waits for this very thread.
void on_close(Connection *) {
    std::printf("the peer closed the connection\n");
    closed.store(true);
}

// Waits until `done` holds; gives up only after a minute, on a run that hung (a loaded machine
// may take its time).
template <class Condition>
bool wait_for(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace

int main() {
    if (IP_OPEN() != 0) return 1;
    const int32_t port = begin_peer();
    if (port < 0) return 1;

    Connection *connection = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &on_receive, &on_close,
                       &connection) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    // Sending from the application's thread is fine while the receiver thread reads.
    connection->Send("world", 5);
    const bool answered = wait_for([] { return replies.load() == 1; });
    connection->Send("bye", 3);
    const bool ended = wait_for([] { return closed.load(); });

    CloseConnection(connection);  // stops the receiver thread and frees the connection
    FinishService(peer_service);
    IP_CLOSE();
    return answered && ended ? 0 : 1;
}
