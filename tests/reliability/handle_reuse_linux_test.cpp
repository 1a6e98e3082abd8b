// Linux only, two races on a freed descriptor number, each set up so that it really happens.
//
// A session closed during the poll thread's wait whose number goes, in the same cycle, to a
// newly admitted client. The poll thread is kept off the processor (a lower scheduling class
// beside a busy thread) while the client connects, CloseSession shuts the session down (a data
// callback still holds its socket open) and a signal is queued; when it runs, its wait reports
// the dead session and the listening socket together, and the signal's handler holds it right
// there while the last holder lets the socket go. The accept that follows takes the number.
//
// A send racing the receiver thread's close of a failed connection, with the
// descriptor number taken over the instant it is free. POSIX hands out the lowest free number,
// and dup() of a connected socket gives a live connection under any number in a fraction of a
// microsecond, so a send that still held the old number would be caught by that connection's
// peer. The race itself is a few instructions wide; what rules it out is that the number is
// not free while the application can still be inside a send: the receiver thread retires the
// failed socket and CloseConnection closes it. So the test checks both: no stale byte, and no
// taker for the number before CloseConnection.
#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmor::test {
namespace {

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    if (DIR *folder = ::opendir("/proc/self/task")) {
        while (dirent *entry = ::readdir(folder)) {
            if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
        ::closedir(folder);
    }
    return ids;
}

// The system call a thread of this process is blocked in, or -1.
long blocked_in(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/syscall";
    std::FILE *file = std::fopen(path.c_str(), "r");
    if (!file) return -1;
    long number = -1;
    if (std::fscanf(file, "%ld", &number) != 1) number = -1;
    std::fclose(file);
    return number;
}

// Whether a thread is blocked in a wait on sockets (a poll, or an epoll set's wait).
bool waiting_on_sockets(pid_t thread) {
    const long call = blocked_in(thread);
    return call == SYS_ppoll || call == SYS_poll || call == SYS_epoll_wait ||
           call == SYS_epoll_pwait;
}

bool pin(pid_t thread, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(thread, sizeof one, &one) == 0;
}

// The hold: a handler that, once armed, keeps the thread it interrupts until thawed.
std::atomic<bool> hold_armed{false};
std::atomic<bool> held{false};
int thaw_pipe[2] = {-1, -1};

void hold_here(int) {
    if (!hold_armed.exchange(false)) return;
    const int saved = errno;
    held.store(true);
    char byte;
    while (::read(thaw_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    held.store(false);
    errno = saved;
}

class SessionNumberReuse : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        ASSERT_EQ(::pipe2(thaw_pipe, O_CLOEXEC), 0);
        struct sigaction action {};
        action.sa_handler = &hold_here;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        ASSERT_EQ(::sched_getaffinity(0, sizeof saved_affinity_, &saved_affinity_), 0);
        hooks.on_accept = [this](Connection *session) {
            admitted_socket_.store(session->GetSocket());
            admitted_id_.store(session->GetId());
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_data = [this](Connection *item) {
            const std::string data(item->GetData() ? item->GetData() : "",
                                   static_cast<std::size_t>(item->GetDataLength()));
            if (data == "hold") {
                holding_.store(true);
                wait_until([this] { return release_.load(); }, 10000);
                holding_.store(false);
            }
            streams_.append(item->GetId(), item->GetData(), item->GetDataLength());
            return 0;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }
    void TearDown() override {
        stop_hog();
        release_.store(true);
        thaw();
        HookedServices::TearDown();
        ::sigaction(SIGUSR1, &previous_, nullptr);
        ::sched_setaffinity(0, sizeof saved_affinity_, &saved_affinity_);
        for (int &fd : thaw_pipe) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        close_fillers();
    }

    void stop_hog() {
        stop_hog_.store(true);
        hog_.reset();
        stop_hog_.store(false);
    }
    void thaw() {
        hold_armed.store(false);
        if (held.load()) {
            const ssize_t ignored = ::write(thaw_pipe[1], "t", 1);
            (void)ignored;
            wait_until([] { return !held.load(); });
        }
    }
    void close_fillers() {
        for (int fd : fillers_) ::close(fd);
        fillers_.clear();
    }

    struct sigaction previous_ {};
    cpu_set_t saved_affinity_;
    std::atomic<velmor_socket> admitted_socket_{VELMOR_NO_SOCKET};
    std::atomic<uint32_t> admitted_id_{0};
    std::atomic<int> admitted_{0};
    std::atomic<bool> holding_{false};
    std::atomic<bool> release_{false};
    StreamsById streams_;
    IdCounts closed_;
    std::atomic<bool> stop_hog_{false};
    std::unique_ptr<Background> hog_;
    std::vector<int> fillers_;
};

TEST_F(SessionNumberReuse, ClientAdmittedInTheSameCycleWithTheFreedNumberIsNotReadAsReady) {
    const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    const int poll_cpu = 0;
    const int own_cpu = cpus > 1 ? 1 : 0;
    ASSERT_TRUE(pin(0, own_cpu));

    const std::set<pid_t> before = thread_ids();
    const uint16_t port = begin_service(SERVICE_STREAM, &service_, true, true);
    ASSERT_NE(port, 0);
    pid_t poll_thread = 0;
    ASSERT_TRUE(wait_until([&] {
        for (pid_t id : thread_ids()) {
            if (!before.count(id) && waiting_on_sockets(id)) poll_thread = id;
        }
        return poll_thread != 0;
    }));
    ASSERT_TRUE(pin(poll_thread, poll_cpu));
    sched_param idle{};
    ASSERT_EQ(::sched_setscheduler(poll_thread, SCHED_IDLE, &idle), 0);

    // Setting the scene can miss (the poll thread may still get a moment of processor time
    // too early); a miss is tried again, a hit is checked.
    constexpr int kAttempts = 10;
    int attempts = 0;
    bool hit = false;
    while (!hit && attempts < kAttempts) {
        ++attempts;
        const int admitted_before = admitted_.load();
        release_.store(false);

        // The old session: its item is held in the data callback, so its socket outlives it.
        RawSocket old_client = connect_to(port);
        ASSERT_TRUE(wait_until([&] { return admitted_.load() == admitted_before + 1; }));
        const uint32_t old_id = admitted_id_.load();
        const velmor_socket old_number = admitted_socket_.load();
        ASSERT_TRUE(old_client.send_all("hold"));
        ASSERT_TRUE(wait_until([&] { return holding_.load(); }));
        // Back in its wait, with the old session's socket among those it waits on.
        platform::sleep_ms(20);
        ASSERT_TRUE(wait_until([&] { return waiting_on_sockets(poll_thread); }));

        // Every free number below the old one is taken, so the next accept gets the old one.
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            if (fd > old_number) {
                ::close(fd);
                break;
            }
            fillers_.push_back(fd);
        }

        // Keep the poll thread off its processor while everything happens at once.
        std::atomic<bool> hog_running{false};
        hog_ = std::make_unique<Background>([&] {
            pin(0, poll_cpu);
            hog_running.store(true);
            while (!stop_hog_.load()) {
            }
        });
        ASSERT_TRUE(wait_until([&] { return hog_running.load(); }));
        platform::sleep_ms(5);
        RawSocket new_client = connect_to(port);
        ASSERT_TRUE(new_client.valid());
        ASSERT_EQ(service_->CloseSession(old_id), 0);  // shut down; the item holds it open
        hold_armed.store(true);
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), poll_thread, SIGUSR1), 0);
        stop_hog();

        // The poll thread is held in its wait with both reported; then the item lets the old
        // socket go. Its number stays reserved while the wait holds it: only the poll thread
        // closes it, after the wait and before the accept, which may then hand the number to
        // the new client in the same cycle.
        ASSERT_TRUE(wait_until([&] { return held.load(); }));
        const bool accepted_too_early = admitted_.load() != admitted_before + 1;
        release_.store(true);
        ASSERT_TRUE(wait_until([&] { return !holding_.load(); }));
        platform::sleep_ms(50);
        EXPECT_NE(::fcntl(old_number, F_GETFD), -1) << "closed under the poll thread's wait";
        thaw();
        ASSERT_TRUE(wait_until([&] { return admitted_.load() == admitted_before + 2; }));
        close_fillers();
        const uint32_t new_id = admitted_id_.load();
        hit = !accepted_too_early && admitted_socket_.load() == old_number;
        if (hit) {
            platform::sleep_ms(50);  // the cycle that admitted it is over
            EXPECT_EQ(closed_.count(new_id), 0) << "the new session was taken for the dead one";
            const std::string message = "first message";
            ASSERT_TRUE(new_client.send_all(message));
            EXPECT_TRUE(wait_until([&] { return streams_.of(new_id) == message; }));
            bool new_closed = false;
            EXPECT_EQ(new_client.receive(20, 64, &new_closed), "");
            EXPECT_FALSE(new_closed);
            EXPECT_TRUE(old_client.sees_close(kHangBoundMs));
            EXPECT_EQ(closed_.count(old_id), 0);
        }
        new_client.reset();
        ASSERT_TRUE(wait_until([&] { return closed_.count(new_id) == 1; }));
    }
    std::printf("the scene was set in attempt %d of at most %d\n", attempts, kAttempts);
    EXPECT_TRUE(hit) << "the poll thread could not be held between its wait and the accept";
}

std::atomic<int> ends_seen{0};
void ignore_block(Connection *) {}
void count_end(Connection *) { ends_seen.fetch_add(1); }

TEST(ReceiverReuseLinux, StaleSendNeverReachesTheNextOwnerOfTheNumber) {
    SocketLayer layer;
    ASSERT_TRUE(layer.ok());
    TcpListener old_side;
    TcpListener catcher_side;
    // Every descriptor the taker makes is this connection under another number: whatever is
    // sent on one of them arrives at the catcher.
    RawSocket catcher_client = connect_to(catcher_side.port());
    ASSERT_TRUE(catcher_client.valid());
    RawSocket catcher = catcher_side.accept();
    ASSERT_TRUE(catcher.valid());

    constexpr int kRounds = 50;
    long sends_after_the_end = 0;
    for (int round = 0; round < kRounds; ++round) {
        ends_seen.store(0);
        Connection *old = nullptr;
        ASSERT_EQ(OpenConnection(kLoopback, old_side.port(), CONNECTION_STREAM, &ignore_block,
                                 &count_end, &old),
                  0);
        RawSocket old_peer = old_side.accept();
        ASSERT_TRUE(old_peer.valid());
        const int number = old->GetSocket();

        // Fill every free number below the old one, so that it is the next one handed out.
        std::vector<int> fillers;
        for (;;) {
            const int fd = ::dup(catcher_client.get());
            ASSERT_GE(fd, 0);
            if (fd > number) {
                ::close(fd);
                break;
            }
            fillers.push_back(fd);
        }

        std::atomic<bool> stop{false};
        std::atomic<int> taker_fd{-1};
        std::atomic<long> tries_after_end{0};
        {
            Background taker([&] {
                while (!stop.load()) {
                    const int fd = ::dup(catcher_client.get());
                    if (fd == number) {
                        taker_fd.store(fd);
                        return;
                    }
                    if (fd >= 0) ::close(fd);
                }
            });
            Background sender([&] {
                while (!stop.load()) {
                    const bool ended = ends_seen.load() > 0;
                    old->Send("OLD!", 4);
                    if (ended) tries_after_end.fetch_add(1);
                }
            });
            ASSERT_TRUE(wait_until([&] {
                timeval none = {0, 0};
                return platform::wait_readable(old_peer.get(), &none);
            }));
            old_peer.reset();  // unread bytes: a reset, which the receiver thread meets
            EXPECT_TRUE(wait_until([&] { return ends_seen.load() == 1; })) << round;
            // Sends keep meeting the ended connection a while; on a loaded machine the sender
            // may need a moment to be scheduled at all.
            wait_until([&] { return tries_after_end.load() > 0; });
            platform::sleep_ms(10);
            stop.store(true);
        }
        EXPECT_GT(tries_after_end.load(), 0) << round;
        sends_after_the_end += tries_after_end.load();
        EXPECT_EQ(taker_fd.load(), -1)
            << "round " << round << ": descriptor " << number
            << " was handed out again while the application could still send on it";
        bool closed = false;
        EXPECT_EQ(catcher.receive(1, 65536, &closed), "")
            << "round " << round << ": the old connection's bytes reached descriptor " << number
            << "'s next owner";
        EXPECT_FALSE(closed);
        if (taker_fd.load() >= 0) ::close(taker_fd.load());
        for (int fd : fillers) ::close(fd);
        CloseConnection(old);
        // Once the connection is let go, its number is free again.
        const int reused = ::dup(catcher_client.get());
        EXPECT_LE(reused, number) << round;
        if (reused >= 0) ::close(reused);
    }
    std::printf("%d rounds, %ld sends tried on ended connections\n", kRounds, sends_after_the_end);
}

}  // namespace
}  // namespace velmor::test
