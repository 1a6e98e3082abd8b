// The fixture that tests of services driven through the hooks share.
#ifndef VELMOR_TEST_SERVICE_FIXTURE_H
#define VELMOR_TEST_SERVICE_FIXTURE_H

#include "support/service_support.h"

#include <gtest/gtest.h>

namespace velmor::test {

// For a test whose callback blocks on purpose while the service goes on: in the inline form a
// blocking callback holds the poll thread (the application promised it would not block).
#define VELMOR_NEEDS_DISPATCHER_THREAD()                                                   \
    do {                                                                                   \
        if (inline_form()) GTEST_SKIP() << "a blocking callback holds the inline form's " \
                                           "one thread";                                   \
    } while (0)

// Holds a start of the socket layer for the test, clears the hooks before and after it, and
// finishes the test's service (begun into service_) at the end. Base: ::testing::Test, or
// ::testing::TestWithParam<T> for a parameterised suite.
template <class Base = ::testing::Test>
class HookedServices : public Base {
protected:
    void SetUp() override {
        ASSERT_TRUE(layer_.ok());
        hooks = ServiceHooks();
    }
    void TearDown() override {
        finish();
        hooks = ServiceHooks();
    }

    // Tests whose callbacks use the test's own locals finish the service before they end.
    void finish() {
        if (service_) FinishService(service_);
        service_ = nullptr;
    }

    SocketLayer layer_;
    Service *service_ = nullptr;
};

// HookedServices whose data callback records every item it is given.
template <class Base = ::testing::Test>
class DeliveringServices : public HookedServices<Base> {
protected:
    void SetUp() override {
        HookedServices<Base>::SetUp();
        hooks.on_data = [this](Connection *item) {
            deliveries_.add(describe(item));
            return 0;
        };
    }

    Deliveries deliveries_;
};

}  // namespace velmor::test

#endif
