// What the velmor command's files share: exit codes, messages, the argument reader, numbers
// and hosts read strictly, and the loop that runs a service until Ctrl-C.
#ifndef VELMOR_CLI_H
#define VELMOR_CLI_H

#include "velmor.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Exit statuses: what a script calling the command can tell apart.
constexpr int kSuccess = 0;
constexpr int kNetworkFailure = 1;
constexpr int kUsageError = 2;

// The read size of the library's services and receivers.
constexpr int32_t kReadSize = 4096;

// Standard output carries the bytes as they came (a reply, a datagram with --raw).
void make_output_binary();

// Status and errors go to standard error, so standard output carries data alone.
int usage_error(const std::string &message);
int network_failure(const std::string &message);
void status(const std::string &message);

// ---- arguments ---------------------------------------------------------------------------

// An option of a command: `--name VALUE` or `--name=VALUE`, or a flag without a value.
struct Option {
    Option(const char *option_name, bool with_value) : name(option_name), takes_value(with_value) {}
    const char *name;   // without the dashes
    bool takes_value;
    std::string value;  // the value given, when `given`
    bool given = false;
};

// Reads a command's arguments into its options and its operands. A `--` ends the options;
// `-h` or `--help` anywhere asks for the command's help. False with `error` set on an unknown
// option, a missing value, a value given to a flag, or a repeated option.
struct Arguments {
    std::vector<std::string> operands;
    bool help = false;
};
bool read_arguments(int argc, char **argv, std::vector<Option *> options, Arguments *out,
                    std::string *error);

// A whole decimal number from `low` to `high`, digits only: no sign, no space, no suffix.
bool parse_number(const std::string &text, long low, long high, long *out);
// A port from 1 to 65535 (0 as well where `zero_allowed`: a free port).
bool parse_port(const std::string &text, bool zero_allowed, int32_t *out);
// Seconds, whole or with up to three decimals ("2", "0.25"), from 0 to `most_seconds`, in
// milliseconds.
bool parse_seconds(const std::string &text, long most_seconds, long *milliseconds);

// A host the library can reach: a name or a dotted IPv4 address. An IPv6 address, or an
// empty text, has `why` set: the library speaks IPv4 alone.
bool host_is_ipv4_or_name(const std::string &host, std::string *why);

// ---- services ----------------------------------------------------------------------------

// The idle limit of the serving commands, in seconds, when none is given.
constexpr long kDefaultIdleLimitSeconds = 60;
constexpr long kMostIdleLimitSeconds = 86400;

struct ServeRequest {
    const char *what;          // the command's name, for its status lines
    int32_t mode;
    int32_t port;
    ConnectionFilter data;
    long idle_limit_ms = -1;   // -1: the mode has no idle limit
    std::atomic<Service *> *published = nullptr;  // where a data callback finds its service
};

// Runs a service until Ctrl-C (or SIGTERM) or until it stops by itself: kSuccess, or
// kUsageError when the port cannot be had.
int serve(const ServeRequest &request);

// A serving command: reads `--port N` (0: a free port, which the status line names), `--idle-limit SECONDS` where
// request.idle_limit_ms is not -1 (it holds the default then) and `extra` options, then
// serves. Help, usage errors and the service's end give the exit status.
int run_service_command(ServeRequest request, int argc, char **argv,
                        std::vector<Option *> extra = {});

// Begins a service with the start of the socket layer it ends itself; null on failure.
Service *begin_service(int32_t mode, int32_t port, ConnectionFilter data,
                       std::atomic<Service *> *published = nullptr);

// "60 s", "0.250 s".
std::string seconds_text(long milliseconds);

// Waits about `milliseconds`.
void sleep_ms(int milliseconds);

// ---- the commands ------------------------------------------------------------------------

int command_demo(int argc, char **argv);
int command_echo(int argc, char **argv);
int command_sink(int argc, char **argv);
int command_http(int argc, char **argv);
int command_send(int argc, char **argv);

// The data callbacks the demo shares with the commands of the same services.
int32_t echo_block(Connection *item);
extern std::atomic<Service *> echo_service;
int32_t answer_http(Connection *item);

// The help of one command, as `velmor help NAME` and `velmor NAME --help` print it.
int print_command_help(const char *name);

}  // namespace cli

#endif
