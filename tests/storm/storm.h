// The storm's parts, shared by its files: the run-wide state and its checks, the phases of a
// round, the storm's services with their callback tables and registry, the application
// threads and their clients, the misbehaving peers and the raw server, and the watchdog.
// storm.cpp runs the rounds.
#ifndef VELMOR_STORM_H
#define VELMOR_STORM_H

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
// FinishService waits for the callback under way (the storm's take at most 50 ms) and for the
// reverse look-up under way, if any: the peers come from 127.0.0.2 to 127.0.0.4, not in the
// hosts file, so their look-ups go to the system's name server, one try of a second at each
// (on the poll thread too when the look-up worker could not be started). Measured: at most
// 83 ms at load averages up to 42; the rest of the bound is for a name server that does not
// answer. A loaded machine's lateness, measured over the call, widens it (SchedulerLateness).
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

extern uint64_t run_seed;
// A call pattern to leave out (--avoid NAME), to look past a fault already found.
extern bool avoid_close_from_closed;
extern std::atomic<uint64_t> checks_passed;
extern std::atomic<uint64_t> api_calls;
extern std::atomic<uint64_t> callbacks_run;
extern std::atomic<int> failure_count;
// How much the checks that need a settled service had to look at.
extern std::atomic<uint64_t> streams_complete;
extern std::atomic<uint64_t> datagrams_whole;
extern std::atomic<uint64_t> session_ends;
extern std::atomic<uint64_t> sessions_drained;
extern std::atomic<uint64_t> finished_from_inside;
extern std::atomic<uint64_t> closed_from_inside;
extern std::atomic<int> boxes_shown;
// The longest waits of the run, for its figures: a FinishService, and the delivery that a
// stream service worked off after its clients had ended.
extern std::atomic<int64_t> longest_finish_ms;
extern std::atomic<int64_t> longest_settle_ms;
void note_longest(std::atomic<int64_t> *longest, int64_t ms);
// The first failures' texts, under their lock.
extern platform::Lock failures_lock;
extern std::vector<std::string> failures;

// Counts and prints an invariant's failure (the first few), and keeps its text.
void fail(const char *format, ...);

#define STORM_CHECK(condition, ...)                                          \
    do {                                                                     \
        if (condition) {                                                     \
            checks_passed.fetch_add(1, std::memory_order_relaxed);           \
        } else {                                                             \
            fail(__VA_ARGS__);                                               \
        }                                                                    \
    } while (0)

void count_call();

// After a round, with its faults off and its services finished: one stream and one datagram
// of the main thread's own, on services nothing else touches, checked and counted
// (storm_control.cpp).
void control_round(int round);

void record_box(const char *text, const char *caption);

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
extern Activity activities[kMostActivities];

class Doing {
public:
    Doing(int who, const char *what) : activity_(activities[who]) {
        activity_.since_us.store(platform::monotonic_us());
        activity_.what.store(what);
    }
    ~Doing() {
        activity_.what.store(nullptr);
        activity_.mode.store(-2);
        activity_.socket.store(-1);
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
extern std::atomic<int> phase;
extern std::atomic<int> round_number;
extern std::atomic<bool> round_has_faults;
extern std::atomic<int> acknowledged;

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
extern SentStreams sent_streams;

// Tags are unique in the run: the sender's number in the top bits, its count below.
uint32_t new_tag(int sender, uint32_t *counter);

// ---- storm services ------------------------------------------------------------------------

enum class Behaviour { Fast, Slow, Echo };
const char *name_of(Behaviour behaviour);
const char *mode_name(int32_t mode);

// Counts the CloseSession calls that gave 0, in the order their results were recorded: a
// FirstSession made after a close was recorded must not give that session, while one that ran
// alongside the close may.
extern std::atomic<uint64_t> close_sequence;

struct SessionRecord {
    bool accepted = false;
    bool refused = false;
    int closed_callbacks = 0;
    bool closed_by_close_session = false;
    // When CloseSession's 0 was recorded, in the order of close_sequence (0: never).
    uint64_t closed_at = 0;
    bool given_up = false;  // the echo could not send a whole block and closed the session
    bool drained = false;   // its drained report came: no item of it may come after
    StreamCheck stream;
};

class StormService {
public:
    StormService(uint64_t serial_number, int owner_thread, int32_t service_mode, Behaviour how,
                 bool accept, bool closed)
        : serial(serial_number), owner(owner_thread), mode(service_mode), behaviour(how),
          with_accept(accept), with_closed(closed),
          with_drained(mode == SERVICE_STREAM &&
                       Random(derive(run_seed, 0xD7A1, serial_number)).per_thousand(700)),
          inline_form(Random(derive(run_seed, 0x11E, serial_number)).per_thousand(500)),
          may_finish_from_inside(Random(derive(run_seed, 0xF1E, serial_number)).per_thousand(250)),
          inside_random(derive(run_seed, 0x1F15, serial_number)),
          dispatcher_random(derive(run_seed, 0xD15, serial_number)),
          poll_random(derive(run_seed, 0x9011, serial_number)),
          reply_random(derive(run_seed, 0x9057, serial_number)) {}

    int32_t on_data(Connection *item);
    int32_t on_accept(Connection *session);
    void on_closed(Connection *session);
    void on_drained(Connection *ended);
    // Any callback, on the service's own threads: counted while it runs, so that its owner
    // lets the record go only once none is left.
    void callback_starts() { callbacks_in_flight.fetch_add(1, std::memory_order_acq_rel); }
    void callback_ends() { callbacks_in_flight.fetch_sub(1, std::memory_order_acq_rel); }
    // The owner, before it finishes the service: false when a callback finished it already;
    // the owner then waits (bounded) until that callback and any other have returned.
    bool claim_finish() { return !finish_claimed.exchange(true, std::memory_order_acq_rel); }
    bool wait_for_inside_finish(int bound_ms);

    const uint64_t serial;
    const int owner;
    const int32_t mode;
    const Behaviour behaviour;
    const bool with_accept;
    const bool with_closed;
    // Whether its sessions' ends are reported after their last item (SetDrainedCallback). From
    // a stream of its own, so that the seeds' other streams replay as before.
    const bool with_drained;
    // Half the services run in the inline form (their callbacks on the poll thread).
    const bool inline_form;
    uint16_t port = 0;
    std::atomic<Service *> service{nullptr};

    // Once a finish is claimed (by the owner, or by a data callback that finishes the service
    // from inside), no thread starts a call on the service; `service` is null once a callback
    // finished it.
    std::atomic<bool> finish_claimed{false};
    std::atomic<bool> finished_inside{false};
    std::atomic<int> callbacks_in_flight{0};
    std::atomic<int> late_poll_callbacks{0};

    platform::Lock lock;  // the records below; never held while calling into the library
    std::map<uint32_t, SessionRecord> sessions;
    std::vector<uint32_t> recent_ids;
    int live = 0;  // admitted and not yet ended, as far as the callbacks tell
    uint64_t items = 0;

private:
    // Answers with a Send loop (bounded), with Post, or with a Send and a Post of what it did
    // not take: false when the block could not go whole.
    bool reply_whole(Connection *item, const char *bytes, int32_t length);
    bool send_within_bound(Connection *item, const char *bytes, int32_t length);
    // The closed callback runs under the service's lock, so the first session lives while
    // it runs; the accept callback runs without it, and only compares the result with null.
    void check_first_session(uint32_t own_id);
    // Now and then a data callback finishes its own service (the dispatcher thread's own
    // stream, so that the seeds' other streams replay as before).
    void maybe_finish_from_inside();
    // Only a quarter of the services may be finished from inside: the draw is per callback,
    // so a busy service would almost always end so, and its streams would never reach the
    // check of whole delivery at the round's end (one run under load had none left).
    const bool may_finish_from_inside;
    Random inside_random;
    Random dispatcher_random;
    Random poll_random;
    // How the dispatcher answers (a stream of its own, so that the seeds' other streams replay
    // as before).
    Random reply_random;
};

// Callbacks are plain functions: each service takes a slot, and the slot's functions find it.
constexpr int kServiceSlots = 64;
extern std::atomic<StormService *> service_slots[kServiceSlots];
extern platform::Lock slots_lock;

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



// One callback per slot: `pick(std::integral_constant<int, I>())` gives slot I's.
template <typename Callback, int... I, typename Pick>
constexpr std::array<Callback, sizeof...(I)> table_of(std::integer_sequence<int, I...>, Pick pick) {
    return {{pick(std::integral_constant<int, I>())...}};
}
template <typename Callback, int Slots, typename Pick>
constexpr std::array<Callback, Slots> slot_table(Pick pick) {
    return table_of<Callback>(std::make_integer_sequence<int, Slots>(), pick);
}

extern const std::array<ConnectionFilter, kServiceSlots> data_callbacks;
extern const std::array<ConnectionFilter, kServiceSlots> accept_callbacks;
extern const std::array<ConnectionNotify, kServiceSlots> closed_callbacks;
extern const std::array<ConnectionNotify, kServiceSlots> drained_callbacks;

int take_service_slot(StormService *service);
void free_service_slot(int slot);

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
extern platform::Lock registry_lock;
extern std::vector<StormService *> registry;

void register_service(StormService *service);
void unregister_service(StormService *service);
// A live service of `mode` (-1: any), or one with port 0 when none.
Target pick_target(Random &random, int32_t mode);
// Whether the target's service is still registered (compared, never followed: a finished
// service's record may be gone).
bool target_lives(const Target &target);

// Raw loopback server of the storm (its port, 0 when none): it echoes or stays silent, as
// every server of the storm does, so that whatever a client reads is a prefix of what it sent.
extern std::atomic<uint16_t> raw_server_port;

// ---- client connections -----------------------------------------------------------------

// What a connection with a receive callback saw, written by its receiver thread.
struct ReceiverRecord {
    std::atomic<int> blocks{0};
    std::atomic<int> closes{0};
    std::atomic<int> blocks_after_close{0};
    std::atomic<uint32_t> sent{0};  // what the application sent so far, for the echo check
    // A connection closed from its own receive callback: the application thread asks for it,
    // the callback or (when no block comes in time) the application claims the close, and
    // once the callback's CloseConnection has returned no callback of it may start.
    std::atomic<bool> close_inside_wanted{false};
    std::atomic<bool> close_claimed{false};
    std::atomic<bool> closed_inside{false};
    platform::Lock lock;
    StreamCheck echo;
    explicit ReceiverRecord(uint32_t tag) : echo(tag) {}
};

constexpr int kReceiverSlots = 64;

extern const std::array<ConnectionNotify, kReceiverSlots> receive_callbacks;
extern const std::array<ConnectionNotify, kReceiverSlots> receiver_close_callbacks;

int take_receiver_slot(ReceiverRecord *record);
void free_receiver_slot(int slot);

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
    // A Transact of this stream failed: its send may have failed unseen, so what is owed back
    // is not known, and nothing waits for it without a time-out.
    bool owed_unsure = false;
    StreamCheck echo;
    char kind = 'S';
};

inline timeval milliseconds_of(int value) { return test::milliseconds(value); }

// ---- application threads ------------------------------------------------------------------

// One application thread of the storm: random valid calls on its own services and clients.
class AppThread {
public:
    explicit AppThread(int index) : index_(index) {}
    void run();

private:
    void act();
    void begin_service();
    void finish_service(std::size_t which);
    // Frees the service's slot and record, once no callback of it can run.
    void release_record(StormService *storm_service);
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
    // Now and then a client is closed from its own receive callback: true once that is done.
    bool closed_by_its_callback(Client &client);

    const int index_;
    Random random_;
    // Whether a close is made from the callback: a stream of its own, so that the seeds'
    // other streams replay as before.
    Random inside_random_;
    uint32_t tags_ = 0;
    std::vector<StormService *> services_;
    std::vector<std::unique_ptr<Client>> clients_;
};

// ---- misbehaving peers (their own threads, out of the seam's reach) ------------------------

// A loopback peer that misbehaves against the storm's services.
class Peer {
public:
    explicit Peer(int index) : index_(index) {}
    void run();

private:
    void act();
    void stream_client(const Target &target);
    void probe(const Target &target);
    void burst(const Target &target);
    void reset_flood(const Target &target);
    void half_closing_non_reader(const Target &target);
    void note_ended_stream(uint32_t tag, const Target &target, uint32_t sent, bool orderly);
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

// ---- reporting and the watchdog (storm_report.cpp) ---------------------------------------------

// On the way out after a hang: what the storm knows of the service a stuck call aimed at.
void describe_service_at(int port);
void watchdog(std::atomic<bool> *done, int64_t hard_deadline_us);

}  // namespace velmor::storm

#endif
