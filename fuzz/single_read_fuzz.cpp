// A single-read stream service (SERVICE_STREAM_ONCE), in the default form or the inline form,
// with raw peers on loopback, all scripted by the input.
//
// Threat model: the peers are remote and hostile. They decide what bytes arrive and how they
// are split, whether a request comes at all, when they half-close or reset, whether they go on
// sending after their one read and how many come at once; they set the length of the reply
// through what they send. Whatever they do:
// - every connection's one read is delivered once: the bytes it read (a prefix of what its
//   peer sent), or no data for a peer that finished without a request;
// - the reply posted to it reaches its peer whole, then the end of the stream, never a reset
//   (what the peer still sends is read and dropped), unless the peer reset it;
// - nothing is delivered after FinishService returned, and every descriptor is given back.
// Times never come from the input: no idle limit is set, and the waits only bound a hang.
#include "fuzz_support.h"
#include "velmor.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using fuzz::check;

constexpr int kMostPeers = 4;
constexpr int kMostPeersInRun = 8;
constexpr int kMostMoves = 48;

struct Run {
    bool inline_form = false;
    int posts = 1;            // Posts of the reply per item
    uint32_t reply_size = 0;  // bytes of each
    std::mutex lock;
    // By the tag each peer's request begins with.
    std::string delivered[kMostPeersInRun];
    int deliveries[kMostPeersInRun] = {};
    std::string posted[kMostPeersInRun];
    int post_error[kMostPeersInRun] = {};
    int without_data = 0;
    bool finished = false;
};
Run *run = nullptr;

const std::string big_pattern = fuzz::pattern(0, 1 << 20);

int32_t on_data(Connection *item) {
    std::lock_guard<std::mutex> guard(run->lock);
    check(!run->finished, "an item after FinishService returned");
    const char *data = item->GetData();
    const int32_t length = item->GetDataLength();
    if (!data) {
        check(length == 0, "an item without data has a length");
        ++run->without_data;
        return 0;
    }
    check(length > 0 && data[length] == '\0', "an item's block is not as the header says");
    const int tag = static_cast<unsigned char>(data[0]) - 'A';
    check(tag >= 0 && tag < kMostPeersInRun, "an item that no peer's request begins");
    ++run->deliveries[tag];
    run->delivered[tag].assign(data, static_cast<std::size_t>(length));
    // The reply depends on the request, so a reply sent to the wrong peer shows.
    const uint32_t size = run->reply_size + static_cast<uint32_t>(length);
    for (int i = 0; i < run->posts; ++i) {
        const char *bytes = big_pattern.data() + (static_cast<uint32_t>(tag) * 977 + i) % 4096;
        const int32_t result = item->Post(bytes, static_cast<int32_t>(size));
        if (result == static_cast<int32_t>(size)) {
            run->posted[tag].append(bytes, size);
            continue;
        }
        check(result == -1, "Post returned neither its length nor -1");
        // At the cap, or a peer that reset its connection; which one, the end tells.
        if (!velmor_send_would_block()) run->post_error[tag] = errno;
        break;
    }
    return 0;
}

struct Peer {
    fuzz::StreamPeer socket;
    int tag = 0;
    std::string sent;
    // The socket's own record of its half-close and its reset.
    bool &shut = socket.shut;
    bool &reset = socket.aborted;
};

void wait_delivered(const Peer &peer) {
    if (peer.reset || (peer.sent.empty() && !peer.shut)) return;
    const bool came = fuzz::wait_until([&] {
        std::lock_guard<std::mutex> guard(run->lock);
        return peer.sent.empty() || run->deliveries[peer.tag] > 0;
    });
    check(came, "a connection's read is not delivered");
}

int32_t option_value(fuzz::Script &script) {
    static const int32_t near[] = {0, 1, -1, 4095, 4096, 65507, 65508, 65536, 65537,
                                   86400, 86401, 1048576, 1048577, INT32_MIN, INT32_MAX, 64};
    const uint8_t how = script.byte();
    if (how & 1) return near[(how >> 1) % (sizeof near / sizeof near[0])];
    return static_cast<int32_t>(script.number());
}

void set_option(Service *service, fuzz::Script &script) {
    // The buffer (the most one read takes), and the keepalive: no time, no limit that would
    // keep a peer out.
    const int32_t option = script.byte() & 1 ? VELMOR_OPTION_SESSION_BUFFER : VELMOR_OPTION_KEEPALIVE_S;
    const int32_t value = option_value(script);
    // Above Linux's default net.core.rmem_max the buffer's range follows the system's setting.
    if (option == VELMOR_OPTION_SESSION_BUFFER && value > 212992 && value <= 1048576) return;
    const bool in_range = option == VELMOR_OPTION_SESSION_BUFFER ? value >= 4096 && value <= 1048576
                                                                  : value >= 0 && value <= 32767;
    const int32_t before = service->GetOption(option);
    const int32_t result = service->SetOption(option, value);
    check(result == (in_range ? 0 : -1), "SetOption's answer is not what the range says");
    check(service->GetOption(option) == (in_range ? value : before), "GetOption after SetOption");
}

void move(fuzz::Script &script, Service *service, std::vector<std::unique_ptr<Peer>> &peers,
          uint16_t port, int *made) {
    const uint8_t what = script.byte() % 7;
    FUZZ_TRACE("move %d\n", what);
    if (what == 0) {
        if (static_cast<int>(peers.size()) >= kMostPeers || *made >= kMostPeersInRun) return;
        auto peer = std::make_unique<Peer>();
        peer->tag = (*made)++;
        check(peer->socket.connect(port), "a peer cannot connect", std::strerror(errno));
        peers.push_back(std::move(peer));
        return;
    }
    if (what == 5) return set_option(service, script);
    if (peers.empty()) return;
    Peer &peer = *peers[script.byte() % peers.size()];
    switch (what) {
    case 1: {
        std::string bytes = script.bytes();
        if (peer.reset || peer.shut) return;
        if (peer.sent.empty()) bytes.insert(bytes.begin(), static_cast<char>('A' + peer.tag));
        // After its one read a connection may not be read again: a peer that sends on is
        // only bounded by its buffers, and a failed send here is no broken promise.
        const bool went = peer.socket.send_all(bytes, 200);
        if (peer.sent.empty()) check(went, "a request cannot go");
        peer.sent += bytes;
        return;
    }
    case 2:
        peer.socket.half_close();
        return;
    case 3:
        peer.socket.abort_once();
        return;
    case 4:
        if (!peer.reset) peer.socket.read_available();
        return;
    case 6: return wait_delivered(peer);
    }
}

void finish_and_check(Peer &peer) {
    if (peer.reset) return;
    peer.socket.half_close();
    check(peer.socket.read_to_end(10000), "a single-read connection never ends");
    check(!peer.socket.was_reset, "a single-read connection's peer was reset",
          std::strerror(peer.socket.read_error));
    std::lock_guard<std::mutex> guard(run->lock);
    if (peer.sent.empty()) {
        check(peer.socket.received.empty(), "a reply to a peer that sent nothing");
        return;
    }
    check(run->deliveries[peer.tag] == 1, "a connection's read is not delivered once",
          std::to_string(run->deliveries[peer.tag]));
    const std::string &read = run->delivered[peer.tag];
    check(peer.sent.compare(0, read.size(), read) == 0 && read.size() <= peer.sent.size(),
          "what was read is not a prefix of what the peer sent");
    check(run->post_error[peer.tag] == 0, "a reply's Post to a peer still there failed",
          std::strerror(run->post_error[peer.tag]));
    check(peer.socket.received == run->posted[peer.tag], "the peer did not get its reply whole",
          fuzz::first_difference(run->posted[peer.tag], peer.socket.received));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    Run state;
    run = &state;
    const uint8_t shape = script.byte();
    state.inline_form = shape & 1;
    state.posts = (shape >> 1) & 3;
    const uint8_t reply = script.byte();
    state.reply_size = reply < 128 ? reply * 32u : (reply - 127u) * 4096;

    const int descriptors_before = fuzz::open_descriptors();
    uint16_t port = 0;
    Service *service = fuzz::begin_service(SERVICE_STREAM_ONCE, state.inline_form, on_data,
                                           nullptr, nullptr, &port);
    {
        std::vector<std::unique_ptr<Peer>> peers;
        int made = 0;
        for (int moves = 0; moves < kMostMoves && !script.done(); ++moves)
            move(script, service, peers, port, &made);
        for (auto &peer : peers) finish_and_check(*peer);
        int finished_without_request = 0;
        for (auto &peer : peers) finished_without_request += !peer->reset && peer->sent.empty();
        int reset = 0;
        for (auto &peer : peers) reset += peer->reset;
        check(fuzz::wait_until([&] {
                  std::lock_guard<std::mutex> guard(run->lock);
                  return state.without_data >= finished_without_request;
              }),
              "a connection finished without a request is not delivered");
        FinishService(service);
        std::lock_guard<std::mutex> guard(state.lock);
        check(state.without_data <= finished_without_request + reset,
              "more items without data than connections without a request");
        state.finished = true;
    }
    IP_CLOSE();
    check(fuzz::open_descriptors() == descriptors_before, "descriptors left open after the run");
    run = nullptr;
    return 0;
}
