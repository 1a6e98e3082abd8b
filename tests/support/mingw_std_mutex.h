// Force-included into the Windows test build only. MinGW's win32 thread model leaves out
// std::mutex and std::condition_variable, which GoogleTest's Windows thread support uses for
// one small class; these stand in for them, on Win32 slim locks and condition variables.
// The library itself never sees this file.
#ifndef VELMOR_MINGW_STD_MUTEX_H
#define VELMOR_MINGW_STD_MUTEX_H

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#ifdef __cplusplus
#include <condition_variable>
#include <mutex>

#ifndef _GLIBCXX_HAS_GTHREADS
namespace std {

class mutex {
public:
    mutex() noexcept { ::InitializeSRWLock(&lock_); }
    mutex(const mutex &) = delete;
    mutex &operator=(const mutex &) = delete;
    void lock() { ::AcquireSRWLockExclusive(&lock_); }
    bool try_lock() { return ::TryAcquireSRWLockExclusive(&lock_) != 0; }
    void unlock() { ::ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK *native_handle() { return &lock_; }

private:
    SRWLOCK lock_;
};

class condition_variable {
public:
    condition_variable() noexcept { ::InitializeConditionVariable(&condition_); }
    condition_variable(const condition_variable &) = delete;
    condition_variable &operator=(const condition_variable &) = delete;
    void notify_one() noexcept { ::WakeConditionVariable(&condition_); }
    void notify_all() noexcept { ::WakeAllConditionVariable(&condition_); }
    void wait(unique_lock<mutex> &lock) {
        ::SleepConditionVariableSRW(&condition_, lock.mutex()->native_handle(), INFINITE, 0);
    }
    template <class Predicate>
    void wait(unique_lock<mutex> &lock, Predicate done) {
        while (!done()) wait(lock);
    }

private:
    CONDITION_VARIABLE condition_;
};

}  // namespace std
#endif
#endif
#endif
