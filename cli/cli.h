// What the velmor command's files share: exit codes, messages, the argument reader, numbers
// and hosts read strictly, and the loop that runs a service until Ctrl-C.
#ifndef VELMOR_CLI_H
#define VELMOR_CLI_H

#include "velmor.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Exit statuses: what a script calling the command can tell apart.
constexpr int kSuccess = 0;
constexpr int kNetworkFailure = 1;
constexpr int kUsageError = 2;
constexpr int kOutputFailure = 3;

// The read size of the library's services and receivers.
constexpr int32_t kReadSize = 4096;

// Before anything else: standard output carries the bytes as they came (a reply, a datagram
// with --raw), and a standard stream the command was started without is held by a stand-in,
// so that no socket takes its number and receives what was meant for it. A closed standard
// output stays one that every write fails on.
void prepare_standard_streams();
// Whether standard output was closed at the start (the platform's file tells).
bool standard_output_closed();
// For a command whose point is its output: true, with the failure said and `status` set,
// when standard output was closed at the command's start.
bool output_closed_at_start(int *status);

// Writes data to standard output and flushes it: false once a write has failed (a full disk,
// a closed output), which stays so and is kept for output_failure().
bool write_output(const char *bytes, std::size_t length);
bool output_failed();
// Keeps the first write error's code (errno) for output_failure().
void note_output_error(int code);
// Standard output once more: the whole of it flushed, or the write error said.
bool flush_output();
// Says on standard error that standard output cannot be written, and why: kOutputFailure.
int output_failure();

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

// What sizes a service, as the command line gives it: -1 where the library's default holds.
struct ServiceSettings {
    long session_limit = -1;   // places (stream modes)
    long session_buffer = -1;  // bytes (stream modes)
    long keepalive_s = -1;     // seconds, 0 off (stream modes)
    long datagram_size = -1;   // bytes (datagram mode)
    bool shared_port = false;  // VELMOR_SERVICE_SHARED_PORT
    bool inline_form = false;  // VELMOR_SERVICE_INLINE
};

struct ServeRequest {
    const char *what;          // the command's name, for its status lines
    int32_t mode;
    int32_t port;
    ConnectionFilter data;
    long idle_limit_ms = -1;   // -1: the mode has no idle limit
    std::atomic<Service *> *published = nullptr;  // where a data callback finds its service
    ServiceSettings settings = {};
    bool writes_output = false;  // the data callback writes standard output (ends when it fails)
    // The socket a supervisor handed the command (take_handed_socket), served instead of a
    // port of its own.
    velmor_socket handed = VELMOR_NO_SOCKET;
};

// Runs a service until Ctrl-C (or SIGTERM), until it stops by itself, or until its output
// cannot be written: kSuccess, kUsageError when the port cannot be had or a setting is
// refused, kOutputFailure.
int serve(const ServeRequest &request);

// A serving command's arguments: `--port N` (0: a free port, which the status line names),
// `--idle-limit SECONDS` where request.idle_limit_ms is not -1 (it holds the default then),
// the settings that apply to the mode (stream: --session-limit, --session-buffer,
// --keepalive; datagram: --datagram-size; every mode: --shared-port, --inline), and `extra`
// options. False with `status` the exit status when the command ends here (help, a usage
// error).
bool read_service_command(ServeRequest *request, int argc, char **argv,
                          std::vector<Option *> extra, int *status);

// read_service_command, then serve.
int run_service_command(ServeRequest request, int argc, char **argv,
                        std::vector<Option *> extra = {});

// Begins a service (on `handed`, when that is a socket) with the start of the socket layer it
// ends itself; null on failure.
Service *begin_service(int32_t mode, int32_t port, ConnectionFilter data,
                       std::atomic<Service *> *published = nullptr,
                       velmor_socket handed = VELMOR_NO_SOCKET);

// ---- what a supervisor hands the command (supervisor_*.cpp) -------------------------------

// The listening socket of socket activation (LISTEN_PID names this process, LISTEN_FDS one
// socket, at descriptor 3): `given` with the socket; not given when none was handed to this
// process (nothing set, or LISTEN_PID names another); `error` set when what was handed cannot
// be used. The variables are cleared once read. Windows: never given.
struct HandedSocket {
    bool given = false;
    velmor_socket socket = VELMOR_NO_SOCKET;
    std::string error;
};
HandedSocket take_handed_socket();
// SIGUSR1 asks a running service for its counters (POSIX; nothing on Windows):
// report_requested() tells, once per signal.
void watch_for_report_requests();
bool report_requested();

// The counters of a service in one line, for the mode's counts; and that line on standard
// error, after "WHAT: counters: ".
std::string counters_text(const VelmorCounters &counters, int32_t mode);
void report_counters(const std::string &what, Service *service, int32_t mode);

// "60 s", "0.250 s".
std::string seconds_text(long milliseconds);

// Waits about `milliseconds`.
void sleep_ms(int milliseconds);

// What velmor sink prints of a datagram: a backslash as "\\", tab, line feed and carriage
// return as "\t", "\n", "\r", and every other byte outside printable ASCII as "\xHH". What
// comes out is one line, whatever came in.
std::string escaped(const char *bytes, int32_t length);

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
