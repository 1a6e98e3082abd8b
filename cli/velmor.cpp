// velmor: a small command-line tool built on the library alone. It runs a demo, small echo,
// datagram-sink and HTTP services, and a single-read stream request.
#include "velmor.h"

#include "velmor_help.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr int kUsageError = 2;
constexpr int kRunError = 1;

// ---- shared helpers ------------------------------------------------------------------------

std::atomic<bool> interrupted{false};
void on_interrupt(int) { interrupted.store(true); }

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Waits until `done` holds, for at most `timeout_ms`.
template <class Condition>
bool eventually(Condition done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < deadline) sleep_ms(1);
    return done();
}

int usage_error(const char *message, const char *detail = "") {
    std::fprintf(stderr, "velmor: %s%s (see velmor --help)\n", message, detail);
    return kUsageError;
}

int run_error(const std::string &message) {
    std::fprintf(stderr, "velmor: %s\n", message.c_str());
    return kRunError;
}

// A port argument: a whole number from 1 to 65535, or -1.
int32_t parse_port(const char *text) {
    if (!text || !*text) return -1;
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 1 || value > 65535) return -1;
    return static_cast<int32_t>(value);
}

bool is_help(const char *argument) {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

// Begins a service of `mode` on `port`, with the start of the socket layer it ends itself. A
// data callback that needs its service finds it in `*published`.
Service *begin_service(int32_t mode, int32_t port, ConnectionFilter data,
                       std::atomic<Service *> *published = nullptr) {
    if (IP_OPEN() != 0) return nullptr;
    Service *service = nullptr;
    if (BeginService(mode, port, data, nullptr, nullptr, &service) != 0) return nullptr;
    if (published) published->store(service);
    return service;
}

// Runs a service until Ctrl-C (or SIGTERM) or until it stops by itself.
int serve(int32_t mode, int32_t port, ConnectionFilter data, const char *what,
          std::atomic<Service *> *published = nullptr) {
    if (IP_OPEN() != 0) return run_error("cannot start the socket layer");
    Service *service = begin_service(mode, port, data, published);
    if (!service) {
        IP_CLOSE();
        std::fprintf(stderr, "velmor: cannot listen on port %d (in use or not allowed)\n", port);
        return kUsageError;
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    std::printf("velmor %s: listening on port %d of all addresses; Ctrl-C stops\n", what, port);
    std::fflush(stdout);
    while (!interrupted.load() && service->IsRunning()) sleep_ms(50);
    FinishService(service);
    IP_CLOSE();
    if (published) published->store(nullptr);
    std::printf("velmor %s: stopped\n", what);
    return 0;
}

// Parses `--port N` as the only arguments of a service command.
int32_t port_option(int argc, char **argv) {
    if (argc != 2 || std::strcmp(argv[0], "--port") != 0) return -1;
    return parse_port(argv[1]);
}

// ---- velmor echo -------------------------------------------------------------------------

std::atomic<Service *> echo_service{nullptr};

// A block that cannot be posted, followed by the next one, would leave a hole in the client's
// stream: a close is what the client sees instead.
void close_session(Connection *item) {
    // BeginService hands its service out only after its threads have started, so the very
    // first items may come before it is known.
    Service *service = nullptr;
    eventually([&service] { return (service = echo_service.load()) != nullptr; }, 1000);
    if (service) service->CloseSession(item->GetId());
}

// Post never waits: what the client cannot take yet is queued and goes out as it reads, and
// while much of it waits the service reads no more of that client. A post fails only when
// the client is gone (its session is closed already, and no later post can go out after it),
// or at the cap of queued output, which an echo never reaches.
int32_t echo_block(Connection *item) {
    if (!item->GetData()) return 0;
    if (item->Post(item->GetData(), item->GetDataLength()) >= 0) return 0;
    if (velmor_send_would_block()) {
        std::printf("velmor echo: session %u has %d bytes of echo waiting: closed\n",
                    item->GetId(), VELMOR_POST_CAP);
        std::fflush(stdout);
    }
    close_session(item);
    return 0;
}

int command_echo(int argc, char **argv) {
    const int32_t port = port_option(argc, argv);
    if (port < 0) return usage_error("echo needs --port N, with N from 1 to 65535");
    return serve(SERVICE_STREAM, port, &echo_block, "echo", &echo_service);
}

// ---- velmor sink -------------------------------------------------------------------------

std::atomic<long> datagrams_seen{0};

int32_t print_datagram(Connection *item) {
    const long count = datagrams_seen.fetch_add(1) + 1;
    std::printf("#%ld %d bytes: %.*s\n", count, item->GetDataLength(), item->GetDataLength(),
                item->GetData() ? item->GetData() : "");
    std::fflush(stdout);
    return 0;
}

int command_sink(int argc, char **argv) {
    const int32_t port = port_option(argc, argv);
    if (port < 0) return usage_error("sink needs --port N, with N from 1 to 65535");
    return serve(SERVICE_DATAGRAM, port, &print_datagram, "sink");
}

// ---- velmor http -------------------------------------------------------------------------

std::atomic<uint32_t> requests_answered{0};

int32_t answer_http(Connection *item) {
    // A connection closed without a request has nothing to answer.
    if (!item->GetData()) return 0;
    const uint32_t count = requests_answered.fetch_add(1) + 1;
    // A load tester such as ab counts an answer whose length differs from the first one as
    // failed, so the count has a fixed width: ten digits hold every 32-bit count.
    char body[64];
    const int body_length = std::snprintf(body, sizeof body, "velmor answered request %010lu\n",
                                          static_cast<unsigned long>(count));
    char response[256];
    const int length = std::snprintf(response, sizeof response,
                                     "HTTP/1.0 200 OK\r\n"
                                     "Content-Type: text/plain\r\n"
                                     "Content-Length: %d\r\n"
                                     "Connection: close\r\n"
                                     "\r\n"
                                     "%s",
                                     body_length, body);
    // The whole answer, then the close: what the socket does not take at once goes out as
    // the client reads, and the connection closes after it.
    item->Post(response, length);
    return 0;
}

int command_http(int argc, char **argv) {
    const int32_t port = port_option(argc, argv);
    if (port < 0) return usage_error("http needs --port N, with N from 1 to 65535");
    return serve(SERVICE_STREAM_ONCE, port, &answer_http, "http");
}

// ---- velmor send -------------------------------------------------------------------------

int command_send(int argc, char **argv) {
    if (argc != 3) return usage_error("send needs HOST PORT TEXT");
    const int32_t port = parse_port(argv[1]);
    if (port < 0) return usage_error("not a port: ", argv[1]);
    if (IP_OPEN() != 0) return run_error("cannot start the socket layer");
    if (resolve_addr(argv[0]) == 0xFFFFFFFFu) {
        IP_CLOSE();
        std::fprintf(stderr, "velmor: cannot resolve host %s\n", argv[0]);
        return kUsageError;
    }
    Connection *connection = nullptr;
    if (OpenConnection(argv[0], port, CONNECTION_STREAM, nullptr, nullptr, &connection) != 0) {
        IP_CLOSE();
        return run_error(std::string("cannot connect to ") + argv[0] + ":" + argv[1]);
    }
    char reply[4097];
    int32_t size = sizeof reply - 1;
    timeval timeout = {5, 0};
    const int32_t length = static_cast<int32_t>(std::strlen(argv[2]));
    const int32_t result = connection->Transact(argv[2], length, reply, &size, &timeout);
    CloseConnection(connection);
    IP_CLOSE();
    if (result != 0) return run_error("no reply within 5 s");
    std::fwrite(reply, 1, static_cast<std::size_t>(size), stdout);
    std::printf("\n");
    return 0;
}

// ---- velmor demo -------------------------------------------------------------------------

// Begins a demo service on the first free port from a base.
Service *begin_demo_service(int32_t mode, ConnectionFilter data, int32_t *port,
                            std::atomic<Service *> *published = nullptr) {
    const int32_t base = 20000 + static_cast<int32_t>(
                                     std::chrono::steady_clock::now().time_since_epoch().count() %
                                     20000);
    for (int32_t candidate = base; candidate < base + 200; ++candidate) {
        if (Service *service = begin_service(mode, candidate, data, published)) {
            *port = candidate;
            return service;
        }
    }
    return nullptr;
}

std::atomic<int> demo_datagrams{0};
char demo_datagram_text[64];
int32_t note_demo_datagram(Connection *item) {
    std::snprintf(demo_datagram_text, sizeof demo_datagram_text, "%s",
                  item->GetData() ? item->GetData() : "");
    demo_datagrams.fetch_add(1);
    return 0;
}

std::atomic<int> demo_blocks{0};
char demo_block_text[64];
void note_demo_block(Connection *connection) {
    std::snprintf(demo_block_text, sizeof demo_block_text, "%s", connection->GetData());
    demo_blocks.fetch_add(1);
}

// The demo's steps; each prints a line of the transcript, or says what failed.
class Demo {
public:
    ~Demo() {
        if (echo_) FinishService(echo_);
        if (once_) FinishService(once_);
        if (sink_) FinishService(sink_);
    }

    bool begin_services() {
        echo_ = begin_demo_service(SERVICE_STREAM, &echo_block, &echo_port_, &echo_service);
        once_ = begin_demo_service(SERVICE_STREAM_ONCE, &answer_http, &once_port_);
        sink_ = begin_demo_service(SERVICE_DATAGRAM, &note_demo_datagram, &sink_port_);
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
        int32_t size = sizeof reply - 1;
        timeval timeout = {5, 0};
        const bool ok = client->Transact("ping", 4, reply, &size, &timeout) == 0;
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
        bool ok = client->Transact(request, sizeof request - 1, reply, &size, &timeout) == 0;
        int32_t rest = 0;
        if (ok) {
            // After its one reply the service closes the connection.
            int32_t more = sizeof reply - 1 - size;
            rest = client->Receive(reply + size, &more, &timeout) == 0 ? more : 0;
        }
        CloseConnection(client);
        if (!ok) return fail("the request to the single-read service");
        reply[size + rest] = '\0';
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
        const bool ok = eventually([] { return demo_datagrams.load() > 0; });
        CloseConnection(sender);
        if (!ok) return fail("delivering the datagram");
        std::printf("  datagram endpoint --\"one datagram\"--> datagram service, delivered \"%s\"\n",
                    demo_datagram_text);
        return true;
    }

    bool finish() {
        echo_service.store(nullptr);
        FinishService(echo_);
        FinishService(once_);
        FinishService(sink_);
        echo_ = once_ = sink_ = nullptr;
        std::printf("services finished\n");
        return true;
    }

private:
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

int command_demo(int argc, char **) {
    if (argc != 0) return usage_error("demo takes no arguments");
    if (IP_OPEN() != 0) return run_error("cannot start the socket layer");
    bool ok;
    {
        Demo demo;
        ok = demo.begin_services() && demo.transact_with_echo() && demo.callbacks_from_echo() &&
             demo.request_to_single_read() && demo.datagram_to_sink() && demo.finish();
    }
    IP_CLOSE();
    if (!ok) return kRunError;
    std::printf("velmor demo: all steps passed\n");
    return 0;
}

// ---- help and the commands --------------------------------------------------------------

// Prints each line of `text` after `indent`; blank lines stay blank.
void print_indented(const char *indent, const char *text) {
    while (*text) {
        const char *end = std::strchr(text, '\n');
        const std::size_t length = end ? static_cast<std::size_t>(end - text) : std::strlen(text);
        std::printf("%s%.*s\n", length ? indent : "", static_cast<int>(length), text);
        text += length + (end ? 1 : 0);
    }
}

int print_help() {
    std::printf("usage: %s\n\n", help::usage);
    print_indented("", help::intro);
    std::printf("\ncommands:\n");
    for (const help::Entry &entry : help::entries)
        std::printf("  %-23s %s\n", entry.listing, entry.summary);
    for (const help::Section &section : help::sections) {
        std::printf("\n%s:\n", section.title);
        print_indented("", section.text);
    }
    return 0;
}

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

constexpr Command commands[] = {
    {"demo", command_demo}, {"echo", command_echo}, {"sink", command_sink},
    {"http", command_http}, {"send", command_send},
};

constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Every command has its help, and every command the help lists exists.
constexpr bool every_command_has_help() {
    for (const Command &command : commands) {
        bool found = false;
        for (const help::Entry &entry : help::entries)
            found = found || (entry.name && same(entry.name, command.name));
        if (!found) return false;
    }
    for (const help::Entry &entry : help::entries) {
        bool found = !entry.name;
        for (const Command &command : commands) found = found || same(entry.name, command.name);
        if (!found) return false;
    }
    return true;
}
static_assert(every_command_has_help(), "cli/help.txt and the commands here disagree");

int print_command_help(const char *name) {
    for (const help::Entry &entry : help::entries) {
        if (entry.name && std::strcmp(entry.name, name) == 0) {
            std::printf("usage: velmor %s\n", entry.listing);
            print_indented("  ", entry.text);
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return command_demo(0, nullptr);
    const char *name = argv[1];
    char **rest = argv + 2;
    const int count = argc - 2;
    if (is_help(name)) return print_help();
    for (const Command &command : commands) {
        if (std::strcmp(command.name, name) != 0) continue;
        if (count == 1 && is_help(rest[0])) return print_command_help(name);
        return command.run(count, rest);
    }
    return usage_error("unknown command: ", name);
}
