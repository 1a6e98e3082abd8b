// The parts the velmor command's files share.
#include "cli.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace cli {

// Returns the exit status as well as printing, so a caller can report and leave in one statement;
// network_failure and output_failure work the same way.
int usage_error(const std::string &message) {
    std::fprintf(stderr, "velmor: %s (see velmor --help)\n", message.c_str());
    return kUsageError;
}

int network_failure(const std::string &message) {
    std::fprintf(stderr, "velmor: %s\n", message.c_str());
    return kNetworkFailure;
}

// Goes to standard error, so progress lines never mix with the data write_output sends to standard
// output.
void status(const std::string &message) {
    std::fprintf(stderr, "velmor %s\n", message.c_str());
    std::fflush(stderr);
}

// ---- standard output ---------------------------------------------------------------------

namespace {

// Set once, by the first write that failed; its code is written before the flag.
std::atomic<bool> output_broken{false};
// A plain int, so it may be read only after output_failed() has returned true: the release store
// in note_output_error and the acquire load there carry the value from one thread to another.
int output_error = 0;
// Separate from output_broken: that one says the output is lost, this one that the user has been
// told.
std::atomic<bool> output_failure_said{false};

}  // namespace

// Keeps the first failure's code: later calls return early, so a follow-on error does not replace
// the original cause. A code of 0 is allowed and is later worded as "write error".
void note_output_error(int code) {
    if (output_broken.load(std::memory_order_acquire)) return;
    output_error = code;
    output_broken.store(true, std::memory_order_release);
}

bool output_failed() { return output_broken.load(std::memory_order_acquire); }

// Once a write has failed, every later call returns false without touching stdout. A short write
// counts as a failure, and the flush on each call makes an error in buffered bytes show here
// rather than at exit.
bool write_output(const char *bytes, std::size_t length) {
    if (output_failed()) return false;
    // Cleared first, so a failure that sets no errno is recorded as 0 and not as some older,
    // unrelated error.
    errno = 0;
    if (std::fwrite(bytes, 1, length, stdout) == length && std::fflush(stdout) == 0) return true;
    note_output_error(errno);
    return false;
}

bool flush_output() {
    if (output_failed()) return false;
    errno = 0;
    // ferror also catches an error left on the stream by an earlier write that did not go through
    // write_output, which a successful flush alone would hide.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    note_output_error(errno);
    return false;
}

int output_failure() {
    // exchange returns the old value, so of several callers, on whatever threads, exactly one
    // prints the message; all of them still get kOutputFailure.
    if (!output_failure_said.exchange(true)) {
        const int code = output_failed() ? output_error : 0;
        std::fprintf(stderr, "velmor: cannot write standard output: %s\n",
                     code ? std::strerror(code) : "write error");
    }
    return kOutputFailure;
}

bool output_closed_at_start(int *status) {
    if (!standard_output_closed()) return false;
    // Recorded as an ordinary output error, so output_failure has a reason to print and later
    // writes are refused at once.
    note_output_error(EBADF);
    *status = output_failure();
    return true;
}

// ---- arguments ---------------------------------------------------------------------------

namespace {

// Names are compared without their leading dashes; null means the command has no such option.
Option *find_option(const std::vector<Option *> &options, const std::string &name) {
    for (Option *option : options)
        if (name == option->name) return option;
    return nullptr;
}

}  // namespace

// Sorts arguments into operands, help and the caller's Option objects, which receive given and
// value in place. Because given doubles as the duplicate check, the options must be fresh for each
// parse. On false, *error holds the message and the options and *out may be partly filled.
bool read_arguments(int argc, char **argv, std::vector<Option *> options, Arguments *out,
                    std::string *error) {
    bool options_ended = false;
    // Starts at 0, so argv must already point past the program and command names.
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        // The size test makes a lone "-" an operand. After "--" everything is an operand, even
        // text that starts with a dash.
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            out->operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            // Parsing goes on after a help flag, so a bad option later on the line still fails the
            // whole parse.
            out->help = true;
            continue;
        }
        if (argument.compare(0, 2, "--") != 0) {
            *error = "unknown option " + argument;
            return false;
        }
        // Splits at the first '=' only: "--name=a=b" gives the name "name" and the value "a=b".
        // The name's length is equals - 2 because the two dashes are skipped.
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos
                                                                                : equals - 2);
        Option *option = find_option(options, name);
        if (!option) {
            *error = "unknown option --" + name;
            return false;
        }
        if (option->given) {
            *error = "--" + name + " is given twice";
            return false;
        }
        option->given = true;
        if (!option->takes_value) {
            if (equals != std::string::npos) {
                *error = "--" + name + " takes no value";
                return false;
            }
            continue;
        }
        // "--name=" counts as a value, an empty one; the parser that later reads the value has to
        // refuse it.
        if (equals != std::string::npos) {
            option->value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            // Takes the next argument whatever it looks like, so "--port --inline" makes
            // "--inline" the port's value. The increment keeps the loop from reading it again as
            // an option.
            option->value = argv[++i];
        } else {
            *error = "--" + name + " needs a value";
            return false;
        }
    }
    return true;
}

// Accepts decimal digits alone: no sign, space or point, though leading zeros pass. *out is
// written only on success, so a caller's default survives a refusal.
bool parse_number(const std::string &text, long low, long high, long *out) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 9) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

bool parse_port(const std::string &text, bool zero_allowed, int32_t *out) {
    long value = 0;
    if (!parse_number(text, zero_allowed ? 0 : 1, 65535, &value)) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// Turns decimal seconds into whole milliseconds without floating point: "1.5" gives 1 and "500",
// so 1500. Digits are needed on both sides of a point, so ".5" and "2." are refused, and so is a
// fourth decimal.
bool parse_seconds(const std::string &text, long most_seconds, long *milliseconds) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    long seconds = 0;
    if (!parse_number(whole, 0, most_seconds, &seconds)) return false;
    long thousandths = 0;
    if (point != std::string::npos) {
        std::string fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > 3) return false;
        // Pads on the right, since the digits are a fraction: "5" becomes 500 thousandths and "05"
        // becomes 50.
        fraction.resize(3, '0');
        if (!parse_number(fraction, 0, 999, &thousandths)) return false;
    }
    const long total = seconds * 1000 + thousandths;
    // The whole part was checked alone, so the fraction can still pass the limit: with
    // most_seconds 10, "10.001" gives 10001, over 10000.
    if (total > most_seconds * 1000) return false;
    *milliseconds = total;
    return true;
}

// Looks at the text only and resolves nothing, so a true result does not mean the host exists.
bool host_is_ipv4_or_name(const std::string &host, std::string *why) {
    if (host.empty()) {
        *why = "the host is empty";
        return false;
    }
    // A colon is in every IPv6 address and in no host name or IPv4 address.
    if (host.find(':') != std::string::npos) {
        *why = host + " is an IPv6 address, and velmor speaks IPv4 only: give a name or a "
                      "dotted address such as 127.0.0.1";
        return false;
    }
    return true;
}

// ---- services ----------------------------------------------------------------------------

namespace {

std::atomic<bool> interrupted{false};
// Does no more than set the flag, as little else is allowed in a signal handler; the loop in serve
// polls it and does the stopping.
void on_interrupt(int) { interrupted.store(true); }

}  // namespace

// The fraction appears only when needed, padded to three digits: 2000 gives "2 s" and 1050 gives
// "1.050 s".
std::string seconds_text(long milliseconds) {
    char text[32];
    if (milliseconds % 1000 == 0)
        std::snprintf(text, sizeof text, "%ld s", milliseconds / 1000);
    else
        std::snprintf(text, sizeof text, "%ld.%03ld s", milliseconds / 1000, milliseconds % 1000);
    return text;
}

void sleep_ms(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

Service *begin_service(int32_t mode, int32_t port, ConnectionFilter data,
                       std::atomic<Service *> *published, velmor_socket handed) {
    // This start belongs to the service, which ends it when it finishes or fails to begin; serve
    // holds another one for itself.
    if (IP_OPEN() != 0) return nullptr;
    Service *service = nullptr;
    const int32_t begun =
        handed != VELMOR_NO_SOCKET
            ? BeginServiceOnSocket(mode, handed, data, nullptr, nullptr, &service)
            : BeginService(mode, port, data, nullptr, nullptr, &service);
    if (begun != 0) return nullptr;
    // Stored only once the service has begun, so a failed start leaves the caller's pointer as it
    // was.
    if (published) published->store(service);
    return service;
}

namespace {

// One of a service's sizes as the command line gives it, with the range the command takes
// (the library may bound it more narrowly on a platform, and says so when it refuses).
struct NumberSetting {
    // The fields are filled by position in read_service_command, so their order matters. value
    // points into the request's ServiceSettings.
    Option option;
    long low, high;
    long *value;
};

// The settings given, set on the begun service, each with its words for the status line:
// empty, or a usage error's message naming the one the library refused.
std::string apply_settings(Service *service, const ServiceSettings &settings,
                           std::string *described) {
    struct Applied {
        long value;
        int32_t option;
        const char *flag;
        std::string words;
    };
    const Applied applied[] = {
        {settings.session_limit, VELMOR_OPTION_SESSION_LIMIT, "--session-limit",
         "session limit " + std::to_string(settings.session_limit)},
        {settings.session_buffer, VELMOR_OPTION_SESSION_BUFFER, "--session-buffer",
         "session buffers " + std::to_string(settings.session_buffer) + " bytes"},
        {settings.keepalive_s, VELMOR_OPTION_KEEPALIVE_S, "--keepalive",
         settings.keepalive_s ? "keepalive " + std::to_string(settings.keepalive_s) + " s"
                              : std::string("keepalive off")},
        {settings.datagram_size, VELMOR_OPTION_DATAGRAM_SIZE, "--datagram-size",
         "datagrams up to " + std::to_string(settings.datagram_size) + " bytes"},
    };
    for (const Applied &setting : applied) {
        // A negative value means the setting was not given and the library's default stays. Zero
        // is a real value: --keepalive 0 is passed on and described as "keepalive off".
        if (setting.value < 0) continue;
        if (service->SetOption(setting.option, static_cast<int32_t>(setting.value)) != 0)
            return std::string("the library refuses ") + setting.flag + " " +
                   std::to_string(setting.value) + " (" + velmor_error_text(velmor_last_error()) +
                   ")";
        *described += ", " + setting.words;
    }
    if (settings.shared_port) *described += ", port shared";
    if (settings.inline_form) *described += ", inline";
    return "";
}

// Why the service could not begin, from the error BeginService left.
std::string cannot_listen(const ServeRequest &request, int code) {
    // A handed-in socket is explained first, because the port number plays no part in that
    // failure.
    if (request.handed != VELMOR_NO_SOCKET) {
        if (request.settings.shared_port)
            return "a socket handed in shares no port: leave out --shared-port";
        return std::string("the socket handed in (LISTEN_FDS) is not a ") +
               (request.mode == SERVICE_DATAGRAM ? "bound IPv4 datagram socket"
                                                 : "listening IPv4 stream socket") +
               ": " + velmor_error_text(code);
    }
    std::string why = "cannot listen on port " + std::to_string(request.port) + ": " +
                      velmor_error_text(code);
    if (request.settings.shared_port && code == VELMOR_PLATFORM_CODE(EINVAL, WSAEINVAL))
        why += " (this system shares no port: leave out --shared-port)";
    return why;
}

}  // namespace

// Runs one service from start to stop and returns the exit status. The caller's thread only waits
// here; data is handled by the callback in request.data.
int serve(const ServeRequest &request) {
    const std::string what = request.what;
    int closed_status = 0;
    if (request.writes_output && output_closed_at_start(&closed_status)) return closed_status;
    if (IP_OPEN() != 0) return network_failure("cannot start the socket layer");
    int32_t mode = request.mode;
    if (request.settings.shared_port) mode |= VELMOR_SERVICE_SHARED_PORT;
    if (request.settings.inline_form) mode |= VELMOR_SERVICE_INLINE;
    Service *service =
        begin_service(mode, request.port, request.data, request.published, request.handed);
    if (!service) {
        // Read before IP_CLOSE, so the cleanup cannot replace the error being reported.
        const int code = velmor_last_error();
        IP_CLOSE();
        std::fprintf(stderr, "velmor: %s\n", cannot_listen(request, code).c_str());
        return kUsageError;
    }
    // Stops the service that could not be made as asked.
    auto give_up = [&](int exit_status, const std::string &message) {
        // The message was built before this call, so text taken from velmor_last_error() describes
        // the refusal and not the cleanup.
        FinishService(service);
        IP_CLOSE();
        if (request.published) request.published->store(nullptr);
        return exit_status == kUsageError ? usage_error(what + ": " + message)
                                          : network_failure(message);
    };
    std::string described;
    // A negative limit means the command has no idle limit at all; 0 sets the option to none, and
    // the status line says so.
    if (request.idle_limit_ms >= 0) {
        if (service->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS,
                               static_cast<int32_t>(request.idle_limit_ms)) != 0)
            return give_up(kNetworkFailure, "cannot set the idle limit: " +
                                                std::string(velmor_error_text(velmor_last_error())));
        described = request.idle_limit_ms ? ", idle limit " + seconds_text(request.idle_limit_ms)
                                          : ", no idle limit";
    }
    const std::string refused = apply_settings(service, request.settings, &described);
    if (!refused.empty()) return give_up(kUsageError, refused);
    // From here Ctrl-C or a termination request ends the loop below, so the final counters are
    // still printed and the service is finished properly.
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    watch_for_report_requests();
    // Port 0 takes a free port: the service says which.
    const int32_t port = service->GetOption(VELMOR_OPTION_PORT);
    const char *where = request.handed != VELMOR_NO_SOCKET ? " (handed in)" : " of all addresses";
    status(what + ": listening on port " + std::to_string(port) + where + described +
           "; Ctrl-C stops");
    // Ends on a signal, when the service stops by itself, or when output is lost. The flags are
    // polled, so a stop or a report request can wait about 50 ms.
    while (!interrupted.load() && service->IsRunning() && !output_failed()) {
        if (report_requested()) report_counters(what, service, request.mode);
        sleep_ms(50);
    }
    const bool output_lost = output_failed();
    // Must come before FinishService, since the counters are read from the live service.
    report_counters(what, service, request.mode);
    FinishService(service);
    IP_CLOSE();
    if (request.published) request.published->store(nullptr);
    if (output_lost) return output_failure();
    status(what + ": stopped");
    return kSuccess;
}

// Returns true only when the request is complete and should be served. On false, *status is the
// exit status to use, which can be success when help was printed.
bool read_service_command(ServeRequest *request, int argc, char **argv,
                          std::vector<Option *> extra, int *status) {
    const std::string name = request->what;
    const bool stream = request->mode != SERVICE_DATAGRAM;
    ServiceSettings &settings = request->settings;
    Option port{"port", true};
    Option idle_limit{"idle-limit", true};
    Option shared_port{"shared-port", false};
    Option inline_form{"inline", false};
    NumberSetting stream_settings[] = {
        {{"session-limit", true}, 1, 65536, &settings.session_limit},
        {{"session-buffer", true}, 4096, 1048576, &settings.session_buffer},
        {{"keepalive", true}, 0, 32767, &settings.keepalive_s},
    };
    NumberSetting datagram_settings[] = {
        {{"datagram-size", true}, 4096, 65507, &settings.datagram_size},
    };
    // Pointers into the two local arrays, whose elements never move, so the addresses also put in
    // options stay valid until the return.
    std::vector<NumberSetting *> numbers;
    if (stream)
        for (NumberSetting &setting : stream_settings) numbers.push_back(&setting);
    else
        for (NumberSetting &setting : datagram_settings) numbers.push_back(&setting);

    std::vector<Option *> options = {&port, &shared_port, &inline_form};
    // Offered only when the request arrives with a limit of 0 or more; for other commands
    // --idle-limit is an unknown option.
    if (request->idle_limit_ms >= 0) options.push_back(&idle_limit);
    for (NumberSetting *setting : numbers) options.push_back(&setting->option);
    // The extra options belong to the caller, who reads and checks their values after this
    // returns.
    options.insert(options.end(), extra.begin(), extra.end());
    Arguments arguments;
    std::string error;
    *status = kSuccess;
    if (!read_arguments(argc, argv, options, &arguments, &error))
        *status = usage_error(name + ": " + error);
    else if (arguments.help)
        *status = print_command_help(request->what);
    else if (!arguments.operands.empty())
        *status = usage_error(name + " takes no operand: " + arguments.operands[0]);
    if (*status != kSuccess || arguments.help) return false;
    // Reached only once the arguments have parsed and help was not asked for. Exactly one source
    // is then accepted: a handed-in socket or --port, where 0 lets the system choose.
    const HandedSocket handed = take_handed_socket();
    if (!handed.error.empty())
        *status = usage_error(name + ": " + handed.error);
    else if (handed.given && port.given)
        *status = usage_error(name + " takes --port or a socket handed in (LISTEN_FDS), not both");
    else if (handed.given)
        request->handed = handed.socket;
    else if (!port.given)
        *status = usage_error(name + " needs --port N");
    else if (!parse_port(port.value, true, &request->port))
        *status = usage_error(name + ": not a port from 0 to 65535: \"" + port.value + "\"");
    if (*status != kSuccess) return false;
    if (idle_limit.given &&
        !parse_seconds(idle_limit.value, kMostIdleLimitSeconds, &request->idle_limit_ms))
        *status = usage_error(name + ": --idle-limit takes seconds from 0 to " +
                              std::to_string(kMostIdleLimitSeconds) + ": \"" + idle_limit.value +
                              "\"");
    if (*status != kSuccess || arguments.help) return false;
    for (NumberSetting *setting : numbers) {
        // A setting not given keeps the value the request came with, which apply_settings skips if
        // it is negative.
        if (!setting->option.given) continue;
        if (!parse_number(setting->option.value, setting->low, setting->high, setting->value)) {
            *status = usage_error(name + ": --" + setting->option.name +
                                  " takes a whole number from " + std::to_string(setting->low) +
                                  " to " + std::to_string(setting->high) + ": \"" +
                                  setting->option.value + "\"");
            return false;
        }
    }
    settings.shared_port = shared_port.given;
    settings.inline_form = inline_form.given;
    return true;
}

// Takes the request by value, so parsing fills in this copy and the caller's stays unchanged.
int run_service_command(ServeRequest request, int argc, char **argv,
                        std::vector<Option *> extra) {
    int status = kSuccess;
    if (!read_service_command(&request, argc, argv, extra, &status)) return status;
    return serve(request);
}

}  // namespace cli
