// SPDX-License-Identifier: MIT
// tavrin's command line: the options and their values, the combinations that
// are refused, the usage and help texts, and the parse of argv into a cli.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tavrin_cli.h"

#include "tavrin_parse.h"
#include "tavrin_signals.h"
#include "tavrin_term.h"

#include <velmora_tavrin.h>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

int g_exit_failure = kExitFailure;
int g_exit_usage = kExitUsage;

namespace {

const char kUsageLine[] =
    "usage: tavrin [-t DURATION | --until HH:MM]\n"
    "              [-w PID | -p NAME [--first | --grace DURATION] [--match-args] [--wait DURATION]]\n"
    "              [-d] [--lid] [--shutdown] [--ac-only] [--battery-floor N%] [-n TEXT] [--strict]\n"
    "              [--quiet | --json [--json-fd N | --json-file PATH]] [-- COMMAND [ARG...]]\n"
    "       tavrin --list [--json]\n";

const char kHelp[] =
    "Keeps this machine awake (a logind \"block\" inhibitor on idle and sleep) until\n"
    "interrupted, for a time, while a process lives, or while COMMAND runs.\n"
    "\n"
    "  -t, --time DURATION   hold for DURATION: 90 (seconds), 90s, 45m, 1h30, 1.5h, 2d, 1h2m3s\n"
    "                        (days, hours, minutes, seconds in that order; units in either case)\n"
    "      --until HH:MM[:SS]\n"
    "                        hold until the next such local time\n"
    "  -w, --pid PID         hold while process PID lives\n"
    "  -p, --process NAME    hold while any process named NAME runs (when one ends,\n"
    "                        the hold moves to the next)\n"
    "      --first           with -p: hold only while the first process found lives\n"
    "      --grace DURATION  with -p: once none is left, wait up to DURATION (at most\n"
    "                        1h) for a new one before ending, for apps that restart\n"
    "      --match-args      with -p: also find NAME among the arguments of a command\n"
    "                        line, for scripts (python3 backup.py is found as backup.py)\n"
    "      --wait DURATION   with -p: when no process of the name runs yet, wait up to\n"
    "                        DURATION (at most 1h) for the first one instead of failing\n"
    "  -d, --display         keep the display on as well (also blocks the lid switch)\n"
    "      --lid             block the lid switch: a closed lid does not suspend\n"
    "      --shutdown        block shutdown and reboot as well\n"
    "      --ac-only         keep awake only on mains power: on battery the inhibitor\n"
    "                        is let go and the hold waits, paused\n"
    "      --battery-floor N%\n"
    "                        on battery, let the inhibitor go (paused) below N percent\n"
    "  -n, --name TEXT       a name for the hold, shown in its status and by logind\n"
    "      --strict          fail rather than go on when no login manager takes the\n"
    "                        sleep inhibitor, and give up as soon as none is held\n"
    "                        during the hold (exit 1; 125 with a COMMAND)\n"
    "  -q, --quiet           no status line\n"
    "      --json            one JSON record per line: the report at the start, an\n"
    "                        \"event\" record for each loss and re-take, and a record\n"
    "                        of how the hold ended (\"ended\", \"exit_status\")\n"
    "      --json-fd N       write the records to descriptor N instead of stdout\n"
    "      --json-file PATH  write the records to PATH instead of stdout\n"
    "  -l, --list            list the login manager's current inhibitors\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "\n"
    "-t or --until with -w, -p or COMMAND is an upper bound: the hold ends at\n"
    "whichever comes first; a COMMAND keeps running after the time is up.  With a\n"
    "COMMAND, --json needs --json-fd or --json-file, so that the records never mix\n"
    "with the command's output.  Every loss and re-take of the inhibitor is told\n"
    "on stderr, also when it is not a terminal; so is a pause of --ac-only or\n"
    "--battery-floor, which is no loss.  Time limits count time asleep.\n"
    "\n"
    "When the arguments hold a COMMAND (a word after the options, or after --),\n"
    "tavrin exits with its status (128+N when signal N killed it), 127 when it\n"
    "cannot be found, 126 when it cannot be run, and 125 when tavrin itself fails:\n"
    "a usage error, a hold that cannot be taken, --strict failing or giving up,\n"
    "records that cannot be written.  Otherwise tavrin exits 0 when the hold ends\n"
    "by itself, 130/143/129 on SIGINT/SIGTERM/SIGHUP, 1 when the hold cannot be\n"
    "taken, is lost under --strict or its records cannot be written, or when the\n"
    "process of -p NAME --wait never started, and 2 on a usage error.\n";

// getopt codes of the long options without a short form.
enum { opt_json = 1000, opt_version, opt_until, opt_strict, opt_json_fd, opt_json_file, opt_lid, opt_shutdown,
       opt_first, opt_grace, opt_match_args, opt_wait, opt_ac_only, opt_battery_floor };

constexpr long long kGraceMaxS = 3600;  // the library's bound of "grace_s" and "wait_s"

}  // namespace

[[noreturn]] TAV_PRINTF(1, 2) void usage_error(const char *format, ...) {
    restore_start_mask();
    if (format) {
        std::va_list ap;
        va_start(ap, format);
        vsay(format, ap);
        va_end(ap);
    }
    write_all(STDERR_FILENO, kUsageLine);
    std::exit(g_exit_usage);
}

namespace {

// Checks that the text names a descriptor open for writing and keeps it from
// the COMMAND, unless it is the command's own stdout or stderr (then the two
// share it, as the user asked).  Returns it; a usage error otherwise.
int parse_json_fd(const char *text) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    const bool number = *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && v <= INT_MAX;
    const int fd = number ? static_cast<int>(v) : -1;
    const int fl = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY)
        usage_error("--json-fd: not a descriptor open for writing: '%s' (expected N of an open one, e.g. 3 "
                    "with 3>records.json)",
                    text);
    if (fd > STDERR_FILENO) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

// Refuses an option with a value given a second time, since the first would
// be dropped silently.
void once(cli &c, int ch) {
    static const struct {
        int ch;
        const char *opt;  // as the help spells it
    } kValued[] = {{'t', "-t"}, {opt_until, "--until"}, {'w', "-w"}, {'p', "-p"}, {'n', "-n"},
                   {opt_json_fd, "--json-fd"}, {opt_json_file, "--json-file"}, {opt_grace, "--grace"}, {opt_wait, "--wait"},
                   {opt_battery_floor, "--battery-floor"}};
    for (unsigned i = 0; i < std::size(kValued); ++i) {
        if (kValued[i].ch != ch) continue;
        if (c.given & (1u << i)) usage_error("%s given twice (expected it once)", kValued[i].opt);
        c.given |= 1u << i;
    }
}

// Parses the DURATION of --grace or --wait (opt): the durations of -t, and a
// zero one in any of its forms ("0", "0s") for none at all.  Returns the
// seconds, at most kGraceMaxS; a usage error otherwise.
long long parse_wait(const char *opt, const char *arg) {
    long long s = 0;
    switch (parse_duration(arg, &s)) {
    case duration_result::ok: break;
    case duration_result::zero: s = 0; break;
    case duration_result::too_short:
        usage_error("%s: duration too short: '%s' (expected 0 or at least 1 second)", opt, arg);
    case duration_result::too_long: s = kGraceMaxS + 1; break;
    case duration_result::invalid: usage_error("%s: invalid duration: '%s' (%s)", opt, arg, kDurationForms);
    }
    if (s > kGraceMaxS) usage_error("%s: duration too long: '%s' (expected at most 1h)", opt, arg);
    return s;
}

// Applies one option of the hold to c.  Returns false for an unknown one.
bool apply_option(cli &c, int ch, const char *arg) {
    once(c, ch);
    switch (ch) {
    case 't':
        switch (parse_duration(arg, &c.bound_s)) {
        case duration_result::ok: break;
        case duration_result::zero:
        case duration_result::too_short: usage_error("-t: duration too short: '%s' (expected at least 1 second)", arg);
        case duration_result::too_long:
            usage_error("-t: duration too long: '%s' (expected at most 2147483647 seconds, about 68 years)", arg);
        case duration_result::invalid: usage_error("-t: invalid duration: '%s' (%s)", arg, kDurationForms);
        }
        ++c.bounds;
        return true;
    case opt_until:
        if (!parse_until(arg, std::time(nullptr), &c.bound_s))
            usage_error("--until: invalid time: '%s' (%s)", arg, kUntilForms);
        ++c.bounds;
        return true;
    case 'w':
        if (!parse_pid(arg, &c.pid)) usage_error("-w: invalid pid: '%s' (%s)", arg, kPidForms);
        c.kind = hold_kind::pid;
        ++c.targets;
        return true;
    case 'p':
        if (*arg == '\0') usage_error("-p: empty process name (expected the name of a running program)");
        c.process = arg;
        c.kind = hold_kind::process;
        ++c.targets;
        return true;
    case 'd': c.display = true; return true;
    case opt_lid: c.lid = true; return true;
    case opt_shutdown: c.shutdown = true; return true;
    case opt_first: c.first = true; return true;
    case opt_grace: c.grace_s = parse_wait("--grace", arg); return true;
    case opt_wait: c.wait_s = parse_wait("--wait", arg); return true;
    case opt_match_args: c.match_args = true; return true;
    case opt_ac_only: c.ac_only = true; return true;
    case opt_battery_floor:
        if (!parse_percent(arg, &c.battery_floor))
            usage_error("--battery-floor: invalid percent: '%s' (%s)", arg, kPercentForms);
        return true;
    case 'n': c.name = arg; return true;
    case 'q': c.quiet = true; return true;
    case 'l': c.list = true; return true;
    case opt_json: c.json = true; return true;
    case opt_strict: c.strict = true; return true;
    case opt_json_fd: c.json_fd = parse_json_fd(arg), c.json = true; return true;
    case opt_json_file: c.json_file = arg, c.json = true; return true;
    case 'h': restore_start_mask(), std::fputs(kUsageLine, stdout), std::fputs(kHelp, stdout), std::exit(0);
    case opt_version: restore_start_mask(), std::printf("tavrin %s\n", tav_version()), std::exit(0);
    default: return false;
    }
}

// Refuses combinations that make no sense together.
void check_combination(const cli &c) {
    if (c.targets > 1) usage_error("-w, -p and COMMAND exclude each other (expected at most one of them)");
    if (c.bounds > 1) usage_error("-t and --until exclude each other (expected at most one time limit)");
    if (c.quiet && c.json) usage_error("--quiet and --json exclude each other (expected one of them)");
    if (c.process && c.name)
        usage_error("-n cannot be used with -p: the hold is named after the process (expected one of them)");
    if (c.json_fd >= 0 && c.json_file) usage_error("--json-fd and --json-file exclude each other (expected one)");
    const struct {
        bool given;
        const char *opt, *form;
    } kProcessOnly[] = {{c.first, "--first", "--first"}, {c.grace_s >= 0, "--grace", "--grace DURATION"},
                        {c.match_args, "--match-args", "--match-args"}, {c.wait_s >= 0, "--wait", "--wait DURATION"}};
    if (c.kind != hold_kind::process)
        for (const auto &o : kProcessOnly)
            if (o.given) usage_error("%s needs -p (expected -p NAME %s)", o.opt, o.form);
    if (c.first && c.grace_s >= 0)
        usage_error("--first and --grace exclude each other (the grace waits for the next process of the name)");
    if (c.first && c.wait_s >= 0)
        usage_error("--first and --wait exclude each other (the wait is for any process of the name)");
    if (c.list && (c.targets || c.bounds || c.display || c.lid || c.shutdown || c.name || c.strict || c.quiet ||
                   c.json_fd >= 0 || c.json_file || c.ac_only || c.battery_floor))
        usage_error("--list takes no hold options (expected --list or --list --json)");
    if (c.command && c.json && c.json_fd < 0 && !c.json_file)
        usage_error("--json with a COMMAND needs --json-fd N or --json-file PATH (the records must not mix "
                    "with the command's output)");
}

// The option as the user spelt it: the long form given, or "-X".
std::string option_word(const char *arg, int letter) {
    std::string opt = arg;
    if (opt.rfind("--", 0) != 0) opt = std::string("-") + static_cast<char>(letter);
    return opt;
}

// Refuses an option given without its value, naming the form expected: arg is
// the word that held it, letter the short option (or the value of a long one).
[[noreturn]] void missing_value(const char *arg, int letter) {
    static const struct {
        const char *opt, *form;
    } forms[] = {
        {"-t", "a DURATION, e.g. 45m"}, {"--time", "a DURATION, e.g. 45m"}, {"--until", "a time HH:MM"},
        {"-w", "a PID"}, {"--pid", "a PID"}, {"-p", "a process NAME"}, {"--process", "a process NAME"},
        {"-n", "a TEXT"}, {"--name", "a TEXT"}, {"--json-fd", "a descriptor N"}, {"--json-file", "a PATH"},
        {"--grace", "a DURATION, e.g. 30s"}, {"--wait", "a DURATION, e.g. 5m"},
        {"--battery-floor", "a PERCENT, e.g. 20%"},
    };
    const std::string opt = option_word(arg, letter);
    for (const auto &f : forms)
        if (opt == f.opt) usage_error("%s: missing value (expected %s)", f.opt, f.form);
    usage_error("%s: missing value", opt.c_str());
}

const option kLongOptions[] = {
    {"time", required_argument, nullptr, 't'},    {"until", required_argument, nullptr, opt_until},
    {"pid", required_argument, nullptr, 'w'},     {"process", required_argument, nullptr, 'p'},
    {"display", no_argument, nullptr, 'd'},       {"name", required_argument, nullptr, 'n'},
    {"quiet", no_argument, nullptr, 'q'},         {"json", no_argument, nullptr, opt_json},
    {"strict", no_argument, nullptr, opt_strict},       {"json-fd", required_argument, nullptr, opt_json_fd},
    {"json-file", required_argument, nullptr, opt_json_file}, {"list", no_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, opt_version},
    {"lid", no_argument, nullptr, opt_lid},       {"shutdown", no_argument, nullptr, opt_shutdown},
    {"first", no_argument, nullptr, opt_first},   {"grace", required_argument, nullptr, opt_grace},
    {"match-args", no_argument, nullptr, opt_match_args}, {"wait", required_argument, nullptr, opt_wait},
    {"ac-only", no_argument, nullptr, opt_ac_only}, {"battery-floor", required_argument, nullptr, opt_battery_floor},
    {nullptr, 0, nullptr, 0},
};

// Edit distance (insertions, deletions, substitutions) between a and b.
std::size_t edit_distance(const std::string &a, const std::string &b) {
    std::string::size_type row[32];  // the long names are shorter than this
    if (b.size() >= std::size(row)) return b.size();
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The known long option nearest to the unknown one ("--strikt" to
// "--strict"), or "" when none is near enough to be meant.
std::string nearest_option(const std::string &opt) {
    if (opt.rfind("--", 0) != 0) return "";
    const std::string name = opt.substr(2, opt.find('=') == std::string::npos ? std::string::npos : opt.find('=') - 2);
    const std::size_t allowed = name.size() >= 5 ? 2 : 1;
    std::string best;
    std::size_t best_d = allowed + 1;
    for (const option *o = kLongOptions; o->name; ++o)
        if (const std::size_t d = edit_distance(name, o->name); d < best_d) best_d = d, best = o->name;
    return best.empty() ? "" : "--" + best;
}

// Refuses an unknown option, or a value given to one that takes none.
[[noreturn]] void bad_option(const char *arg, int letter) {
    const std::string opt = option_word(arg, letter);
    const std::size_t eq = opt.find('=');
    if (letter != 0 && eq != std::string::npos)  // a known long option (getopt sets its value)
        usage_error("%s: takes no value (expected %s alone)", opt.substr(0, eq).c_str(), opt.substr(0, eq).c_str());
    if (const std::string near = nearest_option(opt); !near.empty())
        usage_error("unknown option: %s (did you mean %s?)", escape_controls(opt).c_str(), near.c_str());
    usage_error("unknown option: %s (expected one of the options of tavrin --help)", escape_controls(opt).c_str());
}

// "+": stop at the first non-option, so that a COMMAND's own options stay its own.
const char kShortOptions[] = "+:t:w:p:dn:qlh";

// True when the arguments hold a COMMAND: an operand after the options or
// after "--", found by the same getopt walk as the parse (so an option's value
// is never taken for one), with every error passed over.
bool has_command(int argc, char **argv) {
    opterr = 0;
    while (getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr) != -1) {
    }
    const bool command = optind < argc;
    optind = 0;  // the parse's walk starts afresh
    return command;
}

}  // namespace

cli parse_args(int argc, char **argv) {
    cli c;
    if (has_command(argc, argv)) g_exit_failure = g_exit_usage = kExitOwnFailure;
    int ch;
    opterr = 0;  // tavrin says itself what is wrong, and what was expected
    while ((ch = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
        if (ch == ':') missing_value(argv[optind - 1], optopt);
        if (ch == '?' || !apply_option(c, ch, optarg)) bad_option(argv[optind - 1], optopt);
    }
    if (optind < argc) {
        c.command = argv + optind;
        c.kind = hold_kind::command;
        ++c.targets;
    }
    check_combination(c);
    return c;
}
