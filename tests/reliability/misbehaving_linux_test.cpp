// Linux only: misbehaving clients that need POSIX calls or Linux tools to stage. A real network
// tool that half-closes, probes under a descriptor limit of 32, a name server that never
// answers (inside private user, mount and network namespaces), and a second datagram service
// on a port in use.
#include "descriptor_limit.h"
#include "misbehaving.h"
#include "support/service_fixture.h"
#include "support/silent_name_server_linux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

constexpr const char *kUnknownPeer = "<<Unknown>>";

int32_t echo_and_go_on(Connection *item) {
    echo_item(item);
    return 0;
}

// The same, after a moment: by then the service has read the end of a half-closing client's
// stream.
int32_t echo_after_a_moment(Connection *item) {
    platform::sleep_ms(20);
    return echo_and_go_on(item);
}

// A stream connection to 127.0.0.1:port, from `from` (network order; 0: any), that gives up
// after `timeout_ms`: when the service does not accept, a full backlog drops the handshake and
// the kernel's retries would hold a plain connect for minutes. Blocking again once connected.
RawSocket connect_within(uint32_t from, uint16_t port, int timeout_ms) {
    RawSocket socket(platform::open_stream_socket());
    if (!socket.valid()) return socket;
    if (from != 0 && !bind_address(socket.get(), from, 0)) return RawSocket();
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = loopback_address();
    if (::connect(socket.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) return RawSocket();
        pollfd entry{socket.get(), POLLOUT, 0};
        if (::poll(&entry, 1, timeout_ms) != 1) return RawSocket();
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return RawSocket();
    }
    ::fcntl(socket.get(), F_SETFL, flags);
    return socket;
}

// ---- a real client that half-closes -----------------------------------------------------------

class SocatClient : public HookedServices<> {};

// A network tool fed from a pipe sends what it read, closes its sending side at the end of its
// input and prints what comes back until the close.
TEST_F(SocatClient, PipedRequestGetsItsEcho) {
    if (!command_exists("socat")) GTEST_SKIP() << "socat is not installed (apt-get install socat)";
    hooks.on_data = &echo_after_a_moment;
    const uint16_t port = begin_service(SERVICE_STREAM, &service_);
    ASSERT_NE(port, 0);
    constexpr int kRounds = 20;
    int echoed = 0;
    std::string first_failure;
    const std::string command =
        "printf x | timeout 10 socat - TCP:127.0.0.1:" + std::to_string(port) + " 2>&1";
    for (int round = 0; round < kRounds; ++round) {
        std::FILE *tool = ::popen(command.c_str(), "r");
        ASSERT_NE(tool, nullptr);
        std::string printed;
        char buffer[256];
        while (std::size_t got = std::fread(buffer, 1, sizeof buffer, tool))
            printed.append(buffer, got);
        const int status = ::pclose(tool);
        if (printed == "x" && status == 0) {
            ++echoed;
        } else if (first_failure.empty()) {
            first_failure = "round " + std::to_string(round) + " printed \"" + printed +
                            "\", exit status " + std::to_string(status);
        }
    }
    finish();
    std::printf("[figure] printf x | socat: %d of %d printed x\n", echoed, kRounds);
    EXPECT_EQ(echoed, kRounds) << first_failure;
}

// ---- probes under a low descriptor limit ----------------------------------------------------


class LowDescriptorLimit : public HookedServices<> {};

// With 32 descriptors, forty clients that connect and close without a word must not use up the
// process's descriptors: a real request after them is answered.
TEST_F(LowDescriptorLimit, ProbesThatSendNothingDoNotStarveTheNextRequest) {
    constexpr int kProbes = 40;
    hooks.on_data = &echo_and_go_on;
    const uint16_t port = begin_service(SERVICE_STREAM_ONCE, &service_);
    ASSERT_NE(port, 0);
    ASSERT_LT(open_handle_count(), 20) << "too many descriptors inherited for a limit of 32";
    int connected = 0;
    std::string reply;
    bool closed = false;
    {
        DescriptorLimit limit(32);
        ASSERT_TRUE(limit.ok());
        for (int i = 0; i < kProbes; ++i) {
            RawSocket probe = connect_within(0, port, 2000);
            if (probe.valid()) ++connected;
            probe.reset();
            platform::sleep_ms(10);
        }
        RawSocket client = connect_within(0, port, 3000);
        if (client.valid() && client.send_all("the real request"))
            reply = client.receive_until_close(kHangBoundMs, &closed);
    }
    std::printf("[figure] descriptor limit 32: %d of %d probes connected, then the request got "
                "\"%s\"%s; %d descriptors open\n",
                connected, kProbes, reply.c_str(), closed ? " and the close" : "",
                open_handle_count());
    EXPECT_EQ(connected, kProbes);
    EXPECT_EQ(reply, "the real request");
    EXPECT_TRUE(closed);
}

// ---- a name server that never answers ---------------------------------------------------------

struct Admission {
    std::string peer;
    int64_t at_us = 0;
};

class NameService : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_data = &echo_and_go_on;
        hooks.on_accept = [this](Connection *session) {
            platform::LockGuard guard(lock_);
            admissions_.push_back({session->GetPeerName(), platform::monotonic_us()});
            return 1;
        };
    }
    std::vector<Admission> admissions() {
        platform::LockGuard guard(lock_);
        return admissions_;
    }

    platform::Lock lock_;
    std::vector<Admission> admissions_;
};

// The peer text comes from a reverse look-up. A name server that never answers must cost a
// new client no more than about 2 s before it counts as unknown, and must stall neither the
// sessions already admitted nor FinishService.
TEST_F(NameService, LookUpsThatHangStallNoAdmittedSession) {
    if (!inside_namespace()) {
        rerun_inside_namespace("NameService.LookUpsThatHangStallNoAdmittedSession");
        return;
    }
    // Holds the port, so that queries are neither answered nor refused.
    RawSocket name_server(platform::open_datagram_socket());
    ASSERT_TRUE(bind_address(name_server.get(), platform::parse_address("127.0.0.53"), 53));
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);

    SchedulerLateness lateness;
    const int64_t connected = platform::monotonic_us();
    RawSocket admitted = connect_within(0, port, 3000);
    ASSERT_TRUE(admitted.valid());
    // The resolver's own time-outs here add up to ten seconds; the bound only ends the wait.
    ASSERT_TRUE(wait_until([&] { return !admissions().empty(); }, 20000));
    const int64_t first_admission_ms = (admissions()[0].at_us - connected) / 1000;
    EXPECT_LE(first_admission_ms, lateness.widen(3500))
        << "admission waited for the look-up; wake-ups came up to " << lateness.worst_ms()
        << " ms late";
    ASSERT_TRUE(admitted.send_all("first"));
    ASSERT_EQ(admitted.receive_exactly(5, 15000), "first");

    // Newcomers from other addresses, whose look-ups hang, while the admitted session talks.
    constexpr int kWindowMs = 3000;
    std::atomic<bool> stop{false};
    std::vector<RawSocket> newcomers;
    int refused_connects = 0;
    int64_t slowest_echo_ms = 0;
    int echoes = 0;
    int wrong_echoes = 0;
    {
        Background arrivals([&] {
            for (unsigned char host = 2; host < 200 && !stop.load(); ++host) {
                RawSocket newcomer = connect_within(address_of_bytes(127, 0, 0, host), port, 1000);
                if (newcomer.valid()) {
                    newcomers.push_back(std::move(newcomer));
                } else {
                    ++refused_connects;
                }
                platform::sleep_ms(100);
            }
        });
        const int64_t start = platform::monotonic_us();
        while (elapsed_ms_since(start) < kWindowMs) {
            const std::string message = "echo " + std::to_string(echoes++);
            const int64_t sent = platform::monotonic_us();
            if (!admitted.send_all(message) ||
                admitted.receive_exactly(message.size(), kHangBoundMs) != message) {
                ++wrong_echoes;
            }
            slowest_echo_ms = std::max(slowest_echo_ms, elapsed_ms_since(sent));
            platform::sleep_ms(20);
        }
        stop.store(true);
    }

    // One more newcomer, so that a look-up hangs while the service is finished.
    RawSocket last = connect_within(address_of_bytes(127, 0, 0, 250), port, 1000);
    platform::sleep_ms(200);
    const int64_t finishing = platform::monotonic_us();
    finish();
    const int64_t finish_ms = elapsed_ms_since(finishing);

    const std::vector<Admission> all = admissions();
    std::printf("[figure] name server that never answers: first admission after %.2f s, "
                "slowest of %d echoes %lld ms, %zu newcomers connected (%d not), %zu admitted "
                "in all, FinishService %.2f s\n",
                first_admission_ms / 1000.0, echoes, static_cast<long long>(slowest_echo_ms),
                newcomers.size(), refused_connects, all.size(), finish_ms / 1000.0);
    // Otherwise the look-ups went elsewhere, and nothing here was put to the test.
    timeval none = {0, 0};
    EXPECT_TRUE(platform::wait_readable(name_server.get(), &none))
        << "no query reached the name server";
    EXPECT_EQ(wrong_echoes, 0);
    EXPECT_LT(slowest_echo_ms, lateness.widen(100))
        << "the admitted session stalled behind a look-up; wake-ups came up to "
        << lateness.worst_ms() << " ms late";
    EXPECT_LT(finish_ms, lateness.widen(3000)) << "FinishService waited for a look-up";
    for (const Admission &admission : all) EXPECT_EQ(admission.peer, kUnknownPeer);
}

// With the session limit raised past the number of look-ups that may wait at once, a burst of
// clients whose look-ups all hang fills that list: admission must pause there (the rest wait in
// the backlog) and every client must still be let in, unnamed, once its look-up runs out.
TEST_F(NameService, ABurstPastTheLookUpListWaitsInTheBacklog) {
    if (!inside_namespace()) {
        rerun_inside_namespace("NameService.ABurstPastTheLookUpListWaitsInTheBacklog");
        return;
    }
    RawSocket name_server(platform::open_datagram_socket());
    ASSERT_TRUE(bind_address(name_server.get(), platform::parse_address("127.0.0.53"), 53));
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 200), 0);
    // From 150 addresses, so that no answer kept for one serves another.
    constexpr int kClients = 150;
    std::vector<RawSocket> clients;
    for (int i = 0; i < kClients; ++i) {
        const unsigned char third = static_cast<unsigned char>(1 + i / 200);
        const unsigned char fourth = static_cast<unsigned char>(2 + i % 200);
        clients.push_back(connect_within(address_of_bytes(127, 0, third, fourth), port, 1000));
        ASSERT_TRUE(clients.back().valid()) << i;
    }
    // 64 look-ups at a time, each given up after 2 s: three rounds.
    EXPECT_TRUE(wait_until([&] { return admissions().size() == kClients; }, 30000))
        << admissions().size() << " admitted";
    for (const Admission &admission : admissions()) EXPECT_EQ(admission.peer, kUnknownPeer);
    finish();
}

// ---- the look-up list, full ----------------------------------------------------------------

// A name server on 127.0.0.53:53 (inside the namespaces) that answers every reverse question
// with a name, each answer `delay_ms` after its question, one after another.
class SlowNameServer {
public:
    explicit SlowNameServer(int delay_ms)
        : socket_(platform::open_datagram_socket()), delay_ms_(delay_ms) {
        bound_ = bind_address(socket_.get(), platform::parse_address("127.0.0.53"), 53);
        if (bound_) thread_ = std::make_unique<Background>([this] { serve(); });
    }
    ~SlowNameServer() {
        stop_.store(true);
        thread_.reset();
    }
    bool ok() const { return bound_; }
    int answered() const { return answered_.load(); }

private:
    void serve() {
        unsigned char query[512];
        while (!stop_.load()) {
            timeval wait = milliseconds(50);
            if (!platform::wait_readable(socket_.get(), &wait)) continue;
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            const ssize_t got = ::recvfrom(socket_.get(), query, sizeof query, 0,
                                           reinterpret_cast<sockaddr *>(&from), &from_length);
            std::string reply;
            if (got <= 12 || !answer(query, static_cast<std::size_t>(got), &reply)) continue;
            platform::sleep_ms(delay_ms_);
            if (::sendto(socket_.get(), reply.data(), reply.size(), 0,
                         reinterpret_cast<sockaddr *>(&from), from_length) > 0)
                ++answered_;
        }
    }
    // The reply to one question: its header and question, and a PTR record naming a host.
    static bool answer(const unsigned char *query, std::size_t length, std::string *reply) {
        std::size_t end = 12;
        while (end < length && query[end] != 0) end += query[end] + 1u;
        end += 5;  // the name's last 0, its type and class
        if (end > length) return false;
        const std::string name("\x04peer\x04test\x00", 11);
        const char header[] = {static_cast<char>(query[0]), static_cast<char>(query[1]),
                               '\x81', '\x80', 0, 1, 0, 1, 0, 0, 0, 0};
        reply->assign(header, sizeof header);
        reply->append(reinterpret_cast<const char *>(query) + 12, end - 12);
        // The question's name by pointer, PTR, IN, a minute, the name.
        const char record[] = {'\xc0', 12, 0, 12, 0, 1, 0, 0, 0, 60, 0,
                               static_cast<char>(name.size())};
        reply->append(record, sizeof record);
        reply->append(name);
        return true;
    }

    RawSocket socket_;
    const int delay_ms_;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::unique_ptr<Background> thread_;
};

constexpr int kPastTheList = 100;

// Clients from so many addresses, so that no answer kept for one serves another: false as
// soon as one does not connect.
bool connect_from_many(uint16_t port, int count, std::vector<RawSocket> *clients) {
    for (int i = 0; i < count; ++i) {
        clients->push_back(connect_within(
            address_of_bytes(127, 0, static_cast<unsigned char>(1 + i / 200),
                             static_cast<unsigned char>(2 + i % 200)),
            port, 1000));
        if (!clients->back().valid()) return false;
    }
    return true;
}

// Past the 64 look-ups that may wait at once, the next client waits in the backlog: with a
// name server that never answers, nobody is let in before the first look-up gives up (the
// resolver's own time-out here, a second; an admission waits for its answer 2 s at most).
TEST_F(NameService, PastTheLookUpListNobodyIsAdmittedBeforeTheLookUpsGiveUp) {
    if (!inside_namespace()) {
        rerun_inside_namespace("NameService.PastTheLookUpListNobodyIsAdmittedBeforeTheLookUpsGiveUp");
        return;
    }
    RawSocket name_server(platform::open_datagram_socket());
    ASSERT_TRUE(bind_address(name_server.get(), platform::parse_address("127.0.0.53"), 53));
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 200), 0);
    const int64_t start = platform::monotonic_us();
    std::vector<RawSocket> clients;
    ASSERT_TRUE(connect_from_many(port, kPastTheList, &clients));
    EXPECT_TRUE(wait_until([&] { return admissions().size() == kPastTheList; }, 30000))
        << admissions().size() << " admitted";
    for (const Admission &admission : admissions()) {
        EXPECT_GE((admission.at_us - start) / 1000, 900) << "admitted before a look-up gave up";
        EXPECT_EQ(admission.peer, kUnknownPeer);
    }
    finish();
}

// With a name server that answers, slowly, every client past the list still gets its name:
// it waits in the backlog for its turn rather than coming in unnamed.
TEST_F(NameService, PastTheLookUpListEveryClientGetsTheAnswer) {
    if (!inside_namespace()) {
        rerun_inside_namespace("NameService.PastTheLookUpListEveryClientGetsTheAnswer");
        return;
    }
    SlowNameServer name_server(10);
    ASSERT_TRUE(name_server.ok());
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true);
    ASSERT_NE(port, 0);
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_SESSION_LIMIT, 200), 0);
    std::vector<RawSocket> clients;
    ASSERT_TRUE(connect_from_many(port, kPastTheList, &clients));
    EXPECT_TRUE(wait_until([&] { return admissions().size() == kPastTheList; }, 30000))
        << admissions().size() << " admitted";
    int unnamed = 0;
    for (const Admission &admission : admissions()) unnamed += admission.peer == kUnknownPeer;
    EXPECT_EQ(unnamed, 0) << "of " << admissions().size() << " admitted, "
                          << name_server.answered() << " answers given";
    finish();
}

}  // namespace
}  // namespace velmor::test
