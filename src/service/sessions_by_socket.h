// The table in which a watched wait's reports find their sessions.
#ifndef VELMOR_SESSIONS_BY_SOCKET_H
#define VELMOR_SESSIONS_BY_SOCKET_H

#include "connection/connection.h"
#include "platform/platform.h"

#include <cstddef>

namespace velmor {

// The sessions by the handle number of their socket, for the reports of a watched wait: a
// report names a socket, and the session it was for may have ended on any thread since
// (under the service's lock, which every use of this holds).
class SessionsBySocket {
public:
    SessionsBySocket() = default;
    ~SessionsBySocket() { delete[] slots_; }
    SessionsBySocket(const SessionsBySocket &) = delete;
    SessionsBySocket &operator=(const SessionsBySocket &) = delete;

    // False when the table cannot grow to the number.
    bool put(Socket socket, ConnectionObject *session);
    ConnectionObject *at(Socket socket) const {
        // No socket's number (-1 on POSIX) is far beyond any table.
        const auto number = static_cast<std::size_t>(socket);
        return number < capacity_ ? slots_[number] : nullptr;
    }
    // Takes the session out, wherever it is.
    void remove(Socket socket, const ConnectionObject *session);

private:
    ConnectionObject **slots_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace velmor

#endif
