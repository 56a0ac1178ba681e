/* SPDX-License-Identifier: MIT */
// qxctl's command line: the options before the command word, the usage
// text, and the checks of each command's own arguments. A bad argument
// throws UsageError, whose message main prints above the usage.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace qxctl
{

struct UsageError {
    std::string what;
};

struct CommandLine {
    const char *socket = nullptr; // null: the library's default
    bool json = false;
    std::string command;
    std::vector<std::string> args; // after the command word
};

// Reads the options and the command word into cl. An exit status when the
// command line needs no command run (--help, a bad option, no command),
// its text printed; nothing when the command is to run.
std::optional<int> parse_command_line(int argc, char **argv, CommandLine &cl);

// Prints why (unless empty) and the usage on standard error; returns
// usage_error.
int usage(const std::string &why);

// Fields beyond this number cannot be asked for by number.
constexpr int max_field_number = 255;

unsigned parse_row(const std::string &s);
// Between lo and hi arguments, else "expected FORM".
void need_args(const std::vector<std::string> &args, std::size_t lo, std::size_t hi, const char *form);
// Accepts "#N" with N from 0 to max_field_number, or a plain name.
void check_field_arg(const std::string &field);

// The arguments of the commands that wait: names, and when to stop.
struct WaitArgs {
    std::vector<std::string> names;
    long count = -1;     // --count: notifications to print (watch only)
    double seconds = -1; // --for: how long at most; -1 without limit
};
WaitArgs parse_wait_args(const std::vector<std::string> &args, bool allow_count);

} // namespace qxctl
