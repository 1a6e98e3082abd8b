// velmor sink: a datagram service that prints every datagram it gets.
#include "cli.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

std::atomic<long> datagrams_seen{0};
// Set before the service begins, read by its dispatcher thread.
Option raw_option{"raw", false};
int32_t read_size = kReadSize;

}  // namespace

// The bytes with everything a terminal would act on written out: a backslash as "\\", tab,
// line feed and carriage return as "\t", "\n", "\r", and every other byte outside printable
// ASCII as "\xHH". What comes out is one line, whatever came in.
std::string escaped(const char *bytes, int32_t length) {
    std::string out;
    out.reserve(static_cast<std::size_t>(length));
    for (int32_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

namespace {

// One line per datagram, written whole. Once standard output fails, delivery ends (a result
// other than 0) and the command with it: a datagram that cannot be printed is lost.
int32_t print_datagram(Connection *item) {
    const long count = datagrams_seen.fetch_add(1) + 1;
    const int32_t length = item->GetData() ? item->GetDataLength() : 0;
    const char *bytes = item->GetData() ? item->GetData() : "";
    // The service reads a datagram into its read size: one that filled it may have been cut.
    const char *cut = length >= read_size ? " (cut: the read size)" : "";
    char head[64];
    const int head_length = std::snprintf(head, sizeof head, "#%ld %d bytes%s: ", count, length, cut);
    std::string line(head, static_cast<std::size_t>(head_length));
    if (raw_option.given)
        line.append(bytes, static_cast<std::size_t>(length));
    else
        line += escaped(bytes, length);
    line += '\n';
    return write_output(line.data(), line.size()) ? 0 : 1;
}

}  // namespace

int command_sink(int argc, char **argv) {
    ServeRequest request{"sink", SERVICE_DATAGRAM, 0, &print_datagram};
    request.writes_output = true;
    // A datagram service holds no connections: no idle limit.
    int status = kSuccess;
    if (!read_service_command(&request, argc, argv, {&raw_option}, &status)) return status;
    if (request.settings.datagram_size > 0) read_size = static_cast<int32_t>(request.settings.datagram_size);
    return serve(request);
}

}  // namespace cli
