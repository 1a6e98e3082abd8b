// The storm's application threads and their client connections: who sent what, the
// receivers' callback tables, and each thread's random calls.
#include "storm.h"

namespace velmor::storm {

// ---- who sent what ---------------------------------------------------------------------

SentStreams sent_streams;

// Tags are unique in the run: the sender's number in the top bits, its count below.
uint32_t new_tag(int sender, uint32_t *counter) {
    *counter = (*counter + 1) & 0x03FFFFFF;
    // The count has 26 bits. After 0x03FFFFFF the mask brings it back to 0, which is skipped, so
    // the low part of a tag is never zero. The counter belongs to the caller and is not atomic, so
    // one thread must own it.
    if (*counter == 0) *counter = 1;
    // Sender 0 with count 1 gives 0x04000001. Adding 1 keeps the top six bits from being zero, and
    // it limits senders to 0 through 62: 63 would shift out of the 32 bits and leave the bare
    // count.
    return static_cast<uint32_t>(sender + 1) << 26 | *counter;
}

// ---- client connections -----------------------------------------------------------------

std::atomic<ReceiverRecord *> receiver_slots[kReceiverSlots];

namespace {

// Finds the record behind a callback by slot number. An empty slot is reported and comes back as
// null, so a caller must test the result before using it.
ReceiverRecord *receiver_in(int slot) {
    ReceiverRecord *record = receiver_slots[slot].load(std::memory_order_acquire);
    STORM_CHECK(record != nullptr, "a receive callback of slot %d ran after CloseConnection", slot);
    return record;
}

// Names what a client's call is aimed at, for the watchdog's report of a call that hangs.
void aim(Doing &doing, const Client &client) {
    // A raw server has no mode or service port of its own to report, so -1 and 0 stand in for
    // them.
    doing.aimed_at(client.raw_server ? -1 : client.target.mode,
                   static_cast<int>(client.target.behaviour),
                   client.raw_server ? 0 : client.target.port, client.connection->GetSocket());
}

// Checks one received block, first its shape and then its content, as the next part of the stream
// this client sent. It runs inside the receive callback, so everything it shares with the
// application thread is atomic or under the record's lock.
void check_block(ReceiverRecord *record, Connection *connection) {
    const char *data = connection->GetData();
    const int32_t length = connection->GetDataLength();
    // A block holds 1 to 4096 bytes and is followed by a zero byte that the length does not count,
    // so data[length] must be readable.
    STORM_CHECK(data && length > 0 && length <= 4096 && data[length] == '\0',
                "receive callback: block %p of %d bytes", static_cast<const void *>(data), length);
    record->blocks.fetch_add(1);
    // Only counted here. close_client reads the total after CloseConnection has returned and
    // requires it to be zero.
    if (record->closes.load() != 0) record->blocks_after_close.fetch_add(1);
    if (!data || length <= 0) return;
    // The application thread reads the same echo in closed_by_its_callback, so feeding it needs
    // the lock.
    platform::LockGuard guard(record->lock);
    // After a first mismatch the later blocks cannot be matched to a position any more. Skipping
    // them gives one report for each broken stream instead of one for each block.
    if (record->echo.broken()) return;
    record->echo.feed(data, static_cast<uint32_t>(length));
    STORM_CHECK(!record->echo.broken(), "receive callback: %s", record->echo.why().c_str());
    // This relies on send_piece storing the new bound before it calls Send. With 300 bytes sent
    // and 200 more on the way the bound is already 500, so an echo that overtakes the return of
    // Send still passes.
    STORM_CHECK(record->echo.received() <= record->sent.load(),
                "receive callback: %llu bytes back of %u sent",
                static_cast<unsigned long long>(record->echo.received()), record->sent.load());
}

// Both callbacks call this first. The acquire load pairs with the release store at the end of
// close_from_inside.
void check_not_closed_inside(ReceiverRecord *record, const char *callback) {
    STORM_CHECK(!record->closed_inside.load(std::memory_order_acquire),
                "a %s callback after CloseConnection from the receive callback", callback);
}

// The last use of the record: once closed_inside is set, the application thread frees it.
void close_from_inside(ReceiverRecord *record, Connection *connection) {
    // The exchange decides who closes. The application thread does the same exchange on
    // close_claimed when its wait runs out, so exactly one side sees false and calls
    // CloseConnection. The wish is tested first, so a block that arrives when no close is wanted
    // leaves the claim untouched.
    if (!record->close_inside_wanted.load(std::memory_order_acquire) ||
        record->close_claimed.exchange(true, std::memory_order_acq_rel))
        return;
    count_call();
    // Made before the clock is read, so that it covers the timed call. The bound is widened by how
    // late the machine's own wake-ups were, which keeps a loaded machine from looking like a slow
    // CloseConnection.
    const test::SchedulerLateness lateness;
    const int64_t start = platform::monotonic_us();
    CloseConnection(connection);
    const int64_t took = test::elapsed_ms_since(start);
    STORM_CHECK(took < lateness.widen(100 * kSlow),
                "CloseConnection from the receive callback took %lld ms, wake-ups up to %lld ms late",
                static_cast<long long>(took), static_cast<long long>(lateness.worst_ms()));
    // The object lives until the callback returns, and sends no more.
    count_call();
    STORM_CHECK(connection->Send("x", 1) == -1, "a Send after CloseConnection in the callback went out");
    // Counted before the flag below is set, because after that store this thread must not touch
    // the record.
    closed_from_inside.fetch_add(1, std::memory_order_relaxed);
    record->closed_inside.store(true, std::memory_order_release);
}

// A callback is handed only the connection, with no pointer of the caller's choosing. One function
// is therefore instantiated for each slot, and the slot number compiled into it leads back to the
// record.
template <int I>
void receive_at(Connection *connection) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    ReceiverRecord *record = receiver_in(I);
    if (!record) return;
    check_not_closed_inside(record, "receive");
    check_block(record, connection);
    // Must stay last: the record may be freed as soon as this call has set its flag.
    close_from_inside(record, connection);
}
// The close callback's twin of receive_at. It may run at most once for a connection, and never
// after a close made from inside the receive callback.
template <int I>
void receiver_closed_at(Connection *) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    ReceiverRecord *record = receiver_in(I);
    if (!record) return;
    check_not_closed_inside(record, "close");
    // fetch_add gives the count before this call, so the first close callback sees 0 and a second
    // one sees 1 and is reported.
    STORM_CHECK(record->closes.fetch_add(1) == 0, "a second close callback on one connection");
}

}  // namespace

// Entry i is receive_at<i>. The index travels in the type of the lambda's argument, since a
// template argument must be known at compile time.
const std::array<ConnectionNotify, kReceiverSlots> receive_callbacks = slot_table<ConnectionNotify, kReceiverSlots>(
    [](auto slot) { return &receive_at<decltype(slot)::value>; });
const std::array<ConnectionNotify, kReceiverSlots> receiver_close_callbacks = slot_table<ConnectionNotify, kReceiverSlots>(
    [](auto slot) { return &receiver_closed_at<decltype(slot)::value>; });

// The result is negative when all slots are in use. The record must outlive its stay in the slot,
// so a slot is freed before its record is destroyed.
int take_receiver_slot(ReceiverRecord *record) { return take_slot(receiver_slots, record); }
void free_receiver_slot(int slot) { free_slot(receiver_slots, slot); }

// ---- application threads ------------------------------------------------------------------

uint64_t next_service_serial(int thread) {
    // The counter is shared by all threads, so its half of the serial alone tells services apart.
    // Thread 0 taking the first number gets 0x100000001. The upper half is never zero, which
    // leaves serial 0 free to mean the raw server in record_stream.
    static std::atomic<uint32_t> counter{0};
    return static_cast<uint64_t>(thread + 1) << 32 | (counter.fetch_add(1) + 1);
}



// The first function makes one random call each time it is run, and the second does the clean-up
// that belongs to a phase. Clients are closed in an earlier phase than services are finished, as
// settle relies on every client being gone.
void AppThread::run() {
    follow_phases(
        [this](bool first) {
            if (first) {
                // Reseeding at the first act of a round makes the thread's draws depend on the
                // run's seed, the thread and the round alone, not on how many draws earlier rounds
                // used.
                random_ = Random(derive(run_seed, 0xA99, static_cast<uint64_t>(index_),
                                        static_cast<uint64_t>(round_number.load())));
                // A second generator serves closed_by_its_callback. Whether that method draws at
                // all depends on how far the echo has come, and drawing from random_ there would
                // let timing shift each later choice of the thread.
                inside_random_ = Random(derive(run_seed, 0xC1C, static_cast<uint64_t>(index_),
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

// Makes one weighted choice out of 1000: about half of the acts work on an open client, and the
// rest open, close or query things. A choice that cannot be carried out, such as 300 (close a
// client) with no client open, does nothing and the act ends.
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

// Starts a service with random mode, behaviour and callbacks and enters it in the registry. On
// failure nothing is left behind: the slot is freed and the record deleted, and the thread simply
// has one service fewer.
void AppThread::begin_service() {
    const int32_t mode = static_cast<int32_t>(random_.below(3));
    const Behaviour behaviour = static_cast<Behaviour>(random_.below(3));
    const bool with_accept = random_.per_thousand(600);
    const bool with_closed = random_.per_thousand(700);
    auto *storm_service = new StormService(next_service_serial(index_), index_, mode, behaviour,
                                           with_accept, with_closed);
    // The slot comes before BeginService because the callbacks handed to that call are chosen by
    // its number.
    const int slot = take_service_slot(storm_service);
    if (slot < 0) {
        delete storm_service;
        return;
    }
    Doing doing(index_, "BeginService");
    // The port is found first and used later, so another thread or process can take it in between.
    // Each of up to four attempts looks for a fresh one.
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
        // A marker that is neither null nor a pointer the library would give, and that is never
        // followed. It tells three cases apart: result written, null written, and nothing written
        // at all.
        Service *untouched = reinterpret_cast<Service *>(0x1234);
        Service *out = untouched;
        count_call();
        // The inline form is a flag added to the mode, not a mode of its own, so the record keeps
        // the plain mode.
        const int32_t form = storm_service->inline_form ? VELMOR_SERVICE_INLINE : 0;
        const int32_t result = BeginService(mode | form, port, data_callbacks[slot],
                                            with_accept ? accept_callbacks[slot] : nullptr,
                                            with_closed ? closed_callbacks[slot] : nullptr, &out);
        if (result == 0) {
            STORM_CHECK(out != untouched && out != nullptr, "BeginService gave 0 without a service");
            // Stored before register_service, since close_session and first_session call through
            // this pointer as soon as they find the record in the registry.
            storm_service->service.store(out, std::memory_order_release);
            count_call();
            STORM_CHECK(out->IsRunning() == 1, "a service just begun is not running");
            if (storm_service->with_drained) {
                count_call();
                STORM_CHECK(out->SetDrainedCallback(drained_callbacks[slot]) == 0,
                            "SetDrainedCallback refused on a stream service");
            }
            // The last step of a successful start: from here on other threads can pick this
            // service.
            register_service(storm_service);
            services_.push_back(storm_service);
            return;
        }
        STORM_CHECK(out == untouched, "BeginService failed and still wrote its result");
    }
    // The slot is emptied before the record goes, so no slot ever points at deleted memory.
    free_service_slot(slot);
    delete storm_service;
}

// Takes a service out of use in a fixed order: off this thread's list, out of the registry,
// finished, and only then freed. Other threads make their session calls with the registry locked,
// so once the record is out of it no new call can reach the service.
void AppThread::finish_service(std::size_t which) {
    StormService *storm_service = services_[which];
    services_.erase(services_.begin() + static_cast<std::ptrdiff_t>(which));
    unregister_service(storm_service);
    // The claim lets only one side finish the service, this thread or one of the service's own
    // data callbacks.
    if (!storm_service->claim_finish()) {
        // A data callback finished it: no callback may start after its call returned, and
        // the record is let go once the callbacks under way have returned.
        STORM_CHECK(storm_service->wait_for_inside_finish(10000 * kSlow),
                    "a service finished from its data callback still runs callbacks after 10 s");
        release_record(storm_service);
        return;
    }
    Service *service = storm_service->service.load();
    {
        Doing doing(index_, "FinishService");
        doing.aimed_at(storm_service->mode, static_cast<int>(storm_service->behaviour),
                       storm_service->port, VELMOR_NO_SOCKET);
        // As with CloseConnection inside a callback, the bound grows with the measured lateness of
        // wake-ups, so the check judges FinishService and not the load of the machine.
        const test::SchedulerLateness lateness;
        const int64_t start = platform::monotonic_us();
        count_call();
        FinishService(service);
        const int64_t took = test::elapsed_ms_since(start);
        note_longest(&longest_finish_ms, took);
        STORM_CHECK(took < lateness.widen(kFinishBoundMs * kSlow),
                    "FinishService (%s, %s) took %lld ms, wake-ups up to %lld ms late",
                    mode_name(storm_service->mode), name_of(storm_service->behaviour),
                    static_cast<long long>(took), static_cast<long long>(lateness.worst_ms()));
    }
    // The record can go only now: callbacks may use it until FinishService has returned.
    release_record(storm_service);
}

// The record does not hold its slot number, so the slot is found by looking for the pointer.
void AppThread::release_record(StormService *storm_service) {
    int slot = -1;
    for (int i = 0; i < kServiceSlots; ++i) {
        if (service_slots[i].load() == storm_service) slot = i;
    }
    if (slot >= 0) free_service_slot(slot);
    delete storm_service;
}

// Gives the client a new stream: fresh tag, fresh length, nothing sent and an empty echo. The
// client's target must be set before this call, because record_stream notes the serial of the
// service the stream goes to.
void AppThread::start_stream(Client &client, char kind) {
    client.kind = kind;
    client.tag = new_tag(index_, &tags_);
    // One stream in ten is long, to span many blocks; the others stay within 8000 bytes. A stream
    // is never shorter than its header.
    const uint32_t size = random_.per_thousand(100) ? random_.between(20000, 200000)
                                                     : random_.between(kHeaderLength, 8000);
    // A 'Q' stream is capped at 4000 bytes, so a draw of 150000 declares 4000. For other kinds the
    // middle entry repeats the size and changes nothing, and only the general limit applies.
    client.declared = std::min<uint32_t>({size, kind == 'Q' ? 4000u : size, kLongestClientStream});
    client.sent = 0;
    client.owed_unsure = false;
    client.echo = StreamCheck(client.tag);
    // Puts the tag on record before the first byte goes out, so a stream that arrives somewhere
    // can be looked up from the start.
    record_stream(client, false, false);
}

// Writes the current state of the client's stream into sent_streams under its tag. settle demands
// complete delivery only of streams that are both ended and orderly, so a wrong true here turns a
// permitted loss into a reported failure.
void AppThread::record_stream(const Client &client, bool ended, bool orderly) {
    // Datagrams are left out, since each one carries a tag of its own that is not the client's.
    if (client.type != CONNECTION_STREAM) return;
    SentStream stream;
    // Serial 0 belongs to no service, so settle never counts a raw server's stream as owed by one.
    stream.service_serial = client.raw_server ? 0 : client.target.serial;
    stream.sent = client.sent;
    stream.ended = ended;
    stream.orderly = orderly;
    sent_streams.update(client.tag, stream);
}

// Opens a client of random kind, with or without a receiver. A refused connection is an accepted
// outcome: the client is dropped and only the untouched result pointer is checked.
void AppThread::open_client() {
    auto client = std::make_unique<Client>();
    // Of ten draws, 0 and 1 give a once-only stream, 2 and 3 a datagram client and 4 to 8 a
    // persistent stream. A 9 goes to the raw server, or becomes a persistent stream when that
    // server has no port.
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
    // This has to follow the choice of target, whose serial is recorded, and precede the receiver,
    // which is built with the tag drawn here.
    start_stream(*client, mode == SERVICE_STREAM_ONCE ? 'Q' : mode == SERVICE_DATAGRAM ? 'D'
                          : client->raw_server       ? 'C'
                                                     : 'S');
    if (with_receiver) {
        client->receiver = std::make_unique<ReceiverRecord>(client->tag);
        client->receiver_slot = take_receiver_slot(client->receiver.get());
        // With no slot free the client is opened without callbacks, and operate then reads from it
        // with Receive and Transact.
        if (client->receiver_slot < 0) {
            client->receiver.reset();
        } else {
            on_receive = receive_callbacks[client->receiver_slot];
            // One receiver in five gets no close callback, so a later check may ask for at most
            // one such call but never for exactly one.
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
        // The slot is emptied while the client still holds the record, which is destroyed on
        // return.
        if (client->receiver_slot >= 0) free_receiver_slot(client->receiver_slot);
        return;
    }
    STORM_CHECK(out != untouched && out != nullptr, "OpenConnection gave 0 without a connection");
    client->connection = out;
    count_call();
    STORM_CHECK(out->GetId() == 0, "a client connection has session id %u", out->GetId());
    // The client lives on the heap, so moving the pointer into the list leaves the receiver's
    // record where its callbacks look for it.
    clients_.push_back(std::move(client));
}

// Sends the next part of a client's stream, at most count bytes, or for a datagram client one
// datagram of random size, where count plays no part.
void AppThread::send_piece(Client &client, uint32_t count) {
    Connection *connection = client.connection;
    if (client.type == CONNECTION_DATAGRAM) {
        // Every datagram is a whole stream of its own.
        const uint32_t tag = new_tag(index_, &tags_);
        // One datagram in twenty is empty. The next draw can still replace that length with 5000.
        uint32_t length = random_.per_thousand(50) ? 0 : random_.between(kHeaderLength, 1400);
        if (random_.per_thousand(20)) length = 5000;  // longer than a service reads
        const std::string datagram = length == 0 ? std::string() : piece_of('D', tag, length, 0, length);
        Doing doing(index_, "SendDatagram");
        count_call();
        const int32_t sent = connection->SendDatagram(datagram.data(), static_cast<int32_t>(datagram.size()));
        // A datagram goes whole or not at all, so a partial count is an error here, unlike for a
        // stream.
        STORM_CHECK(sent == -1 || sent == static_cast<int32_t>(datagram.size()),
                    "SendDatagram of %u bytes sent %d", length, sent);
        return;
    }
    if (client.sent >= client.declared) return;
    // Keeps the piece within the declared length: with 7500 of 8000 bytes sent, a count of 2000
    // becomes 500.
    count = std::min(count, client.declared - client.sent);
    const std::string bytes = piece_of(client.kind, client.tag, client.declared, client.sent, count);
    int32_t sent;
    // The echo may come back before Send returns: the receiver's bound is raised first.
    if (client.receiver) client.receiver->sent.store(client.sent + count);
    {
        Doing doing(index_, "Send");
        aim(doing, client);
        count_call();
        sent = connection->Send(bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    STORM_CHECK(sent >= -1 && sent <= static_cast<int32_t>(count), "Send of %u bytes gave %d", count, sent);
    // A short Send moves the position only by what was taken, and a failed one not at all. The
    // next piece starts exactly there, so the stream has neither a gap nor a repeat.
    if (sent > 0) client.sent += static_cast<uint32_t>(sent);
    // Brings the bound back down from what was tried to what was really sent.
    if (client.receiver) client.receiver->sent.store(client.sent);
    record_stream(client, false, false);
}

// Tells whether a call without time-out is certain to return. A wrong yes hangs this thread, so
// each doubtful case gives no.
bool AppThread::may_wait_without_limit(const Client &client) {
    // Only against this thread's own echo service (which it will not finish meanwhile), with
    // echo still owed, and with room among its sessions: something will answer or close.
    if (client.raw_server || client.target.owner != index_ || client.type != CONNECTION_STREAM ||
        client.target.behaviour != Behaviour::Echo || client.target.mode != SERVICE_STREAM)
        return false;
    // Something must still be owed: if all that was sent has come back, the service has no reason
    // to write again. After a Transact that failed it is unknown whether its bytes arrived, and
    // that rules out waiting too.
    if (client.echo.received() >= client.sent || client.echo.broken() || client.owed_unsure)
        return false;
    for (StormService *service : services_) {
        if (service->serial != client.target.serial) continue;
        // The count of live sessions is changed by other threads, as in close_session, so it is
        // read under the service's lock.
        platform::LockGuard guard(service->lock);
        return service->live < 32;
    }
    // The target is no longer among this thread's services, so it has been finished.
    return false;
}

// Reads once from a client with no receiver, either by Receive or by Transact, which sends a piece
// first. It then checks how long the call took, the form of its result and the bytes themselves.
void AppThread::receive(Client &client, bool transact) {
    Connection *connection = client.connection;
    const int limit_ms = random_.between(0, 50);
    bool unlimited = random_.per_thousand(150) && may_wait_without_limit(client);
    // Transact's send may fail unseen; then nothing is owed, so only without faults.
    if (transact && unlimited && round_has_faults.load()) unlimited = false;
    timeval timeout = milliseconds_of(limit_ms);
    char buffer[8192];
    // The size goes in as the room offered, 1 to 8192 bytes, and comes out as the bytes received.
    // The value asked for is kept apart because the call overwrites it.
    int32_t size = static_cast<int32_t>(1 + random_.below(sizeof buffer));
    const int32_t asked = size;
    int32_t result;
    const int64_t start = platform::monotonic_us();
    if (transact) {
        // A stream already sent in full gives 0, and Transact is then called with an empty
        // request.
        const uint32_t count =
            client.sent < client.declared ? std::min<uint32_t>(client.declared - client.sent, 1 + random_.below(512)) : 0;
        const std::string bytes =
            count ? piece_of(client.kind, client.tag, client.declared, client.sent, count) : std::string();
        Doing doing(index_, unlimited ? "Transact without time-out" : "Transact");
        aim(doing, client);
        count_call();
        result = connection->Transact(bytes.data(), static_cast<int32_t>(bytes.size()), buffer,
                                      &size, unlimited ? nullptr : &timeout);
        // Transact does not say whether its send went: counted as sent, and the stream ends
        // here, so that a send that failed unseen can only cut it short, never leave a hole.
        if (count > 0) {
            client.sent += count;
            // With 3000 of 8000 bytes sent and a piece of 400, both numbers become 3400.
            // send_piece then finds nothing left to send, so no later bytes can follow a piece
            // that may be missing.
            client.declared = client.sent;
            if (result != 0) client.owed_unsure = true;
            if (client.receiver) client.receiver->sent.store(client.sent);
            record_stream(client, false, false);
        }
    } else {
        Doing doing(index_, unlimited ? "Receive without time-out" : "Receive");
        aim(doing, client);
        count_call();
        result = connection->Receive(buffer, &size, unlimited ? nullptr : &timeout);
    }
    const int64_t took = test::elapsed_ms_since(start);
    if (!unlimited) {
        // The slack allows for scheduling delays on top of the limit. A call without time-out has
        // no bound here.
        STORM_CHECK(took <= limit_ms + kTimeoutSlackMs * kSlow, "%s with a %d ms time-out took %lld ms",
                    transact ? "Transact" : "Receive", limit_ms, static_cast<long long>(took));
    }
    // Just two outcomes are valid: 0 with 1 to asked bytes, or -1 with a size of 0. The end of a
    // stream and a time-out may therefore not be given as 0 with no bytes.
    STORM_CHECK((result == 0 && size > 0 && size <= asked) || (result == -1 && size == 0),
                "%s gave %d with size %d of %d", transact ? "Transact" : "Receive", result, size, asked);
    if (result == 0 && size > 0 && client.type == CONNECTION_STREAM && !client.echo.broken()) {
        client.echo.feed(buffer, static_cast<uint32_t>(size));
        STORM_CHECK(!client.echo.broken(), "a client read back bytes it never sent: %s",
                    client.echo.why().c_str());
        // The content may be right and still too long, for instance when bytes are echoed twice,
        // so the total is held against what was sent.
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

// Does one random thing with an open client. Without a receiver, 40 draws in 100 send, 30 receive,
// 15 transact, 5 ask for the peer's name and 10 reconnect. Draws that do not suit the client's
// type do nothing.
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
        // With no stream service alive the client stays in the list with its connection closed,
        // and a later draw may connect it again.
        if (target.port == 0) return;
        // The new target is set only now, after the old stream was recorded as ended under the old
        // service's serial, and before start_stream records the new one.
        client.target = target;
        client.raw_server = false;
        start_stream(client, 'S');
        Doing doing(index_, "Connect");
        count_call();
        client.has_socket = connection->Connect("127.0.0.1", target.port) == 0;
        // Nothing of this stream can arrive anywhere. Ended but not orderly keeps settle from
        // waiting for it.
        if (!client.has_socket) record_stream(client, true, false);
    }
}

// Tries to have the receive callback close the connection. True means that CloseConnection has
// already returned there and the caller must not call it again; false means that the caller holds
// the close and must make it.
bool AppThread::closed_by_its_callback(Client &client) {
    ReceiverRecord *record = client.receiver.get();
    // Only where a block is on its way: the echo still owes some of what was sent.
    if (!record || client.raw_server || client.target.behaviour != Behaviour::Echo) return false;
    {
        // The callback feeds the echo under this lock. The answer can be out of date right after
        // it is let go, which is why the wait below has a limit.
        platform::LockGuard guard(record->lock);
        if (record->echo.broken() || record->echo.received() >= record->sent.load()) return false;
    }
    if (!inside_random_.per_thousand(700)) return false;
    // The callback looks at this wish after it has checked a block, so it takes one more block to
    // set the close going.
    record->close_inside_wanted.store(true, std::memory_order_release);
    Doing doing(index_, "CloseConnection from the receive callback");
    if (test::wait_until([&] { return record->closed_inside.load(); }, 1000 * kSlow)) return true;
    // No block came in time (a fault, the service gone): the close is made here, unless the
    // callback claimed it meanwhile, and then it is waited for.
    if (!record->close_claimed.exchange(true, std::memory_order_acq_rel)) return false;
    STORM_CHECK(test::wait_until([&] { return record->closed_inside.load(); }, 5000 * kSlow),
                "CloseConnection from the receive callback did not return within 5 s");
    return true;
}

// Ends one client. Its stream is recorded as ended before the connection closes, then the close is
// made by the callback or here, and the receiver's counters are judged once no callback can
// follow.
void AppThread::close_client(std::size_t which) {
    // Taken out of the list but kept alive to the end of the method, because the receiver's record
    // must exist until its slot has been freed.
    std::unique_ptr<Client> client = std::move(clients_[which]);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(which));
    // A plain close after a peer that never answered is an orderly end; unread echoed bytes
    // would turn it into a reset, so only streams to silent services count as orderly.
    const bool orderly = client->target.behaviour != Behaviour::Echo && !client->raw_server;
    record_stream(*client, true, orderly);
    if (closed_by_its_callback(*client)) {
        // The connection is already gone, so only the slot is left to give back.
        free_receiver_slot(client->receiver_slot);
        return;
    }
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
        // Read after CloseConnection has returned. Zero is valid too, as the client may have been
        // opened without a close callback.
        STORM_CHECK(client->receiver->closes.load() <= 1, "more than one close callback");
        STORM_CHECK(client->receiver->blocks_after_close.load() == 0,
                    "a receive callback after the close callback");
        free_receiver_slot(client->receiver_slot);
    }
}

// Calls CloseSession with an id of a known or unknown state and compares the answer. Only a 0 for
// an id that must be dead is a failure; a session that looked alive may have ended just before the
// call, so there -1 is accepted too.
void AppThread::close_session() {
    // On any live service, under the registry's lock so that its owner cannot finish it
    // meanwhile: a live id, one that ended, another service's, or one never handed out.
    platform::LockGuard guard(registry_lock);
    if (registry.empty()) return;
    StormService *service = registry[random_.below(static_cast<uint32_t>(registry.size()))];
    // Both draws can give the same service. A kind of 6 or 7 then falls through to an id that was
    // never handed out.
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
    // The service chosen has no ids yet, so there is nothing to close.
    if (id == 0) return;
    if (!known_dead) {
        // The service's lock is let go again before the call, so this is only what was known
        // beforehand. A session already dead here stays dead, while one found alive may still end.
        platform::LockGuard records(service->lock);
        auto found = service->sessions.find(id);
        // One whose closed callback came may still be ending, and so be found.
        known_dead = found == service->sessions.end() || found->second.refused ||
                     found->second.closed_by_close_session;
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
        STORM_CHECK(!record.closed_by_close_session,
                    "CloseSession(%u) gave 0 for a session already closed", id);
        // The session leaves the live count here only if no closed callback was recorded for it,
        // so that one end is not counted twice, and the count stops at zero.
        if (record.closed_callbacks == 0 && service->live > 0) --service->live;
        record.closed_by_close_session = true;
        // The running number puts this close in order among the others.
        record.closed_at = ++close_sequence;
    }
}

// Asks a random service for its first session, under the registry's lock so that its owner cannot
// finish it during the call.
void AppThread::first_session() {
    platform::LockGuard guard(registry_lock);
    if (registry.empty()) return;
    StormService *service = registry[random_.below(static_cast<uint32_t>(registry.size()))];
    Doing doing(index_, "FirstSession");
    count_call();
    // Off the poll thread the pointer may be gone the moment the call returns: it is only
    // compared with null, never used.
    const bool some = service->service.load()->FirstSession() != nullptr;
    // Where an accept callback exists, each session has to pass it first. A session given out
    // therefore needs at least one accepted entry in the service's records.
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

// close_client takes the client off the list in each case, so this loop ends. Working from the
// back means that no other entry has to move.
void AppThread::end_clients() {
    while (!clients_.empty()) close_client(clients_.size() - 1);
}

void AppThread::settle(StormService *service) {
    // Every client is gone by now. Without faults in the round, a persistent session whose
    // client ended its stream in order must have had all of it delivered, in order, before
    // the service is finished; and every admitted session must end.
    // A service finished from its data callback dropped what it had not delivered.
    if (service->mode != SERVICE_STREAM || round_has_faults.load() || service->finish_claimed.load())
        return;
    // A slow callback on a loaded machine works off what its sessions read for as long as
    // that takes (a few 4-KiB blocks a second per session when every sleep of 1 to 5 ms
    // overruns): the wait follows the delivery, and only a delivery that stopped moving,
    // no byte delivered and no session ended for this long, is a fault.
    const int stall_bound_ms = 30000 * kSlow;
    const int64_t start = platform::monotonic_us();
    // The time of the last progress, from which the stall is measured. start stays fixed and
    // serves only the total.
    int64_t moved_us = start;
    uint64_t last_progress = 0;
    uint64_t bytes_at_start = 0;
    bool first_look = true;
    // Ends can be judged only where a closed callback reports them.
    bool all_ended = service->with_closed;
    for (;;) {
        std::vector<std::string> missing;
        bool sessions_pending = false;
        uint64_t candidates = 0;
        uint64_t progress = 0;
        uint64_t bytes = 0;
        {
            // Held for one look only and let go before the sleep, so that callbacks can go on
            // recording between looks.
            platform::LockGuard guard(service->lock);
            for (const auto &entry : service->sessions) {
                const SessionRecord &record = entry.second;
                // Where there is an accept callback, a session it did not admit owes neither
                // delivery nor an end.
                if (!record.accepted && service->with_accept) continue;
                bytes += record.stream.received();
                // A sum that changes when a byte is delivered or a session ends: two closed
                // callbacks and 4096 bytes give 4098.
                progress += record.closed_callbacks + record.stream.received();
                if (service->with_closed && record.closed_callbacks == 0 &&
                    !record.closed_by_close_session)
                    sessions_pending = true;
                // Delivery is not demanded of an echo service, whose clients may close with echo
                // unread, nor of a session cut by CloseSession. Without a whole header there is no
                // tag to look up.
                if (service->behaviour == Behaviour::Echo || record.closed_by_close_session ||
                    !record.stream.has_header() || record.stream.broken())
                    continue;
                SentStream sent;
                if (!sent_streams.find(record.stream.tag(), &sent)) continue;
                // Streams that ended by a fault or a failed connect, or that belong to another
                // service, promise nothing here.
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
        // Tested again after each look, since a data callback may finish the service during the
        // wait and what is undelivered is then dropped.
        if (service->finish_claimed.load()) return;
        if (first_look) bytes_at_start = bytes;
        first_look = false;
        // Each change restarts the stall clock, so a slow delivery may take far longer than the
        // bound as long as it keeps moving.
        if (progress != last_progress) {
            last_progress = progress;
            moved_us = platform::monotonic_us();
        }
        // Leaves the wait in two ways: everything has arrived and ended, or nothing has moved for
        // longer than the bound. The checks below tell which it was.
        if ((missing.empty() && !sessions_pending) || test::elapsed_ms_since(moved_us) > stall_bound_ms) {
            for (const std::string &text : missing)
                fail("stream service %llu (%s): after its client ended in order, %s, and nothing "
                     "moved for %d ms",
                     static_cast<unsigned long long>(service->serial), name_of(service->behaviour),
                     text.c_str(), stall_bound_ms);
            STORM_CHECK(missing.empty(), "stream delivery incomplete");
            // The streams are counted as complete only if none fell short; with one missing, the
            // whole service adds nothing.
            if (missing.empty()) streams_complete.fetch_add(candidates);
            if (all_ended) {
                STORM_CHECK(!sessions_pending, "stream service %llu: a session did not end, nor "
                            "anything else move, within %d ms",
                            static_cast<unsigned long long>(service->serial), stall_bound_ms);
            }
            const int64_t took_ms = test::elapsed_ms_since(start);
            note_longest(&longest_settle_ms, took_ms);
            if (took_ms > 2000) {
                std::printf("storm: stream service %llu (%s) delivered %llu bytes in the %lld ms "
                            "after its clients ended\n",
                            static_cast<unsigned long long>(service->serial),
                            name_of(service->behaviour),
                            static_cast<unsigned long long>(bytes - bytes_at_start),
                            static_cast<long long>(took_ms));
            }
            return;
        }
        // Gives the callbacks time to work between two looks.
        platform::sleep_ms(5);
    }
}

// All services are settled before the first is finished, because settle needs a running service to
// deliver what is still on its way.
void AppThread::end_services() {
    for (StormService *service : services_) settle(service);
    while (!services_.empty()) finish_service(services_.size() - 1);
}

}  // namespace velmor::storm
