/*
 * Reads and changes socket state for the tests with system calls made straight on the handle, and
 * reports a failure as -1, 0 or false so that the calling test decides what it means. No state is
 * kept here between calls, but the descriptor limit that one helper raises belongs to the whole
 * process.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

bool on_windows() { return false; }

// dup2 closes what `target` named and reuses its number in one step. Both handles then refer to
// one socket, so `source` still needs a close of its own.
bool replace_socket(Socket target, Socket source) { return ::dup2(source, target) == target; }

int is_blocking(Socket socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags < 0 ? -1 : (flags & O_NONBLOCK) == 0;
}

int keepalive_of(Socket socket) {
    int on = 0;
    socklen_t length = sizeof on;
    if (::getsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, &length) != 0) return -1;
    // The option may come back as some other non-zero number, so it is folded to 1.
    return on != 0;
}

namespace {

// The -1 on failure matches the defaults of KeepaliveTimes, so each time can be unknown by itself.
int tcp_option(Socket socket, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, IPPROTO_TCP, option, &value, &length) == 0 ? value : -1;
}

}  // namespace

KeepaliveTimes keepalive_times_of(Socket socket) {
    KeepaliveTimes times;
    times.idle_s = tcp_option(socket, TCP_KEEPIDLE);
    times.interval_s = tcp_option(socket, TCP_KEEPINTVL);
    times.probes = tcp_option(socket, TCP_KEEPCNT);
    times.user_timeout_ms = tcp_option(socket, TCP_USER_TIMEOUT);
    return times;
}

int32_t send_urgent(Socket socket, const char *bytes, int32_t length) {
    // A negative length would turn into a huge size_t in the cast below.
    if (length < 0) return -1;
    // MSG_NOSIGNAL makes a send to a closed connection return -1 instead of raising SIGPIPE, which
    // would end the test program.
    return static_cast<int32_t>(
        ::send(socket, bytes, static_cast<size_t>(length), MSG_OOB | MSG_NOSIGNAL));
}

namespace {

// The port of a socket's own end (getsockname) or of its peer's (getpeername), or 0.
template <typename Query>
uint16_t port_from(Query query, Socket socket) {
    // getsockname and getpeername take the same arguments, so the caller passes in the one to ask.
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

uint16_t local_port(Socket socket) { return port_from(::getsockname, socket); }
uint16_t peer_port(Socket socket) { return port_from(::getpeername, socket); }

bool bind_address(Socket socket, uint32_t address, uint16_t port) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // The address is in network order already; only the port is converted.
    local.sin_addr.s_addr = address;
    return ::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

bool report_icmp_errors(Socket socket) {
    const int on = 1;
    return ::setsockopt(socket, IPPROTO_IP, IP_RECVERR, &on, sizeof on) == 0;
}

// Any option other than SendBuffer reads the receive buffer.
int buffer_size(Socket socket, platform::SocketOption which) {
    const int name = which == platform::SocketOption::SendBuffer ? SO_SNDBUF : SO_RCVBUF;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, name, reinterpret_cast<char *>(&value), &length) != 0)
        return -1;
    return value;
}

// Only the soft limit is changed, and it is never lowered. With soft 1024 and hard 4096, a count
// of 2000 sets soft to 2000, 500 changes nothing and 5000 returns false. RLIM_INFINITY is compared
// by itself, as a marker and not as an amount.
bool allow_descriptors(long count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const rlim_t wanted = static_cast<rlim_t>(count);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace velmor::test
