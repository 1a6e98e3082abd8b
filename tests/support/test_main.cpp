// The test programs' main: GoogleTest, plus a check after every test that it left no socket
// or thread behind. A test that leaks fails its process even if all its assertions held.
#include "support/support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmor::test {
namespace {

class LeakCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo &) override {
        handles_ = open_handle_count();
        threads_ = thread_count();
    }

    // Runs after the test's fixture is destroyed. A thread or socket still ending a moment
    // after its owner let go gets a short grace.
    void OnTestEnd(const ::testing::TestInfo &info) override {
        if (info.result()->Skipped()) return;
        const bool clean = wait_until([this] { return !handles_grew() && !threads_grew(); });
        if (clean) return;
        std::fprintf(stderr, "LEAK: %s.%s left %d handle(s) and %d thread(s) behind\n",
                     info.test_suite_name(), info.name(),
                     handles_ >= 0 ? open_handle_count() - handles_ : 0,
                     threads_ >= 0 ? thread_count() - threads_ : 0);
        leaked_ = true;
    }

    bool leaked() const { return leaked_; }

private:
    bool handles_grew() const { return handles_ >= 0 && open_handle_count() > handles_; }
    bool threads_grew() const { return threads_ >= 0 && thread_count() > threads_; }

    int handles_ = -1;
    int threads_ = -1;
    bool leaked_ = false;
};

}  // namespace
}  // namespace velmor::test

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    {
        // Some runtimes (a sanitizer's, Wine's) start a helper thread of their own with the
        // process's first thread: let that happen before any test counts threads.
        velmor::platform::Thread first;
        first.start([](void *) {}, nullptr);
    }
    {
        // Under Windows GoogleTest keeps a thread's trace and failure reporter with a watcher
        // thread of its own, started at the thread's first SCOPED_TRACE or failed assertion,
        // that waits for that thread to end. For the main thread it lives until the process
        // ends, so a test that traced or failed read as leaking one thread. Started here,
        // before any count, it is not the test's; threads the library starts, and a watcher
        // for one of them that outlives it, are still counted.
        SCOPED_TRACE("");
    }
    auto *leak_check = new velmor::test::LeakCheck;
    ::testing::UnitTest::GetInstance()->listeners().Append(leak_check);  // owned by GoogleTest
    const int result = RUN_ALL_TESTS();
    return result != 0 ? result : leak_check->leaked() ? 1 : 0;
}
