// Win32 backend: Windows Sockets 1.1 through <winsock.h> and wsock32, Win32 threads, events
// and critical sections, and MessageBoxA. The waits are in win32_waits.cpp.

#include "platform/backend.h"
#include "platform/seam.h"

#include <cstddef>
#include <cstring>

namespace velmor::platform {

namespace {

Socket from_native(SOCKET socket) { return socket == INVALID_SOCKET ? kNoSocket : socket; }

}  // namespace

int32_t start_sockets() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 0 : -1;
}

int32_t end_sockets() { return ::WSACleanup() == 0 ? 0 : -1; }

Socket open_stream_socket() {
    if (seam::should_fail(seam::Point::Socket)) return injected(WSAEMFILE, kNoSocket);
    return from_native(::socket(AF_INET, SOCK_STREAM, 0));
}
Socket open_datagram_socket() {
    if (seam::should_fail(seam::Point::Socket)) return injected(WSAEMFILE, kNoSocket);
    return from_native(::socket(AF_INET, SOCK_DGRAM, 0));
}

bool set_nonblocking(Socket socket) {
    if (seam::should_fail(seam::Point::NonBlocking)) return injected(WSAENOTSOCK, false);
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

bool listen_on(Socket socket, int backlog) { return ::listen(socket, backlog) == 0; }

// Windows sets no bound of its own below the service's on a socket's buffers.
int32_t most_socket_buffer() { return INT32_MAX; }

// Windows Sockets 1.1 lets a socket turn keepalive on, but its times are the system's.
bool keep_alive(Socket socket, int /*idle_seconds*/) {
    const BOOL on = TRUE;
    return ::setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char *>(&on),
                        sizeof on) == 0;
}

uint16_t local_port(Socket socket) {
    sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    int length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

Socket accept_on(Socket socket, uint32_t *peer, bool *exhausted) {
    if (seam::should_fail(seam::Point::Accept)) {
        // As when the process is out of sockets: the connection stays pending.
        if (exhausted) *exhausted = true;
        return injected(WSAEMFILE, kNoSocket);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    int length = sizeof address;
    SOCKET accepted = ::accept(socket, reinterpret_cast<sockaddr *>(&address), &length);
    if (accepted == INVALID_SOCKET) {
        if (exhausted) {
            const int error = ::WSAGetLastError();
            *exhausted = error == WSAEMFILE || error == WSAENOBUFS;
        }
        return kNoSocket;
    }
    *peer = address.sin_addr.s_addr;
    return accepted;
}

Socket accept_nonblocking(Socket socket, uint32_t *peer, bool *exhausted) {
    const Socket accepted = accept_on(socket, peer, exhausted);
    if (accepted != kNoSocket) set_nonblocking(accepted);
    return accepted;
}

bool connect_to(Socket socket, uint32_t address, uint16_t port) {
    if (seam::should_fail(seam::Point::Connect)) return injected(WSAECONNREFUSED, false);
    sockaddr_in destination = ipv4(address, port);
    return ::connect(socket, reinterpret_cast<sockaddr *>(&destination), sizeof destination) == 0;
}

int32_t send_bytes(Socket socket, const char *bytes, int32_t length) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::Send)) return injected(WSAECONNRESET, -1);
    return ::send(socket, bytes, length, 0);
}

int32_t send_to(Socket socket, const char *bytes, int32_t length, uint32_t address,
                uint16_t port) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::SendTo)) return injected(WSAENOBUFS, -1);
    sockaddr_in destination = ipv4(address, port);
    return ::sendto(socket, bytes, length, 0, reinterpret_cast<sockaddr *>(&destination),
                    sizeof destination);
}

bool at_urgent_mark(Socket) { return false; }

int32_t receive_bytes(Socket socket, char *buffer, int32_t length) {
    if (length < 0) return injected(WSAEINVAL, -1);
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    const int32_t got = ::recv(socket, buffer, length, 0);
    // A read fails with WSAETIMEDOUT only when the stack gave the peer up; callers take that
    // code for their own wait's time-out, so it becomes the connection's loss.
    if (got < 0 && ::WSAGetLastError() == WSAETIMEDOUT) ::WSASetLastError(WSAECONNABORTED);
    return got;
}

int32_t receive_from(Socket socket, char *buffer, int32_t length, Sender *from) {
    if (length < 0) return injected(WSAEINVAL, -1);
    // As a port-unreachable answer fails the next read of an unconnected datagram socket.
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    int size = sizeof address;
    const int got = ::recvfrom(socket, buffer, length, 0, reinterpret_cast<sockaddr *>(&address),
                               &size);
    // A datagram longer than the buffer fails (WSAEMSGSIZE) but still names its sender.
    if (got >= 0 || ::WSAGetLastError() == WSAEMSGSIZE) {
        from->address = address.sin_addr.s_addr;
        from->port = ntohs(address.sin_port);
    }
    return got;
}

// Winsock 1.1 reads one datagram a call.
int32_t receive_datagrams(Socket socket, char *buffers, int32_t size, int32_t count,
                          int32_t *lengths, Sender *senders) {
    if (count < 1) return -1;
    senders[0] = Sender{};
    const int32_t got = receive_from(socket, buffers, size, &senders[0]);
    if (got < 0) return -1;
    lengths[0] = got;
    return 1;
}

bool last_receive_was_socket_error() {
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAENETRESET;
}

void take_socket_error(Socket socket) {
    int error = 0;
    int size = sizeof error;
    ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size);
}

bool last_call_would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void shutdown_send(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, 1);
}
void shutdown_both(Socket socket) {
    if (!seam::should_fail(seam::Point::Shutdown)) ::shutdown(socket, 2);
}
void close_socket(Socket socket) {
    ::closesocket(socket);
    // A close that fails has still let the socket go, as far as the library can tell.
    if (seam::should_fail(seam::Point::Close)) native::set_error(WSAENETDOWN);
}

void native::set_error(int error) { ::WSASetLastError(error); }
int last_error() { return ::WSAGetLastError(); }

uint64_t datagrams_dropped_by_system(Socket) { return 0; }

LostConnection last_loss() {
    switch (::WSAGetLastError()) {
        case WSAECONNRESET: return LostConnection::Reset;
        case WSAETIMEDOUT:
        case WSAECONNABORTED:
        case WSAEHOSTUNREACH: return LostConnection::Vanished;
        default: return LostConnection::Other;
    }
}

bool end_was_a_loss(Socket) { return false; }

void set_failure(Failure why) {
    static constexpr int kCodes[] = {WSAETIMEDOUT,      WSAEDISCON, WSAENOTCONN,   WSAEINVAL,
                                     WSAHOST_NOT_FOUND, WSAENOBUFS, WSAEWOULDBLOCK,
                                     WSAEFAULT};
    ::WSASetLastError(kCodes[static_cast<int>(why)]);
}

// Winsock 1.1 has no MSG_DONTWAIT; the sockets drained are non-blocking already.
int32_t native::receive_pending(Socket socket, char *buffer, int32_t length) {
    if (seam::should_fail(seam::Point::Receive)) return injected(WSAECONNRESET, -1);
    return ::recv(socket, buffer, length, 0);
}

// Winsock 1.1 keeps the results of its look-ups per thread, so these are thread-safe as long
// as each result is copied out before the thread's next look-up.
bool lookup_host(const char *host, uint32_t *address) {
    hostent *found = ::gethostbyname(host);
    if (!found || found->h_addrtype != AF_INET || !found->h_addr_list || !found->h_addr_list[0])
        return false;
    std::memcpy(address, found->h_addr_list[0], sizeof *address);
    return true;
}

uint32_t parse_address(const char *text) { return ::inet_addr(text); }

bool has_reverse_name(uint32_t address) {
    if (seam::should_fail(seam::Point::ReverseLookup)) return injected(WSANO_DATA, false);
    return ::gethostbyaddr(reinterpret_cast<const char *>(&address), sizeof address, AF_INET) !=
           nullptr;
}

void limit_name_service_waits() {}

bool listener_reuses_address(bool) { return true; }

// Winsock 1.1 shares a port only through SO_REUSEADDR, which lets any program take it.
bool share_port(Socket) { return injected(WSAEINVAL, false); }
// Winsock 1.1's SOMAXCONN is 5; the stack clamps a larger value to its own maximum.
int listen_backlog() { return 200; }

void format_address(uint32_t address, char *out, std::size_t size) {
    in_addr value;
    value.s_addr = address;
    const char *text = ::inet_ntoa(value);
    if (size == 0) return;
    std::strncpy(out, text ? text : "", size - 1);
    out[size - 1] = '\0';
}


bool Thread::start(ThreadBody body, void *argument) {
    if (started_ || seam::should_fail(seam::Point::ThreadStart)) return false;
    body_ = body;
    argument_ = argument;
    DWORD id = 0;
    const HANDLE created = ::CreateThread(nullptr, 0, &Thread::trampoline, this, 0, &id);
    if (!created) return false;
    handle_ = created;
    started_ = true;
    launched_.store(true, std::memory_order_release);
    return true;
}

void Thread::join() {
    if (!started_) return;
    ::WaitForSingleObject(handle_, INFINITE);
    ::CloseHandle(handle_);
    handle_ = nullptr;
    started_ = false;
}

void Thread::detach() {
    while (!launched_.load(std::memory_order_acquire)) sleep_ms(0);
    if (!started_) return;
    ::CloseHandle(handle_);
    handle_ = nullptr;
    started_ = false;
}

Event::~Event() {
    if (created_) ::CloseHandle(handle_);
}

// An auto-reset kernel event to sleep on. A wake-up that finds the sleeper gone leaves it
// signalled; the next sleep then returns at once and the caller looks at the flag again.
bool Event::create() {
    if (created_ || seam::should_fail(seam::Point::EventCreate)) return false;
    handle_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    created_ = handle_ != nullptr;
    return created_;
}

void Event::sleep() { ::WaitForSingleObject(handle_, INFINITE); }
void Event::wake() { ::SetEvent(handle_); }

// Held for short steps only: a short spin before sleeping usually finds it free.
Lock::Lock() { ::InitializeCriticalSectionAndSpinCount(&mutex_, 4000); }
Lock::~Lock() { ::DeleteCriticalSection(&mutex_); }
void Lock::acquire() { ::EnterCriticalSection(&mutex_); }
void Lock::release() { ::LeaveCriticalSection(&mutex_); }

void sleep_ms(int milliseconds) { ::Sleep(static_cast<DWORD>(milliseconds)); }

uint64_t current_thread_id() { return ::GetCurrentThreadId(); }

int64_t monotonic_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER value;
        ::QueryPerformanceFrequency(&value);
        return static_cast<int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<int64_t>(now.QuadPart / frequency * 1000000 +
                                now.QuadPart % frequency * 1000000 / frequency);
}

void native::message_box(const char *text, const char *caption) {
    ::MessageBoxA(nullptr, text, caption, MB_OK);
}

}  // namespace velmor::platform
