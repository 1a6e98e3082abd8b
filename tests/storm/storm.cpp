// A reproducible storm: application threads make random sequences of valid calls, raw
// loopback peers misbehave against the services, and the seam makes platform calls fail at a
// seeded rate. Everything random is drawn from the seed printed first, per thread and per
// round, so a failing seed replays the same schedule of calls and faults (thread interleavings
// aside). Invariants are checked as the storm runs and after every round, when everything it
// made has been finished and closed.
//
//   velmor_storm --seconds S --seed N [--faults PER_MILLION]
#include "platform/seam.h"
#include "reliability.h"
#include "service/service.h"
#include "storm_streams.h"
#include "support/service_support.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef VELMOR_STORM_SLOW
#define VELMOR_STORM_SLOW 1
#endif
#ifndef VELMOR_STORM_RESIDENT_CHECK
#define VELMOR_STORM_RESIDENT_CHECK 1
#endif

namespace velmor::storm {

using test::RawSocket;
using platform::Socket;
using platform::kNoSocket;

// ---- run-wide state --------------------------------------------------------------------------

// Bounds stretch by this factor where everything runs slower (sanitizers, Wine).
constexpr int kSlow = VELMOR_STORM_SLOW;
constexpr int kFinishBoundMs = 4000;
constexpr int kCloseBoundMs = 2000;
// A wait with a time-out may overrun it by a scheduling delay, never by much more.
constexpr int kTimeoutSlackMs = 1000;
constexpr int kMostResidentGrowthMb = 64;
constexpr int kServicesPerThread = 3;
constexpr int kClientsPerThread = 6;
// The most bytes a client connection sends in one stream. Where a blocking Send that waits for
// room never returns once its peer has closed (Wine), streams stay short enough that a Send
// never waits for room: the client's socket buffers take the whole stream.
constexpr uint32_t kLongestClientStream = VELMOR_STORM_LONGEST_CLIENT_STREAM;

uint64_t run_seed = 0;
// A call pattern to leave out (--avoid NAME), to look past a fault already found.
bool avoid_close_from_closed = false;
std::atomic<uint64_t> checks_passed{0};
std::atomic<uint64_t> api_calls{0};
std::atomic<uint64_t> callbacks_run{0};
std::atomic<int> failure_count{0};
// How much the checks that need a settled service had to look at.
std::atomic<uint64_t> streams_complete{0};
std::atomic<uint64_t> datagrams_whole{0};
std::atomic<uint64_t> session_ends{0};
std::atomic<int> boxes_shown{0};
platform::Lock failures_lock;
std::vector<std::string> failures;

void fail(const char *format, ...) {
    char text[512];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    const int count = failure_count.fetch_add(1) + 1;
    {
        platform::LockGuard guard(failures_lock);
        if (failures.size() < 50) failures.push_back(text);
    }
    if (count <= 20) {
        std::printf("storm: seed %llu: FAILED: %s\n", static_cast<unsigned long long>(run_seed), text);
        std::fflush(stdout);
    }
}

#define STORM_CHECK(condition, ...)                                          \
    do {                                                                     \
        if (condition) {                                                     \
            checks_passed.fetch_add(1, std::memory_order_relaxed);           \
        } else {                                                             \
            fail(__VA_ARGS__);                                               \
        }                                                                    \
    } while (0)

void count_call() { api_calls.fetch_add(1, std::memory_order_relaxed); }

void record_box(const char *, const char *) { boxes_shown.fetch_add(1); }

// What one storm thread is doing, for the watchdog: a call that never returns is a failure
// too, and the storm must end by itself.
struct Activity {
    std::atomic<int64_t> since_us{0};
    std::atomic<const char *> what{nullptr};
    // What the call was aimed at, when it is a client's: mode, behaviour and port of the
    // service (mode -1: the raw server).
    std::atomic<int> mode{-2};
    std::atomic<int> behaviour{0};
    std::atomic<int> port{0};
    std::atomic<int64_t> socket{-1};
};
constexpr int kMostActivities = 16;
Activity activities[kMostActivities];

class Doing {
public:
    Doing(int who, const char *what) : activity_(activities[who]) {
        activity_.since_us.store(platform::monotonic_us());
        activity_.what.store(what);
    }
    ~Doing() {
        activity_.what.store(nullptr);
        activity_.mode.store(-2);
    }
    void aimed_at(int mode, int behaviour, int port, velmor_socket socket) {
        activity_.socket.store(static_cast<int64_t>(socket));
        activity_.mode.store(mode);
        activity_.behaviour.store(behaviour);
        activity_.port.store(port);
    }

private:
    Activity &activity_;
};

// ---- phases -------------------------------------------------------------------------------

// Chaos: random calls. EndClients: every thread ends its clients and peers. EndServices: the
// owners wait for their sessions to settle, check what was delivered, and finish them.
enum Phase : int { kIdle, kChaos, kEndClients, kEndServices, kExit };
std::atomic<int> phase{kIdle};
std::atomic<int> round_number{0};
std::atomic<bool> round_has_faults{false};
std::atomic<int> acknowledged{0};

// A participant's part in the rounds, until the exit: `chaos(first)` again and again while the
// phase is chaos (`first` on its first call of the round), and `end(phase)` once in each end
// phase, which says whether the participant takes part in that phase (it is then counted as
// having done its part).
template <typename Chaos, typename End>
void follow_phases(Chaos chaos, End end) {
    int step_done = -1;
    for (;;) {
        const int now = phase.load();
        const int step = round_number.load() * 8 + now;
        if (now == kExit) return;
        if (now == kChaos) {
            chaos(step_done != step);
            step_done = step;
            continue;
        }
        if (step_done != step && (now == kEndClients || now == kEndServices)) {
            step_done = step;
            if (end(static_cast<Phase>(now))) acknowledged.fetch_add(1);
            continue;
        }
        platform::sleep_ms(1);
    }
}

// ---- who sent what ---------------------------------------------------------------------

// A client's stream as its sender knows it, by tag.
struct SentStream {
    uint64_t service_serial = 0;  // the storm service it was meant for (0: none known)
    uint32_t sent = 0;
    bool ended = false;
    bool orderly = false;  // ended with a plain close or half-close, everything sent counted
};

class SentStreams {
public:
    void update(uint32_t tag, const SentStream &stream) {
        platform::LockGuard guard(lock_);
        streams_[tag] = stream;
    }
    bool find(uint32_t tag, SentStream *out) {
        platform::LockGuard guard(lock_);
        auto found = streams_.find(tag);
        if (found == streams_.end()) return false;
        *out = found->second;
        return true;
    }
    void clear() {
        platform::LockGuard guard(lock_);
        streams_.clear();
    }

private:
    platform::Lock lock_;
    std::map<uint32_t, SentStream> streams_;
};
SentStreams sent_streams;

// Tags are unique in the run: the sender's number in the top bits, its count below.
uint32_t new_tag(int sender, uint32_t *counter) {
    *counter = (*counter + 1) & 0x03FFFFFF;
    if (*counter == 0) *counter = 1;
    return static_cast<uint32_t>(sender + 1) << 26 | *counter;
}

// ---- storm services ------------------------------------------------------------------------

enum class Behaviour { Fast, Slow, Echo };
const char *name_of(Behaviour behaviour) {
    return behaviour == Behaviour::Fast ? "fast" : behaviour == Behaviour::Slow ? "slow" : "echo";
}
const char *mode_name(int32_t mode) {
    return mode == SERVICE_DATAGRAM ? "datagram" : mode == SERVICE_STREAM ? "stream" : "single-read";
}

struct SessionRecord {
    bool accepted = false;
    bool refused = false;
    int closed_callbacks = 0;
    bool closed_by_close_session = false;
    bool given_up = false;  // the echo could not send a whole block and closed the session
    StreamCheck stream;
};

class StormService {
public:
    StormService(uint64_t serial_number, int owner_thread, int32_t service_mode, Behaviour how,
                 bool accept, bool closed)
        : serial(serial_number), owner(owner_thread), mode(service_mode), behaviour(how),
          with_accept(accept), with_closed(closed),
          dispatcher_random(derive(run_seed, 0xD15, serial_number)),
          poll_random(derive(run_seed, 0x9011, serial_number)) {}

    int32_t on_data(Connection *item);
    int32_t on_accept(Connection *session);
    void on_closed(Connection *session);

    const uint64_t serial;
    const int owner;
    const int32_t mode;
    const Behaviour behaviour;
    const bool with_accept;
    const bool with_closed;
    uint16_t port = 0;
    std::atomic<Service *> service{nullptr};

    platform::Lock lock;  // the records below; never held while calling into the library
    std::map<uint32_t, SessionRecord> sessions;
    std::vector<uint32_t> recent_ids;
    int live = 0;  // admitted and not yet ended, as far as the callbacks tell
    uint64_t items = 0;

private:
    bool reply_whole(Connection *item, const char *bytes, int32_t length);
    // The closed callback runs under the service's lock, so the first session lives while
    // it runs; the accept callback runs without it, and only compares the result with null.
    void check_first_session(uint32_t own_id);
    Random dispatcher_random;
    Random poll_random;
};

// Callbacks are plain functions: each service takes a slot, and the slot's functions find it.
constexpr int kServiceSlots = 64;
std::atomic<StormService *> service_slots[kServiceSlots];
platform::Lock slots_lock;

// Takes the first free slot of a table for `object`: its index, or -1 when all are taken.
template <typename T, int N>
int take_slot(std::atomic<T *> (&slots)[N], T *object) {
    platform::LockGuard guard(slots_lock);
    for (int i = 0; i < N; ++i) {
        if (slots[i].load() == nullptr) {
            slots[i].store(object, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

template <typename T, int N>
void free_slot(std::atomic<T *> (&slots)[N], int slot) {
    platform::LockGuard guard(slots_lock);
    slots[slot].store(nullptr, std::memory_order_release);
}

StormService *in_slot(int slot, const char *callback) {
    StormService *service = service_slots[slot].load(std::memory_order_acquire);
    STORM_CHECK(service != nullptr, "a %s callback of slot %d ran after FinishService returned",
                callback, slot);
    return service;
}

template <int I>
int32_t data_at(Connection *item) {
    StormService *service = in_slot(I, "data");
    return service ? service->on_data(item) : 0;
}
template <int I>
int32_t accept_at(Connection *session) {
    StormService *service = in_slot(I, "accept");
    return service ? service->on_accept(session) : 1;
}
template <int I>
void closed_at(Connection *session) {
    StormService *service = in_slot(I, "closed");
    if (service) service->on_closed(session);
}

// One callback per slot: `pick(std::integral_constant<int, I>())` gives slot I's.
template <typename Callback, int... I, typename Pick>
constexpr std::array<Callback, sizeof...(I)> table_of(std::integer_sequence<int, I...>, Pick pick) {
    return {{pick(std::integral_constant<int, I>())...}};
}
template <typename Callback, int Slots, typename Pick>
constexpr std::array<Callback, Slots> slot_table(Pick pick) {
    return table_of<Callback>(std::make_integer_sequence<int, Slots>(), pick);
}

const auto data_callbacks = slot_table<ConnectionFilter, kServiceSlots>(
    [](auto slot) { return &data_at<decltype(slot)::value>; });
const auto accept_callbacks = slot_table<ConnectionFilter, kServiceSlots>(
    [](auto slot) { return &accept_at<decltype(slot)::value>; });
const auto closed_callbacks = slot_table<ConnectionNotify, kServiceSlots>(
    [](auto slot) { return &closed_at<decltype(slot)::value>; });

int take_service_slot(StormService *service) { return take_slot(service_slots, service); }
void free_service_slot(int slot) { free_slot(service_slots, slot); }

// The live services, for peers to aim at and for other threads' CloseSession. A service is
// taken out (under the lock) before it is finished, and calls on it from other threads are
// made under the lock, so none reaches a finished service. Callbacks never take it.
struct Target {
    StormService *service = nullptr;
    uint16_t port = 0;
    int32_t mode = 0;
    Behaviour behaviour = Behaviour::Fast;
    uint64_t serial = 0;
    int owner = -1;
};
platform::Lock registry_lock;
std::vector<StormService *> registry;

void register_service(StormService *service) {
    platform::LockGuard guard(registry_lock);
    registry.push_back(service);
}
void unregister_service(StormService *service) {
    platform::LockGuard guard(registry_lock);
    for (std::size_t i = 0; i < registry.size(); ++i) {
        if (registry[i] == service) {
            registry.erase(registry.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}
// A live service of `mode` (-1: any), or one with port 0 when none.
Target pick_target(Random &random, int32_t mode) {
    platform::LockGuard guard(registry_lock);
    std::vector<StormService *> fitting;
    for (StormService *service : registry) {
        if (mode < 0 || service->mode == mode) fitting.push_back(service);
    }
    Target target;
    if (fitting.empty()) return target;
    StormService *service = fitting[random.below(static_cast<uint32_t>(fitting.size()))];
    target.service = service;
    target.port = service->port;
    target.mode = service->mode;
    target.behaviour = service->behaviour;
    target.serial = service->serial;
    target.owner = service->owner;
    return target;
}

// Raw loopback server of the storm (its port, 0 when none): it echoes or stays silent, as
// every server of the storm does, so that whatever a client reads is a prefix of what it sent.
std::atomic<uint16_t> raw_server_port{0};

// ---- service callbacks ------------------------------------------------------------------

bool StormService::reply_whole(Connection *item, const char *bytes, int32_t length) {
    // The session's socket is non-blocking with a 4096-byte buffer; a block that does not go
    // whole within the bound is given up rather than left with a hole.
    const int64_t deadline = platform::monotonic_us() + 50000;
    int32_t done = 0;
    while (done < length) {
        const int32_t sent = item->Send(bytes + done, length - done);
        if (sent > 0) {
            done += sent;
            continue;
        }
        if (sent < 0 && !platform::last_call_would_block()) return false;
        if (platform::monotonic_us() >= deadline) return false;
        platform::sleep_ms(1);
    }
    return true;
}

void StormService::check_first_session(uint32_t own_id) {
    const char *where = "closed callback";
    const uint32_t except_id = own_id;
    Service *own = service.load(std::memory_order_acquire);
    if (!own) return;
    count_call();
    Connection *first = own->FirstSession();
    STORM_CHECK(first != nullptr, "closed callback of session %u: FirstSession gave none, though "
                "the session is still listed", own_id);
    if (!first) return;
    const uint32_t id = first->GetId();
    const char *peer = first->GetPeerName();
    STORM_CHECK(peer && (std::strcmp(peer, "<<Unknown>>") == 0 || std::strncmp(peer, "127.", 4) == 0),
                "%s: FirstSession's peer text is \"%s\"", where, peer ? peer : "(null)");
    if (!with_accept) return;
    platform::LockGuard guard(lock);
    auto found = sessions.find(id);
    const bool known = found != sessions.end() && found->second.accepted;
    STORM_CHECK(known, "%s (%s service %llu): FirstSession gave id %u, never admitted", where,
                mode_name(mode), static_cast<unsigned long long>(serial), id);
    if (known && id != except_id) {
        STORM_CHECK(found->second.closed_callbacks == 0 && !found->second.closed_by_close_session,
                    "%s: FirstSession gave session %u, which had ended", where, id);
    }
}

int32_t StormService::on_data(Connection *item) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const uint32_t id = item->GetId();
    const char *data = item->GetData();
    const int32_t length = item->GetDataLength();
    {
        platform::LockGuard guard(lock);
        ++items;
    }
    STORM_CHECK(length >= 0 && length <= 4096, "%s item of %d bytes", mode_name(mode), length);
    STORM_CHECK(data != nullptr || length == 0, "%s item without data but with length %d",
                mode_name(mode), length);
    if (data && length >= 0) {
        STORM_CHECK(data[length] == '\0', "%s item of %d bytes not followed by a 0 byte",
                    mode_name(mode), length);
    }

    if (mode == SERVICE_STREAM) {
        STORM_CHECK(id != 0 && data != nullptr && length > 0,
                    "stream item: id %u, data %p, length %d", id, static_cast<const void *>(data), length);
        bool give_back = false;
        {
            platform::LockGuard guard(lock);
            SessionRecord &record = sessions[id];
            if (with_accept) {
                STORM_CHECK(record.accepted, "stream item of session %u, which the accept "
                            "callback never admitted", id);
            }
            if (data && length > 0 && !record.stream.broken()) {
                record.stream.feed(data, static_cast<uint32_t>(length));
                STORM_CHECK(!record.stream.broken(), "stream service %llu, session %u: %s",
                            static_cast<unsigned long long>(serial), id, record.stream.why().c_str());
            }
            give_back = behaviour == Behaviour::Echo && !record.given_up;
        }
        if (give_back && data && !reply_whole(item, data, length)) {
            {
                platform::LockGuard guard(lock);
                sessions[id].given_up = true;
            }
            Service *own = service.load(std::memory_order_acquire);
            count_call();
            if (own && own->CloseSession(id) == 0) {
                platform::LockGuard guard(lock);
                SessionRecord &record = sessions[id];
                STORM_CHECK(record.closed_callbacks == 0,
                            "CloseSession(%u) gave 0 after its closed callback", id);
                record.closed_by_close_session = true;
                if (live > 0) --live;
            }
        }
    } else if (mode == SERVICE_STREAM_ONCE) {
        if (data && length > 0) {
            StreamCheck request;
            request.feed(data, static_cast<uint32_t>(length));
            STORM_CHECK(!request.broken(), "single-read service %llu, item %u: %s",
                        static_cast<unsigned long long>(serial), id, request.why().c_str());
            if (behaviour == Behaviour::Echo) reply_whole(item, data, length);
        }
    } else {
        if (data && length > 0) {
            StreamCheck datagram;
            datagram.feed(data, static_cast<uint32_t>(length));
            const bool whole = !datagram.broken() && datagram.has_header() &&
                               datagram.kind() == 'D' &&
                               datagram.received() == std::min<uint64_t>(datagram.declared(), 4096);
            STORM_CHECK(whole, "datagram service %llu: a datagram of %d bytes that no one sent "
                        "whole (%s; declared %u)", static_cast<unsigned long long>(serial), length,
                        datagram.broken() ? datagram.why().c_str() : "cut", datagram.declared());
            if (whole) datagrams_whole.fetch_add(1, std::memory_order_relaxed);
        }
        // A datagram item has no sender: a send-to from it has nowhere to go, and must not
        // harm the service's socket.
        if (behaviour == Behaviour::Echo) {
            count_call();
            item->SendDatagram(data ? data : "", length);
        }
    }

    if (behaviour == Behaviour::Slow) platform::sleep_ms(static_cast<int>(1 + dispatcher_random.below(5)));
    return 0;
}

int32_t StormService::on_accept(Connection *session) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const uint32_t id = session->GetId();
    STORM_CHECK(id != 0, "accept callback: a session without id");
    const char *peer = session->GetPeerName();
    STORM_CHECK(peer && (std::strcmp(peer, "<<Unknown>>") == 0 || std::strncmp(peer, "127.", 4) == 0),
                "accept callback: peer text \"%s\"", peer ? peer : "(null)");
    Service *own = service.load(std::memory_order_acquire);
    if (own) {
        count_call();
        own->FirstSession();
    }
    const bool refuse = poll_random.per_thousand(80);
    platform::LockGuard guard(lock);
    STORM_CHECK(sessions.find(id) == sessions.end(), "session id %u admitted twice", id);
    SessionRecord &record = sessions[id];
    record.accepted = !refuse;
    record.refused = refuse;
    if (!refuse) {
        ++live;
        if (recent_ids.size() < 64) {
            recent_ids.push_back(id);
        } else {
            recent_ids[poll_random.below(64)] = id;
        }
    }
    return refuse ? 0 : 1;
}

void StormService::on_closed(Connection *session) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const uint32_t id = session->GetId();
    check_first_session(id);
    uint32_t other = 0;
    {
        platform::LockGuard guard(lock);
        SessionRecord &record = sessions[id];
        STORM_CHECK(record.closed_callbacks == 0, "session %u: a second closed callback", id);
        STORM_CHECK(!record.closed_by_close_session,
                    "session %u: a closed callback after CloseSession closed it", id);
        if (with_accept) {
            STORM_CHECK(record.accepted, "closed callback for session %u, never admitted", id);
        }
        ++record.closed_callbacks;
        session_ends.fetch_add(1, std::memory_order_relaxed);
        if (live > 0) --live;
        // Closing another session from a closed callback is allowed; sometimes do it.
        if (!recent_ids.empty() && poll_random.per_thousand(150) && !avoid_close_from_closed)
            other = recent_ids[poll_random.below(static_cast<uint32_t>(recent_ids.size()))];
    }
    if (other != 0 && other != id) {
        Service *own = service.load(std::memory_order_acquire);
        count_call();
        if (own && own->CloseSession(other) == 0) {
            platform::LockGuard guard(lock);
            SessionRecord &record = sessions[other];
            STORM_CHECK(record.closed_callbacks == 0 && !record.closed_by_close_session,
                        "CloseSession(%u) from a closed callback gave 0 for an ended session", other);
            record.closed_by_close_session = true;
            if (live > 0) --live;
        }
    }
}

// ---- client connections -----------------------------------------------------------------

// What a connection with a receive callback saw, written by its receiver thread.
struct ReceiverRecord {
    std::atomic<int> blocks{0};
    std::atomic<int> closes{0};
    std::atomic<int> blocks_after_close{0};
    std::atomic<uint32_t> sent{0};  // what the application sent so far, for the echo check
    platform::Lock lock;
    StreamCheck echo;
    explicit ReceiverRecord(uint32_t tag) : echo(tag) {}
};

constexpr int kReceiverSlots = 64;
std::atomic<ReceiverRecord *> receiver_slots[kReceiverSlots];

ReceiverRecord *receiver_in(int slot) {
    ReceiverRecord *record = receiver_slots[slot].load(std::memory_order_acquire);
    STORM_CHECK(record != nullptr, "a receive callback of slot %d ran after CloseConnection", slot);
    return record;
}

template <int I>
void receive_at(Connection *connection) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    ReceiverRecord *record = receiver_in(I);
    if (!record) return;
    const char *data = connection->GetData();
    const int32_t length = connection->GetDataLength();
    STORM_CHECK(data && length > 0 && length <= 4096 && data[length] == '\0',
                "receive callback: block %p of %d bytes", static_cast<const void *>(data), length);
    record->blocks.fetch_add(1);
    if (record->closes.load() != 0) record->blocks_after_close.fetch_add(1);
    if (!data || length <= 0) return;
    platform::LockGuard guard(record->lock);
    if (record->echo.broken()) return;
    record->echo.feed(data, static_cast<uint32_t>(length));
    STORM_CHECK(!record->echo.broken(), "receive callback: %s", record->echo.why().c_str());
    STORM_CHECK(record->echo.received() <= record->sent.load(),
                "receive callback: %llu bytes back of %u sent",
                static_cast<unsigned long long>(record->echo.received()), record->sent.load());
}
template <int I>
void receiver_closed_at(Connection *) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    ReceiverRecord *record = receiver_in(I);
    if (!record) return;
    STORM_CHECK(record->closes.fetch_add(1) == 0, "a second close callback on one connection");
}
const auto receive_callbacks = slot_table<ConnectionNotify, kReceiverSlots>(
    [](auto slot) { return &receive_at<decltype(slot)::value>; });
const auto receiver_close_callbacks = slot_table<ConnectionNotify, kReceiverSlots>(
    [](auto slot) { return &receiver_closed_at<decltype(slot)::value>; });

int take_receiver_slot(ReceiverRecord *record) { return take_slot(receiver_slots, record); }
void free_receiver_slot(int slot) { free_slot(receiver_slots, slot); }

// A client connection of an application thread.
struct Client {
    Connection *connection = nullptr;
    int32_t type = CONNECTION_STREAM;
    bool has_socket = true;
    Target target;
    bool raw_server = false;
    int receiver_slot = -1;
    std::unique_ptr<ReceiverRecord> receiver;
    uint32_t tag = 0;
    uint32_t declared = 0;
    uint32_t sent = 0;
    StreamCheck echo;
    char kind = 'S';
};

// ---- application threads ------------------------------------------------------------------

uint64_t next_service_serial(int thread) {
    static std::atomic<uint32_t> counter{0};
    return static_cast<uint64_t>(thread + 1) << 32 | (counter.fetch_add(1) + 1);
}

timeval milliseconds_of(int value) { return test::milliseconds(value); }

class AppThread {
public:
    explicit AppThread(int index) : index_(index) {}
    void run();

private:
    void act();
    void begin_service();
    void finish_service(std::size_t which);
    void open_client();
    void operate(Client &client);
    void close_client(std::size_t which);
    void close_session();
    void first_session();
    void end_clients();
    void end_services();
    void settle(StormService *service);
    void send_piece(Client &client, uint32_t count);
    void receive(Client &client, bool transact);
    void start_stream(Client &client, char kind);
    void record_stream(const Client &client, bool ended, bool orderly);
    bool may_wait_without_limit(const Client &client);

    const int index_;
    Random random_;
    uint32_t tags_ = 0;
    std::vector<StormService *> services_;
    std::vector<std::unique_ptr<Client>> clients_;
};

void AppThread::run() {
    follow_phases(
        [this](bool first) {
            if (first) {
                random_ = Random(derive(run_seed, 0xA99, static_cast<uint64_t>(index_),
                                        static_cast<uint64_t>(round_number.load())));
            }
            act();
        },
        [this](Phase now) {
            if (now == kEndClients) end_clients();
            if (now == kEndServices) end_services();
            return true;
        });
}

void AppThread::act() {
    const uint32_t pick = random_.below(1000);
    if (pick < 90) {
        if (services_.size() < kServicesPerThread) begin_service();
    } else if (pick < 130) {
        if (!services_.empty()) finish_service(random_.below(static_cast<uint32_t>(services_.size())));
    } else if (pick < 260) {
        if (clients_.size() < kClientsPerThread) open_client();
    } else if (pick < 320) {
        if (!clients_.empty()) close_client(random_.below(static_cast<uint32_t>(clients_.size())));
    } else if (pick < 800) {
        if (!clients_.empty()) operate(*clients_[random_.below(static_cast<uint32_t>(clients_.size()))]);
    } else if (pick < 900) {
        close_session();
    } else if (pick < 950) {
        first_session();
    } else if (pick < 970) {
        // A start of the socket layer of the application's own, made and ended.
        Doing doing(index_, "IP_OPEN/IP_CLOSE");
        count_call();
        if (IP_OPEN() == 0) {
            count_call();
            STORM_CHECK(IP_CLOSE() == 0, "IP_CLOSE after a successful IP_OPEN failed");
        }
    } else if (pick < 980) {
        Doing doing(index_, "resolve_addr");
        count_call();
        STORM_CHECK(resolve_addr("127.0.0.1") == test::loopback_address(),
                    "resolve_addr(\"127.0.0.1\") is not the loopback address");
    } else {
        platform::sleep_ms(static_cast<int>(random_.below(3)));
    }
}

void AppThread::begin_service() {
    const int32_t mode = static_cast<int32_t>(random_.below(3));
    const Behaviour behaviour = static_cast<Behaviour>(random_.below(3));
    const bool with_accept = random_.per_thousand(600);
    const bool with_closed = random_.per_thousand(700);
    auto *storm_service = new StormService(next_service_serial(index_), index_, mode, behaviour,
                                           with_accept, with_closed);
    const int slot = take_service_slot(storm_service);
    if (slot < 0) {
        delete storm_service;
        return;
    }
    Doing doing(index_, "BeginService");
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint16_t port = 0;
        {
            seam::Exempt exempt;
            port = test::free_port(mode == SERVICE_DATAGRAM);
        }
        if (port == 0) continue;
        count_call();
        if (IP_OPEN() != 0) continue;
        storm_service->port = port;
        Service *untouched = reinterpret_cast<Service *>(0x1234);
        Service *out = untouched;
        count_call();
        const int32_t result = BeginService(mode, port, data_callbacks[slot],
                                            with_accept ? accept_callbacks[slot] : nullptr,
                                            with_closed ? closed_callbacks[slot] : nullptr, &out);
        if (result == 0) {
            STORM_CHECK(out != untouched && out != nullptr, "BeginService gave 0 without a service");
            storm_service->service.store(out, std::memory_order_release);
            count_call();
            STORM_CHECK(out->IsRunning() == 1, "a service just begun is not running");
            register_service(storm_service);
            services_.push_back(storm_service);
            return;
        }
        STORM_CHECK(out == untouched, "BeginService failed and still wrote its result");
    }
    free_service_slot(slot);
    delete storm_service;
}

void AppThread::finish_service(std::size_t which) {
    StormService *storm_service = services_[which];
    services_.erase(services_.begin() + static_cast<std::ptrdiff_t>(which));
    unregister_service(storm_service);
    Service *service = storm_service->service.load();
    {
        Doing doing(index_, "FinishService");
        doing.aimed_at(storm_service->mode, static_cast<int>(storm_service->behaviour),
                       storm_service->port, VELMOR_NO_SOCKET);
        const int64_t start = platform::monotonic_us();
        count_call();
        FinishService(service);
        const int64_t took = test::elapsed_ms_since(start);
        STORM_CHECK(took < kFinishBoundMs * kSlow, "FinishService (%s, %s) took %lld ms",
                    mode_name(storm_service->mode), name_of(storm_service->behaviour),
                    static_cast<long long>(took));
    }
    int slot = -1;
    for (int i = 0; i < kServiceSlots; ++i) {
        if (service_slots[i].load() == storm_service) slot = i;
    }
    if (slot >= 0) free_service_slot(slot);
    delete storm_service;
}

void AppThread::start_stream(Client &client, char kind) {
    client.kind = kind;
    client.tag = new_tag(index_, &tags_);
    const uint32_t size = random_.per_thousand(100) ? random_.between(20000, 200000)
                                                     : random_.between(kHeaderLength, 8000);
    client.declared = std::min<uint32_t>({size, kind == 'Q' ? 4000u : size, kLongestClientStream});
    client.sent = 0;
    client.echo = StreamCheck(client.tag);
    record_stream(client, false, false);
}

void AppThread::record_stream(const Client &client, bool ended, bool orderly) {
    if (client.type != CONNECTION_STREAM) return;
    SentStream stream;
    stream.service_serial = client.raw_server ? 0 : client.target.serial;
    stream.sent = client.sent;
    stream.ended = ended;
    stream.orderly = orderly;
    sent_streams.update(client.tag, stream);
}

void AppThread::open_client() {
    auto client = std::make_unique<Client>();
    const uint32_t kind = random_.below(10);
    int32_t mode = SERVICE_STREAM;
    if (kind < 2) mode = SERVICE_STREAM_ONCE;
    if (kind >= 2 && kind < 4) mode = SERVICE_DATAGRAM;
    client->type = mode == SERVICE_DATAGRAM ? CONNECTION_DATAGRAM : CONNECTION_STREAM;
    uint16_t port = 0;
    if (kind == 9 && raw_server_port.load() != 0) {
        client->raw_server = true;
        port = raw_server_port.load();
    } else {
        client->target = pick_target(random_, mode);
        port = client->target.port;
    }
    if (port == 0) {
        // Nothing of that kind lives: a port that nothing listens on must be refused.
        seam::Exempt exempt;
        port = test::free_port(mode == SERVICE_DATAGRAM);
    }
    const bool with_receiver = client->type == CONNECTION_STREAM && random_.per_thousand(350);
    ConnectionNotify on_receive = nullptr;
    ConnectionNotify on_close = nullptr;
    start_stream(*client, mode == SERVICE_STREAM_ONCE ? 'Q' : mode == SERVICE_DATAGRAM ? 'D'
                          : client->raw_server       ? 'C'
                                                     : 'S');
    if (with_receiver) {
        client->receiver = std::make_unique<ReceiverRecord>(client->tag);
        client->receiver_slot = take_receiver_slot(client->receiver.get());
        if (client->receiver_slot < 0) {
            client->receiver.reset();
        } else {
            on_receive = receive_callbacks[client->receiver_slot];
            if (random_.per_thousand(800)) on_close = receiver_close_callbacks[client->receiver_slot];
        }
    }
    const char *host = random_.per_thousand(100) ? "localhost" : "127.0.0.1";
    Connection *const untouched = reinterpret_cast<Connection *>(0x5678);
    Connection *out = untouched;
    int32_t result;
    {
        Doing doing(index_, "OpenConnection");
        count_call();
        result = OpenConnection(host, port, client->type, on_receive, on_close, &out);
    }
    if (result != 0) {
        STORM_CHECK(out == untouched, "OpenConnection failed and still wrote its result");
        if (client->receiver_slot >= 0) free_receiver_slot(client->receiver_slot);
        return;
    }
    STORM_CHECK(out != untouched && out != nullptr, "OpenConnection gave 0 without a connection");
    client->connection = out;
    count_call();
    STORM_CHECK(out->GetId() == 0, "a client connection has session id %u", out->GetId());
    clients_.push_back(std::move(client));
}

void AppThread::send_piece(Client &client, uint32_t count) {
    Connection *connection = client.connection;
    if (client.type == CONNECTION_DATAGRAM) {
        // Every datagram is a whole stream of its own.
        const uint32_t tag = new_tag(index_, &tags_);
        uint32_t length = random_.per_thousand(50) ? 0 : random_.between(kHeaderLength, 1400);
        if (random_.per_thousand(20)) length = 5000;  // longer than a service reads
        const std::string datagram = length == 0 ? std::string() : piece_of('D', tag, length, 0, length);
        Doing doing(index_, "SendDatagram");
        count_call();
        const int32_t sent = connection->SendDatagram(datagram.data(), static_cast<int32_t>(datagram.size()));
        STORM_CHECK(sent == -1 || sent == static_cast<int32_t>(datagram.size()),
                    "SendDatagram of %u bytes sent %d", length, sent);
        return;
    }
    if (client.sent >= client.declared) return;
    count = std::min(count, client.declared - client.sent);
    const std::string bytes = piece_of(client.kind, client.tag, client.declared, client.sent, count);
    int32_t sent;
    // The echo may come back before Send returns: the receiver's bound is raised first.
    if (client.receiver) client.receiver->sent.store(client.sent + count);
    {
        Doing doing(index_, "Send");
        doing.aimed_at(client.raw_server ? -1 : client.target.mode,
                       static_cast<int>(client.target.behaviour), client.raw_server ? 0 : client.target.port,
                       client.connection->GetSocket());
        count_call();
        sent = connection->Send(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    STORM_CHECK(sent >= -1 && sent <= static_cast<int32_t>(count), "Send of %u bytes gave %d", count, sent);
    if (sent > 0) client.sent += static_cast<uint32_t>(sent);
    if (client.receiver) client.receiver->sent.store(client.sent);
    record_stream(client, false, false);
}

bool AppThread::may_wait_without_limit(const Client &client) {
    // Only against this thread's own echo service (which it will not finish meanwhile), with
    // echo still owed, and with room among its sessions: something will answer or close.
    if (client.raw_server || client.target.owner != index_ || client.type != CONNECTION_STREAM ||
        client.target.behaviour != Behaviour::Echo || client.target.mode != SERVICE_STREAM)
        return false;
    if (client.echo.received() >= client.sent || client.echo.broken()) return false;
    for (StormService *service : services_) {
        if (service->serial != client.target.serial) continue;
        platform::LockGuard guard(service->lock);
        return service->live < 32;
    }
    return false;
}

void AppThread::receive(Client &client, bool transact) {
    Connection *connection = client.connection;
    const int limit_ms = random_.between(0, 50);
    bool unlimited = random_.per_thousand(150) && may_wait_without_limit(client);
    // Transact's send may fail unseen; then nothing is owed, so only without faults.
    if (transact && unlimited && round_has_faults.load()) unlimited = false;
    timeval timeout = milliseconds_of(limit_ms);
    char buffer[8192];
    int32_t size = static_cast<int32_t>(1 + random_.below(sizeof buffer));
    const int32_t asked = size;
    int32_t result;
    const int64_t start = platform::monotonic_us();
    if (transact) {
        const uint32_t count =
            client.sent < client.declared ? std::min<uint32_t>(client.declared - client.sent, 1 + random_.below(512)) : 0;
        const std::string bytes =
            count ? piece_of(client.kind, client.tag, client.declared, client.sent, count) : std::string();
        Doing doing(index_, unlimited ? "Transact without time-out" : "Transact");
        count_call();
        result = connection->Transact(bytes.data(), static_cast<int32_t>(bytes.size()), buffer,
                                      &size, unlimited ? nullptr : &timeout);
        // Transact does not say whether its send went: counted as sent, and the stream ends
        // here, so that a send that failed unseen can only cut it short, never leave a hole.
        if (count > 0) {
            client.sent += count;
            client.declared = client.sent;
            if (client.receiver) client.receiver->sent.store(client.sent);
            record_stream(client, false, false);
        }
    } else {
        Doing doing(index_, unlimited ? "Receive without time-out" : "Receive");
        count_call();
        result = connection->Receive(buffer, &size, unlimited ? nullptr : &timeout);
    }
    const int64_t took = test::elapsed_ms_since(start);
    if (!unlimited) {
        STORM_CHECK(took <= limit_ms + kTimeoutSlackMs * kSlow, "%s with a %d ms time-out took %lld ms",
                    transact ? "Transact" : "Receive", limit_ms, static_cast<long long>(took));
    }
    STORM_CHECK((result == 0 && size > 0 && size <= asked) || (result == -1 && size == 0),
                "%s gave %d with size %d of %d", transact ? "Transact" : "Receive", result, size, asked);
    if (result == 0 && size > 0 && client.type == CONNECTION_STREAM && !client.echo.broken()) {
        client.echo.feed(buffer, static_cast<uint32_t>(size));
        STORM_CHECK(!client.echo.broken(), "a client read back bytes it never sent: %s",
                    client.echo.why().c_str());
        STORM_CHECK(client.echo.received() <= client.sent, "a client read back %llu bytes of %u sent",
                    static_cast<unsigned long long>(client.echo.received()), client.sent);
    }
    if (result == 0 && client.type == CONNECTION_DATAGRAM) {
        // No service answers datagrams; a peer aiming at a port that a finished service let go
        // may reach this socket, but only with a whole datagram of the storm.
        StreamCheck datagram;
        datagram.feed(buffer, static_cast<uint32_t>(size));
        STORM_CHECK(!datagram.broken() && datagram.kind() == 'D',
                    "a datagram client received %d bytes that no storm datagram holds", size);
    }
}

void AppThread::operate(Client &client) {
    Connection *connection = client.connection;
    const uint32_t pick = random_.below(100);
    if (client.receiver) {
        // With the receiver running only Send may be called, from any thread.
        send_piece(client, 1 + random_.below(pick < 10 ? 16000 : 2000));
        return;
    }
    if (pick < 40) {
        send_piece(client, 1 + random_.below(pick < 4 ? 16000 : 2000));
    } else if (pick < 70) {
        receive(client, false);
    } else if (pick < 85) {
        if (client.type == CONNECTION_STREAM) receive(client, true);
    } else if (pick < 90) {
        Doing doing(index_, "GetPeerName");
        count_call();
        const char *peer = connection->GetPeerName();
        STORM_CHECK(peer && std::strlen(peer) < 256, "a client's peer text is too long or null");
    } else if (client.type == CONNECTION_STREAM && client.kind != 'Q') {
        // Close, then open the same object again, to another service.
        record_stream(client, true, client.target.behaviour != Behaviour::Echo && !client.raw_server);
        {
            Doing doing(index_, "Close");
            count_call();
            connection->Close();
        }
        count_call();
        STORM_CHECK(connection->GetSocket() == VELMOR_NO_SOCKET, "Close left a socket");
        Target target = pick_target(random_, SERVICE_STREAM);
        if (target.port == 0) return;
        client.target = target;
        client.raw_server = false;
        start_stream(client, 'S');
        Doing doing(index_, "Connect");
        count_call();
        client.has_socket = connection->Connect("127.0.0.1", target.port) == 0;
        if (!client.has_socket) record_stream(client, true, false);
    }
}

void AppThread::close_client(std::size_t which) {
    std::unique_ptr<Client> client = std::move(clients_[which]);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(which));
    // A plain close after a peer that never answered is an orderly end; unread echoed bytes
    // would turn it into a reset, so only streams to silent services count as orderly.
    const bool orderly = client->target.behaviour != Behaviour::Echo && !client->raw_server;
    record_stream(*client, true, orderly);
    {
        Doing doing(index_, "CloseConnection");
        const int64_t start = platform::monotonic_us();
        count_call();
        CloseConnection(client->connection);
        const int64_t took = test::elapsed_ms_since(start);
        STORM_CHECK(took < kCloseBoundMs * kSlow, "CloseConnection took %lld ms%s",
                    static_cast<long long>(took), client->receiver ? " (with a receiver)" : "");
    }
    if (client->receiver) {
        STORM_CHECK(client->receiver->closes.load() <= 1, "more than one close callback");
        STORM_CHECK(client->receiver->blocks_after_close.load() == 0,
                    "a receive callback after the close callback");
        free_receiver_slot(client->receiver_slot);
    }
}

void AppThread::close_session() {
    // On any live service, under the registry's lock so that its owner cannot finish it
    // meanwhile: a live id, one that ended, another service's, or one never handed out.
    platform::LockGuard guard(registry_lock);
    if (registry.empty()) return;
    StormService *service = registry[random_.below(static_cast<uint32_t>(registry.size()))];
    StormService *other = registry[random_.below(static_cast<uint32_t>(registry.size()))];
    uint32_t id = 0;
    bool known_dead = false;
    const uint32_t kind = random_.below(10);
    if (kind < 6) {
        platform::LockGuard records(service->lock);
        if (!service->recent_ids.empty())
            id = service->recent_ids[random_.below(static_cast<uint32_t>(service->recent_ids.size()))];
    } else if (kind < 8 && other != service) {
        platform::LockGuard records(other->lock);
        if (!other->recent_ids.empty()) {
            id = other->recent_ids[random_.below(static_cast<uint32_t>(other->recent_ids.size()))];
            known_dead = true;  // ids are unique in the process: never this service's
        }
    } else {
        id = 0xC0000000u + random_.below(1000);  // above every id handed out
        known_dead = true;
    }
    if (id == 0) return;
    if (!known_dead) {
        platform::LockGuard records(service->lock);
        auto found = service->sessions.find(id);
        known_dead = found == service->sessions.end() || found->second.refused ||
                     found->second.closed_callbacks > 0 || found->second.closed_by_close_session;
        // A session of a service without closed callback may have ended unseen; ids of a
        // service without accept callback are learnt from items only.
    }
    int32_t result;
    {
        Doing doing(index_, "CloseSession");
        count_call();
        result = service->service.load()->CloseSession(id);
    }
    STORM_CHECK(result == 0 || result == -1, "CloseSession gave %d", result);
    if (known_dead) {
        STORM_CHECK(result == -1, "CloseSession(%u) gave %d for a session that had ended or "
                    "was never this service's", id, result);
    }
    if (result == 0) {
        platform::LockGuard records(service->lock);
        SessionRecord &record = service->sessions[id];
        STORM_CHECK(record.closed_callbacks == 0 && !record.closed_by_close_session,
                    "CloseSession(%u) gave 0 for a session already ended", id);
        record.closed_by_close_session = true;
        if (service->live > 0) --service->live;
    }
}

void AppThread::first_session() {
    platform::LockGuard guard(registry_lock);
    if (registry.empty()) return;
    StormService *service = registry[random_.below(static_cast<uint32_t>(registry.size()))];
    Doing doing(index_, "FirstSession");
    count_call();
    // Off the poll thread the pointer may be gone the moment the call returns: it is only
    // compared with null, never used.
    const bool some = service->service.load()->FirstSession() != nullptr;
    if (some && service->with_accept && service->mode == SERVICE_STREAM) {
        platform::LockGuard records(service->lock);
        bool any = false;
        for (const auto &entry : service->sessions) any = any || entry.second.accepted;
        STORM_CHECK(any, "FirstSession gave a session before any was admitted");
    }
    if (service->mode == SERVICE_DATAGRAM) {
        STORM_CHECK(!some, "a datagram service has a session");
    }
}

void AppThread::end_clients() {
    while (!clients_.empty()) close_client(clients_.size() - 1);
}

void AppThread::settle(StormService *service) {
    // Every client is gone by now. Without faults in the round, a persistent session whose
    // client ended its stream in order must have had all of it delivered, in order, before
    // the service is finished; and every admitted session must end.
    if (service->mode != SERVICE_STREAM || round_has_faults.load()) return;
    const int bound_ms = 5000 * kSlow;
    const int64_t start = platform::monotonic_us();
    bool all_ended = service->with_closed;
    for (;;) {
        std::vector<std::string> missing;
        bool sessions_pending = false;
        uint64_t candidates = 0;
        {
            platform::LockGuard guard(service->lock);
            for (const auto &entry : service->sessions) {
                const SessionRecord &record = entry.second;
                if (!record.accepted && service->with_accept) continue;
                if (service->with_closed && record.closed_callbacks == 0 &&
                    !record.closed_by_close_session)
                    sessions_pending = true;
                if (service->behaviour == Behaviour::Echo || record.closed_by_close_session ||
                    !record.stream.has_header() || record.stream.broken())
                    continue;
                SentStream sent;
                if (!sent_streams.find(record.stream.tag(), &sent)) continue;
                if (!sent.ended || !sent.orderly || sent.service_serial != service->serial) continue;
                ++candidates;
                if (record.stream.received() != sent.sent) {
                    char text[160];
                    std::snprintf(text, sizeof text, "session %u (tag %08x) delivered %llu of %u bytes",
                                  entry.first, record.stream.tag(),
                                  static_cast<unsigned long long>(record.stream.received()), sent.sent);
                    missing.push_back(text);
                }
            }
        }
        if ((missing.empty() && !sessions_pending) || test::elapsed_ms_since(start) > bound_ms) {
            for (const std::string &text : missing)
                fail("stream service %llu (%s): after its client ended in order, %s",
                     static_cast<unsigned long long>(service->serial), name_of(service->behaviour),
                     text.c_str());
            STORM_CHECK(missing.empty(), "stream delivery incomplete");
            if (missing.empty()) streams_complete.fetch_add(candidates);
            if (all_ended) {
                STORM_CHECK(!sessions_pending, "stream service %llu: a session did not end within "
                            "%d ms of its client", static_cast<unsigned long long>(service->serial),
                            bound_ms);
            }
            return;
        }
        platform::sleep_ms(5);
    }
}

void AppThread::end_services() {
    for (StormService *service : services_) settle(service);
    while (!services_.empty()) finish_service(services_.size() - 1);
}

// ---- misbehaving peers (their own threads, out of the seam's reach) ------------------------

class Peer {
public:
    explicit Peer(int index) : index_(index) {}
    void run();

private:
    void act();
    void stream_client(const Target &target);
    void probe(const Target &target);
    void burst(const Target &target);
    void datagrams(const Target &target);
    void single_read(const Target &target);
    // Sends bytes of the stream on a non-blocking socket until `count` went or the time is up.
    uint32_t push(Socket socket, char kind, uint32_t tag, uint32_t declared, uint32_t *sent,
                  uint32_t count, int within_ms);
    // Reads what is there (within `within_ms`) and checks it is a prefix of what was sent.
    bool read_back(Socket socket, StreamCheck &echo, uint32_t sent, int within_ms);

    const int index_;
    Random random_;
    uint32_t tags_ = 0;
};

void Peer::run() {
    seam::Exempt exempt;
    follow_phases(
        [this](bool first) {
            if (first) {
                random_ = Random(derive(run_seed, 0xBEE, static_cast<uint64_t>(index_),
                                        static_cast<uint64_t>(round_number.load())));
            }
            Doing doing(index_, "peer");
            act();
        },
        [](Phase now) { return now == kEndClients; });
}

void Peer::act() {
    const uint32_t pick = random_.below(100);
    const Target target = pick_target(random_, pick < 55 ? SERVICE_STREAM : pick < 75 ? SERVICE_STREAM_ONCE : SERVICE_DATAGRAM);
    if (target.port == 0) {
        platform::sleep_ms(2);
        return;
    }
    if (target.mode == SERVICE_DATAGRAM) return datagrams(target);
    if (target.mode == SERVICE_STREAM_ONCE) return random_.per_thousand(150) ? probe(target) : single_read(target);
    const uint32_t what = random_.below(100);
    if (what < 12) return probe(target);
    if (what < 18) return burst(target);
    stream_client(target);
}

uint32_t Peer::push(Socket socket, char kind, uint32_t tag, uint32_t declared, uint32_t *sent,
                    uint32_t count, int within_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{within_ms} * 1000;
    uint32_t pushed = 0;
    while (pushed < count && *sent < declared) {
        const uint32_t chunk = std::min<uint32_t>({count - pushed, declared - *sent, 8192});
        const std::string bytes = piece_of(kind, tag, declared, *sent, chunk);
        const int32_t got = platform::send_bytes(socket, bytes.data(), static_cast<int32_t>(chunk));
        if (got > 0) {
            *sent += static_cast<uint32_t>(got);
            pushed += static_cast<uint32_t>(got);
            continue;
        }
        if (got < 0 && !platform::last_call_would_block()) break;
        if (platform::monotonic_us() >= deadline) break;
        platform::sleep_ms(1);
    }
    return pushed;
}

bool Peer::read_back(Socket socket, StreamCheck &echo, uint32_t sent, int within_ms) {
    const int64_t deadline = platform::monotonic_us() + int64_t{within_ms} * 1000;
    char buffer[16384];
    for (;;) {
        const int64_t left_us = deadline - platform::monotonic_us();
        timeval wait = test::milliseconds(left_us > 0 ? static_cast<int>(left_us / 1000) : 0);
        if (!platform::wait_readable(socket, &wait)) return true;
        const int32_t got = platform::receive_bytes(socket, buffer, sizeof buffer);
        if (got == 0) return false;  // closed
        if (got < 0) return platform::last_call_would_block();
        if (!echo.broken()) {
            echo.feed(buffer, static_cast<uint32_t>(got));
            STORM_CHECK(!echo.broken(), "a peer read back bytes it never sent: %s", echo.why().c_str());
            STORM_CHECK(echo.received() <= sent, "a peer read back %llu bytes of %u sent",
                        static_cast<unsigned long long>(echo.received()), sent);
        }
        if (platform::monotonic_us() >= deadline) return true;
    }
}

void Peer::stream_client(const Target &target) {
    RawSocket client;
    if (random_.per_thousand(40)) {
        // From another loopback address: a peer name the service has not seen.
        client = test::connect_from(test::address_of_bytes(127, 0, 0, static_cast<unsigned char>(2 + random_.below(3))),
                                    target.port);
    } else {
        client = test::connect_to(target.port);
    }
    if (!client.valid()) return;
    platform::set_nonblocking(client.get());
    const uint32_t tag = new_tag(8 + index_, &tags_);
    const bool flood = random_.per_thousand(150);
    const uint32_t declared = flood ? random_.between(100000, 1000000) : random_.between(kHeaderLength, 20000);
    uint32_t sent = 0;
    StreamCheck echo(tag);
    SentStream record;
    record.service_serial = target.serial;
    auto note = [&](bool ended, bool orderly) {
        record.sent = sent;
        record.ended = ended;
        record.orderly = orderly;
        sent_streams.update(tag, record);
    };
    note(false, false);
    const bool reads = !random_.per_thousand(200);  // some never read
    const int pieces = random_.between(1, 6);
    for (int i = 0; i < pieces && phase.load() == kChaos; ++i) {
        const uint32_t count = flood ? declared : 1 + random_.below(4000);
        push(client.get(), 'S', tag, declared, &sent, count, flood ? 300 : 20);
        note(false, false);
        if (reads && !read_back(client.get(), echo, sent, random_.between(0, 10))) break;
        if (random_.per_thousand(300)) platform::sleep_ms(random_.between(1, 30));
    }
    const uint32_t ending = random_.below(100);
    if (ending < 25) {
        note(true, false);
        client.abort();
    } else if (ending < 45) {
        platform::shutdown_send(client.get());
        note(true, true);
        // Replies to what was sent still come, then the close.
        if (reads) read_back(client.get(), echo, sent, random_.between(20, 300));
        client.reset();
    } else if (ending < 55) {
        // The next byte of the stream as urgent data: inline or not, no foreign byte.
        if (sent < declared) {
            const std::string next = piece_of('S', tag, declared, sent, 1);
            if (test::send_urgent(client.get(), next.data(), 1) == 1) ++sent;
        }
        note(true, false);
        if (reads) read_back(client.get(), echo, sent, random_.between(0, 50));
        client.reset();
    } else {
        // A plain close is orderly only when nothing echoed is left unread.
        note(true, target.behaviour != Behaviour::Echo);
        client.reset();
    }
}

void Peer::probe(const Target &target) {
    RawSocket client = test::connect_to(target.port);
    if (!client.valid()) return;
    if (random_.per_thousand(300)) platform::sleep_ms(random_.between(1, 20));
    if (random_.per_thousand(500)) client.abort();
}

void Peer::burst(const Target &target) {
    std::vector<RawSocket> clients;
    const int count = random_.between(10, 80);
    for (int i = 0; i < count && phase.load() == kChaos; ++i) {
        RawSocket client = test::connect_to(target.port);
        if (client.valid()) clients.push_back(std::move(client));
    }
    platform::sleep_ms(random_.between(0, 50));
    for (RawSocket &client : clients) {
        if (random_.per_thousand(300)) client.abort();
    }
}

void Peer::datagrams(const Target &target) {
    uint16_t own_port = 0;
    RawSocket sender = test::bound_datagram_socket(&own_port);
    if (!sender.valid()) return;
    const bool flood = random_.per_thousand(100);
    const int count = flood ? random_.between(200, 2000) : random_.between(1, 20);
    for (int i = 0; i < count && phase.load() == kChaos; ++i) {
        const uint32_t tag = new_tag(8 + index_, &tags_);
        uint32_t length = random_.per_thousand(60) ? 0 : random_.between(kHeaderLength, 1400);
        if (random_.per_thousand(20)) length = random_.between(4097, 8000);
        const std::string datagram = length == 0 ? std::string() : piece_of('D', tag, length, 0, length);
        test::send_datagram(sender, target.port, datagram);
        if (!flood && random_.per_thousand(200)) platform::sleep_ms(1);
    }
}

void Peer::single_read(const Target &target) {
    RawSocket client = test::connect_to(target.port);
    if (!client.valid()) return;
    platform::set_nonblocking(client.get());
    const uint32_t tag = new_tag(8 + index_, &tags_);
    const uint32_t declared = random_.between(kHeaderLength, 4000);
    uint32_t sent = 0;
    StreamCheck echo(tag);
    if (random_.per_thousand(150)) {
        // Silent for a while, then gone.
        platform::sleep_ms(random_.between(1, 100));
        return;
    }
    push(client.get(), 'Q', tag, declared, &sent, declared, 50);
    if (random_.per_thousand(300)) platform::shutdown_send(client.get());
    read_back(client.get(), echo, sent, random_.between(10, 300));
    if (random_.per_thousand(200)) client.abort();
}

// The storm's raw server, for client connections that meet a peer rather than a service:
// it echoes whole reads, or resets, half-closes, closes, or holds.
class RawServer {
public:
    void run();

private:
    struct Held {
        RawSocket socket;
        int64_t since_us = 0;
        bool half_closed = false;
    };
    void serve(Held &held, bool *drop);
    Random random_;
};

void RawServer::run() {
    seam::Exempt exempt;
    std::unique_ptr<test::TcpListener> listener;
    std::vector<Held> held;
    auto chaos = [&](bool first) {
        if (first) {
            random_ = Random(derive(run_seed, 0x5E4, static_cast<uint64_t>(round_number.load())));
            listener = std::make_unique<test::TcpListener>();
            raw_server_port.store(listener->port());
        }
        Doing doing(kMostActivities - 2, "raw server");
        RawSocket accepted = listener->accept(2);
        if (accepted.valid() && held.size() < 16) {
            platform::set_nonblocking(accepted.get());
            Held entry;
            entry.socket = std::move(accepted);
            entry.since_us = platform::monotonic_us();
            held.push_back(std::move(entry));
        }
        for (std::size_t i = 0; i < held.size();) {
            bool drop = false;
            serve(held[i], &drop);
            if (drop) {
                held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    };
    follow_phases(chaos, [&](Phase now) {
        if (now != kEndClients) return false;
        raw_server_port.store(0);
        held.clear();
        listener.reset();
        return true;
    });
}

void RawServer::serve(Held &held, bool *drop) {
    const uint32_t pick = random_.below(1000);
    if (pick < 10 || platform::monotonic_us() - held.since_us > 2000000) {
        held.socket.abort();
        *drop = true;
        return;
    }
    if (pick < 20) {
        *drop = true;  // plain close
        return;
    }
    if (pick < 25 && !held.half_closed) {
        platform::shutdown_send(held.socket.get());
        held.half_closed = true;
        return;
    }
    char buffer[4096];
    const int32_t got = platform::receive_bytes(held.socket.get(), buffer, sizeof buffer);
    if (got == 0 || (got < 0 && !platform::last_call_would_block())) {
        *drop = true;
        return;
    }
    if (got <= 0 || held.half_closed) return;
    // Echo whole or not at all: a part sent would leave a hole for the next part.
    const int32_t sent = platform::send_bytes(held.socket.get(), buffer, got);
    if (sent != got) {
        held.socket.abort();
        *drop = true;
    }
}

// ---- the balance of the process-wide total ---------------------------------------------------

// Once the total of the data callbacks' results is not 0, delivery ends in every service of
// the process for good; only results that sum to 0 within one batch leave it going. With
// every other service finished, one service's callback returns +1 and then -1 in one batch,
// and a later datagram must still be delivered.
struct Balance {
    test::Latch entered;
    test::Latch go_on;
    std::atomic<int> delivered{0};
    std::atomic<bool> saw_after{false};
};
Balance *balance = nullptr;

int32_t balance_data(Connection *item) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const std::string data = item->GetData() ? std::string(item->GetData(), item->GetDataLength()) : "";
    balance->delivered.fetch_add(1);
    if (data == "hold") {
        balance->entered.open();
        balance->go_on.wait(10000 * kSlow);
    }
    if (data == "after") balance->saw_after.store(true);
    if (data == "plus") return 1;
    if (data == "minus") return -1;
    return 0;
}

std::size_t queued_items(Service *service) {
    ServiceObject &object = *static_cast<ServiceObject *>(service);
    platform::LockGuard guard(object.lock);
    std::size_t count = 0;
    for (ConnectionObject *item = object.first_ready(); item; item = item->next) ++count;
    return count;
}

void balance_phase(Random &random) {
    Balance state;
    balance = &state;
    Service *service = nullptr;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        const uint16_t candidate = test::free_port(true);
        if (candidate == 0 || IP_OPEN() != 0) continue;
        count_call();
        if (BeginService(SERVICE_DATAGRAM, candidate, &balance_data, nullptr, nullptr, &service) == 0)
            port = candidate;
    }
    STORM_CHECK(port != 0, "balance: no datagram service could be begun");
    if (port == 0) return;
    RawSocket sender = test::bound_datagram_socket();
    test::send_datagram(sender, port, "hold");
    STORM_CHECK(state.entered.wait(5000 * kSlow), "balance: the first datagram was not delivered");
    // Either order within the batch leaves the total at 0 after it.
    const bool plus_first = random.per_thousand(500);
    test::send_datagram(sender, port, plus_first ? "plus" : "minus");
    test::send_datagram(sender, port, plus_first ? "minus" : "plus");
    const bool both = test::wait_until([&] { return queued_items(service) == 2; }, 5000 * kSlow);
    STORM_CHECK(both, "balance: the two datagrams were not queued together");
    state.go_on.open();
    STORM_CHECK(test::wait_until([&] { return state.delivered.load() == 3; }, 5000 * kSlow),
                "balance: the batch of +1 and -1 was not delivered");
    test::send_datagram(sender, port, "after");
    STORM_CHECK(test::wait_until([&] { return state.saw_after.load(); }, 5000 * kSlow),
                "balance: after a batch whose results summed to 0, delivery ended (total %d)",
                callback_total.load());
    count_call();
    FinishService(service);
    sender.reset();
    balance = nullptr;
}

// ---- the run ------------------------------------------------------------------------------

struct Options {
    long seconds = 20;
    uint64_t seed = 0;
    bool seed_given = false;
    long faults = 1000;
    int threads = VELMOR_STORM_DEFAULT_THREADS;
};

bool parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        char *end = nullptr;
        const char *value = argv[++i];
        const unsigned long long number = std::strtoull(value, &end, 10);
        if (name != "--avoid" && (!end || *end != '\0')) return false;
        if (name == "--seconds") {
            options->seconds = static_cast<long>(number);
        } else if (name == "--seed") {
            options->seed = number;
            options->seed_given = true;
        } else if (name == "--faults") {
            if (number > 1000000) return false;
            options->faults = static_cast<long>(number);
        } else if (name == "--avoid") {
            if (std::string(value) != "close-from-closed-callback") return false;
            avoid_close_from_closed = true;
        } else if (name == "--threads") {
            if (number < 1 || number > 8) return false;
            options->threads = static_cast<int>(number);
        } else {
            return false;
        }
    }
    return options->seconds > 0;
}


// On the way out after a hang: what the storm knows of the service a stuck call aimed at.
void describe_service_at(int port) {
    platform::LockGuard guard(registry_lock);
    for (StormService *service : registry) {
        if (service->port != port) continue;
        platform::LockGuard records(service->lock);
        int accepted = 0, refused = 0, closed = 0, closed_by_call = 0;
        for (const auto &entry : service->sessions) {
            accepted += entry.second.accepted;
            refused += entry.second.refused;
            closed += entry.second.closed_callbacks;
            closed_by_call += entry.second.closed_by_close_session;
        }
        ServiceObject &inside = *static_cast<ServiceObject *>(service->service.load());
        // Read without the service's lock, which a stuck thread may hold: a rough picture.
        std::printf("storm:   service %llu of thread %d: %s, %s, accept callback %d, closed callback "
                    "%d; %llu items delivered; sessions seen %zu (admitted %d, refused %d, closed "
                    "callbacks %d, closed by CloseSession %d); inside: %d sessions, %d waiting for "
                    "a name, running %d\n",
                    static_cast<unsigned long long>(service->serial), service->owner,
                    mode_name(service->mode), name_of(service->behaviour), service->with_accept,
                    service->with_closed, static_cast<unsigned long long>(service->items),
                    service->sessions.size(), accepted, refused, closed, closed_by_call,
                    inside.sessions_listed(), inside.admissions_waiting(), inside.IsRunning());
    }
}

void watchdog(std::atomic<bool> *done, int64_t hard_deadline_us) {
    seam::Exempt exempt;
    const int64_t stuck_us = int64_t{30000} * kSlow * 1000;
    while (!done->load()) {
        platform::sleep_ms(200);
        const int64_t now = platform::monotonic_us();
        for (int i = 0; i < kMostActivities; ++i) {
            const char *what = activities[i].what.load();
            if (what && now - activities[i].since_us.load() > stuck_us) {
                const int mode = activities[i].mode.load();
                char aim[128] = "";
                if (mode >= -1) {
                    std::snprintf(aim, sizeof aim, " (to %s%s%s, port %d)",
                                  mode == -1 ? "the raw server" : mode_name(mode),
                                  mode == -1 ? "" : " service, ",
                                  mode == -1 ? "" : name_of(static_cast<Behaviour>(activities[i].behaviour.load())),
                                  activities[i].port.load());
                }
                std::printf("storm: seed %llu: FAILED: thread %d stuck in %s%s for %lld s, in "
                            "phase %d of round %d\n",
                            static_cast<unsigned long long>(run_seed), i, what, aim,
                            static_cast<long long>((now - activities[i].since_us.load()) / 1000000),
                            phase.load(), round_number.load());
                if (mode >= 0) describe_service_at(activities[i].port.load());
                for (int j = 0; j < kMostActivities; ++j) {
                    const char *other = activities[j].what.load();
                    if (!other || j == i) continue;
                    const int other_mode = activities[j].mode.load();
                    std::printf("storm:   thread %d is in %s%s%s, port %d, for %lld ms\n", j, other,
                                other_mode >= 0 ? " of a " : "",
                                other_mode >= 0 ? mode_name(other_mode) : "",
                                activities[j].port.load(),
                                static_cast<long long>((now - activities[j].since_us.load()) / 1000));
                }
                const Socket stuck = static_cast<Socket>(activities[i].socket.load());
                std::printf("storm:   the stuck socket: local port %u, peer port %u; raw server "
                            "port %u; live service ports:", test::local_port(stuck),
                            test::peer_port(stuck), raw_server_port.load());
                {
                    platform::LockGuard guard(registry_lock);
                    for (StormService *service : registry) std::printf(" %u", service->port);
                }
                std::printf("\n");
                // For a debugger to attach to the stuck threads.
                if (std::getenv("VELMOR_STORM_HOLD")) {
                    std::printf("storm:   held for a debugger (VELMOR_STORM_HOLD)\n");
                    std::fflush(stdout);
                    for (;;) platform::sleep_ms(1000);
                }
                std::fflush(stdout);
                std::_Exit(3);
            }
        }
        if (now > hard_deadline_us) {
            std::printf("storm: seed %llu: FAILED: the run did not end in time (phase %d)\n",
                        static_cast<unsigned long long>(run_seed), phase.load());
            std::fflush(stdout);
            std::_Exit(3);
        }
    }
}

bool wait_for_acknowledgements(int expected) {
    const bool all = test::wait_until([&] { return acknowledged.load() >= expected; }, 120000 * kSlow);
    acknowledged.store(0);
    return all;
}

struct Baseline {
    int handles = -1;
    int threads = -1;
    int starts = 0;
};

void check_against(const Baseline &baseline, const char *when) {
    // A socket or thread still ending a moment after its owner let go gets a short grace.
    if (baseline.handles >= 0) {
        test::wait_until([&] { return test::open_handle_count() <= baseline.handles; }, 2000 * kSlow);
        const int handles = test::open_handle_count();
        STORM_CHECK(handles == baseline.handles, "%s: %d descriptors open, %d before", when, handles,
                    baseline.handles);
    }
    if (baseline.threads >= 0) {
        test::wait_until([&] { return test::thread_count() <= baseline.threads; }, 2000 * kSlow);
        const int threads = test::thread_count();
        STORM_CHECK(threads == baseline.threads, "%s: %d threads, %d before", when, threads,
                    baseline.threads);
    }
    const int starts = test::socket_layer_starts();
    STORM_CHECK(starts == baseline.starts, "%s: %d starts of the socket layer held, %d before", when,
                starts, baseline.starts);
}

int run(const Options &options) {
    run_seed = options.seed;
    std::printf("storm: seed %llu\n", static_cast<unsigned long long>(run_seed));
    std::printf("storm: %ld s, faults %ld per million, %d application threads\n", options.seconds,
                options.faults, options.threads);
    std::fflush(stdout);
    seam::Exempt main_exempt;  // the main thread's own calls run while nothing is armed
    seam::set_message_box_hook(&record_box);
    {
        // Some runtimes (a sanitizer's, Wine's) start a helper thread of their own with the
        // process's first thread: let that happen before threads are counted.
        platform::Thread first;
        first.start([](void *) {}, nullptr);
    }
    Baseline process;
    process.handles = test::open_handle_count();
    process.threads = test::thread_count();
    process.starts = test::socket_layer_starts();
    const int64_t started_us = platform::monotonic_us();

    int rounds = 0;
    int rounds_with_faults = 0;
#if VELMOR_STORM_RESIDENT_CHECK
    int64_t resident_start = -1;
#endif
    {
        test::SocketLayer layer;
        STORM_CHECK(layer.ok(), "the socket layer did not start");
        const int peers = 3;
        const int participants = options.threads + peers + 1;
        std::vector<std::unique_ptr<AppThread>> apps;
        std::vector<std::unique_ptr<Peer>> peer_list;
        RawServer raw_server;
        for (int i = 0; i < options.threads; ++i) apps.push_back(std::make_unique<AppThread>(i));
        for (int i = 0; i < peers; ++i) peer_list.push_back(std::make_unique<Peer>(8 + i));
        std::atomic<bool> watchdog_done{false};
        const int64_t hard_deadline = started_us + (options.seconds * 3 + 180) * 1000000LL * kSlow;
        test::Background guard([&] { watchdog(&watchdog_done, hard_deadline); });
        std::vector<std::unique_ptr<test::Background>> threads;
        for (auto &app : apps) threads.push_back(std::make_unique<test::Background>([&app] { app->run(); }));
        for (auto &peer : peer_list)
            threads.push_back(std::make_unique<test::Background>([&peer] { peer->run(); }));
        threads.push_back(std::make_unique<test::Background>([&raw_server] { raw_server.run(); }));

        Baseline round_baseline;
        round_baseline.handles = test::open_handle_count();
        round_baseline.threads = test::thread_count();
        round_baseline.starts = test::socket_layer_starts();

        const int64_t end_us = started_us + options.seconds * 1000000LL;
        const int64_t round_us = std::min<int64_t>(6000000, std::max<int64_t>(2000000, options.seconds * 1000000LL / 4));
        Random main_random(derive(run_seed, 0x3A1));
        while (platform::monotonic_us() + round_us / 2 < end_us || rounds == 0) {
            const int round = ++rounds;
            const bool faulty = options.faults > 0 && round % 3 != 0;
            round_has_faults.store(faulty);
            round_number.store(round);
            if (faulty) {
                ++rounds_with_faults;
                seam::arm_random(derive(run_seed, 0xFA17, static_cast<uint64_t>(round)),
                                 static_cast<uint32_t>(options.faults));
                // Admission leaves a session blocking when its switch fails, as it does not
                // look at the switch's result; such a session's replies can hold the
                // dispatcher for as long as its client does not read, past the bounds checked
                // here. The switch's failure is tested on its own.
                seam::set_random_rate(seam::Point::NonBlocking, 0);
            }
            phase.store(kChaos);
            const int64_t round_end = std::min(end_us, platform::monotonic_us() + round_us);
            while (platform::monotonic_us() < round_end) platform::sleep_ms(20);
            phase.store(kEndClients);
            STORM_CHECK(wait_for_acknowledgements(participants), "round %d: clients did not end", round);
            seam::disarm_random();
            phase.store(kEndServices);
            STORM_CHECK(wait_for_acknowledgements(options.threads), "round %d: services did not end", round);
            phase.store(kIdle);
            sent_streams.clear();

            char when[64];
            std::snprintf(when, sizeof when, "after round %d", round);
            check_against(round_baseline, when);
            STORM_CHECK(callback_total.load() == 0, "%s: the total of data-callback results is %d",
                        when, callback_total.load());
            if (round % 2 == 1) {
                balance_phase(main_random);
                check_against(round_baseline, "after the balance");
            }
#if VELMOR_STORM_RESIDENT_CHECK
            const int64_t resident = test::resident_bytes();
            if (round == 1) {
                resident_start = resident;
            } else if (resident_start > 0 && resident > 0) {
                STORM_CHECK(resident - resident_start < int64_t{kMostResidentGrowthMb} << 20,
                            "%s: resident memory grew by %lld MB", when,
                            static_cast<long long>((resident - resident_start) >> 20));
            }
#endif
            if (failure_count.load() > 0) break;
        }
        phase.store(kExit);
        threads.clear();
        watchdog_done.store(true);
    }
    check_against(process, "at the end");
    // A storm in which nothing got through checked nothing: traffic of every kind must have
    // reached the checks that need a settled service.
    // (Streams are checked whole only in rounds without faults.)
    if (rounds_with_faults < rounds) {
        STORM_CHECK(streams_complete.load() > 0,
                    "no stream was delivered whole after an orderly end");
    }
    STORM_CHECK(datagrams_whole.load() > 0, "no datagram was delivered whole");
    STORM_CHECK(session_ends.load() > 0, "no session ended with its closed callback");
    STORM_CHECK(api_calls.load() > 0 && callbacks_run.load() > 0, "no call made or no callback run");
    const int64_t took_ms = test::elapsed_ms_since(started_us);

    uint64_t total_calls = 0;
    uint64_t total_faults = 0;
    std::string per_point;
    for (int i = 0; i < seam::kPointCount; ++i) {
        const seam::Figures figures = seam::figures(static_cast<seam::Point>(i));
        total_calls += figures.calls;
        total_faults += figures.faults;
        if (figures.calls == 0) continue;
        char text[96];
        std::snprintf(text, sizeof text, " %s %llu/%llu", seam::name_of(static_cast<seam::Point>(i)),
                      static_cast<unsigned long long>(figures.faults),
                      static_cast<unsigned long long>(figures.calls));
        per_point += text;
    }
    std::printf("storm: %d rounds (%d with faults) in %lld ms\n", rounds, rounds_with_faults,
                static_cast<long long>(took_ms));
    std::printf("storm: calls made: %llu, callbacks run: %llu, message boxes: %d\n",
                static_cast<unsigned long long>(api_calls.load()),
                static_cast<unsigned long long>(callbacks_run.load()), boxes_shown.load());
    std::printf("storm: faults injected: %llu of %llu calls at the seam (faults/calls:%s)\n",
                static_cast<unsigned long long>(total_faults),
                static_cast<unsigned long long>(total_calls), per_point.c_str());
    std::printf("storm: streams delivered whole after an orderly end: %llu, whole datagrams: %llu, "
                "closed callbacks: %llu\n", static_cast<unsigned long long>(streams_complete.load()),
                static_cast<unsigned long long>(datagrams_whole.load()),
                static_cast<unsigned long long>(session_ends.load()));
    std::printf("storm: invariant checks passed: %llu\n",
                static_cast<unsigned long long>(checks_passed.load()));
    if (failure_count.load() > 0) {
        std::printf("storm: seed %llu FAILED: %d invariant failure(s); first: %s\n",
                    static_cast<unsigned long long>(run_seed), failure_count.load(),
                    failures.empty() ? "?" : failures.front().c_str());
        std::printf("storm: replay with --seed %llu --seconds %ld --faults %ld --threads %d%s\n",
                    static_cast<unsigned long long>(run_seed), options.seconds, options.faults,
                    options.threads, avoid_close_from_closed ? " --avoid close-from-closed-callback" : "");
        std::fflush(stdout);
        return 1;
    }
    std::printf("storm: seed %llu passed\n", static_cast<unsigned long long>(run_seed));
    std::fflush(stdout);
    return 0;
}

}  // namespace velmor::storm

int main(int argc, char **argv) {
    velmor::storm::Options options;
    if (!velmor::storm::parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: velmor_storm --seconds S --seed N [--faults PER_MILLION] "
                             "[--threads T] [--avoid close-from-closed-callback]\n");
        return 2;
    }
    if (!options.seed_given) {
        options.seed = static_cast<uint64_t>(std::time(nullptr)) ^
                       (static_cast<uint64_t>(velmor::platform::monotonic_us()) << 20);
    }
    return velmor::storm::run(options);
}
