// A long reply streamed without polling and without ever touching the cap: the data callback
// posts the first pieces of a 4 MiB "file" until more than VELMOR_POST_HIGH_WATER bytes wait
// (QueuedBytes), the room callback posts the next pieces each time the queue has fallen below
// the mark, and EndSession ends the session once the last piece is posted: the client reads
// every byte, then the end of the stream.
//
// The program drives itself: a client asks for the file, reads until the end and checks every
// byte.
#include "velmor.h"

#include <atomic>
#include <cstdio>

namespace {

constexpr int32_t kFileSize = 4 * 1024 * 1024;
constexpr int32_t kPieceSize = 64 * 1024;

char file_byte(int32_t offset) { return static_cast<char>('a' + offset % 26); }

std::atomic<Service *> service{nullptr};
// One client at a time in this example: how much of the file it has been given.
std::atomic<int32_t> posted{0};

// Posts pieces while the queue is at or below the mark; ends the session after the last one.
void post_more(Connection *session) {
    static char piece[kPieceSize];
    while (posted.load() < kFileSize && session->QueuedBytes() <= VELMOR_POST_HIGH_WATER) {
        const int32_t offset = posted.load();
        const int32_t length = kFileSize - offset < kPieceSize ? kFileSize - offset : kPieceSize;
        for (int32_t i = 0; i < length; ++i) piece[i] = file_byte(offset + i);
        if (session->Post(piece, length) != length) {
            std::printf("session %u: %s\n", session->GetId(), velmor_error_text(velmor_last_error()));
            return;
        }
        posted.store(offset + length);
    }
    // What is queued still goes out; then the client reads the end of the stream.
    if (posted.load() == kFileSize) service.load()->EndSession(session->GetId());
}

int32_t on_request(Connection *item) {
    // BeginService hands the service out once its threads run: the first item can be here
    // before that.
    while (!service.load()) {
    }
    post_more(item);
    return 0;
}

void on_room(Connection *session) { post_more(session); }

}  // namespace

int main() {
    if (IP_OPEN() != 0 || IP_OPEN() != 0) return 1;
    Service *begun = nullptr;
    if (BeginService(SERVICE_STREAM, 0, &on_request, nullptr, nullptr, &begun) != 0) return 1;
    service.store(begun);
    begun->SetRoomCallback(&on_room);
    const int32_t port = begun->GetOption(VELMOR_OPTION_PORT);

    Connection *client = nullptr;
    if (OpenConnection("127.0.0.1", port, CONNECTION_STREAM, nullptr, nullptr, &client) != 0) {
        std::printf("cannot connect: %s\n", velmor_error_text(velmor_last_error()));
        return 1;
    }
    client->Send("GET file", 8);
    int32_t received = 0;
    bool intact = true;
    static char buffer[65536];
    for (;;) {
        int32_t size = sizeof buffer;
        timeval timeout = {60, 0};  // only a run that hung waits this long
        if (client->Receive(buffer, &size, &timeout) != 0) break;
        for (int32_t i = 0; i < size; ++i) intact = intact && buffer[i] == file_byte(received + i);
        received += size;
    }
    const bool ended = velmor_peer_closed() != 0;
    std::printf("received %d of %d bytes, %s, then %s\n", received, kFileSize,
                intact ? "all in order" : "NOT in order",
                ended ? "the end of the stream" : velmor_error_text(velmor_last_error()));
    CloseConnection(client);
    FinishService(begun);
    IP_CLOSE();
    return received == kFileSize && intact && ended ? 0 : 1;
}
