// A Windows program built as Microsoft's compiler builds one (clang in its MSVC mode, linked by
// lld-link against the SDK's velmor.lib): the table slots are called with thiscall through
// Microsoft's table layout, the callbacks are cdecl, the exports come through the import
// library. It drives every export and every slot of Connection and Service, on 127.0.0.1 only,
// and exits with 1 at the first wrong result.
//
// No Microsoft C runtime or SDK is at hand where it is built, so it uses none: kernel32 for its
// output, waits and exit, and the header's own declarations (VELMOR_NO_WINSOCK_H).
#define VELMOR_NO_WINSOCK_H
#include "velmor.h"

extern "C" {
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *bytes, unsigned long size,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long milliseconds);
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);
}

namespace {

const unsigned long kStandardOutput = static_cast<unsigned long>(-11);

unsigned long text_length(const char *text) {
    unsigned long length = 0;
    while (text[length]) ++length;
    return length;
}

bool same_text(const char *a, const char *b) {
    if (!a || !b) return false;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

bool same_bytes(const char *a, const char *b, int32_t length) {
    if (!a || !b) return false;
    for (int32_t i = 0; i < length; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void print(const char *text) {
    unsigned long written = 0;
    WriteFile(GetStdHandle(kStandardOutput), text, text_length(text), &written, nullptr);
}

void check(bool condition, const char *what) {
    print(condition ? "ok: " : "FAILED: ");
    print(what);
    print("\n");
    if (!condition) ExitProcess(1);
}

// Counters the library's threads raise and the main thread reads.
int32_t read_counter(volatile int32_t *counter) {
    return __atomic_load_n(counter, __ATOMIC_SEQ_CST);
}
void raise_counter(volatile int32_t *counter) { __atomic_fetch_add(counter, 1, __ATOMIC_SEQ_CST); }

// Waits at most 5 s for a counter to reach a value.
bool reaches(volatile int32_t *counter, int32_t value) {
    for (int waited = 0; waited < 5000 && read_counter(counter) < value; ++waited) Sleep(1);
    return read_counter(counter) >= value;
}

// Begins a service on the first port that binds from a base taken from the clock; each try
// makes the start of the socket layer that the service, finished or failed, ends.
int32_t begin(int32_t mode, ConnectionFilter data, ConnectionFilter accept, ConnectionNotify closed,
              Service **service) {
    const int32_t base = 30000 + static_cast<int32_t>(GetTickCount() % 20000);
    for (int32_t port = base; port < base + 200; ++port) {
        if (IP_OPEN() != 0) return -1;
        if (BeginService(mode, port, data, accept, closed, service) == 0) return port;
    }
    return -1;
}

timeval seconds(long count) {
    timeval value;
    value.tv_sec = count;
    value.tv_usec = 0;
    return value;
}

// One Transact with a 5 s time-out: whether exactly `expected` came back for `request`.
bool answers(Connection *client, const char *request, const char *expected) {
    char reply[64];
    int32_t size = sizeof reply;
    timeval timeout = seconds(5);
    const int32_t length = static_cast<int32_t>(text_length(expected));
    return client->Transact(request, static_cast<int32_t>(text_length(request)), reply, &size,
                            &timeout) == 0 &&
           size == length && same_bytes(reply, expected, length);
}

// Whether a Receive with a 200 ms time-out, with nothing to read, fails with size 0.
bool times_out(Connection *connection) {
    char buffer[16];
    int32_t size = sizeof buffer;
    timeval short_wait = {0, 200000};
    return connection->Receive(buffer, &size, &short_wait) == -1 && size == 0;
}

// --- SERVICE_STREAM: sessions, their items, the client slots --------------------------------

volatile int32_t admitted = 0;
volatile int32_t sessions_ended = 0;
volatile int32_t items_well_formed = 1;
volatile int32_t filled = 0;
volatile int32_t fill_would_block = 0;
volatile int32_t fill_queued_right = 0;
volatile uint32_t last_admitted_id = 0;

int32_t admit(Connection *session) {
    __atomic_store_n(&last_admitted_id, session->GetId(), __ATOMIC_SEQ_CST);
    raise_counter(&admitted);
    return 1;
}

void note_session_end(Connection *) { raise_counter(&sessions_ended); }

// Fills the session's socket towards a client that never reads, until the send is refused:
// then it must be the "no room" kind.
void fill(Connection *item) {
    static char chunk[4096];
    for (int sends = 0; sends < 10000; ++sends) {
        if (item->Send(chunk, sizeof chunk) == -1) {
            if (velmor_send_would_block() == 1) raise_counter(&fill_would_block);
            break;
        }
    }
    // The socket is full: a Post now is queued, and QueuedBytes (the slot after Post) counts
    // it, less what the poll thread may have sent meanwhile.
    const int32_t before = item->QueuedBytes();
    if (before == 0 && item->Post(chunk, sizeof chunk) == sizeof chunk &&
        item->QueuedBytes() > 0 && item->QueuedBytes() <= static_cast<int32_t>(sizeof chunk))
        raise_counter(&fill_queued_right);
    raise_counter(&filled);
}

int32_t echo(Connection *item) {
    const int32_t length = item->GetDataLength();
    const char *data = item->GetData();
    // A block comes with a 0 byte after it, a session id, its socket and its peer's text.
    if (!data || data[length] != '\0' || item->GetId() == 0 ||
        item->GetSocket() == VELMOR_NO_SOCKET || !item->GetPeerName())
        __atomic_store_n(&items_well_formed, 0, __ATOMIC_SEQ_CST);
    if (length == 4 && same_bytes(data, "fill", 4)) {
        fill(item);
        return 0;
    }
    item->Post(data, length);
    return 0;
}

volatile int32_t blocks_called_back = 0;
volatile int32_t block_was_right = 0;
volatile int32_t closes_called_back = 0;

void on_block(Connection *connection) {
    if (connection->GetDataLength() == 11 && same_text(connection->GetData(), "called back"))
        __atomic_store_n(&block_was_right, 1, __ATOMIC_SEQ_CST);
    raise_counter(&blocks_called_back);
}

void on_close(Connection *) { raise_counter(&closes_called_back); }

volatile int32_t drained = 0;
volatile uint32_t drained_id = 0;

void on_room(Connection *) {}

void on_drained(Connection *session) {
    __atomic_store_n(&drained_id, session->GetId(), __ATOMIC_SEQ_CST);
    raise_counter(&drained);
}

void stream_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_STREAM, &echo, &admit, &note_session_end, &service);
    check(port > 0 && service != nullptr,
          "BeginService(SERVICE_STREAM) with accept and closed callbacks");
    check(service->IsRunning() == 1, "Service::IsRunning is 1 while it runs");
    check(service->FirstSession() == nullptr, "Service::FirstSession is null before any client");

    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) == 0 &&
              client != nullptr,
          "OpenConnection(CONNECTION_STREAM) without a receiver thread");
    check(client->GetId() == 0, "Connection::GetId of a client is 0");
    check(client->GetSocket() != VELMOR_NO_SOCKET, "Connection::GetSocket of an open client");
    check(same_text(client->GetPeerName(), "127.0.0.1"),
          "Connection::GetPeerName is the host given");
    check(client->GetData() == nullptr && client->GetDataLength() == 0,
          "Connection::GetData and GetDataLength before any block");
    check(answers(client, "ping", "ping"), "Connection::Transact against the echo service");
    check(reaches(&admitted, 1), "the accept callback admitted the client");

    Connection *session = service->FirstSession();
    check(session != nullptr &&
              session->GetId() == __atomic_load_n(&last_admitted_id, __ATOMIC_SEQ_CST),
          "Service::FirstSession is the session admitted last");

    check(times_out(client), "Connection::Receive with nothing sent times out with size 0");
    check(client->Send("again", 5) == 5, "Connection::Send returns the byte count");
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval timeout = seconds(5);
    check(client->Receive(buffer, &size, &timeout) == 0 && size == 5 &&
              same_bytes(buffer, "again", 5),
          "Connection::Receive with a time-out gets the echo");
    check(client->Post("posted", 6) == 6, "Connection::Post returns the whole length");
    size = sizeof buffer;
    check(client->Receive(buffer, &size, &timeout) == 0 && size == 6 &&
              same_bytes(buffer, "posted", 6),
          "the item's Post answered it");

    client->Close();
    check(client->GetSocket() == VELMOR_NO_SOCKET, "Connection::Close lets go of the socket");
    check(reaches(&sessions_ended, 1), "the closed callback saw the client go");
    check(client->Connect("127.0.0.1", port) == 0, "Connection::Connect again after Close");
    check(answers(client, "pong", "pong"), "Transact on the connection opened again");
    check(reaches(&admitted, 2), "the second connect is a new session");

    // A client that never reads: the service's sends fill its socket and are refused as
    // "no room", which the header's inline helper tells from a dead peer.
    check(client->Send("fill", 4) == 4, "the request that makes the service fill the socket");
    check(reaches(&filled, 1) && read_counter(&fill_would_block) == 1,
          "velmor_send_would_block is 1 after a send refused for want of room");
    check(read_counter(&fill_queued_right) == 1,
          "Connection::QueuedBytes counts a Post the full socket could not take");
    check(client->QueuedBytes() == 0, "Connection::QueuedBytes of a client is 0");
    client->Release();
    check(reaches(&sessions_ended, 2), "Connection::Release ends the client");

    Connection *listener = nullptr;
    check(
        OpenConnection("127.0.0.1", port, CONNECTION_STREAM, &on_block, &on_close, &listener) == 0,
        "OpenConnection(CONNECTION_STREAM) with a receiver thread");
    check(listener->Send("called back", 11) == 11, "Send from the application's thread");
    check(reaches(&blocks_called_back, 1) && read_counter(&block_was_right) == 1,
          "the receive callback (cdecl) got the echoed block");
    check(reaches(&admitted, 3), "the receiving client is admitted");
    check(service->CloseSession(0xFFFFFFF0u) == -1, "Service::CloseSession of an unknown id is -1");
    check(service->SetDrainedCallback(&on_drained) == 0,
          "Service::SetDrainedCallback on a stream service is 0");
    Connection *latest = service->FirstSession();
    const uint32_t closed_id = latest ? latest->GetId() : 0;
    check(latest != nullptr && service->CloseSession(closed_id) == 0,
          "Service::CloseSession of the receiving client's session is 0");
    check(reaches(&closes_called_back, 1), "the close callback saw the service close the session");
    check(reaches(&drained, 1) && __atomic_load_n(&drained_id, __ATOMIC_SEQ_CST) == closed_id,
          "the drained callback reported the closed session");
    check(service->SetDrainedCallback(nullptr) == 0, "SetDrainedCallback(null) stops the reports");
    CloseConnection(listener);

    // The slots after SetDrainedCallback, in their order.
    check(service->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS, 60000) == 0 &&
              service->GetOption(VELMOR_OPTION_IDLE_LIMIT_MS) == 60000,
          "Service::SetOption, then Service::GetOption, of the idle limit");
    check(service->GetOption(VELMOR_OPTION_PORT) == port, "Service::GetOption of the port");
    check(service->SetOption(VELMOR_OPTION_PORT, 1) == -1, "SetOption refuses the read-only port");
    check(service->SetRoomCallback(&on_room) == 0 && service->SetRoomCallback(nullptr) == 0,
          "Service::SetRoomCallback on a stream service is 0");
    check(service->EndSession(0xFFFFFFF0u) == -1, "Service::EndSession of an unknown id is -1");
    Connection *ended = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &ended) == 0 &&
              answers(ended, "pong", "pong"),
          "a client to end in order");
    latest = service->FirstSession();
    check(latest != nullptr && service->EndSession(latest->GetId()) == 0,
          "Service::EndSession of its session is 0");
    {
        char rest[16];
        int32_t size = sizeof rest;
        timeval timeout = seconds(5);
        check(ended->Receive(rest, &size, &timeout) == -1 && velmor_peer_closed(),
              "then the client reads the end of the stream");
    }
    CloseConnection(ended);

    // The slot after EndSession: the counters, in the struct as this compiler lays it out.
    VelmorCounters counters;
    counters.size = sizeof counters;
    check(service->GetCounters(&counters) == 0 && counters.size == sizeof counters &&
              sizeof counters == 8 + 20 * 8,
          "Service::GetCounters fills the whole struct, of the library's size");
    check(counters.reserved == 0 && counters.admitted >= 2 &&
              counters.sessions_held <= counters.admitted && counters.items_delivered >= 2 &&
              counters.bytes_read >= 8 && counters.bytes_sent <= counters.bytes_posted,
          "the counters count what the clients did");

    check(read_counter(&items_well_formed) == 1, "every item had data, an id, a socket and a peer");
    FinishService(service);

    // The export after the first seven: a handle that is no socket is refused (ending the
    // start made for it, as BeginService's failure does).
    Service *refused = nullptr;
    check(IP_OPEN() == 0 &&
              BeginServiceOnSocket(SERVICE_STREAM, VELMOR_NO_SOCKET, &echo, nullptr, nullptr,
                                   &refused) == -1 &&
              refused == nullptr,
          "BeginServiceOnSocket refuses what is no socket");
}

// --- SERVICE_STREAM_ONCE: one read, one reply, the close ------------------------------------

int32_t reply_once(Connection *item) {
    item->Send("done", 4);
    return 0;
}

void single_read_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_STREAM_ONCE, &reply_once, nullptr, nullptr, &service);
    check(port > 0, "BeginService(SERVICE_STREAM_ONCE)");
    Connection *client = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) == 0,
          "OpenConnection to the single-read service");
    check(answers(client, "request", "done"), "the single-read service's reply");
    char rest[16];
    int32_t size = sizeof rest;
    timeval timeout = seconds(5);
    check(client->Receive(rest, &size, &timeout) == -1 && size == 0,
          "then the service closes the connection");
    CloseConnection(client);
    service->Release();  // the slot FinishService calls; it ends the service's start too
    print("ok: Service::Release finished the single-read service\n");
}

// --- SERVICE_DATAGRAM and a datagram endpoint -----------------------------------------------

// Only this program's datagrams count: Windows Sockets 1.1 gives no exclusive use of a
// datagram port, so another program's socket on it may send one here.
volatile int32_t datagrams_right = 0;

int32_t take_datagram(Connection *item) {
    if (item->GetId() == 0 && item->GetDataLength() == 12 &&
        same_text(item->GetData(), "one datagram") && same_text(item->GetPeerName(), "127.0.0.1"))
        raise_counter(&datagrams_right);
    // The item answers its sender.
    item->Post(item->GetData(), item->GetDataLength());
    return 0;
}

void datagram_service() {
    Service *service = nullptr;
    const int32_t port = begin(SERVICE_DATAGRAM, &take_datagram, nullptr, nullptr, &service);
    check(port > 0, "BeginService(SERVICE_DATAGRAM)");
    check(service->IsRunning() == 1, "the datagram service runs");
    check(service->SetDrainedCallback(&on_drained) == -1,
          "SetDrainedCallback on a datagram service, which has no sessions, is -1");
    Connection *sender = nullptr;
    check(OpenConnection("127.0.0.1", port, CONNECTION_DATAGRAM, nullptr, nullptr, &sender) == 0,
          "OpenConnection(CONNECTION_DATAGRAM)");
    check(sender->SendDatagram("one datagram", 12) == 12,
          "Connection::SendDatagram returns the count");
    check(reaches(&datagrams_right, 1),
          "the datagram is delivered unchanged, to an item without a session id, from its sender");
    char echo[32];
    int32_t size = sizeof echo;
    timeval timeout = seconds(5);
    check(sender->Receive(echo, &size, &timeout) == 0 && size == 12 &&
              same_bytes(echo, "one datagram", 12),
          "the item's Post answered the sender");

    check(times_out(sender), "Receive on the datagram endpoint times out");
    sender->Close();
    check(sender->OpenDatagram("127.0.0.1", port) == 0, "Connection::OpenDatagram after Close");
    check(answers(sender, "one datagram", "one datagram"),
          "Transact on the reopened datagram endpoint gets the service's answer");
    check(reaches(&datagrams_right, 2), "the second datagram is delivered");
    check(sender->OpenDatagram(nullptr, port) == -1 && velmor_name_not_found() == 1,
          "OpenDatagram without a host is refused with the not-found code");
    CloseConnection(sender);
    FinishService(service);
}

}  // namespace

// The program's entry point (no C runtime starts it).
extern "C" void __cdecl msvc_consumer_entry(void) {
    check(IP_OPEN() == 0, "IP_OPEN");
    const unsigned char loopback[4] = {127, 0, 0, 1};
    uint32_t expected = 0;
    for (int i = 3; i >= 0; --i) expected = (expected << 8) | loopback[i];
    check(resolve_addr("127.0.0.1") == expected, "resolve_addr gives 127.0.0.1 in network order");
    Connection *none = nullptr;
    check(OpenConnection("127.0.0.1", 9, 2, nullptr, nullptr, &none) == -1 && none == nullptr,
          "OpenConnection with an unknown type is -1 and leaves *out alone");
    check(same_text(velmor_error_text(WSAETIMEDOUT), "timed out") &&
              same_text(velmor_error_text(WSAHOST_NOT_FOUND), "host name not found"),
          "velmor_error_text, inline, needs no C runtime");

    stream_service();
    single_read_service();
    datagram_service();

    check(IP_CLOSE() == 0, "IP_CLOSE ends the program's start");
    check(IP_CLOSE() == -1, "every start ended: IP_CLOSE is -1");
    print("msvc consumer: every export and slot worked\n");
    ExitProcess(0);
}
