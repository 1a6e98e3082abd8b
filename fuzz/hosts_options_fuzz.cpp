// Host texts and option values: resolve_addr, the host text of OpenConnection (both kinds) and
// Connect, and every service's SetOption and GetOption with any option and any value.
//
// Threat model: the application passes on text and numbers that came from outside (a
// configuration file, a command line, a peer): any bytes up to the first 0, of any length;
// any option number and any value. Whatever they are:
// - nothing crashes or reads past the text; a dotted-decimal text of four numbers up to 255
//   resolves to exactly that address; a text that resolves nowhere fails the open with the
//   not-found code and leaves no descriptor open;
// - SetOption takes a value inside the range the header gives and refuses every other with
//   EINVAL, leaving GetOption as it was; GetOption of no option is -1 with EINVAL;
// - the callbacks that only a persistent stream service has are refused by the others.
// The fuzzer runs in a network namespace of its own (scripts/fuzz.sh): no look-up of a name
// leaves the machine, and a connect goes only to a loopback address.
#include "fuzz_support.h"
#include "velmor.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using fuzz::check;

// The address of "a.b.c.d" with each part a decimal number up to 255, or false.
bool dotted_quad(const std::string &text, uint32_t *address) {
    unsigned parts[4];
    int part = 0;
    std::size_t at = 0;
    for (; part < 4; ++part) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        // A leading 0 is an octal number to the parse: not the decimal this checks.
        if (digits > 1 && text[at - digits] == '0') return false;
        parts[part] = value;
        if (part < 3) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    if (at != text.size()) return false;
    *address = htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]);
    return true;
}

void host_text(const std::string &text, int32_t port) {
    const uint32_t resolved = resolve_addr(text.c_str());
    uint32_t expected = 0;
    if (dotted_quad(text, &expected))
        check(resolved == expected, "a dotted-decimal text resolves to another address", text);
    const int descriptors_before = fuzz::open_descriptors();
    Connection *client = nullptr;
    const int32_t opened = OpenConnection(text.c_str(), port, CONNECTION_DATAGRAM, nullptr, nullptr, &client);
    if (opened == 0) {
        check(client != nullptr, "an open without its connection");
        client->Release();
    } else {
        check(client == nullptr, "a failed open wrote its out");
        if (text.empty() || resolved == INADDR_NONE)
            check(velmor_name_not_found() || text == "255.255.255.255",
                  "an open of a text that resolves nowhere fails otherwise", std::strerror(errno));
    }
    check(fuzz::open_descriptors() == descriptors_before, "a datagram open left a descriptor");
    // A stream connect goes only where nothing can hang: a loopback address, or nowhere.
    const bool loopback = resolved != INADDR_NONE && (ntohl(resolved) >> 24) == 127;
    if (resolved != INADDR_NONE && !loopback) return;
    client = nullptr;
    if (OpenConnection(text.c_str(), port, CONNECTION_STREAM, nullptr, nullptr, &client) == 0)
        client->Release();
    else if (!loopback)
        check(velmor_name_not_found(), "a stream open of a text that resolves nowhere", std::strerror(errno));
    check(fuzz::open_descriptors() == descriptors_before, "a stream open left a descriptor");
}

// The header's range of each option, for a service of `mode`; false for no option or the
// read-only port.
bool option_range(int32_t option, int32_t *least, int32_t *most) {
    switch (option) {
    case VELMOR_OPTION_IDLE_LIMIT_MS: *least = 0; *most = 86400000; return true;
    case VELMOR_OPTION_KEEPALIVE_S: *least = 0; *most = 32767; return true;
    case VELMOR_OPTION_SESSION_LIMIT: *least = 1; *most = 65536; return true;
    case VELMOR_OPTION_SESSION_BUFFER: *least = 4096; *most = 1048576; return true;
    case VELMOR_OPTION_DATAGRAM_SIZE: *least = 4096; *most = 65507; return true;
    default: return false;
    }
}

int32_t ignore_item(Connection *) { return 0; }
void ignore_notify(Connection *) {}

void options(fuzz::Script &script) {
    static const int32_t modes[] = {SERVICE_DATAGRAM, SERVICE_STREAM, SERVICE_STREAM_ONCE};
    const uint8_t shape = script.byte();
    const int32_t mode = modes[shape % 3] | (shape & 4 ? VELMOR_SERVICE_INLINE : 0);
    check(IP_OPEN() == 0, "IP_OPEN");
    Service *service = nullptr;
    if (BeginService(mode, 0, ignore_item, nullptr, nullptr, &service) != 0) return;
    const bool persistent = (mode & 0xFF) == SERVICE_STREAM;
    if ((mode & 0xFF) == SERVICE_DATAGRAM)
        check(service->SetRoomCallback(ignore_notify) == -1 && errno == EINVAL,
              "SetRoomCallback of a datagram service");
    if (persistent) check(service->SetRoomCallback(ignore_notify) == 0, "SetRoomCallback");
    if ((mode & 0xFF) == SERVICE_DATAGRAM) {
        check(service->SetDrainedCallback(ignore_notify) == -1 && errno == EINVAL,
              "SetDrainedCallback of a datagram service");
        check(service->EndSession(1) == -1 && errno == EINVAL, "EndSession of a datagram service");
    }
    if (persistent) check(service->SetDrainedCallback(ignore_notify) == 0, "SetDrainedCallback");
    const int32_t port = service->GetOption(VELMOR_OPTION_PORT);
    check(port > 0 && port <= 65535, "the port of a service begun on port 0");
    for (int i = 0; i < 16 && !script.done(); ++i) {
        const int32_t option = static_cast<int32_t>(script.byte() % 10) - 2;
        const int32_t value = static_cast<int32_t>(script.number());
        int32_t least = 0, most = 0;
        const bool settable = option_range(option, &least, &most);
        const int32_t before = service->GetOption(option);
        if (!settable && option != VELMOR_OPTION_PORT)
            check(before == -1 && errno == EINVAL, "GetOption of no option");
        // Above Linux's default net.core.rmem_max the buffer's range follows the system's
        // setting: such a value is not looked at.
        if (option == VELMOR_OPTION_SESSION_BUFFER && value > 212992 && value <= most) continue;
        const int32_t result = service->SetOption(option, value);
        const bool in_range = settable && value >= least && value <= most;
        check(result == (in_range ? 0 : -1), "SetOption against the header's range",
              std::to_string(option) + "=" + std::to_string(value));
        if (!in_range) check(errno == EINVAL, "a refused SetOption's code");
        check(service->GetOption(option) == (in_range ? value : before), "GetOption after SetOption");
    }
    check(service->GetOption(VELMOR_OPTION_PORT) == port, "the port moved");
    FinishService(service);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    check(IP_OPEN() == 0, "IP_OPEN");
    if (script.byte() & 1) {
        options(script);
    } else {
        const int32_t port = static_cast<int32_t>(script.number());
        // The text up to its first 0, as a C caller would pass it.
        const std::string rest = script.rest();
        host_text(rest.substr(0, rest.find('\0')), port);
    }
    IP_CLOSE();
    return 0;
}
