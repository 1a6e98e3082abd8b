/*
 * Raw loopback sockets and bounded waits let a target play the remote side of a service it runs in
 * its own process. begin_service starts that service and gives back its port, which the targets
 * hand to the peers. Peer waits go through poll with a time bound, so a silent service ends in a
 * false or -1 that the target checks. Each peer owns one descriptor, with -1 meaning none, so that
 * open_descriptors can be compared before and after a run.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace fuzz {

namespace {

// Port 0 makes bind pick a free port, which port_of then reads back.
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

void make_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// True also for a hang-up or an error on the descriptor: it says that the next call has something
// to report, not that bytes are there.
bool wait_for(int fd, short events, int bound_ms) {
    pollfd entry{fd, events, 0};
    int got;
    do got = ::poll(&entry, 1, bound_ms);
    while (got < 0 && errno == EINTR);
    return got > 0;
}

// The steady clock keeps a deadline right when the system's time is set during a wait.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint16_t port_of(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

// The caller owes FinishService and then one IP_CLOSE, as the datagram target does, before it
// counts descriptors again.
Service *begin_service(int32_t mode, bool inline_form, ConnectionFilter data,
                       ConnectionFilter accept, ConnectionNotify closed, uint16_t *port) {
    check(IP_OPEN() == 0 && IP_OPEN() == 0, "IP_OPEN");
    Service *service = nullptr;
    check(BeginService(mode | (inline_form ? VELMOR_SERVICE_INLINE : 0), 0, data, accept, closed,
                       &service) == 0,
          "BeginService");
    *port = static_cast<uint16_t>(service->GetOption(VELMOR_OPTION_PORT));
    check(*port != 0, "the service's port");
    return service;
}

int open_descriptors() {
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (dirent *entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    // The scan lists the descriptor opendir holds: with 0, 1 and 2 open it counts 4 and returns 3.
    return count - 1;  // the directory's own
}

// When one string is the start of the other, the position is the shorter length: "abcde" against
// "abc" differs at 3.
std::string first_difference(const std::string &expected, const std::string &got) {
    std::size_t at = 0;
    while (at < expected.size() && at < got.size() && expected[at] == got[at]) ++at;
    return "expected " + std::to_string(expected.size()) + " bytes, got " +
           std::to_string(got.size()) + ", first difference at " + std::to_string(at);
}

// The buffers are set before connecting because TCP settles its window scaling in the handshake.
// Connecting still blocks; only later reads and writes do not.
bool StreamPeer::connect(uint16_t port, int buffer) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    const sockaddr_in address = loopback(port);
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    make_nonblocking(fd_);
    return true;
}

uint16_t StreamPeer::local_port() const { return port_of(fd_); }

bool StreamPeer::send_all(const std::string &bytes, int bound_ms) {
    const int64_t end = now_ms() + bound_ms;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE
        // would end the process.
        const ssize_t got = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (got > 0) {
            sent += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        read_available();
        if (now_ms() >= end) return false;
        // Wakes for room or for incoming bytes, and after 10 ms at the latest, so the deadline is
        // looked at again.
        pollfd entry{fd_, POLLIN | POLLOUT, 0};
        ::poll(&entry, 1, 10);
    }
    return true;
}

// True means the stream is still open and drained for now, even if nothing came. The end and a
// failure are remembered, so later calls return false without touching the socket.
bool StreamPeer::read_available() {
    if (ended || was_reset) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got > 0) {
            received.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            ended = true;
            return false;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        was_reset = true;
        read_error = errno;
        return false;
    }
}

// A reset also counts as the end and gives true; was_reset tells the two apart.
bool StreamPeer::read_to_end(int bound_ms) {
    const int64_t end = now_ms() + bound_ms;
    while (read_available()) {
        const int64_t left = end - now_ms();
        if (left <= 0) return false;
        wait_for(fd_, POLLIN, static_cast<int>(std::min<int64_t>(left, 100)));
    }
    return true;
}

void StreamPeer::shut_send() { ::shutdown(fd_, SHUT_WR); }

void StreamPeer::reset() {
    if (fd_ < 0) return;
    // Lingering on with a time of 0 makes close drop unsent bytes and send RST in place of the
    // orderly FIN.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

void StreamPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number keeps a second close, such as the destructor's, from hitting a
    // descriptor the process has since reused.
    fd_ = -1;
}

bool DatagramPeer::open() {
    close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    const sockaddr_in address = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    const int buffer = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    return true;
}

uint16_t DatagramPeer::port() const { return port_of(fd_); }

// An empty datagram succeeds too, since sendto then returns 0, which equals its size.
bool DatagramPeer::send_to(uint16_t port, const std::string &bytes) {
    const sockaddr_in address = loopback(port);
    return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&address),
                    sizeof address) == static_cast<ssize_t>(bytes.size());
}

bool DatagramPeer::receive(std::string *bytes, int bound_ms, uint16_t *from_port) {
    if (!wait_for(fd_, POLLIN, bound_ms)) return false;
    // Larger than the biggest IPv4 UDP payload, 65507 bytes, so nothing is cut. Being static, it
    // is shared by all peers: receive must not run on two threads at once.
    static char buffer[65536];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    // The socket itself is blocking, and Linux may drop a datagram with a bad checksum after poll
    // reported it; MSG_DONTWAIT keeps that from becoming an endless wait.
    const ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr *>(&from), &size);
    if (got < 0) return false;
    bytes->assign(buffer, static_cast<std::size_t>(got));
    if (from_port) *from_port = ntohs(from.sin_port);
    return true;
}

void DatagramPeer::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Listener::open() {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    const sockaddr_in address = loopback(0);
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0) {
        close();
        return false;
    }
    port_ = port_of(fd_);
    return true;
}

// The caller owns the returned descriptor and must close it; close() here ends only the listening
// socket.
int Listener::accept(int bound_ms) {
    if (!wait_for(fd_, POLLIN, bound_ms)) return -1;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) make_nonblocking(fd);
    return fd;
}

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace fuzz
