// The process's descriptor limit, lowered for a test (POSIX only).
#ifndef VELMOR_TEST_DESCRIPTOR_LIMIT_H
#define VELMOR_TEST_DESCRIPTOR_LIMIT_H

#include <sys/resource.h>

namespace velmor::test {

// Lowers the soft descriptor limit for its lifetime.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && saved_.rlim_max >= soft;
        if (!ok_) return;
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() {
        if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    bool ok_ = false;
};

}  // namespace velmor::test

#endif
