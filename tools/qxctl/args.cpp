// SPDX-License-Identifier: MIT
#include "args.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "qxlib/qxapi.h"
#include "report.h"
#include "status.h"
#include "valuetext.h"
#include "version.h"

namespace qxctl
{

namespace
{

// Reads qxctl's command line into a CommandLine and checks the words that commands take.
// parse_command_line goes over argv once: words that match the global_options table are applied to
// the CommandLine, the rest become the command and its args, and the environment then fills gaps.
// split_args works on such args with the options of a single command, so a "--" is handed on in
// args for it to see. The helpers report bad input by throwing UsageError; parse_command_line
// catches those of the global options and turns the first fault into an exit status through usage.
const char usage_text[] =
    "usage: qxctl [OPTION...] COMMAND ARGS...\n"
    "  get TABLE ROW FIELD             print a field's value\n"
    "  set TABLE ROW FIELD VALUE       write a field's value, given in its text form\n"
    "  info TABLE ROW FIELD|#NUMBER    describe a field: type, maximum length, enum values\n"
    "  dump [--max-rows N] TABLE [ROW]\n"
    "                                  print every field of every row (or of ROW), at most\n"
    "                                  N rows (default 65536)\n"
    "  watch [--count N] [--for SECONDS] TABLE...\n"
    "                                  print each change of the tables until interrupted\n"
    "  lock [--for SECONDS] TABLE      lock a table and hold it until interrupted\n"
    "  unlock TABLE                    release a lock of this connection (the lock of\n"
    "                                  another connection cannot be released)\n"
    "  tables                          list the tables qxd serves (from qxd's own tables)\n"
    "  fields TABLE                    list a table's fields with their schema types\n"
    "  clients                         list the connections to qxd\n"
    "  locks                           list the tables locked and who holds them\n"
    "  stats                           print qxd's counters\n";

// Printed by print_help alone; a usage error shows just usage_text. The exit statuses are spelled
// out by hand here, so a change to the codes needs a change to this text.
const char help_tail[] = "\n"
                         "Options may stand anywhere on the line. After \"--\" every argument is a word:\n"
                         "a VALUE such as -5 needs no \"--\", one that starts with \"--\" or reads as an\n"
                         "option of qxctl's (-j) goes after it.\n"
                         "\n"
                         "Values: true/false, decimal numbers (negative ones too), floats, texts,\n"
                         "dotted IPv4, IPv6 text, MAC as six hex octets separated by ':'.\n"
                         "\n"
                         "Exit status: 0 success, 2 bad arguments or a value that does not read as the\n"
                         "field's type, 3 daemon unreachable (or not run by --daemon-user), 4 a dump\n"
                         "stopped at --max-rows with rows left, 10 + the library's error code otherwise:\n"
                         "11 timeout, 12 shutdown, 13 no such item, 14 too long, 15 invalid input,\n"
                         "16 wrong type, 17 encoding, 18 error (e.g. table locked by another client),\n"
                         "19 unknown error; 20 access refused (qxd says so in qxd.clients).\n";

// Declared ahead because the functions in global_options call them, while print_help in turn reads
// global_options.
void print_help();
double parse_seconds(const std::string &opt, const std::string &s);

// A user name, or a user id in decimal; nothing when no such user.
std::optional<std::uint32_t> user_id(const std::string &user)
{
    std::uint32_t uid = 0;
    // Digits are tried first, so a user whose name is a number is taken by that number as an id,
    // and no account need exist for it. A number too large for 32 bits falls through to the lookup
    // by name.
    auto [p, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    if (!user.empty() && ec == std::errc() && p == user.data() + user.size())
        return uid;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may answer -1 for no fixed limit, hence the fallback size. The strings of pw point
    // into buf, so nothing but the numeric id may leave this function.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{}, *found = nullptr;
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return static_cast<std::uint32_t>(found->pw_uid);
}

void set_daemon_user(CommandLine &cl, const std::string &user, const char *from)
{
    // Looked up before cl is touched, so a name that fails leaves both fields as they were. from
    // is the option or variable to blame in the message.
    std::optional<std::uint32_t> uid = user_id(user);
    if (!uid)
        throw UsageError{std::string(from) + " names no user \"" + qxtools::printable(user) + "\""};
    cl.daemon_user = user;
    cl.daemon_uid = uid;
}

// qxctl's own options, in the order of the help. One ends qxctl at once
// when apply returns an exit status; apply throws UsageError for a value it
// cannot take.
struct GlobalOption {
    const char *name;  // --NAME
    char letter;       // -LETTER, or 0
    const char *value; // what the option takes, for the help; null for none
    const char *help;
    // For an option with a value text, parse_command_line passes a non-null value, so these
    // functions read it unchecked; for the others it is null. They capture nothing, as a plain
    // function pointer requires.
    std::optional<int> (*apply)(CommandLine &cl, const char *value);
};

const GlobalOption global_options[] = {
    {"socket", 's', "PATH", "the daemon's socket (default $QX_SOCKET, else " QX_DEFAULT_SOCKET_PATH ")",
     [](CommandLine &cl, const char *v) -> std::optional<int> {
         // An empty QX_SOCKET counts as unset; an empty option names no
         // socket either, and is refused rather than taken as a path.
         if (*v == '\0')
             throw UsageError{"--socket needs a path, not an empty word"};
         cl.socket = v;
         return std::nullopt;
     }},
    {"timeout", 0, "SECONDS", "how long a request waits for the daemon (default 10)",
     [](CommandLine &cl, const char *v) -> std::optional<int> {
         double s = parse_seconds("--timeout", v);
         if (s <= 0)
             throw UsageError{"--timeout takes a number of seconds above 0"};
         // Rounded up so that a tiny timeout does not become 0: 0.0004 seconds is 0.4 ms and gives
         // 1. parse_seconds allows at most 1e6 seconds, so the product, 1e9, fits 32 bits.
         cl.timeout_ms = static_cast<std::uint32_t>(std::ceil(s * 1000));
         return std::nullopt;
     }},
    {"daemon-user", 0, "USER",
     "refuse a daemon not run by USER, a name or uid (default $QX_DAEMON_USER, else any)",
     [](CommandLine &cl, const char *v) -> std::optional<int> {
         set_daemon_user(cl, v, "--daemon-user");
         return std::nullopt;
     }},
    {"json", 'j', nullptr, "machine-readable output, one JSON object per line; errors too",
     [](CommandLine &cl, const char *) -> std::optional<int> {
         cl.json = true;
         return std::nullopt;
     }},
    {"help", 'h', nullptr, "show this text",
     [](CommandLine &, const char *) -> std::optional<int> {
         print_help();
         return 0;
     }},
    {"version", 'V', nullptr, "show the version of qxctl (and of the library, when another)",
     [](CommandLine &, const char *) -> std::optional<int> {
         std::fputs(qxtools::version_text("qxctl").c_str(), stdout);
         return 0;
     }},
};

std::string option_form(const GlobalOption &o)
{
    // The four blanks are as wide as "-s, ", which lines up the long names of options with and
    // without a letter.
    std::string s = o.letter ? std::string("-") + o.letter + ", " : "    ";
    s += std::string("--") + o.name;
    if (o.value)
        s += std::string(" ") + o.value;
    return s;
}

void print_help()
{
    std::fputs(usage_text, stdout);
    std::fputs("\nOptions:\n", stdout);
    std::size_t width = 0;
    // A first pass finds the widest form so that the second can pad the others to it and the help
    // texts start in one column.
    for (const GlobalOption &o : global_options)
        width = std::max(width, option_form(o).size());
    for (const GlobalOption &o : global_options)
        std::printf("  %-*s  %s\n", static_cast<int>(width), option_form(o).c_str(), o.help);
    std::fputs(help_tail, stdout);
}

// The option that arg spells (--NAME, --NAME=VALUE or -LETTER), with the
// inline value if any; null when arg is no option of qxctl's own.
const GlobalOption *match_global(std::string_view arg, std::optional<std::string_view> &inline_value)
{
    inline_value.reset();
    // A letter stands alone: "-sPATH" is longer than two characters and matches nothing. Options
    // without a letter hold 0, which no character of an argument can equal.
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
        for (const GlobalOption &o : global_options)
            if (o.letter == arg[1])
                return &o;
        return nullptr;
    }
    if (arg.size() < 3 || arg.substr(0, 2) != "--")
        return nullptr;
    std::string_view name = arg.substr(2);
    // Cut at the first '=', so "--socket=a=b" has the value "a=b". The name must then match in
    // full; abbreviations are not taken.
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    for (const GlobalOption &o : global_options)
        if (name == o.name)
            return &o;
    return nullptr;
}

bool is_option_like(std::string_view arg)
{
    // A lone "-" counts as a word.
    return arg.size() > 1 && arg[0] == '-';
}

double parse_seconds(const std::string &opt, const std::string &s)
{
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Written as !(v >= 0) to refuse NaN as well, which from_chars reads and which fails every
    // comparison; infinity falls to the upper bound. Zero passes, and a caller that cannot use it
    // must check, as --timeout does.
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 1e6)
        throw UsageError{opt + " takes a number of seconds, not \"" + qxtools::printable(s) + "\""};
    return v;
}

long parse_count(const std::string &s)
{
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 1)
        throw UsageError{"--count takes a number of notifications (1 or more)"};
    return v;
}

} // namespace

// A returned status means that qxctl is to exit with it; nothing means that cl is filled and the
// command can run.
std::optional<int> parse_command_line(int argc, char **argv, CommandLine &cl)
{
    // The first fault is reported once the whole line is read, so that a
    // --json after it still chooses the form of the report.
    std::string fault;
    bool words_only = false; // after "--"
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!words_only && arg == "--") {
            words_only = true;
            // Before the command this "--" is dropped for now; after it, it goes into args so that
            // split_args also stops looking for options there. A second "--" is an ordinary word.
            if (!cl.command.empty())
                cl.args.emplace_back(arg);
            continue;
        }
        std::optional<std::string_view> inline_value;
        const GlobalOption *o = words_only ? nullptr : match_global(arg, inline_value);
        if (o) {
            const char *value = nullptr;
            // The inline value is the tail of argv[i], so pointing into that keeps the terminator
            // apply relies on: "--socket=/tmp/x" has 15 characters, 6 of them the value, which
            // starts at offset 9. Otherwise the next word is taken, even one that starts with a
            // dash.
            if (o->value && inline_value)
                value = argv[i] + (arg.size() - inline_value->size());
            else if (o->value && i + 1 < argc)
                value = argv[++i];
            if (o->value && !value) {
                if (fault.empty())
                    fault = std::string("--") + o->name + " needs a value";
                continue;
            }
            if (!o->value && inline_value) {
                if (fault.empty())
                    fault = std::string("--") + o->name + " takes no value";
                continue;
            }
            try {
                // --help and --version end the parse here, with status 0 even when an earlier word
                // was at fault; words after them are not read.
                if (std::optional<int> done = o->apply(cl, value))
                    return done;
            } catch (const UsageError &e) {
                if (fault.empty())
                    fault = e.what;
            }
            continue;
        }
        // Once there is a command, words that are no global option are left for it unjudged, so
        // that "-5" can be a value and "--count" an option of the command.
        if (!cl.command.empty()) {
            cl.args.emplace_back(arg);
        } else if (!words_only && is_option_like(arg)) {
            if (fault.empty())
                fault = "unknown option " + qxtools::printable(arg);
        } else {
            cl.command = arg;
            // The "--" came before the command and was not kept, so it is put back at the head of
            // args: in "-- dump --max-rows", split_args then takes "--max-rows" as a word.
            if (words_only)
                cl.args.emplace_back("--");
        }
    }
    // An option that was accepted wins, and the variable is then not even looked up, so a bad name
    // in it does no harm. An earlier fault is likewise not replaced by one from the environment.
    if (fault.empty() && !cl.daemon_uid) {
        const char *env = std::getenv("QX_DAEMON_USER");
        try {
            if (env && *env)
                set_daemon_user(cl, env, "QX_DAEMON_USER");
        } catch (const UsageError &e) {
            fault = e.what;
        }
    }
    if (!fault.empty())
        return usage(fault, cl.json, cl.command);
    if (cl.command.empty())
        return usage("no command given", cl.json);
    if (!cl.socket) {
        const char *env = std::getenv("QX_SOCKET");
        if (env && *env)
            cl.socket = env;
    }
    return std::nullopt;
}

int usage(const std::string &why, bool json, const std::string &command)
{
    // With --json the fault goes out through report, without the usage text, so that the output
    // stays machine-readable.
    if (json) {
        Failure f;
        f.command = command;
        f.error = why;
        f.code = "usage";
        f.status = usage_error;
        return report(json, f);
    }
    if (!why.empty())
        std::fprintf(stderr, "qxctl: %s\n", why.c_str());
    std::fputs(usage_text, stderr);
    return usage_error;
}

unsigned parse_row(const std::string &s)
{
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too long even for 64 bits has p at its end and passes on to the range message
    // below. "-1" stops here, as from_chars reads no minus for an unsigned type.
    if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size())
        throw UsageError{"ROW must be a row number (0, 1, ...), not \"" + qxtools::printable(s) + "\""};
    // Compared while still wide: narrowed first to 32 bits, 4294967296 would turn into row 0.
    if (ec != std::errc() || v > max_row)
        throw UsageError{"ROW must be at most " + std::to_string(max_row)};
    return static_cast<unsigned>(v);
}

void need_args(const std::vector<std::string> &words, std::size_t lo, std::size_t hi, const char *form)
{
    // Both bounds are included, so equal ones ask for an exact count.
    if (words.size() < lo || words.size() > hi)
        throw UsageError{std::string("expected ") + form};
}

void check_field_arg(const std::string &field)
{
    if (field.empty())
        throw UsageError{"FIELD must not be empty"};
    if (field[0] != '#')
        return;
    // Parsed from behind the '#' and judged, but not returned. "#" alone has no digits, and "#-1"
    // reads as a number and is then refused by the range. A field given by name is not checked
    // further.
    int n = -1;
    auto [p, ec] = std::from_chars(field.data() + 1, field.data() + field.size(), n);
    if (field.size() < 2 || ec != std::errc() || p != field.data() + field.size() || n < 0 ||
        n > max_field_number)
        throw UsageError{"a field number is #0 to #" + std::to_string(max_field_number)};
}

// Sorts args into words and the options listed, for which a value is required: with "count"
// allowed, "--count 3 t" and "--count=3 t" both give count = "3" and the word "t". Given twice, an
// option keeps its last value.
CommandArgs split_args(const std::vector<std::string> &args, std::initializer_list<std::string_view> options)
{
    CommandArgs out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            out.words.insert(out.words.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // Words with a single dash pass as they are, so a negative number needs no "--" before it.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            out.words.push_back(a);
            continue;
        }
        std::string name = a.substr(2), value;
        bool has_value = false;
        if (std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }
        bool known = false;
        for (std::string_view o : options)
            known = known || name == o;
        if (!known)
            throw UsageError{"unknown option " + qxtools::printable(a) +
                             " (a word that starts with \"--\" goes after \"--\")"};
        // has_value is kept apart from the text because "--for=" has an empty value and must not
        // swallow the next word.
        if (!has_value) {
            if (i + 1 >= args.size())
                throw UsageError{"--" + name + " needs a value"};
            value = args[++i];
        }
        out.options[name] = value;
    }
    return out;
}

WaitArgs parse_wait_args(const std::vector<std::string> &args, bool allow_count)
{
    // Without allow_count, --count is refused by split_args as unknown. Options not given leave
    // the members of w at their defaults.
    CommandArgs a = allow_count ? split_args(args, {"count", "for"}) : split_args(args, {"for"});
    WaitArgs w;
    w.names = std::move(a.words);
    if (auto it = a.options.find("for"); it != a.options.end())
        w.seconds = parse_seconds("--for", it->second);
    if (auto it = a.options.find("count"); it != a.options.end())
        w.count = parse_count(it->second);
    return w;
}

} // namespace qxctl
