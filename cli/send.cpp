// velmor send: sends a text on a stream connection and prints the whole reply.
#include "cli.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

constexpr long kDefaultTimeoutMs = 5000;
constexpr long kDefaultQuietMs = 1000;
constexpr long kMostSeconds = 3600;

timeval as_timeval(long milliseconds) {
    timeval time;
    time.tv_sec = static_cast<decltype(time.tv_sec)>(milliseconds / 1000);
    time.tv_usec = static_cast<decltype(time.tv_usec)>((milliseconds % 1000) * 1000);
    return time;
}

bool write_out(const char *bytes, int32_t length) {
    return write_output(bytes, static_cast<std::size_t>(length));
}

// The reply after its first block: every block until the peer ends its stream or nothing
// comes for `quiet_ms`. kNetworkFailure when the stream broke off instead, kOutputFailure
// when a block could not be written (the rest of the reply would be lost).
int read_rest(Connection *connection, long quiet_ms, const std::string &peer) {
    char block[kReadSize];
    for (;;) {
        int32_t size = sizeof block;
        timeval quiet = as_timeval(quiet_ms);
        if (connection->Receive(block, &size, &quiet) == 0) {
            if (!write_out(block, size)) return output_failure();
            continue;
        }
        const int code = velmor_last_error();
        if (velmor_timed_out() || velmor_peer_closed()) return kSuccess;
        return network_failure("the reply from " + peer + " broke off: " +
                               velmor_error_text(code));
    }
}

// What to say of a Transact that failed, from the error it left.
std::string no_reply(int code, bool timed_out, long timeout_ms) {
    if (timed_out) return "no reply within " + seconds_text(timeout_ms);
    return std::string("no reply: ") + velmor_error_text(code);
}

}  // namespace

int command_send(int argc, char **argv) {
    Option timeout{"timeout", true};
    Option quiet{"quiet-time", true};
    Arguments arguments;
    std::string error;
    if (!read_arguments(argc, argv, {&timeout, &quiet}, &arguments, &error))
        return usage_error("send: " + error);
    if (arguments.help) return print_command_help("send");
    if (arguments.operands.size() != 3) return usage_error("send needs HOST PORT TEXT");
    const std::string &host = arguments.operands[0];
    const std::string &text = arguments.operands[2];
    std::string why;
    if (!host_is_ipv4_or_name(host, &why)) return usage_error("send: " + why);
    int32_t port = 0;
    if (!parse_port(arguments.operands[1], false, &port))
        return usage_error("send: not a port from 1 to 65535: \"" + arguments.operands[1] + "\"");
    if (text.empty())
        return usage_error("send: TEXT is empty, and a stream has no empty message to send");
    long timeout_ms = kDefaultTimeoutMs;
    long quiet_ms = kDefaultQuietMs;
    if (timeout.given && (!parse_seconds(timeout.value, kMostSeconds, &timeout_ms) || timeout_ms == 0))
        return usage_error("send: --timeout takes seconds above 0: \"" + timeout.value + "\"");
    if (quiet.given && (!parse_seconds(quiet.value, kMostSeconds, &quiet_ms) || quiet_ms == 0))
        return usage_error("send: --quiet-time takes seconds above 0: \"" + quiet.value + "\"");

    int closed_status = 0;
    if (output_closed_at_start(&closed_status)) return closed_status;
    if (IP_OPEN() != 0) return network_failure("cannot start the socket layer");
    const std::string peer = host + ":" + std::to_string(port);
    Connection *connection = nullptr;
    if (OpenConnection(host.c_str(), port, CONNECTION_STREAM, nullptr, nullptr, &connection) != 0) {
        const int code = velmor_last_error();
        const bool not_found = velmor_name_not_found();
        IP_CLOSE();
        if (not_found) return usage_error("send: cannot resolve host " + host);
        return network_failure("cannot connect to " + peer + ": " + velmor_error_text(code));
    }
    char block[kReadSize];
    int32_t size = sizeof block;
    timeval first = as_timeval(timeout_ms);
    int result;
    if (connection->Transact(text.data(), static_cast<int32_t>(text.size()), block, &size,
                             &first) == 0) {
        result = write_out(block, size) ? read_rest(connection, quiet_ms, peer) : output_failure();
    } else {
        const int code = velmor_last_error();
        result = network_failure(no_reply(code, velmor_timed_out() != 0, timeout_ms) + " (" +
                                 peer + ")");
    }
    CloseConnection(connection);
    IP_CLOSE();
    return result;
}

}  // namespace cli
