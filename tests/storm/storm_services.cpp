// The storm's services: their callback tables (a slot per service), the registry of live
// services, and the callbacks' checks.
#include "storm.h"

namespace velmor::storm {

// Any value other than Fast and Slow reads as "echo", so a new behaviour needs its own case here.
const char *name_of(Behaviour behaviour) {
    return behaviour == Behaviour::Fast ? "fast" : behaviour == Behaviour::Slow ? "slow" : "echo";
}
// Any value other than the two named modes reads as "single-read", including -1. That is why the
// watchdog handles the raw server before it calls this.
const char *mode_name(int32_t mode) {
    return mode == SERVICE_DATAGRAM ? "datagram" : mode == SERVICE_STREAM ? "stream" : "single-read";
}

std::atomic<StormService *> service_slots[kServiceSlots];
std::atomic<uint64_t> close_sequence{0};
platform::Lock slots_lock;

namespace {

// Gives null, after recording a failure, when the slot is empty. The caller must then skip the
// callback, as there is no service to run it on.
StormService *in_slot(int slot, const char *callback) {
    StormService *service = service_slots[slot].load(std::memory_order_acquire);
    STORM_CHECK(service != nullptr, "a %s callback of slot %d ran after FinishService returned",
                callback, slot);
    return service;
}

// Runs one callback of the service in a slot, counted while it runs.
template <typename Result, typename Call>
Result in_callback(int slot, const char *callback, Result otherwise, Call call) {
    // With an empty slot the caller's `otherwise` goes back to the service library: 1, which
    // admits, for an accept callback, and 0 for the others.
    StormService *service = in_slot(slot, callback);
    if (!service) return otherwise;
    // The flag is set only after FinishService has returned inside the data callback, so callbacks
    // that started before that moment are not counted as late.
    if (service->finished_inside.load(std::memory_order_acquire)) {
        // The finish came from a data callback: the dispatcher starts none after it, and the
        // poll thread at most the one it had set out to make when the stop came.
        const bool on_dispatcher = std::strcmp(callback, "data") == 0 ||
                                   std::strcmp(callback, "drained") == 0;
        // A data or drained callback fails at once without touching the counter. For the others,
        // the first late one reads 0 and passes; a second reads 1 and fails.
        STORM_CHECK(!on_dispatcher && service->late_poll_callbacks.fetch_add(1) == 0,
                    "a %s callback of slot %d started after its service was finished from a "
                    "data callback", callback, slot);
    }
    service->callback_starts();
    const Result result = call(*service);
    // Must stay the last use of the service here: wait_for_inside_finish waits for the callbacks
    // in flight to reach 0, and its caller may then move on.
    service->callback_ends();
    return result;
}

// One function is generated per slot, because a plain function address has no room for a service
// pointer. data_at<3> looks in slot 3 whenever it is called.
template <int I>
int32_t data_at(Connection *item) {
    return in_callback(I, "data", 0, [&](StormService &s) { return s.on_data(item); });
}
template <int I>
int32_t accept_at(Connection *session) {
    return in_callback(I, "accept", 1, [&](StormService &s) { return s.on_accept(session); });
}
template <int I>
void closed_at(Connection *session) {
    // on_closed returns nothing, but in_callback stores a result, so the comma expression supplies
    // a 0 that is then dropped.
    in_callback(I, "closed", 0, [&](StormService &s) { return s.on_closed(session), 0; });
}
template <int I>
void drained_at(Connection *ended) {
    in_callback(I, "drained", 0, [&](StormService &s) { return s.on_drained(ended), 0; });
}

}  // namespace

// Entry n holds data_at<n>. A service must be given the entries at the very index it holds in
// service_slots, or its callbacks would run on another service. The same holds for the three
// tables below.
const std::array<ConnectionFilter, kServiceSlots> data_callbacks = slot_table<ConnectionFilter, kServiceSlots>(
    [](auto slot) { return &data_at<decltype(slot)::value>; });
const std::array<ConnectionFilter, kServiceSlots> accept_callbacks = slot_table<ConnectionFilter, kServiceSlots>(
    [](auto slot) { return &accept_at<decltype(slot)::value>; });
const std::array<ConnectionNotify, kServiceSlots> closed_callbacks = slot_table<ConnectionNotify, kServiceSlots>(
    [](auto slot) { return &closed_at<decltype(slot)::value>; });
const std::array<ConnectionNotify, kServiceSlots> drained_callbacks = slot_table<ConnectionNotify, kServiceSlots>(
    [](auto slot) { return &drained_at<decltype(slot)::value>; });

int take_service_slot(StormService *service) { return take_slot(service_slots, service); }
// Call this only after FinishService has returned: a callback that finds its slot empty is
// recorded as a failure.
void free_service_slot(int slot) { free_slot(service_slots, slot); }

// Guards the list and also keeps a listed service in place while another thread works with it. It
// is taken before a service's own lock, never after.
platform::Lock registry_lock;
std::vector<StormService *> registry;

void register_service(StormService *service) {
    platform::LockGuard guard(registry_lock);
    registry.push_back(service);
}
// Once this returns, pick_target can no longer choose the service. A service that is not listed is
// left alone without complaint.
void unregister_service(StormService *service) {
    platform::LockGuard guard(registry_lock);
    for (std::size_t i = 0; i < registry.size(); ++i) {
        if (registry[i] == service) {
            registry.erase(registry.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}
// Picks one live service at random; a negative mode accepts any of them. The fields are copied
// under the lock, so they can be read later, but the pointer alone does not show that the service
// is still there.
Target pick_target(Random &random, int32_t mode) {
    platform::LockGuard guard(registry_lock);
    std::vector<StormService *> fitting;
    for (StormService *service : registry) {
        if (mode < 0 || service->mode == mode) fitting.push_back(service);
    }
    Target target;
    // Without a fitting service the default Target goes back, and nothing is drawn from `random`.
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

bool target_lives(const Target &target) {
    platform::LockGuard guard(registry_lock);
    for (const StormService *service : registry) {
        if (service == target.service && service->serial == target.serial) return true;
    }
    return false;
}

std::atomic<uint16_t> raw_server_port{0};

// ---- service callbacks ------------------------------------------------------------------

// Every way of answering goes into the same stream, so the client's check of its echo (a
// prefix of what it sent, in order) holds for any mix of them: Send refuses while posted
// output waits, and what it did take goes out before what is posted after it.
bool StormService::reply_whole(Connection *item, const char *bytes, int32_t length) {
    // Three equally likely ways: 0 sends with retries for a limited time, 1 posts the whole block,
    // 2 tries one Send and posts what is left.
    const uint32_t how = reply_random.below(3);
    count_call();
    if (how == 0) return send_within_bound(item, bytes, length);
    int32_t sent = 0;
    if (how == 2) {
        sent = item->Send(bytes, length);
        // If Send takes 600 of 1000 bytes, the last 400 are posted from offset 600. If it would
        // block, `sent` becomes 0 and all 1000 are posted. Any other error gives up.
        if (sent < 0 && !platform::last_call_would_block()) return false;
        if (sent < 0) sent = 0;
        if (sent == length) return true;
        count_call();
    }
    const int32_t posted = item->Post(bytes + sent, length - sent);
    // Post is held to all or nothing: it reports the full remainder or -1, never a part of it.
    STORM_CHECK(posted == length - sent || posted == -1, "Post of %d bytes returned %d",
                length - sent, posted);
    return posted == length - sent;
}

// Returns true only when the whole block went out. On false a part of it may already have been
// sent, so nothing more may be echoed on that stream.
bool StormService::send_within_bound(Connection *item, const char *bytes, int32_t length) {
    // The session's socket is non-blocking with a 4096-byte buffer; a block that does not go
    // whole within the bound is given up rather than left with a hole.
    const int64_t deadline = platform::monotonic_us() + 50000;
    int32_t done = 0;
    while (done < length) {
        const int32_t sent = item->Send(bytes + done, length - done);
        // Progress loops back without a look at the clock, so the 50 ms limit ends the attempt
        // only when a Send takes nothing.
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
    const uint64_t closes_before = close_sequence.load();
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
    // A session whose client finished stays listed, after its closed callback, while what it
    // has left goes out; one that CloseSession ended is gone at once.
    if (known && id != except_id) {
        const SessionRecord &record = found->second;
        STORM_CHECK(!record.closed_by_close_session || record.closed_at > closes_before,
                    "%s: FirstSession gave session %u, which CloseSession had ended", where, id);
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
            // Nothing read after a session's end is delivered: its report comes last.
            STORM_CHECK(!record.drained, "stream service %llu: an item of session %u after its "
                        "drained report", static_cast<unsigned long long>(serial), id);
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
                // After its closed callback only a session that is still ending is found.
                STORM_CHECK(!record.closed_by_close_session, "CloseSession(%u) gave 0 twice", id);
                if (record.closed_callbacks == 0 && live > 0) --live;
                record.closed_by_close_session = true;
                record.closed_at = ++close_sequence;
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
        // A datagram item answers its sender, which may have gone: the answer must not harm
        // the service's socket.
        if (behaviour == Behaviour::Echo) {
            count_call();
            item->SendDatagram(data ? data : "", length);
        }
    }

    if (behaviour == Behaviour::Slow) platform::sleep_ms(static_cast<int>(1 + dispatcher_random.below(5)));
    maybe_finish_from_inside();
    return 0;
}

void StormService::maybe_finish_from_inside() {
    if (!VELMOR_STORM_FINISH_FROM_INSIDE || !may_finish_from_inside ||
        !inside_random.per_thousand(2) || !claim_finish())
        return;
    // No other thread calls on the service after this: those calls are made under the
    // registry's lock. Its callbacks under way may still use it until it ends.
    unregister_service(this);
    Service *own = service.exchange(nullptr, std::memory_order_acq_rel);
    count_call();
    const test::SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    FinishService(own);
    const int64_t took = test::elapsed_ms_since(start);
    STORM_CHECK(took < lateness.widen(100 * kSlow),
                "FinishService from a data callback took %lld ms, wake-ups up to %lld ms late",
                static_cast<long long>(took), static_cast<long long>(lateness.worst_ms()));
    finished_from_inside.fetch_add(1, std::memory_order_relaxed);
    finished_inside.store(true, std::memory_order_release);
}

bool StormService::wait_for_inside_finish(int bound_ms) {
    return test::wait_until(
        [&] {
            // The flag alone is too early, as it is set while the data callback is still running.
            // The count of callbacks in flight reaching 0 shows that this callback has returned
            // too.
            return finished_inside.load(std::memory_order_acquire) &&
                   callbacks_in_flight.load(std::memory_order_acquire) == 0;
        },
        bound_ms);
}

// Returns 1 to admit the session and 0 to refuse it, and records the choice that later callbacks
// are checked against.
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
    // Refuses about 8 sessions in 100.
    const bool refuse = poll_random.per_thousand(80);
    platform::LockGuard guard(lock);
    // Must come before sessions[id], which would create the entry and make the lookup succeed.
    // Refused ids stay recorded as well, so an id may not come back even after a refusal.
    STORM_CHECK(sessions.find(id) == sessions.end(), "session id %u admitted twice", id);
    SessionRecord &record = sessions[id];
    record.accepted = !refuse;
    record.refused = refuse;
    if (!refuse) {
        ++live;
        if (recent_ids.size() < 64) {
            recent_ids.push_back(id);
        } else {
            // Once 64 ids are held, a new one replaces a random one. The list may contain sessions
            // that have ended since, so on_closed relies on the result of CloseSession.
            recent_ids[poll_random.below(64)] = id;
        }
    }
    return refuse ? 0 : 1;
}

void StormService::on_closed(Connection *session) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const uint32_t id = session->GetId();
    check_first_session(id);
    // Its own session is removed when this returns: CloseSession on it changes nothing.
    if (Service *own = service.load(std::memory_order_acquire)) {
        count_call();
        STORM_CHECK(own->CloseSession(id) == -1,
                    "CloseSession(%u) in its own closed callback did not give -1", id);
    }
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
            // One whose closed callback came may still be ending; none CloseSession ended.
            STORM_CHECK(!record.closed_by_close_session,
                        "CloseSession(%u) from a closed callback gave 0 for a closed session", other);
            if (record.closed_callbacks == 0 && live > 0) --live;
            record.closed_by_close_session = true;
            record.closed_at = ++close_sequence;
        }
    }
}

// The last word on a stream session: it carries the id but neither data nor a socket.
void StormService::on_drained(Connection *ended) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    const uint32_t id = ended->GetId();
    STORM_CHECK(mode == SERVICE_STREAM, "a drained report from a %s service", mode_name(mode));
    STORM_CHECK(ended->GetData() == nullptr && ended->GetDataLength() == 0 &&
                    ended->GetSocket() == VELMOR_NO_SOCKET,
                "drained report of session %u with data or a socket", id);
    platform::LockGuard guard(lock);
    SessionRecord &record = sessions[id];
    STORM_CHECK(!record.drained, "session %u: a second drained report", id);
    if (with_accept) {
        STORM_CHECK(record.accepted, "drained report of session %u, never admitted", id);
    }
    // From here on, on_data treats any further item of this session as a failure.
    record.drained = true;
    sessions_drained.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace velmor::storm
