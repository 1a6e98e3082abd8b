// A client connection against a scripted server on loopback: a stream connection read with
// Receive and Transact, one whose receiver thread calls back with every block, or a datagram
// endpoint with its Transact.
//
// Threat model: the server is remote and hostile. It decides what bytes arrive and how they
// are split, when it stops reading, half-closes or resets, and (for datagrams) who else sends
// to the endpoint. Whatever it does:
// - Receive and Transact give the server's bytes in order, at most *size of them, or -1 with
//   *size 0 and the reason the header names (time-out, the peer's end, a reset);
// - the receiver thread delivers every byte in order, in blocks of at most 4096 with their
//   trailing 0, then one close callback once the server has gone, and nothing after
//   CloseConnection;
// - a datagram Transact answers with the first datagram from the server's address and port,
//   never with one from anyone else;
// - every descriptor and thread is given back.
// No time comes from the input: a read that must find bytes waits within a bound that only
// catches a hang; one that must find none is given a short time-out that is no input.
#include "fuzz_support.h"
#include "velmor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

using fuzz::check;

constexpr int kMostMoves = 48;

std::string big_pattern = fuzz::pattern(0, 1 << 17);

struct Received {
    std::mutex lock;
    std::string bytes;
    int closes = 0;
    bool closed_connection = false;  // CloseConnection returned
};
Received *received = nullptr;

void on_block(Connection *connection) {
    std::lock_guard<std::mutex> guard(received->lock);
    check(!received->closed_connection, "a receive callback after CloseConnection");
    check(received->closes == 0, "a receive callback after the close callback");
    const char *data = connection->GetData();
    const int32_t length = connection->GetDataLength();
    check(data && length > 0 && length <= 4096 && data[length] == '\0',
          "a received block is not as the header says");
    received->bytes.append(data, static_cast<std::size_t>(length));
}

void on_close(Connection *) {
    std::lock_guard<std::mutex> guard(received->lock);
    check(!received->closed_connection, "a close callback after CloseConnection");
    ++received->closes;
    check(received->closes == 1, "two close callbacks");
}

// The server's side of a stream connection.
struct StreamServer {
    fuzz::Listener listener;
    int fd = -1;
    std::string sent;      // every byte sent to the client
    std::string got;       // every byte read from the client
    bool shut = false;
    bool reset = false;
    ~StreamServer() {
        if (fd >= 0) ::close(fd);
    }
    void read_available() {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) return;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void send(const std::string &bytes) {
        if (shut || reset) return;
        std::size_t at = 0;
        // The client's buffers are small and it may not read: send what fits.
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        sent.append(bytes, 0, at);
    }
    void do_reset() {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        fd = -1;
        reset = true;
    }
};

// Receive on a stream client: what it gives must follow on from what came before.
void stream_receive(Connection *client, StreamServer &server, std::string &read, uint8_t size_byte) {
    char buffer[8192];
    int32_t size = 1 + size_byte * 32;
    const bool bytes_due = read.size() < server.sent.size();
    const bool end_due = server.shut || server.reset;
    timeval bound = {10, 0};
    timeval short_wait = {0, 2000};
    const int32_t result = client->Receive(buffer, &size, bytes_due || end_due ? &bound : &short_wait);
    if (result == 0) {
        check(size > 0 && size <= 1 + size_byte * 32, "Receive's count");
        read.append(buffer, static_cast<std::size_t>(size));
        check(server.sent.compare(0, read.size(), read) == 0 && read.size() <= server.sent.size(),
              "Receive gave bytes the server did not send", fuzz::first_difference(server.sent, read));
        return;
    }
    check(result == -1 && size == 0, "a failed Receive with a count");
    if (bytes_due && !server.reset) fuzz::fail("Receive failed while bytes were there", std::strerror(errno));
    if (server.reset) return;  // a reset may go before the bytes
    if (server.shut) {
        check(velmor_peer_closed(), "Receive after the server's end is not the end", std::strerror(errno));
        return;
    }
    check(velmor_timed_out(), "Receive with nothing to read did not time out", std::strerror(errno));
}

void stream_run(fuzz::Script &script, bool with_receiver) {
    StreamServer server;
    check(server.listener.open(), "the server's listener");
    Received state;
    received = &state;
    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", server.listener.port(), CONNECTION_STREAM,
                         with_receiver ? on_block : nullptr, with_receiver ? on_close : nullptr,
                         &client) == 0,
          "OpenConnection to a listening server");
    server.fd = server.listener.accept();
    check(server.fd >= 0, "the server's accept");
    std::string read;
    std::string client_sent;
    for (int moves = 0; moves < kMostMoves && !script.done(); ++moves) {
        const uint8_t what = script.byte() % 8;
        FUZZ_TRACE("move %d\n", what);
        switch (what) {
        case 0: server.send(script.bytes()); break;
        case 1: server.send(big_pattern.substr(script.byte(), script.word())); break;
        case 2:
            if (!with_receiver) stream_receive(client, server, read, script.byte());
            break;
        case 3: {
            const std::string bytes = script.bytes();
            if (server.shut || server.reset) break;
            const int32_t sent = client->Send(bytes.data(), static_cast<int32_t>(bytes.size()));
            check(sent >= 0 && sent <= static_cast<int32_t>(bytes.size()), "Send's count",
                  std::strerror(errno));
            client_sent.append(bytes, 0, static_cast<std::size_t>(sent));
            break;
        }
        case 4: {
            // Transact: the reply is there before the request goes, so the wait is bounded.
            const std::string reply = script.bytes();
            const std::string request = script.bytes();
            if (with_receiver || server.shut || server.reset || reply.empty() ||
                read.size() != server.sent.size())
                break;
            server.send(reply);
            if (server.sent.size() == read.size()) break;
            char buffer[4096];
            int32_t size = sizeof buffer;
            timeval bound = {10, 0};
            check(client->Transact(request.data(), static_cast<int32_t>(request.size()), buffer,
                                   &size, &bound) == 0,
                  "Transact with its reply there failed", std::strerror(errno));
            client_sent += request;
            read.append(buffer, static_cast<std::size_t>(size));
            check(server.sent.compare(0, read.size(), read) == 0, "Transact's reply is not what came");
            break;
        }
        case 5:
            if (!server.shut && !server.reset) ::shutdown(server.fd, SHUT_WR);
            server.shut = true;
            break;
        case 6:
            if (!server.reset) server.do_reset();
            break;
        case 7:
            if (!server.reset) server.read_available();
            break;
        }
    }
    if (!server.reset) {
        // What the client sent reaches the server whole.
        check(fuzz::wait_until([&] {
                  server.read_available();
                  return server.got.size() >= client_sent.size();
              }),
              "what the client sent never reached the server");
        check(server.got == client_sent, "the server got other bytes than the client sent");
    }
    if (with_receiver && !server.reset) {
        // Everything the server sent comes through the callbacks, then (once it ends) the close.
        check(fuzz::wait_until([&] {
                  std::lock_guard<std::mutex> guard(state.lock);
                  return state.bytes.size() >= server.sent.size();
              }),
              "the receiver thread did not deliver what came");
        std::lock_guard<std::mutex> guard(state.lock);
        check(state.bytes == server.sent, "the receiver delivered other bytes than came",
              fuzz::first_difference(server.sent, state.bytes));
    }
    if (with_receiver && (server.shut || server.reset)) {
        if (server.shut) ::shutdown(server.fd, SHUT_RDWR);
        check(fuzz::wait_until([&] {
                  std::lock_guard<std::mutex> guard(state.lock);
                  return state.closes == 1;
              }),
              "no close callback once the server went");
    }
    CloseConnection(client);
    std::lock_guard<std::mutex> guard(state.lock);
    state.closed_connection = true;
    received = nullptr;
}

void datagram_run(fuzz::Script &script) {
    fuzz::DatagramPeer server;
    fuzz::DatagramPeer stranger;
    check(server.open() && stranger.open(), "the server's sockets");
    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", server.port(), CONNECTION_DATAGRAM, nullptr, nullptr, &client) == 0,
          "OpenConnection of a datagram endpoint");
    // The endpoint has its port once it has sent.
    check(client->SendDatagram("hello", 5) == 5, "SendDatagram");
    std::string first;
    check(server.receive(&first, 5000) && first == "hello", "the first datagram");
    sockaddr_in local{};
    socklen_t length = sizeof local;
    check(::getsockname(client->GetSocket(), reinterpret_cast<sockaddr *>(&local), &length) == 0,
          "the endpoint's port");
    uint16_t client_port = ntohs(local.sin_port);
    for (int moves = 0; moves < kMostMoves && !script.done(); ++moves) {
        // A Transact that got no reply moves the endpoint to a new socket and port.
        length = sizeof local;
        check(::getsockname(client->GetSocket(), reinterpret_cast<sockaddr *>(&local), &length) == 0,
              "the endpoint's port");
        client_port = ntohs(local.sin_port);
        if (client_port == 0) {
            // The new socket has no port until it sends: no reply or stranger could reach it.
            check(client->SendDatagram("hello", 5) == 5, "SendDatagram on the moved endpoint");
            check(server.receive(&first, 5000) && first == "hello", "the moved endpoint's datagram");
            length = sizeof local;
            check(::getsockname(client->GetSocket(), reinterpret_cast<sockaddr *>(&local), &length) == 0,
                  "the moved endpoint's port");
            client_port = ntohs(local.sin_port);
        }
        const uint8_t what = script.byte() % 3;
        if (what == 0) {
            const std::string bytes = script.bytes();
            check(client->SendDatagram(bytes.data(), static_cast<int32_t>(bytes.size())) ==
                      static_cast<int32_t>(bytes.size()),
                  "SendDatagram's count");
            std::string got;
            check(server.receive(&got, 5000), "the datagram never reached the server");
            check(got == bytes, "the server got another datagram than was sent");
        } else {
            // Others may write first: their datagrams are no answer.
            const int strangers = script.byte() % 3;
            const std::string reply = script.bytes();
            const std::string request = script.bytes();
            for (int i = 0; i < strangers; ++i) check(stranger.send_to(client_port, "not the reply"), "a stranger's datagram");
            // A plain Receive takes what is there; a Transact's reply goes once its request has
            // come (a datagram that waited before the request is no reply to it).
            if (what == 2 && !reply.empty()) check(server.send_to(client_port, reply), "the server's reply");
            char buffer[4096];
            int32_t size = sizeof buffer;
            timeval bound = {reply.empty() ? 0 : 10, reply.empty() ? 2000 : 0};
            int32_t result = -1;
            if (what == 1) {
                std::atomic<bool> requested{false};
                std::thread answerer([&] {
                    std::string got;
                    uint16_t from = 0;
                    if (!server.receive(&got, 5000, &from) || got != request) return;
                    requested.store(true);
                    if (!reply.empty()) server.send_to(from, reply);
                });
                result = client->Transact(request.data(), static_cast<int32_t>(request.size()), buffer, &size, &bound);
                answerer.join();
                check(requested.load(), "the request never reached the server");
            } else {
                result = client->Receive(buffer, &size, &bound);
            }
            if (what == 2) {
                // A plain Receive takes what comes, strangers' datagrams too: drain them.
                for (int i = 0; i < strangers + 1 && result == 0; ++i) {
                    int32_t more = sizeof buffer;
                    timeval none = {0, 2000};
                    client->Receive(buffer, &more, &none);
                }
                continue;
            }
            if (reply.empty()) {
                check(result == -1 && size == 0 && velmor_timed_out(), "Transact without a reply did not time out");
                continue;
            }
            check(result == 0, "Transact with its reply there failed", std::strerror(errno));
            check(std::string(buffer, static_cast<std::size_t>(size)) == reply,
                  "Transact answered with another datagram than the server's");
        }
    }
    CloseConnection(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    const int descriptors_before = fuzz::open_descriptors();
    check(IP_OPEN() == 0, "IP_OPEN");
    const uint8_t kind = script.byte() % 3;
    if (kind == 2) {
        datagram_run(script);
    } else {
        stream_run(script, kind == 1);
    }
    IP_CLOSE();
    check(fuzz::open_descriptors() == descriptors_before, "descriptors left open after the run");
    return 0;
}
