// State kept per session, right although the callbacks of one session come on two threads.
//
// The closed callback runs on the poll thread as soon as a session ends, while the session's
// last blocks may still wait for the dispatcher: state dropped there would be made again by
// the data callbacks that follow, and never dropped. The drained callback comes on the
// dispatcher thread, after the session's last data callback: state made and dropped there
// needs no lock and is never left over.
//
// The program drives itself with clients that send a few lines and half-close, and checks
// that every session's total came out right and no state is left.
#include "velmor.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

namespace {

// Dispatcher thread only: the data and the drained callback both run there.
std::map<uint32_t, int32_t> bytes_by_session;
// Written by the dispatcher, awaited by main.
std::atomic<int> sessions_reported{0};
int sessions_wrong = 0;
constexpr int32_t kBytesPerClient = 3 * 16;

int32_t on_data(Connection *item) {
    bytes_by_session[item->GetId()] += item->GetDataLength();
    return 0;
}

// Dispatcher thread, once per ended session, after its last item.
void on_drained(Connection *ended) {
    const auto found = bytes_by_session.find(ended->GetId());
    const int32_t total = found == bytes_by_session.end() ? 0 : found->second;
    if (total != kBytesPerClient) ++sessions_wrong;
    if (found != bytes_by_session.end()) bytes_by_session.erase(found);
    ++sessions_reported;
}

bool run_client(int32_t port) {
    Connection *client = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) != 0)
        return false;
    for (int line = 0; line < 3; ++line) client->Send("a line of text.\n", 16);
    CloseConnection(client);  // the service reads the end right behind the last line
    return true;
}

}  // namespace

int main() {
    // One start for the clients, one that the service ends (FinishService, or BeginService
    // itself when it fails).
    if (IP_OPEN() != 0 || IP_OPEN() != 0) return 1;
    Service *service = nullptr;
    // Port 0: a free port, which the service then tells.
    if (BeginService(SERVICE_STREAM, 0, on_data, nullptr, nullptr, &service) != 0) return 1;
    const int32_t port = service->GetOption(VELMOR_OPTION_PORT);
    service->SetDrainedCallback(on_drained);

    constexpr int kClients = 20;
    int connected = 0;
    for (int i = 0; i < kClients; ++i) connected += run_client(port) ? 1 : 0;
    // The drained reports come on the dispatcher thread: wait for them (a minute at most, only
    // for a run that hung).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sessions_reported.load() < connected && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    FinishService(service);  // the dispatcher has ended: its state may be read now

    std::printf("%d sessions reported, %d with a wrong total, %zu left over\n", sessions_reported.load(),
                sessions_wrong, bytes_by_session.size());
    IP_CLOSE();
    const bool right = connected == kClients && sessions_reported == kClients &&
                       sessions_wrong == 0 && bytes_by_session.empty();
    return right ? 0 : 1;
}
