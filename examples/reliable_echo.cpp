// A stream echo that never leaves a hole in what a client gets: every block goes back whole
// (send_all.h), and a session whose block cannot go is closed instead of skipped.
//
// The program drives itself: a client sends 100 KB while its receive callback collects the
// echo, and checks that every byte came back, in order.
#include "send_all.h"
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// ---- the service ------------------------------------------------------------------------

// How long the echo waits for a client to make room for a block. A service with many clients
// would wait less: its one dispatcher thread answers every session, so they all wait as long.
constexpr long kPatienceMs = 500;

std::atomic<Service *> service{nullptr};
GivenUpSessions given_up;

int32_t echo(Connection *item) {
    if (given_up.contains(item->GetId())) return 0;  // never a block after a cut one
    const SendOutcome outcome =
        send_all(item, item->GetData(), item->GetDataLength(), kPatienceMs);
    if (outcome != SendOutcome::Sent) {
        std::printf("session %u: %s, closing it\n", item->GetId(),
                    outcome == SendOutcome::NoRoom ? "the client does not read" : "the client is gone");
        given_up.add(item->GetId());
        // BeginService hands the service out once its threads run: the first item can be
        // here before that.
        while (!service.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        service.load()->CloseSession(item->GetId());
    }
    return 0;
}

// ---- the client -------------------------------------------------------------------------

// Written by the receiver thread only; read once CloseConnection has stopped it.
std::vector<char> echoed;
std::atomic<std::size_t> echoed_count{0};
std::atomic<bool> ended{false};

void on_receive(Connection *connection) {
    echoed.insert(echoed.end(), connection->GetData(),
                  connection->GetData() + connection->GetDataLength());
    echoed_count.store(echoed.size());
}

void on_close(Connection *) { ended.store(true); }

}  // namespace

int main() {
    if (IP_OPEN() != 0) return 1;
    int32_t port = -1;
    for (int32_t candidate = 43000; candidate < 43200 && port < 0; ++candidate) {
        IP_OPEN();  // ended by FinishService, or by BeginService itself when it fails
        Service *begun = nullptr;
        if (BeginService(SERVICE_STREAM, candidate, &echo, nullptr, nullptr, &begun) == 0) {
            service.store(begun);
            port = candidate;
        }
    }
    if (port < 0) return 1;

    Connection *client = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &on_receive, &on_close,
                       &client) != 0) {
        FinishService(service.load());
        IP_CLOSE();
        return 1;
    }
    std::vector<char> sent(100000);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);

    // A client's Send is one send call too, so the same helper sends the whole of it, while
    // the receiver thread takes the echo: without a reader the echo, and so the send, stops.
    const bool all_sent =
        send_all(client, sent.data(), static_cast<int32_t>(sent.size()), 5000) == SendOutcome::Sent;
    for (int i = 0; i < 5000 && echoed_count.load() < sent.size() && !ended.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseConnection(client);  // stops the receiver thread: `echoed` is this thread's from here
    FinishService(service.load());
    IP_CLOSE();

    const bool whole = all_sent && echoed == sent;
    std::printf("sent %zu bytes, %zu came back%s\n", sent.size(), echoed.size(),
                whole ? ", all in order" : "");
    return whole ? 0 : 1;
}
