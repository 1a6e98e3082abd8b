/*
 * Takes handle and thread counts from /proc and CPU time from the process clock, and ends raw
 * sockets with a reset.
 */
#include "support/support.h"

#include <dirent.h>
#include <sys/socket.h>
#include <time.h>

namespace velmor::test {

namespace {
// Entries of a /proc folder, less "." and ".." and the handle of the listing itself.
int count_entries(const char *path, int own) {
    DIR *folder = ::opendir(path);
    // -1 stands for "cannot be counted", so it never looks like a real count.
    if (!folder) return -1;
    int count = 0;
    while (dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(folder);
    return count - own;
}
}  // namespace

int open_handle_count() { return count_entries("/proc/self/fd", 1); }
int thread_count() { return count_entries("/proc/self/task", 0); }

int64_t process_cpu_ms() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<int64_t>(used.tv_sec) * 1000 + used.tv_nsec / 1000000;
}



void RawSocket::abort() {
    if (handle_ == kNoSocket) return;
    // Linger on with zero seconds has to be set before the close, which then sends RST instead of
    // an orderly FIN.
    const linger now{1, 0};
    ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    reset();
}

}  // namespace velmor::test
