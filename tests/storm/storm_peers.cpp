// The storm's misbehaving loopback peers and its raw server, on threads of their own, out of
// the seam's reach.
#include "storm.h"

namespace velmor::storm {

// Drives misbehaving clients against the storm's services, and a raw server that treats its own
// connections as badly. Both run methods hand their work to follow_phases and reseed their
// generator from run_seed and the round number at the start of a round, so the choices drawn
// follow from the seed. A peer picks a target and one kind of misbehaviour on each act, tags what
// it sends, and checks that what comes back is its own. The raw server publishes its port in
// raw_server_port, holds a few connections and serves each in turn until it is dropped or the
// clients' phase ends.
void Peer::run() {
    seam::Exempt exempt;
    follow_phases(
        [this](bool first) {
            if (first) {
                random_ = Random(derive(run_seed, 0xBEE, static_cast<uint64_t>(index_),
                                        static_cast<uint64_t>(round_number.load())));
            }
            Doing doing(index_, "peer");
            act();
        },
        [](Phase now) { return now == kEndClients; });
}

void Peer::act() {
    const uint32_t pick = random_.below(100);
    const Target target = pick_target(random_, pick < 55 ? SERVICE_STREAM : pick < 75 ? SERVICE_STREAM_ONCE : SERVICE_DATAGRAM);
    if (target.port == 0) {
        platform::sleep_ms(2);
        return;
    }
    if (target.mode == SERVICE_DATAGRAM) return datagrams(target);
    if (target.mode == SERVICE_STREAM_ONCE) return random_.per_thousand(150) ? probe(target) : single_read(target);
    const uint32_t what = random_.below(100);
    if (what < 12) return probe(target);
    if (what < 18) return burst(target);
    if (what < 24) return reset_flood(target);
    if (what < 30) return half_closing_non_reader(target);
    stream_client(target);
}

// Sends up to count more bytes of the tagged stream, never past declared. The socket must be
// non-blocking, or the deadline could not be kept.
uint32_t Peer::push(Socket socket, char kind, uint32_t tag, uint32_t declared, uint32_t *sent,
                    uint32_t count, int within_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{within_ms} * 1000;
    uint32_t pushed = 0;
    while (pushed < count && *sent < declared) {
        const uint32_t chunk = std::min<uint32_t>({count - pushed, declared - *sent, 8192});
        // The piece is built afresh from offset *sent each time, so after a partial send the next
        // piece starts at the first byte not accepted. If 3000 of 8192 bytes go out, the next
        // begins 3000 further on.
        const std::string bytes = piece_of(kind, tag, declared, *sent, chunk);
        const int32_t got = platform::send_bytes(socket, bytes.data(), static_cast<int32_t>(chunk));
        if (got > 0) {
            *sent += static_cast<uint32_t>(got);
            pushed += static_cast<uint32_t>(got);
            continue;
        }
        if (got < 0 && !platform::last_call_would_block()) break;
        // Reached only when a send makes no progress, so a transfer that keeps moving may outlast
        // within_ms.
        if (platform::monotonic_us() >= deadline) break;
        platform::sleep_ms(1);
    }
    return pushed;
}

// Drains and checks echoed bytes until the time is up. True means the connection still looks
// usable, false that it closed or failed.
bool Peer::read_back(Socket socket, StreamCheck &echo, uint32_t sent, int within_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{within_ms} * 1000;
    char buffer[16384];
    for (;;) {
        const int64_t left_us = deadline - platform::monotonic_us();
        // Clamped at zero so that a spent or zero budget still polls once, rather than passing a
        // negative wait.
        timeval wait = test::milliseconds(left_us > 0 ? static_cast<int>(left_us / 1000) : 0);
        if (!platform::wait_readable(socket, &wait)) return true;
        const int32_t got = platform::receive_bytes(socket, buffer, sizeof buffer);
        if (got == 0) return false;  // closed
        if (got < 0) return platform::last_call_would_block();
        // Once the stream is broken, bytes are still drained but no longer checked, so one fault
        // is reported once.
        if (!echo.broken()) {
            echo.feed(buffer, static_cast<uint32_t>(got));
            STORM_CHECK(!echo.broken(), "a peer read back bytes it never sent: %s", echo.why().c_str());
            STORM_CHECK(echo.received() <= sent, "a peer read back %llu bytes of %u sent",
                        static_cast<unsigned long long>(echo.received()), sent);
        }
        // Without this test, a service that always has bytes ready could hold the peer here past
        // its deadline.
        if (platform::monotonic_us() >= deadline) return true;
    }
}

void Peer::stream_client(const Target &target) {
    RawSocket client;
    if (random_.per_thousand(40)) {
        // From another loopback address: a peer name the service has not seen.
        client = test::connect_from(test::address_of_bytes(127, 0, 0, static_cast<unsigned char>(2 + random_.below(3))),
                                    target.port);
    } else {
        client = test::connect_to(target.port);
    }
    if (!client.valid()) return;
    platform::set_nonblocking(client.get());
    const uint32_t tag = new_tag(8 + index_, &tags_);
    const bool flood = random_.per_thousand(150);
    // The declared length is a ceiling, not a promise: an ordinary client sends at most 6 pieces
    // of 4000 bytes and may well end short of it.
    const uint32_t declared = flood ? random_.between(100000, 1000000) : random_.between(kHeaderLength, 20000);
    uint32_t sent = 0;
    StreamCheck echo(tag);
    SentStream record;
    record.service_serial = target.serial;
    auto note = [&](bool ended, bool orderly) {
        record.sent = sent;
        record.ended = ended;
        record.orderly = orderly;
        sent_streams.update(tag, record);
    };
    // The tag is recorded before its first byte goes out, so the service cannot receive a stream
    // that has no record.
    note(false, false);
    const bool reads = !random_.per_thousand(200);  // some never read
    const int pieces = random_.between(1, 6);
    for (int i = 0; i < pieces && phase.load() == kChaos; ++i) {
        const uint32_t count = flood ? declared : 1 + random_.below(4000);
        push(client.get(), 'S', tag, declared, &sent, count, flood ? 300 : 20);
        note(false, false);
        if (reads && !read_back(client.get(), echo, sent, random_.between(0, 10))) break;
        if (random_.per_thousand(300)) platform::sleep_ms(random_.between(1, 30));
    }
    const uint32_t ending = random_.below(100);
    if (ending < 25) {
        // In every ending the record is made final before the socket closes, so it is already in
        // place when the service sees the end.
        note(true, false);
        client.abort();
    } else if (ending < 45) {
        platform::shutdown_send(client.get());
        note(true, true);
        // Replies to what was sent still come, then the close.
        if (reads) read_back(client.get(), echo, sent, random_.between(20, 300));
        client.reset();
    } else if (ending < 55) {
        // The next byte of the stream as urgent data: inline or not, no foreign byte.
        if (sent < declared) {
            const std::string next = piece_of('S', tag, declared, sent, 1);
            // The byte is counted only if it was sent, and before the note below, so the recorded
            // total includes it.
            if (test::send_urgent(client.get(), next.data(), 1) == 1) ++sent;
        }
        note(true, false);
        if (reads) read_back(client.get(), echo, sent, random_.between(0, 50));
        client.reset();
    } else {
        // A plain close is orderly only when nothing echoed is left unread.
        note(true, target.behaviour != Behaviour::Echo);
        // Closing a TCP socket with received bytes unread can send a reset in place of a normal
        // end, and a reset can destroy data still on its way; an echoing target may have left such
        // bytes.
        client.reset();
    }
}

// A stream a peer sent and ended (in order or not), for the service's checks of what it got.
void Peer::note_ended_stream(uint32_t tag, const Target &target, uint32_t sent, bool orderly) {
    SentStream record;
    record.service_serial = target.serial;
    record.sent = sent;
    record.ended = true;
    record.orderly = orderly;
    sent_streams.update(tag, record);
}

// Clients that connect, send a block and reset, one after another: against a slow data callback
// every session ends with its items still to deliver, and each must hold its place (and its
// descriptor) until they are, so that the flood cannot take the process's descriptors.
void Peer::reset_flood(const Target &target) {
    const int count = random_.between(50, 400);
    for (int i = 0; i < count && phase.load() == kChaos; ++i) {
        RawSocket client = test::connect_to(target.port);
        if (!client.valid()) continue;
        platform::set_nonblocking(client.get());
        const uint32_t tag = new_tag(8 + index_, &tags_);
        const uint32_t declared = random_.between(kHeaderLength, 4096);
        uint32_t sent = 0;
        push(client.get(), 'S', tag, declared, &sent, declared, 20);
        note_ended_stream(tag, target, sent, false);
        client.abort();
    }
}

// A client that sends, half-closes and never reads: its session ends in order while what it is
// answered waits, ending, for a reader that never comes. It holds its place until the client
// goes, and stays reachable meanwhile.
void Peer::half_closing_non_reader(const Target &target) {
    RawSocket client(platform::open_stream_socket());
    if (!client.valid()) return;
    platform::set_option(client.get(), platform::SocketOption::ReceiveBuffer, 4096);
    if (!platform::connect_to(client.get(), test::loopback_address(), target.port)) return;
    platform::set_nonblocking(client.get());
    const uint32_t tag = new_tag(8 + index_, &tags_);
    const uint32_t declared = random_.between(kHeaderLength, 8000);
    uint32_t sent = 0;
    push(client.get(), 'S', tag, declared, &sent, declared, 20);
    platform::shutdown_send(client.get());
    note_ended_stream(tag, target, sent, true);
    const int64_t until = platform::monotonic_us() + int64_t{random_.between(20, 300)} * 1000;
    while (phase.load() == kChaos && platform::monotonic_us() < until) platform::sleep_ms(5);
}

// Connects and leaves without sending a byte, by a reset about half the time and otherwise by the
// plain close when the socket goes out of scope.
void Peer::probe(const Target &target) {
    RawSocket client = test::connect_to(target.port);
    if (!client.valid()) return;
    if (random_.per_thousand(300)) platform::sleep_ms(random_.between(1, 20));
    if (random_.per_thousand(500)) client.abort();
}

void Peer::burst(const Target &target) {
    // Holding the sockets here keeps up to 80 connections open at once; those not aborted below
    // close together when the vector is destroyed.
    std::vector<RawSocket> clients;
    const int count = random_.between(10, 80);
    for (int i = 0; i < count && phase.load() == kChaos; ++i) {
        RawSocket client = test::connect_to(target.port);
        if (client.valid()) clients.push_back(std::move(client));
    }
    platform::sleep_ms(random_.between(0, 50));
    for (RawSocket &client : clients) {
        if (random_.per_thousand(300)) client.abort();
    }
}

void Peer::datagrams(const Target &target) {
    uint16_t own_port = 0;
    RawSocket sender = test::bound_datagram_socket(&own_port);
    if (!sender.valid()) return;
    const bool flood = random_.per_thousand(100);
    const int count = flood ? random_.between(200, 2000) : random_.between(1, 20);
    for (int i = 0; i < count && phase.load() == kChaos; ++i) {
        // A flood outlives its service now and then: the port is then free, and the kernel may
        // give it to a datagram service of another program on the machine, whose test would
        // count the storm's datagrams as its own.
        if (!target_lives(target)) return;
        const uint32_t tag = new_tag(8 + index_, &tags_);
        uint32_t length = random_.per_thousand(60) ? 0 : random_.between(kHeaderLength, 1400);
        if (random_.per_thousand(20)) length = random_.between(4097, 8000);
        const std::string datagram = length == 0 ? std::string() : piece_of('D', tag, length, 0, length);
        test::send_datagram(sender, target.port, datagram);
        if (!flood && random_.per_thousand(200)) platform::sleep_ms(1);
    }
}

void Peer::single_read(const Target &target) {
    RawSocket client = test::connect_to(target.port);
    if (!client.valid()) return;
    platform::set_nonblocking(client.get());
    const uint32_t tag = new_tag(8 + index_, &tags_);
    const uint32_t declared = random_.between(kHeaderLength, 4000);
    uint32_t sent = 0;
    StreamCheck echo(tag);
    if (random_.per_thousand(150)) {
        // Silent for a while, then gone.
        platform::sleep_ms(random_.between(1, 100));
        return;
    }
    // Tries to send the whole declared length at once, with 50 ms of patience when the socket
    // stops accepting.
    push(client.get(), 'Q', tag, declared, &sent, declared, 50);
    if (random_.per_thousand(300)) platform::shutdown_send(client.get());
    read_back(client.get(), echo, sent, random_.between(10, 300));
    if (random_.per_thousand(200)) client.abort();
}


void RawServer::run() {
    seam::Exempt exempt;
    std::unique_ptr<test::TcpListener> listener;
    std::vector<Held> held;
    auto chaos = [&](bool first) {
        if (first) {
            random_ = Random(derive(run_seed, 0x5E4, static_cast<uint64_t>(round_number.load())));
            listener = std::make_unique<test::TcpListener>();
            // Published only once the listener exists, so a peer that reads a nonzero port finds
            // something listening.
            raw_server_port.store(listener->port());
        }
        Doing doing(kMostActivities - 2, "raw server");
        RawSocket accepted = listener->accept(2);
        // With 16 connections held, a newly accepted one is not kept and closes at the end of this
        // pass.
        if (accepted.valid() && held.size() < 16) {
            // One thread serves all held connections in turn, so a blocking receive on a quiet one
            // would stall the rest.
            platform::set_nonblocking(accepted.get());
            Held entry;
            entry.socket = std::move(accepted);
            entry.since_us = platform::monotonic_us();
            held.push_back(std::move(entry));
        }
        for (std::size_t i = 0; i < held.size();) {
            bool drop = false;
            serve(held[i], &drop);
            if (drop) {
                // Erasing moves the next entry into slot i, so the index advances only when
                // nothing was dropped.
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    };
    follow_phases(chaos, [&](Phase now) {
        if (now != kEndClients) return false;
        // The port is withdrawn before the connections and the listener go, so that new clients
        // stop choosing it first.
        raw_server_port.store(0);
        held.clear();
        listener.reset();
        return true;
    });
}

// One step for one connection. Of 1000 picks, 10 reset it, 10 close it and 5 shut its sending
// side; the rest echo. Any connection older than two seconds is reset, whatever the pick.
void RawServer::serve(Held &held, bool *drop) {
    const uint32_t pick = random_.below(1000);
    if (pick < 10 || platform::monotonic_us() - held.since_us > 2000000) {
        held.socket.abort();
        *drop = true;
        return;
    }
    if (pick < 20) {
        *drop = true;  // plain close
        return;
    }
    if (pick < 25 && !held.half_closed) {
        platform::shutdown_send(held.socket.get());
        held.half_closed = true;
        return;
    }
    char buffer[4096];
    const int32_t got = platform::receive_bytes(held.socket.get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && !platform::last_call_would_block())) {
        *drop = true;
        return;
    }
    // A would-block result leaves nothing to do. After a half-close nothing more can be sent, so
    // arriving bytes are read and discarded until the client ends or the connection is dropped.
    if (got <= 0 || held.half_closed) return;
    // Echo whole or not at all: a part sent would leave a hole for the next part.
    const int32_t sent = platform::send_bytes(held.socket.get(), buffer, got);
    if (sent != got) {
        held.socket.abort();
        *drop = true;
    }
}

}  // namespace velmor::storm
