// velmor echo: a persistent-session stream service that sends every block back with Post.
#include "cli.h"

#include <chrono>

namespace cli {

std::atomic<Service *> echo_service{nullptr};

namespace {

// A block that cannot be posted, followed by the next one, would leave a hole in the client's
// stream: a close is what the client sees instead.
void close_session(Connection *item) {
    // BeginService hands its service out only after its threads have started, so the very
    // first items may come before it is known.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    Service *service = echo_service.load();
    while (!service && std::chrono::steady_clock::now() < deadline) {
        sleep_ms(1);
        service = echo_service.load();
    }
    if (service) service->CloseSession(item->GetId());
}

}  // namespace

// Post never waits: what the client cannot take yet is queued and goes out as it reads, and
// while much of it waits the service reads no more of that client. A post fails only when
// the client is gone (its session is closed already, and no later post can go out after it),
// or at the cap of queued output, which an echo never reaches.
int32_t echo_block(Connection *item) {
    if (!item->GetData()) return 0;
    if (item->Post(item->GetData(), item->GetDataLength()) >= 0) return 0;
    if (velmor_send_would_block())
        status("echo: session " + std::to_string(item->GetId()) + " has " +
               std::to_string(VELMOR_POST_CAP) + " bytes of echo waiting: closed");
    close_session(item);
    return 0;
}

int command_echo(int argc, char **argv) {
    ServeRequest request{"echo", SERVICE_STREAM, 0, &echo_block};
    request.idle_limit_ms = kDefaultIdleLimitSeconds * 1000;
    request.published = &echo_service;
    return run_service_command(request, argc, argv);
}

}  // namespace cli
