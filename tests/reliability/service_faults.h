// The fixture of the service-fault tests: a stream service whose data callback records each
// session's stream and echoes it, with callbacks that count admissions and ends per session.
#ifndef VELMOR_SERVICE_FAULTS_H
#define VELMOR_SERVICE_FAULTS_H

#include "reliability.h"
#include "support/service_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace velmor::test {

class ServiceFaults : public HookedServices<> {
protected:
    void SetUp() override {
        HookedServices::SetUp();
        hooks.on_data = [this](Connection *item) {
            const uint32_t id = item->GetId();
            streams_.append(id, item->GetData(), item->GetDataLength());
            // The held session's item stays in its callback until the session has ended, so
            // that it is certainly delivered after the end, however late a loaded machine lets
            // the poll thread find the end.
            if (held_id_.load() == id) {
                holding_.store(true);
                wait_until([&] { return closed_.count(id) > 0; });
            }
            if (echo_.load() && item->GetData()) {
                const bool ended = closed_.count(id) > 0;
                const int32_t sent = echo_item(item);
                if (ended) {
                    late_sends_.fetch_add(1);
                    if (sent != -1) late_sends_that_went_out_.fetch_add(1);
                }
            }
            return 0;
        };
        hooks.on_accept = [this](Connection *session) {
            last_admitted_.store(session->GetId());
            last_session_.store(session);
            admitted_.fetch_add(1);
            return 1;
        };
        hooks.on_closed = [this](Connection *session) { closed_.add(session->GetId()); };
    }

    void begin(int32_t mode) {
        port_ = begin_service(mode, &service_, true, true);
        ASSERT_NE(port_, 0);
    }

    // Connects a raw client and waits for its admission: the session's id.
    uint32_t admit(RawSocket *client) {
        const int before = admitted_.load();
        *client = connect_to(port_);
        EXPECT_TRUE(client->valid());
        EXPECT_TRUE(wait_until([&] { return admitted_.load() > before; }));
        return last_admitted_.load();
    }

    // One echo round trip on a healthy session.
    void expect_echo(const RawSocket &client, const std::string &message) {
        ASSERT_TRUE(client.send_all(message));
        EXPECT_EQ(client.receive_exactly(message.size(), 3000), message);
    }

    uint16_t port_ = 0;
    StreamsById streams_;
    IdCounts closed_;
    std::atomic<bool> echo_{true};
    std::atomic<uint32_t> held_id_{0};
    std::atomic<bool> holding_{false};
    std::atomic<int> admitted_{0};
    std::atomic<uint32_t> last_admitted_{0};
    std::atomic<Connection *> last_session_{nullptr};
    std::atomic<int> late_sends_{0};
    std::atomic<int> late_sends_that_went_out_{0};
};

}  // namespace velmor::test

#endif
