// Helpers for service tests: callbacks that forward to per-test functions, a record of what
// the data callback saw, and services begun on a free port.
#ifndef VELMOR_TEST_SERVICE_SUPPORT_H
#define VELMOR_TEST_SERVICE_SUPPORT_H

#include "support/support.h"

#include <functional>
#include <string>
#include <vector>

namespace velmor::test {

// What one item looked like during its data callback.
struct Delivery {
    std::string data;
    bool null_data = false;
    int32_t length = 0;
    uint32_t id = 0;
    std::string peer;
    velmor_socket socket = VELMOR_NO_SOCKET;
};

Delivery describe(Connection *item);

// The service callbacks are plain functions; these forward to whatever the test set.
struct ServiceHooks {
    std::function<int32_t(Connection *)> on_data;
    std::function<int32_t(Connection *)> on_accept;
    std::function<void(Connection *)> on_closed;
};
extern ServiceHooks hooks;

int32_t hook_data(Connection *item);
int32_t hook_accept(Connection *session);
void hook_closed(Connection *session);

// A thread-safe list of deliveries.
class Deliveries {
public:
    void add(const Delivery &delivery);
    std::vector<Delivery> all();
    std::size_t size();
    // Waits until at least `count` deliveries came.
    bool wait_for(std::size_t count, int timeout_ms = kHangBoundMs);

private:
    platform::Lock lock_;
    std::vector<Delivery> list_;
};

// Whether this run of the suite begins its services in the inline form (VELMOR_TEST_INLINE=1):
// the service tests run once in each form.
bool inline_form();
// Begins a service on port 0 (in the inline form where the run asks for it) and returns the port it got (GetOption), or 0 on failure; makes
// the start of the socket layer that the service will end.
uint16_t begin_service(int32_t mode, Service **service, bool with_accept = false,
                       bool with_closed = false);
// A stream service whose hooks (set anew) send every block back with Send, finished (and its
// hooks cleared) when the object ends.
class EchoService {
public:
    EchoService();
    ~EchoService();
    EchoService(const EchoService &) = delete;
    EchoService &operator=(const EchoService &) = delete;

    // 0 when the service could not begin.
    uint16_t port() const { return port_; }
    // Sends `text` on `client` and reads its echo: what came back within 5 s.
    static std::string echo(RawSocket &client, const std::string &text);

private:
    Service *service_ = nullptr;
    uint16_t port_ = 0;
};

// Stream connections from a chosen loopback address to 127.0.0.1:port.
RawSocket connect_from(uint32_t local_address, uint16_t port);
// A stream connection to 127.0.0.1:port whose own receive buffer is small: what a service
// sends and the client has not read stays on the service's side, where Post's mark and cap
// are counted, instead of in a buffer the kernel lets grow to megabytes on loopback.
RawSocket small_buffered_client(uint16_t port);

// How many starts of the library's socket layer are held (ends them all and makes them again).
int socket_layer_starts();

}  // namespace velmor::test

#endif
