// The round's control: one exchange of every kind that the storm's minimums count, made by the
// main thread once the round's faults are off and every other service is finished, on services
// of its own that nothing else touches. The random traffic may or may not reach a settled
// check in a round (under load a run had none of its streams there); the control always does,
// so a minimum fails only when the library lost or cut what it was given.
#include "storm.h"

namespace velmor::storm {

namespace {

constexpr uint32_t kControlStreamTag = 0xC0C0C0C0u;
constexpr uint32_t kControlDatagramTag = 0xC0C0D0D0u;
constexpr uint32_t kControlStreamLength = 20000;
constexpr uint32_t kControlDatagramLength = 1000;

// What the control services saw, under its lock: their callbacks are plain functions.
struct ControlRecord {
    platform::Lock lock;
    StreamCheck stream{kControlStreamTag};
    bool stream_closed = false;
    bool stream_drained = false;
    bool datagram_whole = false;
};
ControlRecord *control = nullptr;

int32_t control_stream_data(Connection *item) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    platform::LockGuard guard(control->lock);
    control->stream.feed(item->GetData(), static_cast<uint32_t>(item->GetDataLength()));
    return 0;
}

void control_stream_closed(Connection *) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    platform::LockGuard guard(control->lock);
    control->stream_closed = true;
}

void control_stream_drained(Connection *) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    platform::LockGuard guard(control->lock);
    control->stream_drained = true;
}

int32_t control_datagram_data(Connection *item) {
    callbacks_run.fetch_add(1, std::memory_order_relaxed);
    StreamCheck check(kControlDatagramTag);
    const bool whole = check.feed(item->GetData(), static_cast<uint32_t>(item->GetDataLength())) &&
                       check.received() == kControlDatagramLength;
    platform::LockGuard guard(control->lock);
    control->datagram_whole = control->datagram_whole || whole;
    return 0;
}

bool settled(const std::function<bool(const ControlRecord &)> &condition) {
    return test::wait_until(
        [&] {
            platform::LockGuard guard(control->lock);
            return condition(*control);
        },
        5000 * kSlow);
}

// Begins a control service on a free port (the start it ends is made here): its port, or 0.
uint16_t begin_control(int32_t mode, ConnectionFilter data, ConnectionNotify closed,
                       Service **service) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint16_t port = test::free_port(mode == SERVICE_DATAGRAM);
        IP_OPEN();
        count_call();
        if (BeginService(mode, port, data, nullptr, closed, service) == 0) return port;
    }
    return 0;
}

// A stream sent whole and ended in order comes whole to the data callback, then the session
// ends with its closed callback and is reported drained after its last item.
void control_stream(int round) {
    Service *service = nullptr;
    const uint16_t port =
        begin_control(SERVICE_STREAM, &control_stream_data, &control_stream_closed, &service);
    STORM_CHECK(port != 0, "round %d: the control stream service did not begin", round);
    if (port == 0) return;
    count_call();
    STORM_CHECK(service->SetDrainedCallback(&control_stream_drained) == 0,
                "round %d: the control service refused its drained callback", round);
    RawSocket client = test::connect_to(port);
    const std::string stream = piece_of('S', kControlStreamTag, kControlStreamLength, 0,
                                        kControlStreamLength);
    const bool sent = client.valid() && client.send_all(stream);
    STORM_CHECK(sent, "round %d: the control stream could not be sent", round);
    if (sent) {
        platform::shutdown_send(client.get());
        const bool whole = settled([](const ControlRecord &record) {
            return record.stream.broken() || record.stream.received() == kControlStreamLength;
        });
        {
            platform::LockGuard guard(control->lock);
            STORM_CHECK(whole && !control->stream.broken(),
                        "round %d: the control stream came as %llu of %u bytes%s%s", round,
                        static_cast<unsigned long long>(control->stream.received()),
                        kControlStreamLength, control->stream.broken() ? ": " : "",
                        control->stream.why().c_str());
            if (whole && !control->stream.broken()) streams_complete.fetch_add(1);
        }
        const bool ended = settled([](const ControlRecord &record) {
            return record.stream_closed && record.stream_drained;
        });
        STORM_CHECK(ended, "round %d: the control session's end was not reported (closed "
                    "callback, drained report)", round);
        if (ended) {
            session_ends.fetch_add(1);
            sessions_drained.fetch_add(1);
        }
    }
    count_call();
    FinishService(service);
}

// A datagram comes whole (sent again a few times: a datagram may be dropped).
void control_datagram(int round) {
    Service *service = nullptr;
    const uint16_t port = begin_control(SERVICE_DATAGRAM, &control_datagram_data, nullptr, &service);
    STORM_CHECK(port != 0, "round %d: the control datagram service did not begin", round);
    if (port == 0) return;
    RawSocket sender = test::bound_datagram_socket();
    const std::string datagram = piece_of('D', kControlDatagramTag, kControlDatagramLength, 0,
                                          kControlDatagramLength);
    bool whole = false;
    for (int attempt = 0; attempt < 5 && !whole; ++attempt) {
        test::send_datagram(sender, port, datagram);
        whole = test::wait_until(
            [] {
                platform::LockGuard guard(control->lock);
                return control->datagram_whole;
            },
            1000 * kSlow);
    }
    STORM_CHECK(whole, "round %d: no control datagram came whole in 5 tries", round);
    if (whole) datagrams_whole.fetch_add(1);
    count_call();
    FinishService(service);
}

}  // namespace

void control_round(int round) {
    ControlRecord record;
    control = &record;
    control_stream(round);
    control_datagram(round);
    control = nullptr;
}

}  // namespace velmor::storm
