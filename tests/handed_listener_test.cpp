// Services begun on a socket the application already has: the socket of the mode's kind is
// served and, once finished, closed; any other is refused and left open and usable.
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor::test {
namespace {

using HandedListeners = DeliveringServices<>;

int32_t in_form(int32_t mode) { return inline_form() ? mode | VELMOR_SERVICE_INLINE : mode; }

// The library's start for the service (which a finished or refused service ends), then the
// call.
int32_t begin_on(int32_t mode, Socket socket, Service **out,
                 ConnectionFilter data = &hook_data) {
    if (IP_OPEN() != 0) return -2;
    return BeginServiceOnSocket(mode, socket, data, nullptr, nullptr, out);
}

// A stream socket bound to a free port, listening if asked.
RawSocket bound_stream_socket(bool listening, uint16_t *port = nullptr) {
    RawSocket socket(platform::open_stream_socket());
    if (socket.valid() && (!platform::bind_any(socket.get(), 0) ||
                           (listening && !platform::listen_on(socket.get(), 16))))
        socket.reset();
    if (port) *port = socket.valid() ? local_port(socket.get()) : 0;
    return socket;
}

// Accepts one connection within 5 s on a listener the test holds.
bool accepts(const RawSocket &listener) {
    timeval timeout = milliseconds(5000);
    if (!platform::wait_readable(listener.get(), &timeout)) return false;
    uint32_t peer = 0;
    return RawSocket(platform::accept_on(listener.get(), &peer)).valid();
}

TEST_F(HandedListeners, AStreamListenerHandedInIsServedAndClosedWhenFinished) {
    for (const int32_t mode : {SERVICE_STREAM, SERVICE_STREAM_ONCE}) {
        uint16_t port = 0;
        RawSocket listener = bound_stream_socket(true, &port);
        ASSERT_TRUE(listener.valid());
        hooks.on_data = [](Connection *item) {
            item->Post(item->GetData(), item->GetDataLength());
            return 0;
        };
        // The service's from now on, which closes it.
        ASSERT_EQ(begin_on(in_form(mode), listener.release(), &service_), 0) << "mode " << mode;
        EXPECT_EQ(service_->GetOption(VELMOR_OPTION_PORT), port) << "mode " << mode;
        RawSocket client = connect_to(port);
        ASSERT_TRUE(client.valid()) << "mode " << mode;
        EXPECT_EQ(EchoService::echo(client, "handed"), "handed") << "mode " << mode;
        client.reset();
        finish();
        EXPECT_FALSE(connect_to(port).valid()) << "mode " << mode << ": still listening";
    }
}

TEST_F(HandedListeners, ABoundDatagramSocketHandedInIsServed) {
    uint16_t port = 0;
    RawSocket socket = bound_datagram_socket(&port);
    ASSERT_TRUE(socket.valid());
    ASSERT_EQ(begin_on(in_form(SERVICE_DATAGRAM), socket.get(), &service_), 0);
    socket.release();  // the service's now
    EXPECT_EQ(service_->GetOption(VELMOR_OPTION_PORT), port);
    RawSocket sender = bound_datagram_socket();
    ASSERT_EQ(send_datagram(sender, port, "one datagram"), 12);
    ASSERT_TRUE(deliveries_.wait_for(1));
    EXPECT_EQ(deliveries_.all()[0].data, "one datagram");
}

// What each refusal leaves: -1, EINVAL, *out untouched, the socket open and still doing what
// it did, and (as a BeginService that fails) one start of the socket layer ended.
TEST_F(HandedListeners, ASocketOfAnotherKindIsRefusedAndLeftOpen) {
    enum class Kind { Listener, Datagram, BoundStream, UnboundDatagram };
    struct Case {
        const char *what;
        int32_t mode;
        Kind kind;
        bool with_data_callback;
    };
    const Case cases[] = {
        {"a listener for a datagram service", SERVICE_DATAGRAM, Kind::Listener, true},
        {"a datagram socket for a stream service", SERVICE_STREAM, Kind::Datagram, true},
        {"a datagram socket for a single-read service", SERVICE_STREAM_ONCE, Kind::Datagram, true},
        {"a stream socket that does not listen", SERVICE_STREAM, Kind::BoundStream, true},
        {"a datagram socket not bound", SERVICE_DATAGRAM, Kind::UnboundDatagram, true},
        {"a shared port asked for", SERVICE_STREAM | VELMOR_SERVICE_SHARED_PORT, Kind::Listener,
         true},
        {"a mode outside the three", 3, Kind::Listener, true},
        {"no data callback", SERVICE_STREAM, Kind::Listener, false},
    };
    // Counted with no socket open: the count's look ends every start for a moment, and under
    // Wine that closes the process's sockets.
    const int starts_before = socket_layer_starts();
    // (Messages, not SCOPED_TRACE: under Windows GoogleTest starts a thread for that, which the
    // leak check would count.)
    for (const Case &c : cases) {
        uint16_t listener_port = 0;
        RawSocket listener = bound_stream_socket(true, &listener_port);
        uint16_t datagram_port = 0;
        RawSocket datagram = bound_datagram_socket(&datagram_port);
        RawSocket bound_stream = bound_stream_socket(false);
        RawSocket unbound_datagram(platform::open_datagram_socket());
        ASSERT_TRUE(listener.valid() && datagram.valid() && bound_stream.valid() &&
                    unbound_datagram.valid()) << c.what;
        Socket handed = listener.get();
        if (c.kind == Kind::Datagram) handed = datagram.get();
        if (c.kind == Kind::BoundStream) handed = bound_stream.get();
        if (c.kind == Kind::UnboundDatagram) handed = unbound_datagram.get();

        Service *const untouched = reinterpret_cast<Service *>(&listener);
        Service *out = untouched;
        EXPECT_EQ(begin_on(c.mode, handed, &out, c.with_data_callback ? &hook_data : nullptr),
                  -1) << c.what;
        EXPECT_EQ(velmor_last_error(), VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL)) << c.what;
        EXPECT_EQ(out, untouched) << c.what;

        // Still open, still what it was.
        switch (c.kind) {
            case Kind::Listener: {
                RawSocket client = connect_to(listener_port);
                ASSERT_TRUE(client.valid()) << c.what;
                EXPECT_TRUE(accepts(listener)) << c.what;
                break;
            }
            case Kind::Datagram: {
                RawSocket sender = bound_datagram_socket();
                ASSERT_EQ(send_datagram(sender, datagram_port, "still mine"), 10) << c.what;
                platform::Sender from;
                EXPECT_EQ(receive_datagram(datagram, 5000, &from), "still mine") << c.what;
                break;
            }
            case Kind::BoundStream:
                EXPECT_TRUE(platform::listen_on(bound_stream.get(), 1)) << c.what;
                break;
            case Kind::UnboundDatagram:
                EXPECT_TRUE(platform::bind_any(unbound_datagram.get(), 0)) << c.what;
                break;
        }
    }
    EXPECT_EQ(socket_layer_starts(), starts_before);
}

}  // namespace
}  // namespace velmor::test
