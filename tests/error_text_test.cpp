// velmor_error_text: every reason README's table of error codes gives reads the same on both
// platforms, no two reasons read alike, and the codes real failures leave are the ones that
// read so.
#include "support/support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace velmor::test {
namespace {

struct Reason {
    int code;
    const char *text;
};

// The code of each reason on this platform, with the text both platforms give it.
const Reason kReasons[] = {
    {VELMOR_PLATFORM_CODE(ETIMEDOUT, WSAETIMEDOUT), "timed out"},
    {VELMOR_PLATFORM_CODE(ESHUTDOWN, WSAEDISCON), "closed by the peer"},
    {VELMOR_PLATFORM_CODE(ECONNRESET, WSAECONNRESET), "reset by the peer"},
    {VELMOR_PLATFORM_CODE(ECONNABORTED, WSAECONNABORTED), "connection lost (aborted)"},
    {VELMOR_PLATFORM_CODE(ENOTCONN, WSAENOTCONN), "not connected (no socket)"},
    {VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL), "invalid argument"},
    {VELMOR_PLATFORM_CODE(EAGAIN, WSAEWOULDBLOCK), "would block (no room now)"},
    {VELMOR_PLATFORM_CODE(EDESTADDRREQ, WSAEDESTADDRREQ), "no destination address"},
    {VELMOR_PLATFORM_CODE(EMSGSIZE, WSAEMSGSIZE), "message too long"},
    {VELMOR_PLATFORM_CODE(ENOMEM, WSAENOBUFS), "out of memory (no buffer space)"},
    {VELMOR_PLATFORM_CODE(EMFILE, WSAEMFILE), "too many open sockets"},
    {VELMOR_PLATFORM_CODE(EADDRINUSE, WSAEADDRINUSE), "address already in use"},
    {VELMOR_PLATFORM_CODE(EACCES, WSAEACCES), "permission denied"},
    {VELMOR_PLATFORM_CODE(ENXIO, WSAHOST_NOT_FOUND), "host name not found"},
    {VELMOR_PLATFORM_CODE(ECONNREFUSED, WSAECONNREFUSED), "connection refused"},
    {VELMOR_PLATFORM_CODE(ENETUNREACH, WSAENETUNREACH), "network unreachable"},
    {VELMOR_PLATFORM_CODE(EHOSTUNREACH, WSAEHOSTUNREACH), "host unreachable"},
    {VELMOR_PLATFORM_CODE(ENOTSOCK, WSAENOTSOCK), "not a socket"},
    {VELMOR_PLATFORM_CODE(EINTR, WSAEINTR), "interrupted"},
    {VELMOR_PLATFORM_CODE(ENETDOWN, WSANOTINITIALISED),
     "socket layer not started (IP_OPEN) or network down"},
};

TEST(ErrorText, EveryListedReasonReadsTheSameOnBothPlatforms) {
    for (const Reason &reason : kReasons)
        EXPECT_STREQ(velmor_error_text(reason.code), reason.text) << "code " << reason.code;
}

TEST(ErrorText, NoTwoCodesReadAlike) {
    std::set<std::string> texts;
    for (const Reason &reason : kReasons) texts.insert(velmor_error_text(reason.code));
    // Codes outside the list: two that only one platform's table names (POSIX: EPIPE, which
    // no Winsock code matches), one that both name alike, and one neither platform has.
    const int others[] = {VELMOR_PLATFORM_CODE(EPIPE, WSAEISCONN),
                          VELMOR_PLATFORM_CODE(ENOPROTOOPT, WSAENOPROTOOPT), 123456};
    for (int code : others) {
        const char *text = velmor_error_text(code);
        ASSERT_NE(text, nullptr) << "code " << code;
        EXPECT_GT(std::string(text).size(), 0u) << "code " << code;
        EXPECT_EQ(texts.count(text), 0u) << "code " << code << " reads as a listed reason: "
                                         << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(kReasons) + std::size(others));
}

TEST(ErrorText, ACodeOutsideTheListGetsThePlatformsOwnText) {
    // POSIX: the system's text; Windows has none this header may ask for, so Winsock's meaning.
    const int code = VELMOR_PLATFORM_CODE(ENOPROTOOPT, WSAENOPROTOOPT);
    if (on_windows())
        EXPECT_STREQ(velmor_error_text(code), "bad protocol option");
    else
        EXPECT_STREQ(velmor_error_text(code), strerror(code));
}

// Real failures leave the codes the table reads.
TEST(ErrorText, RealFailuresReadAsTheirReason) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    Connection *connection = nullptr;

    const uint16_t closed_port = free_port();
    ASSERT_EQ(OpenConnection(kLoopback, closed_port, CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              -1);
    EXPECT_STREQ(velmor_error_text(velmor_last_error()), "connection refused");

    ASSERT_EQ(OpenConnection("no-such-host.invalid", 7, CONNECTION_STREAM, nullptr, nullptr,
                             &connection),
              -1);
    EXPECT_STREQ(velmor_error_text(velmor_last_error()), "host name not found");

    TcpListener listener;
    RawSocket peer;
    connection = connect_client(listener, &peer);
    ASSERT_NE(connection, nullptr);
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval timeout = milliseconds(50);
    EXPECT_EQ(connection->Receive(buffer, &size, &timeout), -1);
    EXPECT_STREQ(velmor_error_text(velmor_last_error()), "timed out");
    CloseConnection(connection);
}

}  // namespace
}  // namespace velmor::test
