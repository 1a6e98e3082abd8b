// What the misbehaving-client tests need from the socket layer beyond the platform layer's
// verbs: socket options a misbehaving client sets, and room for a thousand connections. One
// file per platform, like the resident memory.
#ifndef VELMOR_MISBEHAVING_H
#define VELMOR_MISBEHAVING_H

#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace velmor::test {

// Runs its function when its scope ends, however it ends: a failed assertion returns at once.
// Declared after the locals a service's callbacks use, with a function that finishes the
// service, it ends the callbacks before those locals go.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> run) : run_(std::move(run)) {}
    ~AtScopeEnd() { run_(); }
    AtScopeEnd(const AtScopeEnd &) = delete;
    AtScopeEnd &operator=(const AtScopeEnd &) = delete;

private:
    std::function<void()> run_;
};

constexpr int64_t kMegabyte = 1024 * 1024;

inline double in_megabytes(int64_t bytes) { return static_cast<double>(bytes) / kMegabyte; }
inline double in_seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }

// A case of a table that runs one scenario in several service modes.
struct ModeCase {
    const char *what;
    int32_t mode;
};

// Delivery, once a data callback returned non-zero, is over for the whole process: a test that
// ends it must have its process to itself, as ctest gives every test.
inline bool alone_in_process() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

// Services with an accept callback that counts admissions and a closed callback that counts
// ends per session; the data callback is each test's.
class Misbehaving : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_accept = [this](Connection *session) {
            last_admitted_.store(session->GetId());
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }

    // Begins a service of `mode` into service_ with both session callbacks: false on failure.
    bool begin(int32_t mode) {
        port_ = begin_service(mode, &service_, true, true);
        return port_ != 0;
    }

    // Connects a raw client and waits for its admission: the session's id, or 0.
    uint32_t admit(RawSocket *client) {
        const int before = admitted_.load();
        *client = connect_to(port_);
        if (!client->valid() || !wait_until([&] { return admitted_.load() > before; }))
            return 0;
        return last_admitted_.load();
    }

    uint16_t port_ = 0;
    IdCounts closed_;
    std::atomic<int> admitted_{0};
    std::atomic<uint32_t> last_admitted_{0};
};

// Sends every write as a segment of its own (TCP_NODELAY): true if the option took.
bool send_without_delay(Socket socket);

// Makes the socket's close abortive (SO_LINGER with a zero time-out): the peer then gets a
// reset however the connection stood. True if the option took.
bool make_close_abortive(Socket socket);

// The bytes the socket has received that nobody has read yet (-1 if the call failed).
int64_t unread_bytes(Socket socket);

}  // namespace velmor::test

#endif
