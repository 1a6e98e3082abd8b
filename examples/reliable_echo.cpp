// A stream echo that never leaves a hole in what a client gets, however slowly it reads: every
// block goes back whole with Post, and a session whose block cannot go is closed instead of
// skipped.
//
// The program drives itself: a client sends 1 MB while its receive callback collects the
// echo, and checks that every byte came back, in order.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// ---- the service ------------------------------------------------------------------------

std::atomic<Service *> service{nullptr};

int32_t echo(Connection *item) {
    // Post takes the whole block and never waits: what the client cannot take yet is queued
    // and goes out as it reads, and while more than VELMOR_POST_HIGH_WATER bytes wait the
    // service reads no more of this client. It fails only when the client is gone, or past
    // VELMOR_POST_CAP bytes queued, which an echo never reaches: the session is closed, so
    // that no later block follows a missing one.
    if (item->Post(item->GetData(), item->GetDataLength()) >= 0) return 0;
    std::printf("session %u: %s, closing it\n", item->GetId(),
                velmor_send_would_block() ? "too much echo waits" : "the client is gone");
    // BeginService hands the service out once its threads run: the first item can be here
    // before that.
    while (!service.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    service.load()->CloseSession(item->GetId());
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
    // One start for the client, one that the service ends (FinishService, or BeginService
    // itself when it fails).
    if (IP_OPEN() != 0 || IP_OPEN() != 0) return 1;
    Service *begun = nullptr;
    // Port 0: a free port, which the service then tells.
    if (BeginService(SERVICE_STREAM, 0, &echo, nullptr, nullptr, &begun) != 0) return 1;
    service.store(begun);
    const int32_t port = begun->GetOption(VELMOR_OPTION_PORT);

    Connection *client = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &on_receive, &on_close,
                       &client) != 0) {
        FinishService(service.load());
        IP_CLOSE();
        return 1;
    }
    std::vector<char> sent(1 << 20);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i * 7 % 26);

    // A client's Post sends the whole block, as many sends as it takes, while the receiver
    // thread takes the echo: without a reader the echo, and so the send, would stop.
    const bool all_sent =
        client->Post(sent.data(), static_cast<int32_t>(sent.size())) ==
        static_cast<int32_t>(sent.size());
    // Until the whole echo is back or the connection ended; a minute only for a run that hung.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (echoed_count.load() < sent.size() && !ended.load() &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CloseConnection(client);  // stops the receiver thread: `echoed` is this thread's from here
    FinishService(service.load());
    IP_CLOSE();

    const bool whole = all_sent && echoed == sent;
    std::printf("sent %zu bytes, %zu came back%s\n", sent.size(), echoed.size(),
                whole ? ", all in order" : "");
    return whole ? 0 : 1;
}
