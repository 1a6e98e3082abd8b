// velmor sink: a datagram service that prints every datagram it gets.
#include "cli.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

std::atomic<long> datagrams_seen{0};
// Set before the service begins, read by its dispatcher thread.
Option raw_option{"raw", false};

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

int32_t print_datagram(Connection *item) {
    const long count = datagrams_seen.fetch_add(1) + 1;
    const int32_t length = item->GetData() ? item->GetDataLength() : 0;
    const char *bytes = item->GetData() ? item->GetData() : "";
    // The service reads a datagram into 4096 bytes: one that filled them may have been cut.
    const char *cut = length >= kReadSize ? " (cut: the read size)" : "";
    std::printf("#%ld %d bytes%s: ", count, length, cut);
    if (raw_option.given)
        std::fwrite(bytes, 1, static_cast<std::size_t>(length), stdout);
    else
        std::fputs(escaped(bytes, length).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int command_sink(int argc, char **argv) {
    ServeRequest request{"sink", SERVICE_DATAGRAM, 0, &print_datagram};
    // A datagram service holds no connections: no idle limit.
    return run_service_command(request, argc, argv, {&raw_option});
}

}  // namespace cli
