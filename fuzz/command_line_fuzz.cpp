// The velmor command's inputs: the request line that velmor http answers, the datagrams that
// velmor sink prints, and the arguments every command reads.
//
// Threat model: the request and the datagram come from any client on the network; the
// arguments from whoever or whatever starts the command (a script may pass on outside text).
// Whatever they hold:
// - velmor http answers with one Post of a whole HTTP/1.0 answer whose Content-Length is its
//   body's, a 200 only for a request line of the grammar it accepts, and no body for HEAD;
// - velmor sink's text is one line of printable ASCII that gives back the bytes exactly;
// - the argument reader and the number parsers never crash, and accept exactly what their
//   comments in cli.h describe.
#include "cli.h"
#include "fuzz_support.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fuzz::check;

// An item as the single-read service hands it to answer_http: its data, and what is posted.
class Item : public Connection {
public:
    explicit Item(const std::string &request) : data_(request) {}
    std::vector<std::string> posts;

    uint32_t GetId() override { return 1; }
    char *GetData() override { return &data_[0]; }
    char *GetPeerName() override { return peer_; }
    int32_t GetDataLength() override { return static_cast<int32_t>(data_.size()); }
    velmor_socket GetSocket() override { return VELMOR_NO_SOCKET; }
    int32_t Receive(char *, int32_t *, struct timeval *) override { return -1; }
    int32_t Send(const char *, int32_t) override { return -1; }
    int32_t Transact(const char *, int32_t, char *, int32_t *, struct timeval *) override { return -1; }
    int32_t Connect(const char *, int32_t) override { return -1; }
    void Close() override {}
    void Release() override {}
    int32_t OpenDatagram(const char *, int32_t) override { return -1; }
    int32_t SendDatagram(const char *, int32_t) override { return -1; }
    int32_t Post(const char *bytes, int32_t length) override {
        posts.emplace_back(bytes, static_cast<std::size_t>(length));
        return length;
    }
    int32_t QueuedBytes() override { return 0; }

private:
    std::string data_;  // with its trailing 0, as an item's block has
    char peer_[16] = "127.0.0.1";
};

bool token_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("!#$%&'*+-.^_`|~", c));
}

// The request line's grammar, written out again: METHOD SP TARGET SP HTTP/1.D, then LF or CRLF.
std::string expected_status(const std::string &request) {
    const std::size_t end = request.find('\n');
    if (end == std::string::npos) return "400";
    std::string line = request.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> words;
    std::size_t at = 0;
    for (;;) {
        const std::size_t space = line.find(' ', at);
        words.push_back(line.substr(at, space - at));
        if (space == std::string::npos) break;
        at = space + 1;
    }
    if (words.size() != 3 || words[0].empty() || words[1].empty()) return "400";
    for (char c : words[0])
        if (!token_character(c)) return "400";
    for (char c : words[1])
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "400";
    const std::string &version = words[2];
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !std::isdigit(static_cast<unsigned char>(version[5])) ||
        version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
        return "400";
    if (version[5] != '1') return "505";
    if (words[0] == "GET" || words[0] == "POST" || words[0] == "HEAD") return "200";
    return "501";
}

void http_request(const std::string &request) {
    // The block as the service delivers it: the bytes, then the 0 its length does not count.
    Item delivered(request);
    check(cli::answer_http(&delivered) == 0, "answer_http's result");
    check(delivered.posts.size() == 1, "not one Post per answer");
    const std::string &answer = delivered.posts[0];
    check(answer.compare(0, 9, "HTTP/1.0 ") == 0, "an answer without its status line");
    const std::string status = answer.substr(9, 3);
    check(status == expected_status(request), "the answer's status", status);
    const std::size_t head_end = answer.find("\r\n\r\n");
    check(head_end != std::string::npos, "an answer without the end of its head");
    const std::string head = answer.substr(0, head_end);
    const std::size_t length_at = head.find("\r\nContent-Length: ");
    check(length_at != std::string::npos, "an answer without its length");
    const long length = std::strtol(head.c_str() + length_at + 18, nullptr, 10);
    const std::string body = answer.substr(head_end + 4);
    const bool head_request = request.compare(0, 5, "HEAD ") == 0 && status == "200";
    check(static_cast<long>(body.size()) == (head_request ? 0 : length), "the body's length");
    check(head.find('\n', 0) == head.find("\r\n") + 1, "a head line without its CR");
}

// Reads sink's text back into bytes: false if it is not what escaped() writes.
bool unescape(const std::string &text, std::string *bytes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7f) return false;
        if (c != '\\') {
            bytes->push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
        case '\\': bytes->push_back('\\'); break;
        case 't': bytes->push_back('\t'); break;
        case 'n': bytes->push_back('\n'); break;
        case 'r': bytes->push_back('\r'); break;
        case 'x': {
            const std::string hex = text.substr(i + 1, 2);
            if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                !std::isxdigit(static_cast<unsigned char>(hex[1])))
                return false;
            const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
            // Only what has no plainer form is written as \xHH.
            if (value >= 0x20 && value < 0x7f) return false;
            bytes->push_back(static_cast<char>(value));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

void sink_text(const std::string &datagram) {
    const std::string text = cli::escaped(datagram.data(), static_cast<int32_t>(datagram.size()));
    std::string back;
    check(unescape(text, &back), "sink's text is not one line of printable escapes");
    check(back == datagram, "sink's text does not give the datagram back");
}

// Whether `text` is a whole decimal number of at most 9 digits within [low, high].
bool plain_number(const std::string &text, long low, long high, long *value) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    *value = std::stol(text);
    return *value >= low && *value <= high;
}

void arguments(const std::string &input) {
    // The words, split at the 0 bytes, as argv gives them.
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= input.size() && words.size() < 12) {
        const std::size_t end = input.find('\0', at);
        words.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    cli::Option port{"port", true};
    cli::Option idle{"idle-limit", true};
    cli::Option raw{"raw", false};
    cli::Arguments read;
    std::string error;
    const bool ok = cli::read_arguments(static_cast<int>(words.size()), argv.data(), {&port, &idle, &raw},
                                        &read, &error);
    check(ok == error.empty(), "read_arguments' error without a failure, or the reverse");
    if (ok) {
        check(read.operands.size() <= words.size(), "more operands than words");
        if (raw.given) check(raw.value.empty(), "a flag with a value");
    }
    for (const std::string &word : words) {
        long expected = 0;
        const bool plain = plain_number(word, 0, 65535, &expected);
        int32_t got = -1;
        check(cli::parse_port(word, true, &got) == plain, "parse_port against the digits");
        if (plain) check(got == expected, "parse_port's value");
        long milliseconds = -1;
        const std::size_t point = word.find('.');
        long whole = 0, fraction = 0;
        const std::string decimals = point == std::string::npos ? "" : word.substr(point + 1);
        bool seconds = plain_number(word.substr(0, point), 0, 86400, &whole);
        if (seconds && point != std::string::npos) {
            std::string padded = decimals;
            seconds = !padded.empty() && padded.size() <= 3;
            if (seconds) {
                padded.resize(3, '0');
                seconds = plain_number(padded, 0, 999, &fraction);
            }
        }
        if (seconds) seconds = whole * 1000 + fraction <= 86400L * 1000;
        check(cli::parse_seconds(word, 86400, &milliseconds) == seconds, "parse_seconds against the digits", word);
        if (seconds) check(milliseconds == whole * 1000 + fraction, "parse_seconds' value");
        std::string why;
        check(cli::host_is_ipv4_or_name(word, &why) == (!word.empty() && word.find(':') == std::string::npos),
              "host_is_ipv4_or_name");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Script script(data, size);
    const uint8_t which = script.byte() % 3;
    const std::string rest = script.rest();
    if (which == 0) http_request(rest);
    if (which == 1) sink_text(rest);
    if (which == 2) arguments(rest);
    return 0;
}
