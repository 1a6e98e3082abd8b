// velmor http: a single-read stream service that answers each HTTP request and closes.
#include "cli.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace cli {

namespace {

std::atomic<uint32_t> requests_answered{0};

// What the request line asks for: the answer's status, and whether a body goes with it.
struct Verdict {
    const char *status;
    bool body;
};

bool is_token_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool is_token(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!is_token_character(c)) return false;
    return true;
}

bool is_target(const std::string &text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The one read of a connection must hold the whole request line: METHOD SP TARGET SP
// HTTP/D.D, ended by CRLF (or LF). A HEAD answer has no body; methods other than GET, HEAD
// and POST are not implemented, as HTTP/1.0 lets a server say; an HTTP/1.1 request gets the
// HTTP/1.0 answer with its length and the close, which a 1.1 client reads as it should.
Verdict judge_request(const char *data, int32_t length) {
    const Verdict bad{"400 Bad Request", true};
    const char *end = static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(length)));
    if (!end) return bad;
    std::string line(data, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return bad;
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    const std::string version = line.substr(second + 1);
    if (!is_token(method) || !is_target(target)) return bad;
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7]))
        return bad;
    if (version[5] != '1') return {"505 HTTP Version Not Supported", true};
    if (method == "GET" || method == "POST") return {"200 OK", true};
    if (method == "HEAD") return {"200 OK", false};
    return {"501 Not Implemented", true};
}

void answer(Connection *item, const Verdict &verdict, const std::string &body) {
    char head[256];
    const int head_length = std::snprintf(head, sizeof head,
                                          "HTTP/1.0 %s\r\n"
                                          "Content-Type: text/plain\r\n"
                                          "Content-Length: %zu\r\n"
                                          "Connection: close\r\n"
                                          "\r\n",
                                          verdict.status, body.size());
    std::string response(head, static_cast<std::size_t>(head_length));
    if (verdict.body) response += body;
    // The whole answer, then the close: what the socket does not take at once goes out as
    // the client reads, and the connection closes after it.
    item->Post(response.data(), static_cast<int32_t>(response.size()));
}

}  // namespace

int32_t answer_http(Connection *item) {
    // A connection closed (or idle past the limit) without a request has nothing to answer.
    if (!item->GetData()) return 0;
    const Verdict verdict = judge_request(item->GetData(), item->GetDataLength());
    if (std::strncmp(verdict.status, "200", 3) != 0) {
        answer(item, verdict, std::string("velmor: ") + (verdict.status + 4) + "\n");
        return 0;
    }
    const uint32_t count = requests_answered.fetch_add(1) + 1;
    // A load tester such as ab counts an answer whose length differs from the first one as
    // failed, so the count has a fixed width: ten digits hold every 32-bit count.
    char body[64];
    std::snprintf(body, sizeof body, "velmor answered request %010lu\n",
                  static_cast<unsigned long>(count));
    answer(item, verdict, body);
    return 0;
}

int command_http(int argc, char **argv) {
    ServeRequest request{"http", SERVICE_STREAM_ONCE, 0, &answer_http};
    request.idle_limit_ms = kDefaultIdleLimitSeconds * 1000;
    return run_service_command(request, argc, argv);
}

}  // namespace cli
