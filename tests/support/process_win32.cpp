/*
 * Measures the process through a thread snapshot and GetProcessTimes, and ends raw sockets with a
 * reset.
 */
#include "support/support.h"

#include <tlhelp32.h>

namespace velmor::test {

// Windows does not hand out a count of a process's sockets; the thread count it does.
int open_handle_count() { return -1; }

int thread_count() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    // The snapshot holds the threads of the whole system whatever process id it is given, so the
    // loop filters by owner.
    const DWORD process = ::GetCurrentProcessId();
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process) ++count;
    }
    ::CloseHandle(snapshot);
    return count;
}

int64_t process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME &time) {
        return (static_cast<int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    // Kernel and user time are summed over all threads: 2,000,000 + 500,000 ticks give 250 ms.
    return (ticks(kernel) + ticks(user)) / 10000;  // 100 ns ticks
}

void RawSocket::abort() {
    if (handle_ == kNoSocket) return;
    linger now;
    // On with a zero timeout: the close then resets the connection.
    now.l_onoff = 1;
    now.l_linger = 0;
    ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&now), sizeof now);
    reset();
}

}  // namespace velmor::test
