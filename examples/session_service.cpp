// A persistent-session stream service: it greets every client it admits, answers each block
// through the item it is given, and closes a session by its id when the client asks. Every
// answer goes with Post, which never waits: what the client's socket does not take at once is
// queued for that session and sent as the client reads.
//
// The program drives itself with two clients, so it runs on its own and exits.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

Service *service = nullptr;
std::atomic<int> sessions_ended{0};

// Poll thread: 0 refuses the client. The session is complete here, so it can be greeted.
int32_t admit(Connection *session) {
    char greeting[64];
    const int length =
        std::snprintf(greeting, sizeof greeting, "welcome, session %u\n", session->GetId());
    session->Post(greeting, length);
    return 1;
}

// Dispatcher thread: one call per block read from any session. The item carries the block
// and the session's id, peer text and socket; it is destroyed after the call.
int32_t on_data(Connection *item) {
    if (std::strncmp(item->GetData(), "quit", 4) == 0) {
        // CloseSession drops output still queued; the goodbye is all this session has to send,
        // and an empty socket takes its 8 bytes at once.
        item->Post("goodbye\n", 8);
        service->CloseSession(item->GetId());  // no closed callback for this one
        return 0;
    }
    char reply[128];
    const int length = std::snprintf(reply, sizeof reply, "session %u from %s sent %d bytes\n",
                                     item->GetId(), item->GetPeerName(), item->GetDataLength());
    item->Post(reply, length);
    return 0;
}

// Poll thread: a client closed its end (or its connection failed).
void on_closed(Connection *session) {
    std::printf("session %u ended\n", session->GetId());
    sessions_ended.fetch_add(1);
}

// How long a step may wait before the example gives up: only a run that hung, since a loaded
// machine may take its time.
constexpr int kGiveUpSeconds = 60;

// Reads what a client gets until `expected` shows up (or the time to give up passes).
bool read_until(Connection *client, const char *expected) {
    char buffer[256];
    std::size_t used = 0;
    timeval timeout = {kGiveUpSeconds, 0};
    while (used < sizeof buffer - 1) {
        int32_t size = static_cast<int32_t>(sizeof buffer - 1 - used);
        if (client->Receive(buffer + used, &size, &timeout) != 0) break;
        used += static_cast<std::size_t>(size);
        buffer[used] = '\0';
        if (std::strstr(buffer, expected)) {
            std::printf("client got: %s", buffer);
            return true;
        }
    }
    return false;
}

// True once the service has ended this client's connection, false if the time to give up
// passes first.
bool sees_end(Connection *client) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGiveUpSeconds);
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = {kGiveUpSeconds, 0};
    // Receive fails on the close at once, or on the time-out when nothing ends the connection.
    while (client->Receive(buffer, &size, &timeout) == 0) size = sizeof buffer;
    return std::chrono::steady_clock::now() < deadline;
}

}  // namespace

int main() {
    // One start for the client connections, one that the service ends (FinishService, or
    // BeginService itself when it fails).
    if (IP_OPEN() != 0 || IP_OPEN() != 0) return 1;
    // Port 0: a free port, which the service then tells.
    if (BeginService(SERVICE_STREAM, 0, &on_data, &admit, &on_closed, &service) != 0) return 1;
    const int32_t port = service->GetOption(VELMOR_OPTION_PORT);

    Connection *stays = nullptr;
    Connection *quits = nullptr;
    bool ok = OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &stays) == 0 &&
              OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &quits) == 0;
    ok = ok && read_until(stays, "welcome") && read_until(quits, "welcome");
    ok = ok && stays->Send("hello", 5) == 5 && read_until(stays, "sent 5 bytes");
    ok = ok && quits->Send("quit", 4) == 4 && read_until(quits, "goodbye") && sees_end(quits);
    // The quitting client waited for the service to end its session: had it closed first, its
    // session could have ended through the closed callback before CloseSession ran.
    if (stays) CloseConnection(stays);  // this one ends through the closed callback
    if (quits) CloseConnection(quits);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kGiveUpSeconds);
    while (sessions_ended.load() < 1 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = ok && sessions_ended.load() == 1;

    FinishService(service);
    IP_CLOSE();
    std::printf(ok ? "session service example: done\n" : "session service example: failed\n");
    return ok ? 0 : 1;
}
