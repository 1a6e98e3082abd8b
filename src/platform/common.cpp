// The verbs whose steps are the same on both backends; what differs is in posix.cpp and
// win32.cpp, behind backend.h.
#include "platform/backend.h"
#include "platform/seam.h"

namespace velmor::platform {

sockaddr_in ipv4(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

namespace {

int option_name(SocketOption option) {
    if (option == SocketOption::SendBuffer) return SO_SNDBUF;
    if (option == SocketOption::ReceiveBuffer) return SO_RCVBUF;
    return SO_REUSEADDR;
}

}  // namespace

bool set_option(Socket socket, SocketOption option, int value) {
    const int name = option_name(option);
    // Winsock takes the value as const char *; POSIX takes it through any pointer.
    return ::setsockopt(socket, SOL_SOCKET, name, reinterpret_cast<const char *>(&value),
                        sizeof value) == 0;
}

int option_of(Socket socket, SocketOption option) {
    int value = 0;
    SocketLength size = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, option_name(option), reinterpret_cast<char *>(&value),
                     &size) != 0)
        return -1;
    return value;
}

namespace {

bool int_option(Socket socket, int name, int *value) {
    SocketLength size = sizeof *value;
    return ::getsockopt(socket, SOL_SOCKET, name, reinterpret_cast<char *>(value), &size) == 0;
}

}  // namespace

SocketKind kind_of(Socket socket) {
    int type = 0;
    if (!int_option(socket, SO_TYPE, &type)) return SocketKind::Other;
    sockaddr_in local{};
    SocketLength length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return SocketKind::Other;
    if (type == SOCK_DGRAM)
        return local.sin_port != 0 ? SocketKind::BoundDatagram : SocketKind::Other;
    int listening = 0;
    if (type != SOCK_STREAM || !int_option(socket, SO_ACCEPTCONN, &listening))
        return SocketKind::Other;
    return listening ? SocketKind::Listener : SocketKind::Other;
}

bool bind_any(Socket socket, uint16_t port) {
    sockaddr_in local = ipv4(htonl(INADDR_ANY), port);
    return ::bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

bool drain_socket(Socket socket) {
    char scratch[4096];
    for (int read = 0; read < 16; ++read) {
        const int32_t got = native::receive_pending(socket, scratch, sizeof scratch);
        if (got > 0) continue;
        if (got == 0) return true;
        return !last_call_would_block();
    }
    return false;
}

native::ThreadResult VELMOR_THREAD_ENTRY Thread::trampoline(void *self) {
    Thread *thread = static_cast<Thread *>(self);
    thread->body_(thread->argument_);
    return native::ThreadResult{};
}

void set_last_error(int error) { native::set_error(error); }

void Wakeup::trigger() {
    // Only the first trigger since the last clear makes a system call.
    if (handle_ == kNoSocket || pending_.exchange(true)) return;
    native::wakeup_send(handle_);
}

void Wakeup::clear() {
    // Emptied before the flag drops: a trigger in between finds the flag still up and makes
    // no call, and what it was for is looked at after this wait anyway. An exchange, not a
    // store: reading the flag that the last trigger left makes that trigger's changes visible.
    native::wakeup_drain(handle_);
    pending_.exchange(false);
}

void show_message_box(const char *text, const char *caption) {
    if (seam::MessageBoxHook hook = seam::message_box_hook()) {
        hook(text, caption);
        return;
    }
    native::message_box(text, caption);
}

}  // namespace velmor::platform
