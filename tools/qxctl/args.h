/* SPDX-License-Identifier: MIT */
// qxctl's command line: qxctl's own options, which may stand anywhere on
// the line, the command word, the usage text, and the checks of each
// command's own arguments. A bad argument throws UsageError, whose message
// main reports with the usage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxctl
{

struct UsageError {
    std::string what;
};

struct CommandLine {
    const char *socket = nullptr; // null: $QX_SOCKET, else the library's default
    bool json = false;
    std::uint32_t timeout_ms = 0; // --timeout; 0: the library's time limit
    // --daemon-user, else $QX_DAEMON_USER: the daemon must run as this user.
    std::string daemon_user; // as given; empty: any peer
    std::optional<std::uint32_t> daemon_uid;
    std::string command;
    // The command's own words and options, in the order given, qxctl's own
    // options taken out; a "--" stays, so that the command, too, takes
    // what follows it as words.
    std::vector<std::string> args;
};

// Reads the options and the command word into cl. An exit status when the
// command line needs no command run (--help, --version, a bad option, no
// command), its text printed; nothing when the command is to run.
std::optional<int> parse_command_line(int argc, char **argv, CommandLine &cl);

// Reports why (unless empty) and, in plain output, the usage on standard
// error; returns usage_error.
int usage(const std::string &why, bool json, const std::string &command = "");

// Fields beyond this number cannot be asked for by number.
constexpr int max_field_number = 255;

// Row numbers travel as signed 32-bit numbers.
constexpr unsigned max_row = 0x7fffffff;

// A row number from 0 to max_row.
unsigned parse_row(const std::string &s);
// Between lo and hi words, else "expected FORM".
void need_args(const std::vector<std::string> &words, std::size_t lo, std::size_t hi, const char *form);
// Accepts "#N" with N from 0 to max_field_number, or a plain name.
void check_field_arg(const std::string &field);

// A command's arguments split into its words and the values of its own
// options.
struct CommandArgs {
    std::vector<std::string> words;
    std::map<std::string, std::string, std::less<>> options; // by name, without "--"
};
// "--NAME VALUE" and "--NAME=VALUE" for each NAME in options (each takes a
// value); every other argument is a word, and so is everything after "--".
// Another "--NAME" is a usage error: a word that starts with "--" follows
// a "--". A single "-" before other characters starts a word (-5, -inf).
CommandArgs split_args(const std::vector<std::string> &args, std::initializer_list<std::string_view> options);

// The arguments of the commands that wait: names, and when to stop.
struct WaitArgs {
    std::vector<std::string> names;
    long count = -1;     // --count: notifications to print (watch only)
    double seconds = -1; // --for: how long at most; -1 without limit
};
WaitArgs parse_wait_args(const std::vector<std::string> &args, bool allow_count);

} // namespace qxctl
