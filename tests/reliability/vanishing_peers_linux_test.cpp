// Linux only: peers that vanish for real. The test runs in a network namespace of its own,
// joined by a veth pair to a second one where the peers live (10.200.26.1 and 10.200.26.2,
// private addresses that exist only there); a peer vanishes when every packet in or out of its
// namespace is dropped, so that neither an end nor a reset reaches the other side.
#include "misbehaving.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace velmor::test {
namespace {

constexpr const char *kServerAddress = "10.200.26.1";
constexpr const char *kPeerAddress = "10.200.26.2";
// Keepalive of 1 s: a probe each second, six of them, and a user time-out of 7 s (2 s: 8 s).
// The waits only catch a hang.
constexpr int kEndBoundMs = 60000;

bool have_command(const char *name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shell_quoted(const std::string &text) {
    std::string result = "'";
    for (char ch : text) result += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return result + "'";
}

std::string first_line_of(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string link_of(const std::string &path) {
    char target[256];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A network namespace held by a sleeping child process: it goes, with its links and rules,
// when the child is killed.
class Namespace {
public:
    Namespace() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("unshare", "unshare", "-n", "sleep", "600", static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~Namespace() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;

    // Waits until the child sleeps in a namespace of its own: false when unshare failed.
    bool ready() const {
        if (pid_ <= 0) return false;
        return wait_until([&] {
            return first_line_of("/proc/" + pid() + "/comm") == "sleep" &&
                   link_of(path()) != link_of("/proc/self/ns/net");
        }, 5000);
    }
    std::string pid() const { return std::to_string(pid_); }
    std::string path() const { return "/proc/" + pid() + "/ns/net"; }
    // Runs a shell command inside: its exit status.
    int run(const std::string &command) const {
        return std::system(("nsenter -t " + pid() + " -n sh -c " + shell_quoted(command)).c_str());
    }
    // Drops every packet in and out: to the other side the peers here are gone without a word.
    bool vanish() const {
        return run("nft 'add table inet vanish; "
                   "add chain inet vanish in { type filter hook input priority 0; policy drop; }; "
                   "add chain inet vanish out { type filter hook output priority 0; policy drop; }'") ==
               0;
    }

private:
    pid_t pid_ = -1;
};

// The calling thread in the namespace at `path` for the object's life; sockets opened
// meanwhile stay there for good, and threads started meanwhile begin there.
class Entered {
public:
    explicit Entered(const std::string &path)
        : back_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = back_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
    }
    ~Entered() {
        if (ok_) ::setns(back_, CLONE_NEWNET);
        if (back_ >= 0) ::close(back_);
    }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
    bool ok() const { return ok_; }

private:
    int back_;
    bool ok_ = false;
};

// For a figure: "7.2 s", or what a wait of ms_until_after_vanishing that failed means.
std::string seconds_or_never(int64_t ms) {
    if (ms < 0) return "never (within " + std::to_string(kEndBoundMs / 1000) + " s)";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", in_seconds(ms));
    return text;
}

// A stream connection to address:port within `timeout_ms`, blocking once connected.
RawSocket connect_within(uint32_t address, uint16_t port, int timeout_ms) {
    RawSocket socket(platform::open_stream_socket());
    if (!socket.valid()) return socket;
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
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

// Tests in the server's namespace, with peers in the other one.
class VanishingPeers : public Misbehaving {
protected:
    void SetUp() override {
        Misbehaving::SetUp();
        for (const char *tool : {"unshare", "nsenter", "ip", "nft"}) {
            if (!have_command(tool))
                GTEST_SKIP() << "needs unshare and nsenter (util-linux), ip (iproute2) and nft "
                                "(nftables): "
                             << tool << " is missing";
        }
        server_side_ = std::make_unique<Namespace>();
        peer_side_ = std::make_unique<Namespace>();
        if (!server_side_->ready() || !peer_side_->ready())
            GTEST_SKIP() << "network namespaces are refused here (unshare -n needs root)";
        ASSERT_EQ(server_side_->run("ip link set lo up && "
                                    "ip link add velmor-s type veth peer name velmor-p netns " +
                                    peer_side_->pid() + " && ip addr add " + kServerAddress +
                                    "/24 dev velmor-s && ip link set velmor-s up"),
                  0);
        ASSERT_EQ(peer_side_->run("ip link set lo up && ip addr add " + std::string(kPeerAddress) +
                                  "/24 dev velmor-p && ip link set velmor-p up"),
                  0);
        inside_ = std::make_unique<Entered>(server_side_->path());
        ASSERT_TRUE(inside_->ok()) << "could not enter the server's namespace";
    }
    void TearDown() override {
        Misbehaving::TearDown();
        inside_.reset();
        peer_side_.reset();
        server_side_.reset();
    }

    // A raw client from the peers' namespace, admitted: the session's id, or 0.
    uint32_t admit_peer(RawSocket *client) {
        const int before = admitted_.load();
        {
            Entered there(peer_side_->path());
            if (!there.ok()) return 0;
            *client = connect_within(platform::parse_address(kServerAddress), port_, 5000);
        }
        if (!client->valid() || !wait_until([&] { return admitted_.load() > before; }))
            return 0;
        return last_admitted_.load();
    }

    // Milliseconds until `condition` held after the peers vanished, or -1 past the bound.
    int64_t ms_until_after_vanishing(const std::function<bool()> &condition) {
        if (!peer_side_->vanish()) return -2;
        const int64_t vanished = platform::monotonic_us();
        if (!wait_until(condition, kEndBoundMs)) return -1;
        return elapsed_ms_since(vanished);
    }

    std::unique_ptr<Namespace> server_side_;
    std::unique_ptr<Namespace> peer_side_;
    std::unique_ptr<Entered> inside_;
};

// A silent session whose peer vanished ends within the keepalive bound (a second of idle time,
// six probes); a silent peer that is still there answers the probes and stays.
TEST_F(VanishingPeers, SilentSessionEndsWithinTheKeepaliveBound) {
    // Echoes and returns 0: a non-zero result would end delivery for the whole process.
    hooks.on_data = [](Connection *item) {
        echo_item(item);
        return 0;
    };
    ASSERT_TRUE(begin(SERVICE_STREAM));
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_KEEPALIVE_S, 1), 0);
    RawSocket still_there;
    const uint32_t staying = admit(&still_there);
    ASSERT_NE(staying, 0u);
    RawSocket peer;
    const uint32_t vanishing = admit_peer(&peer);
    ASSERT_NE(vanishing, 0u);
    ASSERT_TRUE(peer.send_all("hello"));
    ASSERT_EQ(peer.receive_exactly(5, kHangBoundMs), "hello");

    const int64_t ended_ms = ms_until_after_vanishing([&] { return closed_.count(vanishing) > 0; });
    std::printf("[figure] keepalive 1 s: the vanished peer's silent session ended %s after its "
                "packets were dropped\n",
                seconds_or_never(ended_ms).c_str());
    ASSERT_NE(ended_ms, -2) << "nft could not drop the peers' packets";
    EXPECT_GE(ended_ms, 0) << "the session of the vanished peer was never ended";
    EXPECT_EQ(closed_.count(staying), 0) << "a silent peer that is still there was ended";
    EXPECT_EQ(closed_.count(vanishing), 1);
}

// A session with 1 MiB queued for a peer that stopped acknowledging ends within the user
// time-out (keepalive 2 s: 2 s + 6 probes of 1 s).
TEST_F(VanishingPeers, SessionWithQueuedOutputEndsWithinTheUserTimeOut) {
    const std::string reply(1 << 20, 'r');
    std::atomic<int32_t> posted{0};
    std::atomic<int32_t> queued{0};
    hooks.on_data = [&](Connection *item) {
        posted.store(item->Post(reply.data(), static_cast<int32_t>(reply.size())));
        queued.store(item->QueuedBytes());
        return 0;
    };
    AtScopeEnd finished([this] { finish(); });
    ASSERT_TRUE(begin(SERVICE_STREAM));
    ASSERT_EQ(service_->SetOption(VELMOR_OPTION_KEEPALIVE_S, 2), 0);
    RawSocket peer;
    const uint32_t vanishing = admit_peer(&peer);
    ASSERT_NE(vanishing, 0u);
    ASSERT_TRUE(peer.send_all("send me a megabyte"));
    ASSERT_TRUE(wait_until([&] { return posted.load() != 0; }));
    ASSERT_EQ(posted.load(), static_cast<int32_t>(reply.size()));

    const int64_t ended_ms = ms_until_after_vanishing([&] { return closed_.count(vanishing) > 0; });
    std::printf("[figure] keepalive 2 s: a session with %.2f MiB queued ended %s after its peer "
                "stopped acknowledging\n",
                in_megabytes(queued.load()), seconds_or_never(ended_ms).c_str());
    ASSERT_NE(ended_ms, -2) << "nft could not drop the peers' packets";
    EXPECT_GT(queued.load(), 0) << "nothing was left queued: the case was not staged";
    EXPECT_GE(ended_ms, 0) << "the session with queued output was never ended";
}

// ---- a client whose server vanished ---------------------------------------------------------

std::atomic<int> client_closes{0};
void count_client_close(Connection *) { client_closes.fetch_add(1); }
void ignore_data(Connection *) {}

struct ClientCase {
    const char *what;
    bool with_receiver;
};
void PrintTo(const ClientCase &c, std::ostream *out) { *out << c.what; }

class VanishingServer : public VanishingPeers, public ::testing::WithParamInterface<ClientCase> {};

// A client connection with the keepalive shortened to 1 s through the library's own platform
// call (its default, 60 s, ends it within two minutes): a blocking Receive ends with the
// lost-connection code, not the time-out's; a receiver thread gets the close callback.
TEST_P(VanishingServer, ClientEndsWithTheLostConnectionCode) {
    std::unique_ptr<TcpListener> server;
    {
        Entered there(peer_side_->path());
        ASSERT_TRUE(there.ok());
        server = std::make_unique<TcpListener>();
    }
    ASSERT_NE(server->port(), 0);
    client_closes.store(0);
    const bool receiver = GetParam().with_receiver;
    Connection *client = nullptr;
    ASSERT_EQ(OpenConnection(kPeerAddress, server->port(), CONNECTION_STREAM,
                             receiver ? &ignore_data : nullptr,
                             receiver ? &count_client_close : nullptr, &client),
              0);
    AtScopeEnd closed([client] { CloseConnection(client); });
    RawSocket accepted = server->accept();
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(keepalive_of(client->GetSocket()), 1) << "keepalive is not on by default";
    ASSERT_TRUE(platform::keep_alive(client->GetSocket(), 1));

    if (receiver) {
        const int64_t ended_ms = ms_until_after_vanishing([] { return client_closes.load() > 0; });
        std::printf("[figure] keepalive 1 s: the receiver's close callback came %s after its "
                    "server vanished\n",
                    seconds_or_never(ended_ms).c_str());
        ASSERT_NE(ended_ms, -2) << "nft could not drop the server's packets";
        EXPECT_GE(ended_ms, 0) << "the receiver never saw the end";
        EXPECT_EQ(client_closes.load(), 1);
        return;
    }
    ASSERT_TRUE(peer_side_->vanish()) << "nft could not drop the server's packets";
    const int64_t vanished = platform::monotonic_us();
    char buffer[64];
    int32_t size = sizeof buffer;
    timeval bound = milliseconds(kEndBoundMs);
    EXPECT_EQ(client->Receive(buffer, &size, &bound), -1);
    const int code = velmor_last_error();
    const int64_t ended_ms = elapsed_ms_since(vanished);
    std::printf("[figure] keepalive 1 s: a blocking Receive ended %.1f s after its server "
                "vanished: \"%s\"\n",
                in_seconds(ended_ms), velmor_error_text(code));
    EXPECT_EQ(code, ECONNABORTED) << velmor_error_text(code);
    EXPECT_LT(ended_ms, kEndBoundMs - 5000) << "the Receive only ended at its own time-out";
    EXPECT_EQ(size, 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, VanishingServer,
                         ::testing::Values(ClientCase{"BlockingReceive", false},
                                           ClientCase{"ReceiverThread", true}),
                         [](const ::testing::TestParamInfo<ClientCase> &info) {
                             return std::string(info.param.what);
                         });

}  // namespace
}  // namespace velmor::test
