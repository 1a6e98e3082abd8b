// What a supervisor hands the command on POSIX: a listening socket passed as systemd's socket
// activation passes it (LISTEN_PID names this process, LISTEN_FDS counts the sockets from
// descriptor 3 on), and SIGUSR1, which asks a running service for its counters.
#include "cli.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace cli {

namespace {

// The first descriptor the protocol passes.
constexpr int kFirstHandedDescriptor = 3;

std::atomic<bool> report_asked{false};
void on_report_signal(int) { report_asked.store(true); }

}  // namespace

HandedSocket take_handed_socket() {
    HandedSocket handed;
    const char *pid_text = getenv("LISTEN_PID");
    const char *count_text = getenv("LISTEN_FDS");
    if (!pid_text || !count_text) return handed;
    long pid = 0;
    long count = 0;
    const bool for_this_process =
        parse_number(pid_text, 1, 0x7FFFFFFF, &pid) && pid == static_cast<long>(getpid());
    // Read once: a child started later must not take them for its own.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    // Meant for another process (the one that started this one, say): not ours to use.
    if (!for_this_process) return handed;
    if (!parse_number(count_text, 0, 0x7FFFFFFF, &count) || count != 1) {
        handed.error = "takes one socket from LISTEN_FDS, not \"" + std::string(count_text) + "\"";
        return handed;
    }
    // The command starts no program, and none would need it.
    const int flags = fcntl(kFirstHandedDescriptor, F_GETFD);
    if (flags < 0) {
        handed.error = "LISTEN_FDS names descriptor 3, which is not open";
        return handed;
    }
    fcntl(kFirstHandedDescriptor, F_SETFD, flags | FD_CLOEXEC);
    handed.given = true;
    handed.socket = kFirstHandedDescriptor;
    return handed;
}

void watch_for_report_requests() {
    struct sigaction action = {};
    action.sa_handler = on_report_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, nullptr);
}

bool report_requested() { return report_asked.exchange(false); }

}  // namespace cli
