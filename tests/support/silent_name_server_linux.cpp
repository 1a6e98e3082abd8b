/*
 * Starts the running test program a second time inside private user, mount and network namespaces,
 * with resolver files from a temporary folder bind-mounted over those in /etc. A probe run of the
 * command true goes first, so that a system which refuses the namespaces leads to a skip and not
 * to a failure. An environment variable set for the second run tells it that it is already inside,
 * which keeps a test from starting itself again without end.
 */
#include "support/silent_name_server_linux.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace velmor::test {
namespace {

constexpr const char *kInsideNamespace = "VELMOR_TEST_INSIDE_NAMESPACE";

// Quotes text as one word for sh. A single quote inside closes the string, adds an escaped quote
// and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string &text) {
    std::string result = "'";
    for (char ch : text) result += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return result + "'";
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

// Runs `then` in private user, mount and network namespaces whose loopback is up and whose
// resolver asks 127.0.0.53 only, with no host names known from files: the exit status.
int run_in_namespace(const std::string &folder, const std::string &then) {
    // The folder arrives as $1 and the words of `then` follow it; shift drops the folder, and exec
    // puts the command in the shell's place so that its exit status is the one reported.
    // nsswitch.conf is mounted only where the system has one, since a bind mount needs an existing
    // target.
    const std::string setup =
        "ip link set lo up && "
        "mount --bind \"$1/resolv.conf\" /etc/resolv.conf && "
        "mount --bind \"$1/hosts\" /etc/hosts && "
        "{ [ ! -e /etc/nsswitch.conf ] || "
        "mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf; } && "
        "shift && exec \"$@\"";
    // `then` goes in unquoted: the outer shell splits it into words and applies its redirections
    // to unshare as a whole, so callers quote what must stay one word. The word sh after the
    // script fills $0.
    const std::string command = "unshare -rmn sh -c " + quoted(setup) + " sh " + quoted(folder) +
                                " " + then;
    // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; 0 means a
    // normal exit with 0.
    return std::system(command.c_str());
}

}  // namespace

bool command_exists(const char *name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// Only the variable's presence counts, not its value.
bool inside_namespace() { return std::getenv(kInsideNamespace) != nullptr; }

void rerun_inside_namespace(const std::string &name) {
    if (!command_exists("unshare") || !command_exists("ip"))
        GTEST_SKIP() << "needs unshare (util-linux) and ip (iproute2)";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char folder[] = "/tmp/velmor-names-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string base = folder;
    ASSERT_TRUE(write_file(base + "/resolv.conf", "nameserver 127.0.0.53\n"));
    ASSERT_TRUE(write_file(base + "/hosts", "# no names: every look-up goes to the name server\n"));
    ASSERT_TRUE(write_file(base + "/nsswitch.conf", "hosts: files dns\n"));
    char program[4096];
    // The link is read here because inside the shell it would name another program. readlink adds
    // no terminator, so one byte is kept back for it.
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    ASSERT_GT(length, 0);
    program[length] = '\0';
    const int ready = run_in_namespace(base, "true >/dev/null 2>&1");
    int status = -1;
    if (ready == 0) {
        status = run_in_namespace(base, "env " + std::string(kInsideNamespace) + "=1 " +
                                            quoted(program) + " " +
                                            quoted("--gtest_filter=" + name));
    }
    // The clean-up comes before the skip and the assertions below, which return from the function.
    // rmdir removes only an empty folder, so the files go first.
    for (const char *file : {"/resolv.conf", "/hosts", "/nsswitch.conf"})
        std::remove((base + file).c_str());
    ::rmdir(folder);
    if (ready != 0) {
        GTEST_SKIP() << "private user, mount and network namespaces are refused here "
                        "(unshare -rmn, bind mounts over /etc)";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the run inside the namespaces did not exit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run inside the namespaces failed: see its output";
}

}  // namespace velmor::test
