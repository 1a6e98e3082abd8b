// velmor demo: every kind of service and client of the library, on loopback, in one process.
#include "cli.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace cli {

namespace {

// Waits until `done` holds, for at most `timeout_ms`.
template <class Condition>
bool eventually(Condition done, int timeout_ms = 5000) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
    // The condition is asked once more, so one that came true during the last sleep still counts.
    // It may therefore be called again after it has held, and must bear that.
    return done();
}

// Begins a demo service on a free port, and says which.
Service *begin_demo_service(int32_t mode, ConnectionFilter data, int32_t *port,
                            std::atomic<Service *> *published = nullptr) {
    // Port 0 asks for a free port, so the demo cannot clash with a service already running. The
    // number really taken is read back below; on failure *port keeps its old value.
    Service *service = begin_service(mode, 0, data, published);
    if (service) *port = service->GetOption(VELMOR_OPTION_PORT);
    return service;
}

// The callback fills the text first and raises this counter after it. A step that has seen the
// counter above zero can then read the plain char array, though another thread wrote it.
std::atomic<int> demo_datagrams{0};
char demo_datagram_text[64];
int32_t note_demo_datagram(Connection *item) {
    // Missing data becomes an empty text, and a longer one is cut to 63 characters and its
    // terminator.
    std::snprintf(demo_datagram_text, sizeof demo_datagram_text, "%s",
                  item->GetData() ? item->GetData() : "");
    demo_datagrams.fetch_add(1);
    return 0;
}

std::atomic<int> demo_blocks{0};
char demo_block_text[64];
void note_demo_block(Connection *connection) {
    std::snprintf(demo_block_text, sizeof demo_block_text, "%s", connection->GetData());
    // Raised last, for the same reason as demo_datagrams: the waiting step reads the text once
    // this is above zero.
    demo_blocks.fetch_add(1);
}

// The demo's steps; each prints a line of the transcript, or says what failed.
class Demo {
public:
    // Covers a demo that stopped early, as a failed step keeps finish() from running. After
    // finish() the pointers are null and nothing is ended twice.
    ~Demo() {
        if (echo_) FinishService(echo_);
        if (once_) FinishService(once_);
        if (sink_) FinishService(sink_);
    }

    bool begin_services() {
        // Only the echo service is published, because echo_block looks it up in echo_service when
        // it has to close a session.
        echo_ = begin_demo_service(SERVICE_STREAM, &echo_block, &echo_port_, &echo_service);
        once_ = begin_demo_service(SERVICE_STREAM_ONCE, &answer_http, &once_port_);
        sink_ = begin_demo_service(SERVICE_DATAGRAM, &note_demo_datagram, &sink_port_);
        // Checked after all three attempts; those that did begin stay in the members, where the
        // destructor ends them.
        if (!echo_ || !once_ || !sink_) return fail("beginning the three services");
        std::printf("services listening on all addresses: stream echo :%d, single-read http :%d, "
                    "datagram :%d\n",
                    echo_port_, once_port_, sink_port_);
        std::printf("clients reach them over 127.0.0.1:\n");
        return true;
    }

    bool transact_with_echo() {
        Connection *client = nullptr;
        if (OpenConnection("127.0.0.1", echo_port_, CONNECTION_STREAM, nullptr, nullptr,
                           &client) != 0)
            return fail("connecting to the echo service");
        char reply[64];
        // Capacity on the way in, reply length on the way out. One byte is held back for the
        // terminator: "ping" comes back as 4 bytes and reply[4] becomes the zero.
        int32_t size = sizeof reply - 1;
        timeval timeout = {5, 0};
        const bool ok = client->Transact("ping", 4, reply, &size, &timeout) == 0;
        // Closed before the result is looked at, so failure and success both release the client.
        CloseConnection(client);
        if (!ok) return fail("Transact with the echo service");
        reply[size] = '\0';
        std::printf("  client --\"ping\"--> echo service, Transact got \"%s\" back\n", reply);
        return true;
    }

    bool callbacks_from_echo() {
        Connection *client = nullptr;
        if (OpenConnection("127.0.0.1", echo_port_, CONNECTION_STREAM, &note_demo_block, nullptr,
                           &client) != 0)
            return fail("connecting with a receive callback");
        // The result of Send is not looked at; if nothing comes back, the wait below runs out
        // after five seconds and the step fails there.
        client->Send("hello, callbacks", 16);
        const bool ok = eventually([] { return demo_blocks.load() > 0; });
        CloseConnection(client);
        if (!ok) return fail("the receive callback");
        std::printf("  client --\"hello, callbacks\"--> echo service, receive callback got \"%s\"\n",
                    demo_block_text);
        return true;
    }

    bool request_to_single_read() {
        Connection *client = nullptr;
        if (OpenConnection("127.0.0.1", once_port_, CONNECTION_STREAM, nullptr, nullptr,
                           &client) != 0)
            return fail("connecting to the single-read service");
        const char request[] = "GET / HTTP/1.0\r\n\r\n";
        char reply[512];
        int32_t size = sizeof reply - 1;
        timeval timeout = {5, 0};
        // The array's own terminating zero is left out, so 18 bytes are sent, ending with the
        // blank line.
        bool ok = client->Transact(request, sizeof request - 1, reply, &size, &timeout) == 0;
        int32_t rest = 0;
        if (ok) {
            // After its one reply the service closes the connection.
            int32_t more = sizeof reply - 1 - size;
            // Appends what the first read did not bring. After a first read of 119 bytes, 511 -
            // 119 = 392 are still free, so the terminator always fits. A failed read counts as no
            // more bytes and does not fail the step.
            rest = client->Receive(reply + size, &more, &timeout) == 0 ? more : 0;
        }
        CloseConnection(client);
        if (!ok) return fail("the request to the single-read service");
        reply[size + rest] = '\0';
        // Only the status line is printed, for example "HTTP/1.0 200 OK"; without a line end, the
        // bytes of the first read are.
        const char *status_end = std::strstr(reply, "\r\n");
        std::printf("  client --request--> single-read service, got \"%.*s\", then the close\n",
                    status_end ? static_cast<int>(status_end - reply) : size, reply);
        return true;
    }

    bool datagram_to_sink() {
        Connection *sender = nullptr;
        if (OpenConnection("127.0.0.1", sink_port_, CONNECTION_DATAGRAM, nullptr, nullptr,
                           &sender) != 0)
            return fail("opening a datagram endpoint");
        sender->SendDatagram("one datagram", 12);
        // UDP does not promise delivery, so arrival is judged by the service's callback, within
        // five seconds.
        const bool ok = eventually([] { return demo_datagrams.load() > 0; });
        CloseConnection(sender);
        if (!ok) return fail("delivering the datagram");
        std::printf("  datagram endpoint --\"one datagram\"--> datagram service, delivered \"%s\"\n",
                    demo_datagram_text);
        return true;
    }

    bool finish() {
        // Withdrawn before the service ends, so that a callback looking it up from here on finds
        // null and not a service being finished.
        echo_service.store(nullptr);
        FinishService(echo_);
        FinishService(once_);
        FinishService(sink_);
        echo_ = once_ = sink_ = nullptr;
        std::printf("services finished\n");
        return true;
    }

private:
    // Returns false so that a step can report and give up in one statement. The message goes to
    // standard error, apart from the transcript.
    static bool fail(const char *step) {
        std::fprintf(stderr, "velmor demo: %s failed\n", step);
        return false;
    }

    Service *echo_ = nullptr;
    Service *once_ = nullptr;
    Service *sink_ = nullptr;
    int32_t echo_port_ = 0;
    int32_t once_port_ = 0;
    int32_t sink_port_ = 0;
};

}  // namespace

// Also runs when velmor is started without a command, then with argc 0 and a null argv.
int command_demo(int argc, char **argv) {
    Arguments arguments;
    std::string error;
    if (!read_arguments(argc, argv, {}, &arguments, &error)) return usage_error("demo: " + error);
    if (arguments.help) return print_command_help("demo");
    if (!arguments.operands.empty())
        return usage_error("demo takes no operand: " + arguments.operands[0]);
    int closed_status = 0;
    // The transcript is the whole point of the demo, so a closed output ends it before any socket
    // is opened.
    if (output_closed_at_start(&closed_status)) return closed_status;
    if (IP_OPEN() != 0) return network_failure("cannot start the socket layer");
    bool ok;
    {
        // The inner block makes the destructor run before IP_CLOSE, so services left by a failed
        // step are finished while the socket layer is still up.
        Demo demo;
        // The first step that fails stops the chain and has already named itself on standard
        // error, so only the exit status is left to give below.
        ok = demo.begin_services() && demo.transact_with_echo() && demo.callbacks_from_echo() &&
             demo.request_to_single_read() && demo.datagram_to_sink() && demo.finish();
    }
    IP_CLOSE();
    if (!ok) return kNetworkFailure;
    std::printf("velmor demo: all steps passed\n");
    return kSuccess;
}

}  // namespace cli
