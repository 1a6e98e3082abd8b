#include "support/support.h"

#include <tlhelp32.h>

namespace velmor::test {

// Windows does not hand out a count of a process's sockets; the thread count it does.
int open_handle_count() { return -1; }

namespace {

// Where a thread began: the routine it was created with, or null where that cannot be read.
void *thread_start(HANDLE thread) {
    using QueryThread = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);
    static const QueryThread query = reinterpret_cast<QueryThread>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    constexpr int kWin32StartAddress = 9;  // ThreadQuerySetWin32StartAddress
    void *start = nullptr;
    if (!query || query(thread, kWin32StartAddress, &start, sizeof start, nullptr) != 0)
        return nullptr;
    return start;
}

// Whether a thread began in the test program or in the library, as every thread they start
// does (CreateThread with a routine of their own). The system may keep helper threads of its
// own in a process, which begin in its libraries: under Wine a worker of the process's thread
// pool (QueueUserWorkItem) begins in ntdll and stays for seconds after its work. Those are no
// test's and no library's. A thread whose start cannot be read is counted.
bool ours(DWORD id) {
    static const HMODULE program = ::GetModuleHandleA(nullptr);
    static const HMODULE library = ::GetModuleHandleA("velmor.dll");
    HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, id);
    if (!thread) return false;  // ended since the snapshot
    void *start = thread_start(thread);
    ::CloseHandle(thread);
    HMODULE module = nullptr;
    if (!start || !::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                            GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                        static_cast<LPCSTR>(start), &module))
        return true;
    return module == program || (library && module == library);
}

}  // namespace

// The threads of this process that the test program or the library started.
int thread_count() {
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD process = ::GetCurrentProcessId();
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == process && ours(entry.th32ThreadID)) ++count;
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
