/*
 * Gives the tests raw loopback sockets, bounded waits and background threads on top of the
 * platform layer. Reads that take several steps turn their time-out into one deadline on the
 * monotonic clock and pass on what is left of it, so bytes that trickle in cannot stretch the
 * wait. A single read tells a close from a time-out through a flag, on which the reads up to a
 * close rest. Conditions that need more than one socket wait are polled, and the lateness sampler
 * runs its loop on a background thread that is joined when the sampler is destroyed.
 */
#include "support/support.h"

#include <cstring>

namespace velmor::test {

namespace {

// Rounds down, so 999 microseconds left count as 0. A deadline that has passed also gives 0, never
// a negative time-out.
int remaining_ms(int64_t deadline_us) {
    int64_t left = (deadline_us - platform::monotonic_us()) / 1000;
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// Copying the bytes in memory order gives network order on any host: 127, 0, 0, 1 reads as
// 0x0100007F on a little-endian machine.
uint32_t address_of_bytes(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    const unsigned char bytes[4] = {a, b, c, d};
    uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Splits the value so that tv_usec stays below one million: 1500 gives 1 s and 500000
// microseconds.
timeval milliseconds(int value) {
    timeval result;
    result.tv_sec = value / 1000;
    result.tv_usec = (value % 1000) * 1000;
    return result;
}

// The second start is tried only when the first returned 0, and ok() holds only when both did.
SocketLayer::SocketLayer() { ok_ = IP_OPEN() == 0 && platform::start_sockets() == 0; }

SocketLayer::~SocketLayer() {
    platform::end_sockets();
    IP_CLOSE();
}

int32_t RawSocket::send(const std::string &bytes) const {
    return platform::send_bytes(handle_, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// A send may take only part of the bytes, so the next one begins at the first byte not taken. A
// result of 0 counts as failure, since the loop would otherwise make no progress. An empty string
// succeeds without a send.
bool RawSocket::send_all(const std::string &bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int32_t sent = platform::send_bytes(handle_, bytes.data() + done,
                                            static_cast<int32_t>(bytes.size() - done));
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

std::string RawSocket::receive(int timeout_ms, int limit, bool *closed) const {
    // Cleared first, so that a time-out leaves it false.
    if (closed) *closed = false;
    timeval timeout = milliseconds(timeout_ms);
    if (!platform::wait_readable(handle_, &timeout)) return {};
    std::string buffer(static_cast<std::size_t>(limit), '\0');
    int32_t got = platform::receive_bytes(handle_, &buffer[0], limit);
    // 0 is the peer's orderly end and a negative result an error; both are reported as closed.
    if (got <= 0) {
        if (closed) *closed = true;
        return {};
    }
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
}

std::string RawSocket::receive_exactly(std::size_t count, int timeout_ms) const {
    const int64_t deadline = platform::monotonic_us() + int64_t{timeout_ms} * 1000;
    std::string all;
    while (all.size() < count) {
        bool closed = false;
        // Asks for no more than is still missing, so bytes beyond `count` stay in the socket for
        // the next read. An empty part means a time-out, close or error, and ends the loop with
        // what came so far.
        std::string part = receive(remaining_ms(deadline), static_cast<int>(count - all.size()),
                                   &closed);
        if (part.empty()) break;
        all += part;
    }
    return all;
}

std::string RawSocket::receive_until_close(int timeout_ms, bool *closed) const {
    const int64_t deadline = platform::monotonic_us() + int64_t{timeout_ms} * 1000;
    std::string all;
    bool ended = false;
    // An empty part does not end this loop by itself; only a close, an error or the deadline does.
    // With a time-out of 0 nothing is read.
    while (!ended && remaining_ms(deadline) > 0) {
        std::string part = receive(remaining_ms(deadline), 65536, &ended);
        all += part;
    }
    if (closed) *closed = ended;
    return all;
}

bool RawSocket::sees_close(int timeout_ms) const {
    bool closed = false;
    receive_until_close(timeout_ms, &closed);
    return closed;
}

TcpListener::TcpListener() {
    socket_.reset(platform::open_stream_socket());
    if (!socket_.valid()) return;
    platform::set_option(socket_.get(), platform::SocketOption::ReuseAddress, 1);
    // Port 0 lets the system choose a free port, which is read back below. On failure the socket
    // is dropped and port() stays 0.
    if (!platform::bind_any(socket_.get(), 0) || !platform::listen_on(socket_.get(), 16)) {
        socket_.reset();
        return;
    }
    port_ = local_port(socket_.get());
}

RawSocket TcpListener::accept(int timeout_ms) const {
    timeval timeout = milliseconds(timeout_ms);
    if (!platform::wait_readable(socket_.get(), &timeout)) return RawSocket();
    uint32_t peer = 0;
    return RawSocket(platform::accept_on(socket_.get(), &peer));
}

// The kernel can complete the handshake from the listen queue before accept is called, so one
// thread can set up both ends in turn. If the open fails, *peer is left as it was; if only the
// accept times out, the connection is returned with an invalid *peer, so a test checks both.
Connection *connect_client(const TcpListener &listener, RawSocket *peer,
                           ConnectionNotify on_receive, ConnectionNotify on_close) {
    Connection *connection = nullptr;
    if (OpenConnection(kLoopback, listener.port(), CONNECTION_STREAM, on_receive, on_close,
                       &connection) != 0)
        return nullptr;
    *peer = listener.accept();
    return connection;
}

RawSocket connect_to(uint16_t port) {
    RawSocket socket(platform::open_stream_socket());
    if (socket.valid() && !platform::connect_to(socket.get(), loopback_address(), port))
        socket.reset();
    return socket;
}

RawSocket bound_datagram_socket(uint16_t *port) {
    RawSocket socket(platform::open_datagram_socket());
    if (socket.valid() && !platform::bind_any(socket.get(), 0)) socket.reset();
    if (port) *port = socket.valid() ? local_port(socket.get()) : 0;
    return socket;
}

int32_t send_datagram(const RawSocket &socket, uint16_t port, const std::string &bytes) {
    return platform::send_to(socket.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                             loopback_address(), port);
}

std::string receive_datagram(const RawSocket &socket, int timeout_ms, platform::Sender *from) {
    const timeval timeout = milliseconds(timeout_ms);
    if (!platform::wait_readable(socket.get(), &timeout)) return std::string();
    // Larger than any UDP payload over IPv4, so a datagram is not cut short. An empty datagram
    // gives the same result as a time-out.
    char buffer[65536];
    const int32_t got = platform::receive_from(socket.get(), buffer, sizeof buffer, from);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
}

uint16_t free_port(bool datagram) {
    RawSocket socket(datagram ? platform::open_datagram_socket() : platform::open_stream_socket());
    if (!socket.valid() || !platform::bind_any(socket.get(), 0)) return 0;
    return local_port(socket.get());
}

// The socket is closed whether or not bytes came; the wait runs up to the default bound of
// wait_until.
bool reset_with_unread_bytes(RawSocket &socket) {
    const bool unread = wait_until([&] {
        timeval none = {0, 0};
        return platform::wait_readable(socket.get(), &none);
    });
    socket.reset();
    return unread;
}

// Offset 1025 lies in counter 256 at byte 1, and 256 >> 8 gives 1; offset 1024 is byte 0 of the
// same counter and gives 0. The counter wraps after 2^32 values, so the pattern repeats every 16
// GiB.
char pattern_byte(uint64_t offset) {
    const uint32_t counter = static_cast<uint32_t>(offset / 4);
    return static_cast<char>(counter >> (8 * (offset % 4)));
}

std::string pattern(uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = pattern_byte(offset + i);
    return bytes;
}

// The size test comes first, so a longer `part` is never a prefix; an empty one always is.
bool is_prefix(const std::string &part, const std::string &whole) {
    return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

// The condition is tested before the clock, so it runs at least once even with a time-out of 0,
// and once more after the last sleep.
bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{timeout_ms} * 1000;
    for (;;) {
        if (condition()) return true;
        if (platform::monotonic_us() >= deadline) return false;
        platform::sleep_ms(1);
    }
}

// The thread starts in the constructor's body, when body_ is already set, and it keeps a pointer
// to this object, which must therefore stay in place until the join.
Background::Background(std::function<void()> body) : body_(std::move(body)) {
    thread_.start(&Background::run, this);
}

// Waits for the thread before body_ is destroyed under it. The function must end by itself, since
// nothing here stops it.
Background::~Background() { join(); }
void Background::join() { thread_.join(); }
void Background::run(void *self) { static_cast<Background *>(self)->body_(); }

int64_t elapsed_ms_since(int64_t start_us) { return (platform::monotonic_us() - start_us) / 1000; }

SchedulerLateness::SchedulerLateness() : sampler_([this] { sample(); }) {}

// Must be set before the members are destroyed: sampler_ goes first and its join waits for the
// loop to see this flag, after about one step.
SchedulerLateness::~SchedulerLateness() { stop_.store(true); }

void SchedulerLateness::sample() {
    while (!stop_.load()) {
        const int64_t asleep_us = platform::monotonic_us();
        platform::sleep_ms(kStepMs);
        // A 5 ms sleep that took 12300 microseconds is 7300 late; worst_ms() then gives 7, and
        // widen(100) gives 100 + 3 * 7 = 121.
        const int64_t late_us = platform::monotonic_us() - asleep_us - kStepMs * 1000;
        // Only the sampler thread writes this value, so a separate load and store lose no update.
        if (late_us > worst_us_.load()) worst_us_.store(late_us);
    }
}

// Where thread_count() gives -1 because the platform cannot tell, any count from 0 up holds at
// once.
bool threads_at_most(int count) {
    return wait_until([count] { return thread_count() <= count; });
}

}  // namespace velmor::test
