/*
 * Lets a test steer a running service through one global set of hooks. The plain functions handed
 * to BeginService look up the current hook at each call and fall back to a fixed answer when it is
 * empty. What a callback was given can be copied into a Delivery and collected under a lock, for
 * the test's thread to read or wait on. Hooks must be in place before the service can call them
 * and stay until it is finished.
 */
#include "support/service_support.h"

#include <cstdlib>

namespace velmor::test {

ServiceHooks hooks;

Delivery describe(Connection *item) {
    Delivery delivery;
    delivery.length = item->GetDataLength();
    delivery.null_data = item->GetData() == nullptr;
    if (!delivery.null_data)
        delivery.data.assign(item->GetData(), static_cast<std::size_t>(delivery.length));
    delivery.id = item->GetId();
    delivery.peer = item->GetPeerName();
    delivery.socket = item->GetSocket();
    return delivery;
}

int32_t hook_data(Connection *item) { return hooks.on_data ? hooks.on_data(item) : 0; }
int32_t hook_accept(Connection *session) { return hooks.on_accept ? hooks.on_accept(session) : 1; }
void hook_closed(Connection *session) {
    if (hooks.on_closed) hooks.on_closed(session);
}

void Deliveries::add(const Delivery &delivery) {
    platform::LockGuard guard(lock_);
    list_.push_back(delivery);
}

std::vector<Delivery> Deliveries::all() {
    platform::LockGuard guard(lock_);
    return list_;
}

std::size_t Deliveries::size() {
    platform::LockGuard guard(lock_);
    return list_.size();
}

// The count is a minimum: with three deliveries recorded, waiting for two succeeds. size() takes
// the lock at each check, so the caller must not hold it.
bool Deliveries::wait_for(std::size_t count, int timeout_ms) {
    return wait_until([&] { return size() >= count; }, timeout_ms);
}

bool inline_form() {
    const char *value = std::getenv("VELMOR_TEST_INLINE");
    // Only the first character counts: "1" and "10" select the inline form, "true" does not.
    return value && value[0] == '1';
}

uint16_t begin_service(int32_t mode, Service **service, bool with_accept, bool with_closed) {
    // Port 0: the system picks a free one, and the service says which.
    if (IP_OPEN() != 0) return 0;
    if (inline_form()) mode |= VELMOR_SERVICE_INLINE;
    if (BeginService(mode, 0, &hook_data, with_accept ? &hook_accept : nullptr,
                     with_closed ? &hook_closed : nullptr, service) != 0)
        return 0;
    const int32_t port = (*service)->GetOption(VELMOR_OPTION_PORT);
    if (port > 0) return static_cast<uint16_t>(port);
    // A mode without a socket took no port: any free one is a port where it does not listen.
    if (port == 0) return free_port();
    // A negative port is a failure. Clearing the pointer keeps a teardown that finishes any
    // non-null service from finishing this one twice.
    FinishService(*service);
    *service = nullptr;
    return 0;
}

EchoService::EchoService() {
    hooks = ServiceHooks();
    hooks.on_data = [](Connection *item) {
        item->Send(item->GetData(), item->GetDataLength());
        return 0;
    };
    port_ = begin_service(SERVICE_STREAM, &service_);
}

EchoService::~EchoService() {
    // The service ends before the hooks are cleared, so no callback runs a hook while it is being
    // replaced.
    if (service_) FinishService(service_);
    hooks = ServiceHooks();
}

std::string EchoService::echo(RawSocket &client, const std::string &text) {
    if (!client.send_all(text)) return "(the send failed)";
    return client.receive_exactly(text.size(), kHangBoundMs);
}

RawSocket connect_from(uint32_t local_address, uint16_t port) {
    RawSocket socket(platform::open_stream_socket());
    if (socket.valid() && (!bind_address(socket.get(), local_address, 0) ||
                           !platform::connect_to(socket.get(), loopback_address(), port)))
        socket.reset();
    return socket;
}

RawSocket small_buffered_client(uint16_t port) {
    RawSocket client(platform::open_stream_socket());
    if (!client.valid()) return client;
    // Set before connecting, because TCP settles its window scaling in the handshake.
    platform::set_option(client.get(), platform::SocketOption::ReceiveBuffer, 4096);
    if (!platform::connect_to(client.get(), loopback_address(), port)) client.reset();
    return client;
}

int socket_layer_starts() {
    int held = 0;
    while (IP_CLOSE() == 0) ++held;
    // Counting used up the starts, so as many are taken again: with two held, the third close
    // fails and two opens follow.
    for (int i = 0; i < held; ++i) IP_OPEN();
    return held;
}

}  // namespace velmor::test
