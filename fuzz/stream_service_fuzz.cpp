// A persistent stream service (SERVICE_STREAM), in the default form or the inline form, with
// raw peers on loopback and the application's moves, all scripted by the input.
//
// Threat model: the peers are remote and hostile. They decide what bytes arrive and how they
// are split, when they pause, stop reading, half-close or reset, and how many of them come at
// once. The application is trusted but busy: it posts from its own thread and from its
// callbacks, ends and closes sessions, posts more from the room callback and sets options with
// any value while the peers do their worst. Whatever they do, the header's promises hold:
// - every byte a Post accepted reaches the peer, in order, before its end, unless the session
//   was reset or closed by CloseSession (then what arrived is a prefix of it);
// - every byte the peer sent is delivered, in order, unless the session was ended first;
// - one closed callback per session that ends, none for a session CloseSession closed;
// - no item after the drained report, no room callback after the closed one, no callback at
//   all once FinishService has returned;
// - queued output never passes the cap, and every descriptor is given back at the end.
// Times never come from the input: no idle limit is set, and the waits only bound a hang.
#include "fuzz_support.h"
#include "velmor.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using fuzz::check;

constexpr int kMostPeers = 4;
constexpr int kMostPeersInRun = 8;
constexpr int kMostMoves = 64;

struct Record {
    uint32_t id = 0;
    Connection *session = nullptr;  // valid while the session lives
    std::mutex lock;                // held around every Post, so `posted` is in their order
    std::string posted;             // every byte a Post accepted
    std::string delivered;          // every byte its items carried
    int closed = 0;
    bool closed_done = false;
    bool drained_done = false;
    bool close_asked = false;  // CloseSession called (set before the call)
    bool closed_by_app = false;
    bool ended_by_app = false;
    // Its peer finished its stream (set before the half-close): the closed callback then comes
    // while the reply may still grow, and room callbacks may follow it.
    std::atomic<bool> client_finished{false};
    int room_posts = 0;
    // The application's move for the next item's callback: 1 CloseSession, 2 EndSession.
    int end_in_callback = 0;
};

struct Run {
    bool inline_form = false;
    int reply = 0;          // 0 none, 1 echo, 2 echo and a suffix, 3 echo twice
    uint32_t room_post = 0; // bytes the room callback posts
    std::mutex lock;
    std::map<uint32_t, std::unique_ptr<Record>> records;
    std::vector<Record *> admitted;
    bool finished = false;
    // FinishService from a data callback: asked by a move, then made on `finisher`.
    bool finish_in_callback = false;
    bool finished_from_callback = false;
    std::thread::id finisher;
    int callbacks_after_finish = 0;  // on the other thread
};
Run *run = nullptr;
Service *service_of_run = nullptr;

std::string big_pattern = fuzz::pattern(0, 1 << 20);

Record *record_of(uint32_t id) {
    std::lock_guard<std::mutex> guard(run->lock);
    auto found = run->records.find(id);
    return found == run->records.end() ? nullptr : found->second.get();
}

void no_callback_after_finish() {
    std::lock_guard<std::mutex> guard(run->lock);
    check(!run->finished, "a callback after FinishService returned");
    if (!run->finished_from_callback) return;
    // From a callback: none starts after it on that thread, and the other thread makes at
    // most the one it had set out to make.
    check(std::this_thread::get_id() != run->finisher,
          "a callback after FinishService on the thread that called it");
    ++run->callbacks_after_finish;
    check(run->callbacks_after_finish <= 1, "callbacks after FinishService from a callback");
}

// Posts under the record's lock and keeps what was accepted.
int32_t post_recorded(Record *record, Connection *to, const char *bytes, int32_t length) {
    const int32_t result = to->Post(bytes, length);
    FUZZ_TRACE("session %u: Post of %d gives %d (errno %d), %d queued\n", record->id, length,
               result, result < 0 ? errno : 0, to->QueuedBytes());
    if (result == length) {
        record->posted.append(bytes, static_cast<std::size_t>(length));
    } else {
        check(result == -1, "Post returned neither its length nor -1");
    }
    return result;
}

int32_t on_accept(Connection *session) {
    no_callback_after_finish();
    auto record = std::make_unique<Record>();
    record->id = session->GetId();
    record->session = session;
    check(record->id != 0, "a session without an id");
    std::lock_guard<std::mutex> guard(run->lock);
    check(run->records.count(record->id) == 0, "two sessions with one id");
    run->admitted.push_back(record.get());
    run->records[record->id] = std::move(record);
    return 1;
}

// The session ended from its own data callback, under the record's lock: no other callback
// of the session runs meanwhile on this thread, and the others wait for the lock.
void end_from_callback(Record *record, Connection *item) {
    const int how = record->end_in_callback;
    record->end_in_callback = 0;
    const uint32_t id = item->GetId();
    if (how == 1) {
        const int32_t result = service_of_run->CloseSession(id);
        FUZZ_TRACE("session %u: CloseSession from its data callback gives %d (errno %d)\n", id,
                   result, result < 0 ? errno : 0);
        if (result == 0) record->closed_by_app = true;
        // Gone already, or its closed callback is running on the poll thread meanwhile.
        else check(errno == ENOTCONN || errno == EINVAL, "CloseSession from a data callback",
                   std::strerror(errno));
        return;
    }
    const int32_t result = service_of_run->EndSession(id);
    FUZZ_TRACE("session %u: EndSession from its data callback gives %d (errno %d)\n", id, result,
               result < 0 ? errno : 0);
    check(result == 0 || errno == ENOTCONN, "EndSession from a data callback", std::strerror(errno));
}

int32_t on_data(Connection *item) {
    no_callback_after_finish();
    Record *record = record_of(item->GetId());
    check(record != nullptr, "an item of a session never admitted");
    std::lock_guard<std::mutex> guard(record->lock);
    check(!record->drained_done, "an item after its session's drained report");
    const char *data = item->GetData();
    const int32_t length = item->GetDataLength();
    check(length >= 0 && (data || length == 0), "an item's length without its data");
    if (data) check(data[length] == '\0', "an item's block without its trailing 0");
    if (data) record->delivered.append(data, static_cast<std::size_t>(length));
    if (record->end_in_callback) end_from_callback(record, item);
    {
        std::unique_lock<std::mutex> guard(run->lock);
        if (run->finish_in_callback) {
            run->finish_in_callback = false;
            run->finished_from_callback = true;
            run->finisher = std::this_thread::get_id();
            guard.unlock();
            FinishService(service_of_run);
            return 0;
        }
    }
    if (!data || length == 0 || run->reply == 0) return 0;
    if (post_recorded(record, item, data, length) != length) return 0;
    if (run->reply == 2) post_recorded(record, item, "|", 1);
    if (run->reply == 3) post_recorded(record, item, data, length);
    return 0;
}

void on_closed(Connection *session) {
    no_callback_after_finish();
    Record *record = record_of(session->GetId());
    check(record != nullptr, "a closed callback for a session never admitted");
    std::lock_guard<std::mutex> guard(record->lock);
    ++record->closed;
    FUZZ_TRACE("session %u: closed callback\n", record->id);
    check(record->closed == 1, "two closed callbacks for one session");
    check(!record->closed_by_app, "a closed callback after CloseSession closed the session");
    record->closed_done = true;
}

void on_room(Connection *session) {
    no_callback_after_finish();
    Record *record = record_of(session->GetId());
    check(record != nullptr, "a room callback for a session never admitted");
    std::lock_guard<std::mutex> guard(record->lock);
    // Inline, the room callback and the closed callback run on one thread, in order. In the
    // default form the dispatcher may have set out to make the call just before the poll
    // thread found the end; the drained report comes on the dispatcher itself, after it.
    if (run->inline_form)
        check(!record->closed_done || (record->client_finished.load() && !record->ended_by_app &&
                                       !record->closed_by_app),
              "a room callback after the session's closed callback");
    check(!record->drained_done, "a room callback after the session's drained report");
    // A long reply has an end: a room callback that refilled the queue for ever would keep
    // the session above its mark, and so unread, by the application's own choice.
    if (run->room_post && record->room_posts++ < 3)
        post_recorded(record, session, big_pattern.data() + record->posted.size() % 4096,
                      static_cast<int32_t>(run->room_post));
}

void on_drained(Connection *session) {
    no_callback_after_finish();
    Record *record = record_of(session->GetId());
    check(record != nullptr, "a drained report for a session never admitted");
    std::lock_guard<std::mutex> guard(record->lock);
    check(record->closed == 1 || record->close_asked, "a drained report before the session ended");
    check(!record->drained_done, "two drained reports for one session");
    record->drained_done = true;
}

struct Peer {
    fuzz::StreamPeer socket;
    Record *record = nullptr;
    std::string sent;
    // The socket's own record of its half-close and its reset.
    bool &shut = socket.shut;
    bool &reset = socket.aborted;
};

// What SetOption must do with a value, by the header's ranges: 1 take it, 0 refuse it, -1 a
// value this target does not set (a time, or a limit that would keep its own peers out).
int option_verdict(int32_t option, int32_t value) {
    switch (option) {
    case VELMOR_OPTION_IDLE_LIMIT_MS:
        if (value == 0) return 1;
        return value > 0 && value <= 86400000 ? -1 : 0;
    case VELMOR_OPTION_KEEPALIVE_S: return value >= 0 && value <= 32767;
    case VELMOR_OPTION_SESSION_LIMIT:
        if (value >= 1 && value < kMostPeersInRun + 2) return -1;
        return value >= 1 && value <= 65536;
    case VELMOR_OPTION_SESSION_BUFFER:
        // Above Linux's default net.core.rmem_max the range follows the system's setting.
        if (value > 212992 && value <= 1048576) return -1;
        return value >= 4096 && value <= 1048576;
    case VELMOR_OPTION_DATAGRAM_SIZE: return value >= 4096 && value <= 65507;
    default: return 0;  // the port is read only; the rest are no options
    }
}

int32_t option_value(fuzz::Script &script) {
    static const int32_t near[] = {0, 1, -1, 4095, 4096, 65507, 65508, 65536, 65537, 86400,
                                   86401, 1048576, 1048577, 86400000, 86400001, INT32_MIN,
                                   INT32_MAX, 9, 10, 64};
    const uint8_t how = script.byte();
    if (how & 1) return near[(how >> 1) % (sizeof near / sizeof near[0])];
    return static_cast<int32_t>(script.number());
}

void set_option(Service *service, fuzz::Script &script) {
    const int32_t option = static_cast<int32_t>(script.byte() % 9) - 1;
    const int32_t value = option_value(script);
    const int verdict = option_verdict(option, value);
    if (verdict < 0) return;
    const int32_t before = service->GetOption(option);
    const int32_t result = service->SetOption(option, value);
    if (verdict == 1) {
        check(result == 0, "SetOption refused a value in its range", std::to_string(option));
        check(service->GetOption(option) == value, "GetOption does not give the value set");
    } else {
        check(result == -1 && errno == EINVAL, "SetOption took a value out of its range",
              std::to_string(option) + "=" + std::to_string(value));
        check(service->GetOption(option) == before, "a refused SetOption changed the option");
    }
}

// The peer finishes its stream, and its session's record says so first.
void finish_stream(Peer &peer) {
    if (peer.record && !peer.shut && !peer.reset) peer.record->client_finished.store(true);
    peer.socket.half_close();
}

bool session_is_live(const Peer &peer) {
    return peer.record && !peer.shut && !peer.reset && !peer.record->ended_by_app &&
           !peer.record->close_asked;
}

// Waits until everything the peer sent is delivered, reading what comes back meanwhile.
void wait_delivered(Peer &peer) {
    if (!session_is_live(peer)) return;
    const bool all = fuzz::wait_until([&] {
        peer.socket.read_available();
        std::lock_guard<std::mutex> guard(peer.record->lock);
        return peer.record->delivered.size() >= peer.sent.size();
    });
    check(all, "what a live session's peer sent is not delivered");
}

void connect_peer(Service *service, std::vector<std::unique_ptr<Peer>> &peers, uint16_t port,
                  int *made) {
    if (static_cast<int>(peers.size()) >= kMostPeers || *made >= kMostPeersInRun) return;
    ++*made;
    auto peer = std::make_unique<Peer>();
    std::size_t admitted_before;
    {
        // Counted before the connect: the poll thread may admit it before connect returns.
        std::lock_guard<std::mutex> guard(run->lock);
        admitted_before = run->admitted.size();
    }
    check(peer->socket.connect(port), "a peer cannot connect", std::strerror(errno));
    const bool admitted = fuzz::wait_until([&] {
        std::lock_guard<std::mutex> guard(run->lock);
        return run->admitted.size() > admitted_before;
    });
    check(admitted, "a peer within the session limit is not admitted",
          "peer " + std::to_string(peers.size() + 1));
    {
        std::lock_guard<std::mutex> guard(run->lock);
        peer->record = run->admitted.back();
    }
    // The accept callback comes just before the session joins the list, where EndSession and
    // CloseSession find it: FirstSession names it once it has.
    const uint32_t id = peer->record->id;
    check(fuzz::wait_until([&] {
              Connection *first = service->FirstSession();
              return first && first->GetId() == id;
          }),
          "an admitted session never joins the list");
    peers.push_back(std::move(peer));
}

void app_post(Peer &peer, fuzz::Script &script) {
    const uint8_t size_byte = script.byte();
    if (!session_is_live(peer)) return;
    const int32_t length = size_byte < 128 ? size_byte * 16 + 1 : (size_byte - 127) * 4096;
    Record *record = peer.record;
    std::lock_guard<std::mutex> guard(record->lock);
    const int32_t result = post_recorded(record, record->session,
                                         big_pattern.data() + record->posted.size() % 4096, length);
    if (result == -1)
        check(velmor_send_would_block(), "Post on a live session failed other than at the cap");
    check(record->session->QueuedBytes() <= VELMOR_POST_CAP, "queued output past the cap");
}

void move(fuzz::Script &script, Service *service, std::vector<std::unique_ptr<Peer>> &peers,
          uint16_t port, int *made) {
    const uint8_t what = script.byte() % 15;
    FUZZ_TRACE("move %d\n", what);
    if (what == 0) return connect_peer(service, peers, port, made);
    if (what == 9) return set_option(service, script);
    if (what == 10) {
        // An id no live session has (ids count on from service to service).
        const uint32_t id = UINT32_MAX - script.byte();
        check(service->CloseSession(id) == -1 && errno == ENOTCONN, "CloseSession of no session");
        check(service->EndSession(id) == -1 && errno == ENOTCONN, "EndSession of no session");
        return;
    }
    if (peers.empty()) return;
    Peer &peer = *peers[script.byte() % peers.size()];
    // A session the application ended or closed reads no more: what its peer sends then
    // would only turn its end into a reset.
    const bool can_send = session_is_live(peer);
    switch (what) {
    case 1: {
        const std::string bytes = script.bytes();
        if (!can_send) return;
        check(peer.socket.send_all(bytes), "a peer's bytes cannot go to a live session",
              std::strerror(errno));
        peer.sent += bytes;
        return;
    }
    case 2: {
        const std::string bytes = big_pattern.substr(peer.sent.size() % 4096, (script.byte() + 1) * 1024u);
        if (!can_send) return;
        check(peer.socket.send_all(bytes), "a peer's bytes cannot go to a live session",
              std::strerror(errno));
        peer.sent += bytes;
        return;
    }
    case 3:
        if (!peer.reset) peer.socket.read_available();
        return;
    case 4:
        finish_stream(peer);
        return;
    case 5:
        peer.socket.abort_once();
        return;
    case 6: return app_post(peer, script);
    case 7: {
        if (!session_is_live(peer)) return;
        Record *record = peer.record;
        check(service->EndSession(record->id) == 0, "EndSession of a live session failed",
              std::strerror(errno));
        std::lock_guard<std::mutex> guard(record->lock);
        record->ended_by_app = true;
        return;
    }
    case 8: {
        Record *record = peer.record;
        if (record->close_asked) return;
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->close_asked = true;
        }
        const int32_t result = service->CloseSession(record->id);
        std::lock_guard<std::mutex> guard(record->lock);
        if (result == 0) {
            record->closed_by_app = true;
        } else {
            // Only a session that ended on its own may be gone already.
            check(peer.shut || peer.reset || record->ended_by_app,
                  "CloseSession of a live session failed");
        }
        return;
    }
    case 11: return wait_delivered(peer);
    case 14: {
        // The next item's callback finishes the service: no move comes after this one.
        if (!session_is_live(peer)) return;
        {
            std::lock_guard<std::mutex> guard(run->lock);
            run->finish_in_callback = true;
        }
        if (peer.socket.send_all("!", 1000)) peer.sent += "!";
        return;
    }
    case 12:
    case 13: {
        // The next item's callback ends its session (12: CloseSession, 13: EndSession); the
        // peer sends one byte more for such an item, and nothing after it.
        if (!session_is_live(peer)) return;
        Record *record = peer.record;
        {
            std::lock_guard<std::mutex> guard(record->lock);
            record->end_in_callback = what == 12 ? 1 : 2;
            if (what == 12) record->close_asked = true;
            else record->ended_by_app = true;
        }
        // An item already on its way may end the session first: the byte may find it gone.
        if (peer.socket.send_all("!", 1000)) peer.sent += "!";
        return;
    }
    }
}

// At the end every peer still there finishes its stream and reads to the end; then what each
// got is held against what was posted to it.
void finish_peer(Peer &peer) {
    if (peer.reset) return;
    finish_stream(peer);
    check(peer.socket.read_to_end(10000), "a session whose peer finished never ends");
}

void check_peer(const Peer &peer) {
    Record *record = peer.record;
    // A data callback may still close the session (its last items come after the end the
    // peer saw): then no closed callback is due.
    check(fuzz::wait_until([&] {
              std::lock_guard<std::mutex> guard(record->lock);
              return record->closed_done || record->closed_by_app;
          }),
          "no closed callback for a session that ended");
    if (peer.reset) return;
    std::lock_guard<std::mutex> guard(record->lock);
    const std::string &got = peer.socket.received;
    if (record->closed_by_app) {
        check(record->posted.compare(0, got.size(), got) == 0 && got.size() <= record->posted.size(),
              "what the peer of a closed session got is not a prefix of what was posted",
              fuzz::first_difference(record->posted, got));
    } else {
        check(!peer.socket.was_reset, "the peer of a session that ended in order was reset",
              std::strerror(peer.socket.read_error));
        check(got == record->posted, "what the peer got is not what was posted",
              fuzz::first_difference(record->posted, got));
    }
    const bool whole = !record->closed_by_app && !record->ended_by_app && !record->close_asked;
    if (whole) {
        check(record->delivered == peer.sent, "what the peer sent is not what was delivered",
              fuzz::first_difference(peer.sent, record->delivered));
    } else {
        check(peer.sent.compare(0, record->delivered.size(), record->delivered) == 0 &&
                  record->delivered.size() <= peer.sent.size(),
              "what was delivered is not a prefix of what the peer sent",
              fuzz::first_difference(peer.sent, record->delivered));
    }
}

bool finish_asked() {
    std::lock_guard<std::mutex> guard(run->lock);
    return run->finish_in_callback || run->finished_from_callback;
}

// Whether the callback asked to finish the service did: it comes once the byte sent for it
// is read. Should it not come (the byte found the session gone), the ask is taken back and
// the run ends as every other.
bool finished_by_callback() {
    fuzz::wait_until([] {
        std::lock_guard<std::mutex> guard(run->lock);
        return run->finished_from_callback;
    });
    std::lock_guard<std::mutex> guard(run->lock);
    run->finish_in_callback = false;
    return run->finished_from_callback;
}

// The service ends on its own thread once that callback has returned: every session's peer
// reads to its end (a prefix of what was posted), and every descriptor of the service closes.
void end_after_finish_in_callback(std::vector<std::unique_ptr<Peer>> &peers, int descriptors_before) {
    for (auto &peer : peers) {
        if (peer->reset) continue;
        finish_stream(*peer);
        check(peer->socket.read_to_end(10000), "a session of a finished service never ends");
        std::lock_guard<std::mutex> guard(peer->record->lock);
        const std::string &got = peer->socket.received;
        check(got.size() <= peer->record->posted.size() &&
                  peer->record->posted.compare(0, got.size(), got) == 0,
              "what a peer got is not a prefix of what was posted",
              fuzz::first_difference(peer->record->posted, got));
    }
    const int peer_descriptors = static_cast<int>(peers.size());
    check(fuzz::wait_until([&] {
              return fuzz::open_descriptors() <= descriptors_before + peer_descriptors;
          }),
          "a service finished from its callback keeps descriptors");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    Run state;
    run = &state;
    const uint8_t shape = script.byte();
    state.inline_form = shape & 1;
    state.reply = (shape >> 1) & 3;
    const uint8_t room = script.byte();
    state.room_post = (shape & 8) ? (room + 1u) * 1024 : 0;
    const bool drained = shape & 16;

    const int descriptors_before = fuzz::open_descriptors();
    uint16_t port = 0;
    Service *service = fuzz::begin_service(SERVICE_STREAM, state.inline_form, on_data, on_accept,
                                           on_closed, &port);
    service_of_run = service;
    check(service->SetRoomCallback(on_room) == 0, "SetRoomCallback");
    if (drained) check(service->SetDrainedCallback(on_drained) == 0, "SetDrainedCallback");

    {
        std::vector<std::unique_ptr<Peer>> peers;
        int made = 0;
        for (int moves = 0; moves < kMostMoves && !script.done() && !finish_asked(); ++moves)
            move(script, service, peers, port, &made);
        if (finish_asked() && finished_by_callback()) {
            end_after_finish_in_callback(peers, descriptors_before);
        } else {
            for (auto &peer : peers) finish_peer(*peer);
            for (auto &peer : peers) check_peer(*peer);
            FinishService(service);
            std::lock_guard<std::mutex> guard(state.lock);
            state.finished = true;
        }
    }
    IP_CLOSE();
    check(fuzz::wait_until([&] { return fuzz::open_descriptors() == descriptors_before; }),
          "descriptors left open after the run");
    run = nullptr;
    return 0;
}
