// The counters line of the serving commands (standard error, on SIGUSR1 and when they stop).
#include "cli.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

std::string number(uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

}  // namespace

// The mode picks one of three shapes. SERVICE_DATAGRAM returns at once with the datagram counts,
// SERVICE_STREAM gets the session counts with a breakdown of how sessions ended, and any other
// mode, such as SERVICE_STREAM_ONCE, gets the session and byte counts without that breakdown.
std::string counters_text(const VelmorCounters &c, int32_t mode) {
    if (mode == SERVICE_DATAGRAM)
        return "datagrams read " + number(c.datagrams_read) + ", dropped " +
               number(c.datagrams_dropped) + "; bytes read " + number(c.bytes_read) +
               "; items delivered " + number(c.items_delivered);
    std::string text = "sessions " + number(c.sessions_held) + " now, " +
                       number(c.sessions_most) + " at most; admitted " + number(c.admitted) +
                       ", refused " + number(c.refused) + ", waited for a place " +
                       number(c.waited_for_place);
    if (mode == SERVICE_STREAM)
        text += "; ended by the client " + number(c.ended_by_client) + ", reset " +
                number(c.ended_by_reset) + ", idle limit " + number(c.ended_by_idle_limit) +
                ", vanished " + number(c.ended_by_vanished_peer) + ", CloseSession " +
                number(c.ended_by_close_session) + ", EndSession " +
                number(c.ended_by_end_session) + ", otherwise " + number(c.ended_otherwise);
    return text + "; items delivered " + number(c.items_delivered) + "; bytes read " +
           number(c.bytes_read) + ", posted " + number(c.bytes_posted) + ", sent " +
           number(c.bytes_sent) + "; output dropped " + number(c.output_dropped) +
           " bytes; Posts refused " + number(c.posts_refused);
}

// The service is used without a null check, so the caller must hold a live one.
void report_counters(const std::string &what, Service *service, int32_t mode) {
    VelmorCounters counters = {};
    // The size has to be set before GetCounters is called, on a struct that is otherwise all
    // zeros.
    counters.size = sizeof counters;
    // When the counters cannot be had, no line is written and the caller is not told.
    if (service->GetCounters(&counters) != 0) return;
    status(what + ": counters: " + counters_text(counters, mode));
}

}  // namespace cli
