// Everything at once, for a while: clients that end in every way, sessions closed from other
// threads, services begun and finished, client connections with receivers. Run under
// ThreadSanitizer this is what shows a socket closed by one thread while another waits on its
// number; in every build it checks that no client ever gets another one's bytes.
#include "reliability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

// A stream echo service that lives through the whole run; its sessions' ids are kept so that
// other threads can close them.
class ChurnService {
public:
    static constexpr int kIds = 64;

    bool begin() {
        hooks.on_data = [](Connection *item) {
            echo_item(item);
            return 0;
        };
        hooks.on_accept = [this](Connection *session) {
            recent_[next_.fetch_add(1) % kIds].store(session->GetId());
            return 1;
        };
        hooks.on_closed = [this](Connection *) { closed_.fetch_add(1); };
        port_ = begin_service(SERVICE_STREAM, &service_, true, true);
        return port_ != 0;
    }
    void finish() {
        if (service_) FinishService(service_);
        service_ = nullptr;
    }
    uint16_t port() const { return port_; }
    Service *service() const { return service_; }
    uint32_t recent_id(unsigned pick) const { return recent_[pick % kIds].load(); }

private:
    Service *service_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<uint32_t> recent_[kIds] = {};
    std::atomic<unsigned> next_{0};
    std::atomic<int> closed_{0};
};

enum class Ending { Close, Reset, HalfClose, Urgent };

// What became of one raw client.
enum class Outcome {
    Echoed,    // its whole message came back
    Cut,       // a prefix of it came back (a session closed by another thread cuts it short)
    Foreign,   // bytes that were not its own
    Refused,   // the connect or the send failed
};

// One raw client: sends a message only it sends, reads what comes back, and ends its
// connection one of the four ways.
Outcome one_client(uint16_t port, uint32_t tag, Ending ending) {
    RawSocket client = connect_to(port);
    if (!client.valid()) return Outcome::Refused;
    const std::string message = "client-" + std::to_string(tag) + ";";
    if (!client.send_all(message)) return Outcome::Refused;
    if (ending == Ending::HalfClose) platform::shutdown_send(client.get());
    const std::string echoed = client.receive_exactly(message.size(), 200);
    switch (ending) {
        case Ending::Close: client.reset(); break;
        case Ending::Reset: client.abort(); break;
        case Ending::HalfClose: client.reset(); break;
        case Ending::Urgent:
            send_urgent(client.get(), "!", 1);
            client.reset();
            break;
    }
    if (message.compare(0, echoed.size(), echoed) != 0) return Outcome::Foreign;
    return echoed.size() == message.size() ? Outcome::Echoed : Outcome::Cut;
}

std::atomic<int> receiver_blocks{0};
void count_block(Connection *) { receiver_blocks.fetch_add(1); }
void ignore_end(Connection *) {}

TEST(Churn, EverythingAtOnceLeavesEveryStreamItsOwn) {
    const long seconds = count_from_environment("VELMOR_CHURN_SECONDS", VELMOR_CHURN_DEFAULT_SECONDS);
    const uint32_t seed = static_cast<uint32_t>(platform::monotonic_us());
    std::printf("churn: %ld s, seed %u\n", seconds, seed);
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    ChurnService echo;
    ASSERT_TRUE(echo.begin());
    const int64_t until_us = platform::monotonic_us() + seconds * 1000000;
    auto running = [&] { return platform::monotonic_us() < until_us; };

    std::atomic<int> clients{0};
    std::atomic<int> outcomes[4] = {};
    std::vector<std::unique_ptr<Background>> threads;
    for (int t = 0; t < 8; ++t) {
        threads.push_back(std::make_unique<Background>([&, t] {
            std::mt19937 random(seed + t);
            while (running()) {
                const uint32_t tag = static_cast<uint32_t>(t) << 24 | clients.fetch_add(1);
                const Outcome outcome =
                    one_client(echo.port(), tag, static_cast<Ending>(random() % 4));
                outcomes[static_cast<int>(outcome)].fetch_add(1);
            }
        }));
    }
    for (int t = 0; t < 3; ++t) {
        threads.push_back(std::make_unique<Background>([&, t] {
            std::mt19937 random(seed + 100 + t);
            while (running()) {
                echo.service()->CloseSession(echo.recent_id(random()));
                echo.service()->FirstSession();
                platform::sleep_ms(1);
            }
        }));
    }
    for (int t = 0; t < 2; ++t) {
        threads.push_back(std::make_unique<Background>([&, t] {
            std::mt19937 random(seed + 200 + t);
            while (running()) {
                Service *service = nullptr;
                const int32_t mode = static_cast<int32_t>(random() % 3);
                if (begin_service(mode, &service) == 0) continue;
                platform::sleep_ms(static_cast<int>(random() % 20));
                FinishService(service);
            }
        }));
    }
    threads.push_back(std::make_unique<Background>([&] {
        while (running()) {
            Connection *connection = nullptr;
            if (OpenConnection("127.0.0.1", echo.port(), CONNECTION_STREAM, &count_block,
                               &ignore_end, &connection) != 0)
                continue;
            for (int i = 0; i < 4; ++i) connection->Send("ping", 4);
            CloseConnection(connection);
        }
    }));
    threads.clear();  // each ends by itself once the time is up
    echo.finish();

    const int echoed = outcomes[static_cast<int>(Outcome::Echoed)].load();
    const int cut = outcomes[static_cast<int>(Outcome::Cut)].load();
    const int foreign = outcomes[static_cast<int>(Outcome::Foreign)].load();
    const int refused = outcomes[static_cast<int>(Outcome::Refused)].load();
    std::printf("churn: %d raw clients: %d echoed whole, %d cut short, %d refused, %d got "
                "foreign bytes; %d receiver blocks\n",
                clients.load(), echoed, cut, refused, foreign, receiver_blocks.load());
    EXPECT_EQ(foreign, 0) << "a client got bytes that were not its own";
    EXPECT_EQ(refused, 0) << "clients refused by a service that was running all along";
    // Sessions closed by other threads, and a loaded machine's 200 ms, cut echoes short; but a
    // service that serves nobody fails.
    EXPECT_GT(echoed, 0) << "a service that serves nobody";
}

}  // namespace
}  // namespace velmor::test
