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

namespace {

// Runs every test, after starting the calling thread's GoogleTest watcher (see main).
void run_all_tests(void *result) {
    {
        // Under Windows GoogleTest keeps a thread's trace and failure reporter with a watcher
        // thread of its own, started at the thread's first SCOPED_TRACE, skip or failed
        // assertion, that waits for that thread to end. Started here, before any count, it is
        // not a test's; threads the library starts, and a watcher for one of them that
        // outlives it, are still counted.
        SCOPED_TRACE("");
    }
    *static_cast<int *>(result) = RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    {
        // Some runtimes (a sanitizer's, Wine's) start a helper thread of their own with the
        // process's first thread: let that happen before any test counts threads.
        velmor::platform::Thread first;
        first.start([](void *) {}, nullptr);
    }
    auto *leak_check = new velmor::test::LeakCheck;
    ::testing::UnitTest::GetInstance()->listeners().Append(leak_check);  // owned by GoogleTest
    int result = 1;
    if (velmor::test::on_windows()) {
        // Under Wine a process that exits while another of its threads still runs is now and
        // then killed by a segmentation fault once all its output is out (on a loaded machine,
        // 1 exit in 130 to 320 with one thread left waiting; none in 1,600 with every thread
        // ended first), and a test program's discovery that fails so fails the whole leg.
        // The watcher of the thread that runs the tests ends only after that thread, so the
        // tests run on a thread of their own, and the process ends once the threads the run
        // left, that watcher among them, have ended.
        const int threads_before = velmor::test::thread_count();
        {
            velmor::platform::Thread runner;
            if (!runner.start(run_all_tests, &result)) return 1;
        }
        velmor::test::threads_at_most(threads_before);
    } else {
        run_all_tests(&result);
    }
    return result != 0 ? result : leak_check->leaked() ? 1 : 0;
}
