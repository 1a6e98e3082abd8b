// A datagram service (SERVICE_DATAGRAM), in the default form or the inline form, that answers
// every sender through its item, with raw senders on loopback scripted by the input.
//
// Threat model: the senders are remote and hostile. They decide the bytes and the length of
// every datagram (none at all, or longer than any read), how many of them send and in what
// order; the application sets the read size to any value while they send. Whatever they do:
// - every datagram is delivered, once: its bytes whole, cut to the read size when longer, or
//   no data for an empty one; its peer text is the sender's address;
// - the reply posted through the item reaches that sender, from the service's port, with the
//   bytes that were delivered;
// - nothing is delivered after FinishService returned, and every descriptor is given back.
// No time comes from the input: every datagram is waited for before the next goes, within a
// bound that only catches a hang.
#include "fuzz_support.h"
#include "velmor.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using fuzz::check;

constexpr int kSenders = 3;
constexpr int kMostMoves = 48;

struct Delivery {
    bool with_data = false;
    std::string bytes;
    std::string peer;
    int32_t replied = -2;  // what the reply returned, -2 for none
};

struct Run {
    int reply = 0;  // 0 none, 1 Post, 2 SendDatagram
    std::mutex lock;
    std::vector<Delivery> deliveries;
    bool finished = false;
};
Run *run = nullptr;

const std::string big_pattern = fuzz::pattern(0, 65536);

int32_t on_data(Connection *item) {
    Delivery delivery;
    const char *data = item->GetData();
    delivery.with_data = data != nullptr;
    if (data) {
        check(data[item->GetDataLength()] == '\0', "an item's block without its trailing 0");
        delivery.bytes.assign(data, static_cast<std::size_t>(item->GetDataLength()));
    } else {
        check(item->GetDataLength() == 0, "an item without data has a length");
    }
    const char *peer = item->GetPeerName();
    check(peer != nullptr && std::strlen(peer) <= 255, "a datagram item's peer text");
    delivery.peer = peer;
    if (run->reply == 1 && data) delivery.replied = item->Post(data, item->GetDataLength());
    if (run->reply == 2 && data)
        delivery.replied = item->SendDatagram(data, item->GetDataLength());
    std::lock_guard<std::mutex> guard(run->lock);
    check(!run->finished, "an item after FinishService returned");
    run->deliveries.push_back(delivery);
    return 0;
}

int32_t option_value(fuzz::Script &script) {
    static const int32_t near[] = {4095, 4096, 4097, 8192, 65507, 65508, 0, -1, INT32_MAX, 20000};
    const uint8_t how = script.byte();
    if (how & 1) return near[(how >> 1) % (sizeof near / sizeof near[0])];
    return static_cast<int32_t>(script.word()) + (how & 2 ? 0 : 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    Run state;
    run = &state;
    const uint8_t shape = script.byte();
    const bool inline_form = shape & 1;
    state.reply = (shape >> 1) % 3;

    const int descriptors_before = fuzz::open_descriptors();
    uint16_t port = 0;
    Service *service =
        fuzz::begin_service(SERVICE_DATAGRAM, inline_form, on_data, nullptr, nullptr, &port);
    {
        fuzz::DatagramPeer senders[kSenders];
        for (auto &sender : senders) check(sender.open(), "a sender's socket");
        int32_t read_size = 4096;
        // The size applies from the poll thread's next read on: the read of a datagram that
        // came with the word of a change may still have any size set since the last one.
        std::vector<int32_t> sizes_since = {read_size};
        for (int moves = 0; moves < kMostMoves && !script.done(); ++moves) {
            const uint8_t what = script.byte() % 3;
            if (what == 2) {
                const int32_t value = option_value(script);
                const bool in_range = value >= 4096 && value <= 65507;
                check(service->SetOption(VELMOR_OPTION_DATAGRAM_SIZE, value) == (in_range ? 0 : -1),
                      "SetOption of the datagram size against its range");
                if (in_range) {
                    read_size = value;
                    sizes_since.push_back(value);
                }
                check(service->GetOption(VELMOR_OPTION_DATAGRAM_SIZE) == read_size,
                      "GetOption of the datagram size");
                continue;
            }
            fuzz::DatagramPeer &sender = senders[script.byte() % kSenders];
            const std::string bytes =
                what == 0 ? script.bytes()
                          : big_pattern.substr(script.byte() * 7u, script.word() % 65508);
            std::size_t before;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                before = state.deliveries.size();
            }
            check(sender.send_to(port, bytes), "a sender's datagram cannot go");
            check(fuzz::wait_until([&] {
                      std::lock_guard<std::mutex> guard(state.lock);
                      return state.deliveries.size() > before;
                  }),
                  "a datagram is not delivered");
            Delivery got;
            {
                std::lock_guard<std::mutex> guard(state.lock);
                check(state.deliveries.size() == before + 1, "one datagram delivered twice");
                got = state.deliveries.back();
            }
            check(got.peer == "127.0.0.1", "a datagram item's peer text", got.peer);
            if (bytes.empty()) {
                check(!got.with_data, "an empty datagram delivered with data");
                sizes_since.assign(1, read_size);
                continue;
            }
            check(got.with_data, "a datagram delivered without data");
            bool as_cut = false;
            for (const int32_t size_then : sizes_since)
                as_cut |= got.bytes == bytes.substr(0, std::min<std::size_t>(bytes.size(), size_then));
            check(as_cut, "a datagram not delivered as it came, cut to the read size",
                  fuzz::first_difference(bytes.substr(0, std::min<std::size_t>(bytes.size(), read_size)),
                                         got.bytes));
            sizes_since.assign(1, read_size);
            if (state.reply == 0) continue;
            check(got.replied == static_cast<int32_t>(got.bytes.size()), "a reply to a sender failed",
                  std::to_string(got.replied));
            std::string reply;
            uint16_t from = 0;
            check(sender.receive(&reply, 5000, &from), "a reply never reached its sender");
            check(from == port, "a reply from another port than the service's");
            check(reply == got.bytes, "a reply that is not what was posted");
        }
        FinishService(service);
        std::lock_guard<std::mutex> guard(state.lock);
        state.finished = true;
    }
    IP_CLOSE();
    check(fuzz::open_descriptors() == descriptors_before, "descriptors left open after the run");
    run = nullptr;
    return 0;
}
