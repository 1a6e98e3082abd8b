// velmor: a small command-line tool built on the library alone. It runs a demo, small echo,
// datagram-sink and HTTP services, and a stream request; its words come from cli/help.txt.
#include "cli.h"

#include "velmor_help.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cli {

namespace {

// Prints each line of `text` after `indent`; blank lines stay blank.
void print_indented(const char *indent, const char *text) {
    while (*text) {
        const char *end = std::strchr(text, '\n');
        const std::size_t length = end ? static_cast<std::size_t>(end - text) : std::strlen(text);
        std::printf("%s%.*s\n", length ? indent : "", static_cast<int>(length), text);
        text += length + (end ? 1 : 0);
    }
}

int print_help() {
    std::printf("usage: %s\n\n", help::usage);
    print_indented("", help::intro);
    std::printf("\ncommands:\n");
    // Two spaces at least between a listing and its summary, whatever the longest listing.
    int width = 0;
    for (const help::Entry &entry : help::entries)
        width = std::max(width, static_cast<int>(std::strlen(entry.listing)));
    for (const help::Entry &entry : help::entries)
        std::printf("  %-*s  %s\n", width, entry.listing, entry.summary);
    for (const help::Section &section : help::sections) {
        std::printf("\n%s:\n", section.title);
        print_indented("", section.text);
    }
    return kSuccess;
}

int print_version() {
    std::printf("velmor %s\n", VELMOR_VERSION);
    return kSuccess;
}

int command_help(int argc, char **argv);

struct Command {
    const char *name;
    int (*run)(int argc, char **argv);
};

constexpr Command commands[] = {
    {"demo", command_demo}, {"echo", command_echo}, {"sink", command_sink},
    {"http", command_http}, {"send", command_send}, {"help", command_help},
};

constexpr bool same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// Every command has its help, and every command the help lists exists.
constexpr bool every_command_has_help() {
    for (const Command &command : commands) {
        bool found = false;
        for (const help::Entry &entry : help::entries)
            found = found || (entry.name && same(entry.name, command.name));
        if (!found) return false;
    }
    for (const help::Entry &entry : help::entries) {
        bool found = !entry.name;
        for (const Command &command : commands) found = found || same(entry.name, command.name);
        if (!found) return false;
    }
    return true;
}
static_assert(every_command_has_help(), "cli/help.txt and the commands here disagree");

const help::Entry *help_entry(const char *name) {
    for (const help::Entry &entry : help::entries)
        if (entry.name && std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

int command_help(int argc, char **argv) {
    if (argc == 0) return print_help();
    if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0))
        return print_command_help("help");
    if (argc == 1 && help_entry(argv[0])) return print_command_help(argv[0]);
    if (argc == 1) return usage_error(std::string("help: no command ") + argv[0]);
    return usage_error("help takes at most one command");
}

}  // namespace

int print_command_help(const char *name) {
    const help::Entry *entry = help_entry(name);
    if (!entry) return usage_error(std::string("no command ") + name);
    std::printf("usage: velmor %s\n", entry->listing);
    print_indented("  ", entry->text);
    return kSuccess;
}

}  // namespace cli

namespace {

int run(int argc, char **argv) {
    using namespace cli;
    if (argc < 2) return command_demo(0, nullptr);
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) return print_help();
    if (std::strcmp(name, "--version") == 0) {
        if (argc > 2) return usage_error("--version takes no arguments");
        return print_version();
    }
    for (const Command &command : commands)
        if (std::strcmp(command.name, name) == 0) return command.run(argc - 2, argv + 2);
    return usage_error(std::string("unknown command: ") + name);
}

}  // namespace

// What was written to standard output must have reached it: a help text or a transcript
// lost to a full disk or a closed output is a failure, said once.
int main(int argc, char **argv) {
    using namespace cli;
    prepare_standard_streams();
    const int status = run(argc, argv);
    if (flush_output()) return status;
    output_failure();
    return status == kSuccess ? kOutputFailure : status;
}
