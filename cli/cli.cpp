// The parts the velmor command's files share.
#include "cli.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace cli {

int usage_error(const std::string &message) {
    std::fprintf(stderr, "velmor: %s (see velmor --help)\n", message.c_str());
    return kUsageError;
}

int network_failure(const std::string &message) {
    std::fprintf(stderr, "velmor: %s\n", message.c_str());
    return kNetworkFailure;
}

void status(const std::string &message) {
    std::fprintf(stderr, "velmor %s\n", message.c_str());
    std::fflush(stderr);
}

// ---- arguments ---------------------------------------------------------------------------

namespace {

Option *find_option(const std::vector<Option *> &options, const std::string &name) {
    for (Option *option : options)
        if (name == option->name) return option;
    return nullptr;
}

}  // namespace

bool read_arguments(int argc, char **argv, std::vector<Option *> options, Arguments *out,
                    std::string *error) {
    bool options_ended = false;
    for (int i = 0; i < argc; ++i) {
        const std::string argument = argv[i];
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            out->operands.push_back(argument);
            continue;
        }
        if (argument == "--") {
            options_ended = true;
            continue;
        }
        if (argument == "-h" || argument == "--help") {
            out->help = true;
            continue;
        }
        if (argument.compare(0, 2, "--") != 0) {
            *error = "unknown option " + argument;
            return false;
        }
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
        if (equals != std::string::npos) {
            option->value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            option->value = argv[++i];
        } else {
            *error = "--" + name + " needs a value";
            return false;
        }
    }
    return true;
}

bool parse_number(const std::string &text, long low, long high, long *out) {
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

bool parse_seconds(const std::string &text, long most_seconds, long *milliseconds) {
    const std::size_t point = text.find('.');
    const std::string whole = text.substr(0, point);
    long seconds = 0;
    if (!parse_number(whole, 0, most_seconds, &seconds)) return false;
    long thousandths = 0;
    if (point != std::string::npos) {
        std::string fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > 3) return false;
        fraction.resize(3, '0');
        if (!parse_number(fraction, 0, 999, &thousandths)) return false;
    }
    const long total = seconds * 1000 + thousandths;
    if (total > most_seconds * 1000) return false;
    *milliseconds = total;
    return true;
}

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
void on_interrupt(int) { interrupted.store(true); }

}  // namespace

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
                       std::atomic<Service *> *published) {
    if (IP_OPEN() != 0) return nullptr;
    Service *service = nullptr;
    if (BeginService(mode, port, data, nullptr, nullptr, &service) != 0) return nullptr;
    if (published) published->store(service);
    return service;
}

int serve(const ServeRequest &request) {
    const std::string what = request.what;
    if (IP_OPEN() != 0) return network_failure("cannot start the socket layer");
    Service *service = begin_service(request.mode, request.port, request.data, request.published);
    if (!service) {
        IP_CLOSE();
        std::fprintf(stderr, "velmor: cannot listen on port %d (in use or not allowed)\n",
                     request.port);
        return kUsageError;
    }
    std::string idle;
    if (request.idle_limit_ms >= 0) {
        if (service->SetOption(VELMOR_OPTION_IDLE_LIMIT_MS,
                               static_cast<int32_t>(request.idle_limit_ms)) != 0) {
            const int code = velmor_last_error();
            FinishService(service);
            IP_CLOSE();
            return network_failure("cannot set the idle limit: " +
                                   std::string(velmor_error_text(code)));
        }
        idle = request.idle_limit_ms ? ", idle limit " + seconds_text(request.idle_limit_ms)
                                     : ", no idle limit";
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    // Port 0 takes a free port: the service says which.
    const int32_t port = service->GetOption(VELMOR_OPTION_PORT);
    status(what + ": listening on port " + std::to_string(port) + " of all addresses" + idle +
           "; Ctrl-C stops");
    while (!interrupted.load() && service->IsRunning()) sleep_ms(50);
    FinishService(service);
    IP_CLOSE();
    if (request.published) request.published->store(nullptr);
    status(what + ": stopped");
    return kSuccess;
}

int run_service_command(ServeRequest request, int argc, char **argv,
                        std::vector<Option *> extra) {
    const std::string name = request.what;
    Option port{"port", true};
    Option idle_limit{"idle-limit", true};
    std::vector<Option *> options = {&port};
    if (request.idle_limit_ms >= 0) options.push_back(&idle_limit);
    options.insert(options.end(), extra.begin(), extra.end());
    Arguments arguments;
    std::string error;
    if (!read_arguments(argc, argv, options, &arguments, &error))
        return usage_error(name + ": " + error);
    if (arguments.help) return print_command_help(request.what);
    if (!arguments.operands.empty())
        return usage_error(name + " takes no operand: " + arguments.operands[0]);
    if (!port.given) return usage_error(name + " needs --port N");
    if (!parse_port(port.value, true, &request.port))
        return usage_error(name + ": not a port from 0 to 65535: \"" + port.value + "\"");
    if (idle_limit.given &&
        !parse_seconds(idle_limit.value, kMostIdleLimitSeconds, &request.idle_limit_ms))
        return usage_error(name + ": --idle-limit takes seconds from 0 to " +
                           std::to_string(kMostIdleLimitSeconds) + ": \"" + idle_limit.value +
                           "\"");
    return serve(request);
}

}  // namespace cli
