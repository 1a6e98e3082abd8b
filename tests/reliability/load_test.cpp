// Load: 500 clients connect at once to a persistent-session echo service, which listens with
// the platform's largest backlog and holds 64 sessions at a time. Every client is admitted
// and served, or left waiting (and in the end gives up) or refused by the kernel; never more
// than 64 sessions at a time, and none that was admitted goes without its echo.
#include "reliability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr int kClients = 500;
constexpr int kSessionLimit = platform::SocketSet::kCapacity;
constexpr const char *kGreeting = "hi";
// A served client keeps its session a moment, so that sessions pile up to the limit.
constexpr int kHoldMs = 100;
// How long a client waits to be admitted before it gives up. The kernel's retries of clients
// that met a full backlog back off exponentially and come in bursts, so not every one of 500
// is admitted in that time.
constexpr int kPatienceMs = 10000;
// The whole run, with ample time for the admitted clients to finish (they take a moment; the
// bound only ends a run that hangs).
constexpr int kDeadlineMs = kPatienceMs + 20000;

enum class State { Connecting, AwaitingEcho, Holding, Served, Refused, GaveUp, Lost };

// One client, driven without blocking. It sends its message as soon as its connect lets it
// (a client that waited for the service to speak first could wait for ever: with the backlog
// full the kernel may answer with a cookie and drop the handshake's last step, which only the
// client's data repeats). The greeting, sent by the accept callback, tells that the service
// admitted it; before that it waits in the backlog or in the kernel's retries.
struct Client {
    RawSocket socket;
    State state = State::Connecting;
    bool sent = false;
    std::string message;
    std::string got;
    int64_t hold_until_us = 0;
};

// Sends the message once the connect has completed (until then the send fails).
void try_send(Client &client) {
    if (client.sent) return;
    client.sent =
        client.socket.send(client.message) == static_cast<int32_t>(client.message.size());
}

void step(Client &client) {
    char buffer[256];
    const int32_t got = platform::receive_bytes(client.socket.get(), buffer, sizeof buffer);
    if (got <= 0) {
        // Readable or exceptional and nothing to read: the connect failed, or the connection
        // ended. Before admission that is a refusal; after it, a loss.
        client.state = client.state == State::Connecting ? State::Refused : State::Lost;
        client.socket.reset();
        return;
    }
    client.got.append(buffer, static_cast<std::size_t>(got));
    if (client.state == State::Connecting) {
        if (client.got.size() < 2) return;
        try_send(client);
        if (client.got.compare(0, 2, kGreeting) != 0 || !client.sent) {
            client.state = State::Lost;
            return;
        }
        client.got.erase(0, 2);
        client.state = State::AwaitingEcho;
    }
    if (client.state == State::AwaitingEcho && client.got.size() >= client.message.size()) {
        if (client.got != client.message) {
            client.state = State::Lost;
            return;
        }
        client.state = State::Holding;
        client.hold_until_us = platform::monotonic_us() + kHoldMs * 1000;
    }
}

bool waiting(const Client &client) {
    return client.state == State::Connecting || client.state == State::AwaitingEcho ||
           client.state == State::Holding;
}

TEST(Load, FiveHundredClientsAtOnceAreServedWithinTheSessionLimit) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    std::atomic<int> sessions{0};
    std::atomic<int> peak{0};
    std::atomic<int> admitted{0};
    std::atomic<int> closed{0};
    std::atomic<int> short_echoes{0};
    hooks = ServiceHooks();
    hooks.on_accept = [&](Connection *session) {
        const int now = sessions.fetch_add(1) + 1;
        if (now > peak.load()) peak.store(now);  // the poll thread alone changes it
        admitted.fetch_add(1);
        session->Send(kGreeting, 2);
        return 1;
    };
    hooks.on_closed = [&](Connection *) {
        sessions.fetch_sub(1);
        closed.fetch_add(1);
    };
    hooks.on_data = [&](Connection *item) {
        if (echo_item(item) != item->GetDataLength()) short_echoes.fetch_add(1);
        return 0;
    };
    Service *service = nullptr;
    const uint16_t port = begin_service(SERVICE_STREAM, &service, true, true);
    ASSERT_NE(port, 0);

    std::vector<Client> clients(kClients);
    for (int i = 0; i < kClients; ++i) {
        Client &client = clients[i];
        client.message = "client " + std::to_string(i) + " says hello";
        client.socket.reset(platform::open_stream_socket());
        ASSERT_TRUE(client.socket.valid()) << i;
        platform::set_nonblocking(client.socket.get());
        // Non-blocking: the connect goes on in the background (or is refused).
        platform::connect_to(client.socket.get(), loopback_address(), port);
    }

    const int64_t start = platform::monotonic_us();
    for (;;) {
        bool any_waiting = false;
        const int64_t now = platform::monotonic_us();
        // Wait on the clients in groups that fit a wait set.
        for (int first = 0; first < kClients; first += kSessionLimit) {
            const int last = std::min(kClients, first + kSessionLimit);
            platform::SocketSet read;
            platform::SocketSet except;
            for (int i = first; i < last; ++i) {
                Client &client = clients[i];
                if (client.state == State::Holding && now >= client.hold_until_us) {
                    client.socket.reset();
                    client.state = State::Served;
                }
                if (client.state == State::Connecting && now - start >= kPatienceMs * 1000LL) {
                    client.socket.reset();
                    client.state = State::GaveUp;
                }
                if (!waiting(client)) continue;
                any_waiting = true;
                if (client.state == State::Holding) continue;
                if (client.state == State::Connecting) try_send(client);
                read.add(client.socket.get());
                except.add(client.socket.get());  // a failed connect, on Windows
            }
            if (read.size() == 0) continue;
            timeval brief = milliseconds(1);
            if (platform::wait_sockets(&read, &except, &brief, nullptr) <= 0) continue;
            for (int i = first; i < last; ++i) {
                Client &client = clients[i];
                if (!waiting(client) || client.state == State::Holding) continue;
                if (read.contains(client.socket.get()) || except.contains(client.socket.get()))
                    step(client);
            }
        }
        if (!any_waiting || elapsed_ms_since(start) > kDeadlineMs) break;
        platform::sleep_ms(1);
    }
    const int64_t elapsed = elapsed_ms_since(start);

    int served = 0, refused = 0, gave_up = 0, lost = 0, still_waiting = 0;
    for (const Client &client : clients) {
        if (client.state == State::Served) ++served;
        if (client.state == State::Refused) ++refused;
        if (client.state == State::GaveUp) ++gave_up;
        if (client.state == State::Lost) ++lost;
        if (waiting(client)) ++still_waiting;
    }
    clients.clear();
    EXPECT_TRUE(wait_until([&] { return closed.load() == admitted.load(); }, 5000));
    FinishService(service);
    hooks = ServiceHooks();
    std::printf("load: %d clients in %lld ms: %d served, %d refused, %d gave up, %d lost, %d "
                "still busy; %d admitted, peak %d sessions\n",
                kClients, static_cast<long long>(elapsed), served, refused, gave_up, lost,
                still_waiting, admitted.load(), peak.load());

    EXPECT_EQ(lost, 0) << "admitted clients that got no echo";
    EXPECT_EQ(still_waiting, 0) << "admitted clients not done " << kDeadlineMs / 1000
                                << " s after the start";
    EXPECT_EQ(short_echoes.load(), 0);
    EXPECT_LE(peak.load(), kSessionLimit);
    // Freed places were taken again: far more clients were served than fit at once.
    EXPECT_GT(served, 2 * kSessionLimit);
    // Every admission is a served client, but for one admitted just as its client gave up.
    EXPECT_GE(admitted.load(), served);
    EXPECT_LE(admitted.load(), served + gave_up);
    EXPECT_EQ(served + refused + gave_up, kClients);
}

}  // namespace
}  // namespace velmor::test
