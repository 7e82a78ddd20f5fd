// SPDX-License-Identifier: MIT
// tavrin: keeps the machine awake from the command line, until interrupted,
// for a time, while a process lives, or while a command runs, through the
// velmora_tavrin library.
#include "tavrin_list.h"
#include "tavrin_parse.h"
#include "tavrin_term.h"

#include <velmora_tavrin.h>
#include <yyjson.h>

#include "common/tav_text.h"  // the library's UTF-8 cut and name size, header-only

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <iterator>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// With a COMMAND, the statuses of timeout(1), nohup(1) and env(1): 125 for
// tavrin's own failures, 126 for a COMMAND that cannot be run, 127 for one
// not found, kept apart from 1 and 2, which commands exit with every day.
constexpr int kExitOwnFailure = 125;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;
constexpr int kTickMs = 200;
constexpr long long kStrictPendingMs = 1000;  // how long --strict waits for a lost inhibitor's retake

const char kUsageLine[] =
    "usage: tavrin [-t DURATION | --until HH:MM] [-w PID | -p NAME [--first | --grace DURATION]]\n"
    "              [-d] [--lid] [--shutdown] [-n TEXT] [--strict]\n"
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
    "  -d, --display         keep the display on as well (also blocks the lid switch)\n"
    "      --lid             block the lid switch: a closed lid does not suspend\n"
    "      --shutdown        block shutdown and reboot as well\n"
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
    "on stderr, also when it is not a terminal.\n"
    "\n"
    "When the arguments hold a COMMAND (a word after the options, or after --),\n"
    "tavrin exits with its status (128+N when signal N killed it), 127 when it\n"
    "cannot be found, 126 when it cannot be run, and 125 when tavrin itself fails:\n"
    "a usage error, a hold that cannot be taken, --strict failing or giving up,\n"
    "records that cannot be written.  Otherwise tavrin exits 0 when the hold ends\n"
    "by itself, 130/143/129 on SIGINT/SIGTERM/SIGHUP, 1 when the hold cannot be\n"
    "taken, is lost under --strict or its records cannot be written, and 2 on a\n"
    "usage error.\n";

// getopt codes of the long options without a short form.
enum { opt_json = 1000, opt_version, opt_until, opt_strict, opt_json_fd, opt_json_file, opt_lid, opt_shutdown,
       opt_first, opt_grace };

constexpr long long kGraceMaxS = 3600;

enum class hold_kind { indefinite, pid, process, command };

struct cli {
    hold_kind kind = hold_kind::indefinite;
    int targets = 0;          // how many of -w, -p and COMMAND were given
    int bounds = 0;           // how many of -t and --until were given
    long long bound_s = 0;    // the time limit, 0 for none
    int pid = 0;
    const char *process = nullptr;
    bool display = false;
    bool lid = false;
    bool shutdown = false;
    bool first = false;       // -p follows only the first process found
    long long grace_s = -1;   // --grace, -1 when not given
    const char *name = nullptr;
    bool quiet = false;
    bool json = false;
    bool strict = false;
    bool list = false;
    int json_fd = -1;
    const char *json_file = nullptr;
    char **command = nullptr;
    unsigned given = 0;  // bits of the options with a value seen so far (see once)
};

// tavrin's status for a failure of its own and for a usage error: 1 and 2 on
// a hold of its own, both kExitOwnFailure once the arguments hold a COMMAND
// (set before the parse, which may fail before it reaches the COMMAND).
int g_exit_failure = kExitFailure;
int g_exit_usage = kExitUsage;

// The signal mask tavrin started with.  The stop signals stay blocked from
// the start of main until their handlers exist, so that one sent that early
// still ends the hold with its end record.
sigset_t g_start_mask;
bool g_start_blocked = false;

// The stop signals and SIGWINCH: the ones tavrin has handlers for.
sigset_t handled_signals() {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&s, sig);
    return s;
}

void block_stop_signals() {
    const sigset_t s = handled_signals();
    g_start_blocked = pthread_sigmask(SIG_BLOCK, &s, &g_start_mask) == 0;
}

// Puts back the mask of the start, on the ways out that take no hold (usage
// errors, --help, --list): with no handler, a stop signal ends tavrin as ever.
void restore_start_mask() {
    if (g_start_blocked) pthread_sigmask(SIG_SETMASK, &g_start_mask, nullptr);
    g_start_blocked = false;
}

// Writes "tavrin: ", the formatted text and a newline on stderr in one
// write_all, never through stdio: a stderr that nobody reads must not hold
// tavrin once a stop signal has come.
TAV_PRINTF(1, 0) void vsay(const char *format, std::va_list ap) {
    std::va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string text = "tavrin: ";
    if (n > 0) {
        const std::size_t at = text.size();
        text.resize(at + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data() + at, static_cast<std::size_t>(n) + 1, format, again);
        text.resize(at + static_cast<std::size_t>(n));
    }
    va_end(again);
    write_all(STDERR_FILENO, text + "\n");
}

// vsay of its arguments.
TAV_PRINTF(1, 2) void say(const char *format, ...) {
    std::va_list ap;
    va_start(ap, format);
    vsay(format, ap);
    va_end(ap);
}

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
                   {opt_json_fd, "--json-fd"}, {opt_json_file, "--json-file"}, {opt_grace, "--grace"}};
    for (unsigned i = 0; i < std::size(kValued); ++i) {
        if (kValued[i].ch != ch) continue;
        if (c.given & (1u << i)) usage_error("%s given twice (expected it once)", kValued[i].opt);
        c.given |= 1u << i;
    }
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
    case opt_grace:
        // The durations of -t, and a zero one in any of its forms ("0", "0s")
        // for no grace at all.
        switch (parse_duration(arg, &c.grace_s)) {
        case duration_result::ok: break;
        case duration_result::zero: c.grace_s = 0; break;
        case duration_result::too_short:
            usage_error("--grace: duration too short: '%s' (expected 0 or at least 1 second)", arg);
        case duration_result::too_long: c.grace_s = kGraceMaxS + 1; break;
        case duration_result::invalid: usage_error("--grace: invalid duration: '%s' (%s)", arg, kDurationForms);
        }
        if (c.grace_s > kGraceMaxS) usage_error("--grace: duration too long: '%s' (expected at most 1h)", arg);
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
    if ((c.first || c.grace_s >= 0) && c.kind != hold_kind::process)
        usage_error("%s needs -p (expected -p NAME %s)", c.first ? "--first" : "--grace",
                    c.first ? "--first" : "--grace DURATION");
    if (c.first && c.grace_s >= 0)
        usage_error("--first and --grace exclude each other (the grace waits for the next process of the name)");
    if (c.list && (c.targets || c.bounds || c.display || c.lid || c.shutdown || c.name || c.strict || c.quiet ||
                   c.json_fd >= 0 || c.json_file))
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
        {"--grace", "a DURATION, e.g. 30s"},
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

// Builds the options text for tav_on; the caller frees it with free().  Returns
// nullptr when the writer refuses it (a name that is not valid UTF-8).
char *build_options(const cli &c, int command_pid, const char *name) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    switch (c.kind) {
    case hold_kind::indefinite:
        yyjson_mut_obj_add_str(doc, root, "mode", c.bound_s > 0 ? "minutes" : "indefinite");
        if (c.bound_s > 0) yyjson_mut_obj_add_int(doc, root, "seconds", c.bound_s);
        break;
    case hold_kind::pid:
    case hold_kind::command:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_pid");
        yyjson_mut_obj_add_int(doc, root, "pid", c.kind == hold_kind::pid ? c.pid : command_pid);
        break;
    case hold_kind::process:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_process");
        if (!c.first) yyjson_mut_obj_add_bool(doc, root, "any", true);
        if (c.grace_s > 0) yyjson_mut_obj_add_int(doc, root, "grace_s", c.grace_s);
        name = c.process;
        break;
    }
    if (c.display) yyjson_mut_obj_add_bool(doc, root, "keep_display", true);
    if (c.lid) yyjson_mut_obj_add_bool(doc, root, "lid", true);
    if (c.shutdown) yyjson_mut_obj_add_bool(doc, root, "shutdown", true);
    if (c.strict) yyjson_mut_obj_add_bool(doc, root, "strict", true);
    if (name) yyjson_mut_obj_add_str(doc, root, "name", name);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// Blocks the stop signals and SIGWINCH for the length of one library call:
// one that arrives meanwhile stays pending, and its handler runs once the
// call has returned, so no library call is interrupted by one (the library
// retries an interrupted wait, but the tool does not lean on that).  The
// library's watcher thread blocks every signal itself.  Around fork_command
// the mask is also what the child waits with at its gate, until its exec.
struct signals_blocked {
    sigset_t old;
    signals_blocked() {
        sigset_t s;
        sigemptyset(&s);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&s, sig);
        pthread_sigmask(SIG_BLOCK, &s, &old);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

struct report {
    bool readable = false;  // false: tav_report gave nothing that could be read
    bool status_only = false;  // unreadable, but tav_status gave the members before "inhibitor"
    std::string error;      // why it could not be read
    long long active = 0;
    long long remaining = 0;
    long long pid = 0;
    std::string mode, mechanism, name;
    std::string inhibitor_state, inhibitor_reason;  // "" when the report has none
    long long inhibitor_since_ms = -1;              // -1 where the library does not say
    long long inhibitor_losses = 0;
    long long granted_ms = -1;
    std::string display_state, display_reason, display_interface;
    long long display_since_ms = -1;
    long long display_losses = 0;
    std::string raw;
    long long read_at_ms = 0;  // when it was read (tav_now_ms)
};

std::string str_of(yyjson_val *obj, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(obj, key));
    return s ? s : "";
}

long long int_of(yyjson_val *obj, const char *key, long long missing) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return yyjson_is_int(v) ? yyjson_get_sint(v) : missing;
}

// Calls tav_report, or tav_status when status is set, and parses the text.
// Returns the document (the caller frees it) with its text in *raw, or
// nullptr with the reason in *error.
yyjson_doc *read_json(bool status, std::string *raw, std::string *error) {
    char *text;
    {
        signals_blocked b;
        text = status ? tav_status() : tav_report();
    }
    if (!text) {
        const char *e = tav_last_error();
        *error = e && *e ? e : "no report";
        return nullptr;
    }
    *raw = text;
    tav_free_string(text);
    yyjson_doc *doc = yyjson_read(raw->data(), raw->size(), 0);
    if (doc && yyjson_is_obj(yyjson_doc_get_root(doc))) return doc;
    yyjson_doc_free(doc);
    *error = "the report is not a JSON object";
    return nullptr;
}

// Reads tav_report into *r.  A report that cannot be had or read leaves r
// unreadable with the reason, and the hold is then taken as not kept; the
// members of tav_status are read instead where it can be had, so that the
// end of the hold is still seen.
void read_report(report *r) {
    *r = report {};
    r->read_at_ms = tav_now_ms();
    yyjson_doc *doc = read_json(false, &r->raw, &r->error);
    if (!doc) {
        std::string unused;
        doc = read_json(true, &r->raw, &unused);
        r->status_only = doc != nullptr;
    }
    r->readable = doc && !r->status_only;
    if (!r->readable) r->raw.clear();
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc);
    r->active = int_of(root, "active", 0);
    r->remaining = int_of(root, "remaining_s", 0);
    r->pid = int_of(root, "pid", 0);
    r->mode = str_of(root, "mode");
    r->mechanism = str_of(root, "mechanism");
    r->name = str_of(root, "name");
    yyjson_val *inh = yyjson_obj_get(root, "inhibitor");
    r->inhibitor_state = str_of(inh, "state");
    r->inhibitor_reason = str_of(inh, "reason");
    r->inhibitor_since_ms = int_of(inh, "since_ms", -1);
    r->inhibitor_losses = int_of(inh, "losses", 0);
    r->granted_ms = int_of(inh, "granted_ms", -1);
    yyjson_val *disp = yyjson_obj_get(root, "display");  // absent from older libraries
    r->display_state = str_of(disp, "state");
    r->display_reason = str_of(disp, "reason");
    r->display_interface = str_of(disp, "interface");
    r->display_since_ms = int_of(disp, "since_ms", -1);
    r->display_losses = int_of(disp, "losses", 0);
    yyjson_doc_free(doc);
}

// True when the report shows the sleep inhibitor held (by a login manager,
// or by the portal with the session's confirmation).
bool inhibitor_held(const report &r) {
    if (!r.readable) return false;
    if (!r.inhibitor_state.empty()) return r.inhibitor_state == "held";
    return r.mechanism != "stub" && r.mechanism != "none" && !r.mechanism.empty();
}

// True when it is held, or asked of the portal with nothing here to confirm
// it ("unconfirmed"): not held for sure, but no loss either.
bool inhibitor_kept(const report &r) {
    return inhibitor_held(r) || (r.readable && r.inhibitor_state == "unconfirmed");
}

// Why the report shows no inhibitor held, for the messages.
std::string inhibitor_why(const report &r) {
    if (!r.readable) return "the report cannot be read: " + r.error;
    if (!r.inhibitor_reason.empty()) return r.inhibitor_reason;
    if (r.inhibitor_state == "pending") return "the retake is not granted yet";
    return "mechanism \"" + r.mechanism + "\"";
}

// Since when (tav_now_ms) the report's inhibitor state has stood; the time it
// was read where the library does not say.
long long inhibitor_since(const report &r) {
    return r.inhibitor_since_ms >= 0 ? r.read_at_ms - r.inhibitor_since_ms : r.read_at_ms;
}

long long display_since(const report &r) {
    return r.display_since_ms >= 0 ? r.read_at_ms - r.display_since_ms : r.read_at_ms;
}

std::string clock_text(long long s) {
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

// "1.2 s" for a gap of ms milliseconds, "33 ms" under a second.
std::string seconds_text(long long ms) {
    char buf[32];
    ms = std::max(0LL, ms);
    if (ms < 1000) std::snprintf(buf, sizeof buf, "%lld ms", ms);
    else std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(ms) / 1000.0);
    return buf;
}

// The status line; limit_s is the time left of an upper bound, -1 without one.
std::string status_line(const report &r, long long limit_s) {
    if (!r.readable) return escape_controls("tavrin: NOT keeping awake: the report cannot be read (" + r.error + ")");
    std::string line = inhibitor_held(r)   ? "tavrin: keeping awake"
                       : inhibitor_kept(r) ? "tavrin: keeping awake (unconfirmed)"
                                           : "tavrin: NOT keeping awake";
    if (r.mode == "minutes") {
        line += ", " + clock_text(r.remaining) + " left";
    } else if (r.mode == "while_pid") {
        line += " while pid " + std::to_string(r.pid) + " lives";
    } else if (r.mode == "while_process") {
        // pid 0: none of the name is left, and a grace waits for a new one.
        line += r.pid > 0 ? " while " + r.name + " (pid " + std::to_string(r.pid) + ") runs"
                          : " while " + r.name + " runs, waiting for one to start";
    } else {
        line += " until interrupted";
    }
    if (limit_s >= 0) line += ", at most " + clock_text(limit_s);
    line += " [" + (r.inhibitor_state == "pending" ? "pending" : r.mechanism);
    if (r.display_state == "held") line += ", display kept on";
    else if (r.display_state == "pending") line += ", display pending";
    else if (r.display_state == "unavailable") line += ", display NOT kept on";
    line += "]";
    if (!r.name.empty() && r.mode != "while_process") line += " " + r.name;
    return escape_controls(line);
}

// Where the JSON records go: -1 for none.
int g_json_fd = -1;
bool g_records_failed = false;  // a write of the records failed (said once on stderr)

// Writes one record.  A descriptor that fails (the reader gone, a full disk)
// is said once and then left alone; the hold goes on without its records.
void emit(const std::string &record) {
    if (g_json_fd < 0) return;
    if (write_all(g_json_fd, record + "\n")) return;
    const int e = errno;
    if (g_stopping) return;  // a stop signal cut a blocked write short: no fault of the reader
    say("cannot write the JSON records: %s (no more records are written)", std::strerror(e));
    g_json_fd = -1;
    g_records_failed = true;
}

// Writes a record of one object built by fill(doc, root).
template <typename F>
void emit_object(F fill) {
    if (g_json_fd < 0) return;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return;
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    fill(doc, root);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    if (text) emit(text);
    std::free(text);
    yyjson_mut_doc_free(doc);
}

// Writes the end record: how the hold ended, the exit status, for errors their
// text, and the command's own status where tavrin's differs from it.
void emit_end(const char *ended, int exit_status, const char *error = nullptr, int command_status = -1) {
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_str(doc, root, "ended", ended);
        yyjson_mut_obj_add_int(doc, root, "exit_status", exit_status);
        // Escaped, since a library message may quote a name that is not valid UTF-8.
        if (error) yyjson_mut_obj_add_strcpy(doc, root, "error", escape_controls(error).c_str());
        if (command_status >= 0) yyjson_mut_obj_add_int(doc, root, "command_status", command_status);
    });
}

// Writes an event record: {"event":name} and one more member, a text (key,
// text) or a number (key, number) when text is null.
void emit_event(const char *name, const char *key, const char *text, long long number = 0) {
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_str(doc, root, "event", name);
        if (text) yyjson_mut_obj_add_strcpy(doc, root, key, escape_controls(text).c_str());
        else yyjson_mut_obj_add_int(doc, root, key, number);
    });
}

// The start record: the report, or where it cannot be read a record that says so.
void emit_start(const report &r) {
    if (r.readable) return emit(r.raw);
    emit_object([&](yyjson_mut_doc *doc, yyjson_mut_val *root) {
        yyjson_mut_obj_add_int(doc, root, "active", 1);
        yyjson_mut_obj_add_strcpy(doc, root, "report_error", escape_controls(r.error).c_str());
    });
}

// ---- Signals ----------------------------------------------------------------

volatile sig_atomic_t g_stop_sig = 0;       // the last stop signal not yet acted on
volatile sig_atomic_t g_stop_by_kernel = 0; // it came from the terminal (the whole group got it)
volatile sig_atomic_t g_winch = 0;
int g_wake_write = -1;
bool g_sigpipe_ignored_at_start = false;  // the command then inherits it ignored, as from tavrin's parent

void on_signal(int sig, siginfo_t *info, void *) {
    const int saved = errno;
    if (sig == SIGWINCH) {
        g_winch = 1;
    } else {
        g_stop_by_kernel = info && info->si_code == SI_KERNEL;
        g_stop_sig = sig;
        g_stopping = 1;
    }
    ssize_t n = write(g_wake_write, "x", 1);  // wakes the poll of the main loop
    (void)n;
    errno = saved;
}

// Installs the handlers and the wake pipe.  A stop signal ignored at start
// (nohup, a background job's SIGINT) stays ignored.  No SA_RESTART: a signal
// ends a blocked write.
bool install_signals() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    g_wake_fd = wake[0];
    g_wake_write = wake[1];
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    sigaction(SIGWINCH, &sa, nullptr);
    return true;
}

// Ends the block of block_stop_signals once the handlers are installed.
void unblock_stop_signals() {
    const sigset_t s = handled_signals();
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    g_start_blocked = false;
}

// Takes the pending stop signal.  Returns it, or 0.
int take_stop_signal() {
    const int sig = g_stop_sig;
    g_stop_sig = 0;
    return sig;
}

// The library's notification descriptor, -1 without one (then the tick alone
// finds changes of the report).
int g_notify_fd = -1;

// Sleeps until a signal, a change of the hold (the notification descriptor),
// the end of the command (pidfd) or timeout_ms.  A -1 descriptor is left out
// by poll.
void wait_for_event(int pidfd, long long timeout_ms) {
    pollfd p[3] = {{g_wake_fd, POLLIN, 0}, {g_notify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = poll(p, 3, static_cast<int>(timeout_ms));
    if (n <= 0) return;
    if (p[0].revents & POLLIN) drain_wake();
    if (p[1].revents & POLLIN) {
        char buf[64];
        while (read(g_notify_fd, buf, sizeof buf) > 0) {  // non-blocking: until EAGAIN
        }
    }
}

// ---- The COMMAND ------------------------------------------------------------

struct command_child {
    pid_t pid = -1;
    int pidfd = -1;  // -1 where pidfds are missing: then waitpid alone
    int gate_fd = -1;
    int err_fd = -1;
    bool reaped = false;
};

// Forks the command, held at a gate until the hold is on, so that it never runs
// unprotected.  Fills ch with its pid, its pidfd and the parent's ends of the
// gate pipe and of the exec-error pipe.  Returns false when fork fails.
bool fork_command(char **command, command_child *ch) {
    int gate[2], err[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(gate[0]);
        close(gate[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(gate[1]);
        close(err[0]);
        char go = 0;
        ssize_t n;
        do n = read(gate[0], &go, 1);
        while (n < 0 && errno == EINTR);
        if (n != 1) _exit(127);  // the hold could not be taken
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!g_sigpipe_ignored_at_start) signal(SIGPIPE, SIG_DFL);  // tavrin's own ignoring is not the command's
        execvp(command[0], command);
        const int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(e == ENOENT ? 127 : 126);
    }
    close(gate[0]);
    close(err[1]);
    if (pid < 0) {
        close(gate[1]);
        close(err[0]);
        return false;
    }
    ch->pid = pid;
    // The child is ours and unreaped, so the pid cannot have been reused yet.
    ch->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ch->gate_fd = gate[1];
    ch->err_fd = err[0];
    return true;
}

// Notes the command as reaped.  Its pidfd is closed exactly then, so that
// signal_command never reaches a process that got the pid afterwards.
void mark_reaped(command_child *ch) {
    ch->reaped = true;
    if (ch->pidfd >= 0) close(ch->pidfd);
    ch->pidfd = -1;
}

// Reaps the command if it has ended.  Returns true then, with its status.
bool command_ended(command_child *ch, int *wstatus) {
    if (ch->reaped) return true;
    const pid_t r = waitpid(ch->pid, wstatus, WNOHANG);
    if (r != ch->pid) return false;
    mark_reaped(ch);
    return true;
}

// Sends sig to the command, through its pidfd where there is one, and never
// once it is reaped: its pid may then belong to another process.
void signal_command(const command_child &ch, int sig) {
    if (ch.reaped) return;
    if (ch.pidfd >= 0 && syscall(SYS_pidfd_send_signal, ch.pidfd, sig, nullptr, 0) == 0) return;
    kill(ch.pid, sig);  // not reaped: the pid is still the command's
}

// Waits for the command to end, reaping it.  Returns its wait status.
int reap_command(command_child *ch) {
    int st = 0;
    if (ch->reaped) return st;
    while (waitpid(ch->pid, &st, 0) < 0 && errno == EINTR) {
    }
    mark_reaped(ch);
    return st;
}

// Ends the gated command that never ran (a failed hold).
void drop_command(command_child *ch) {
    if (ch->pid < 0) return;
    close(ch->gate_fd);
    close(ch->err_fd);
    reap_command(ch);
}

int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return kExitFailure;
}

// Opens the gate and waits for the exec.  Returns 0 when the command runs,
// the errno of the failed exec (the child then exits 126 or 127), or minus
// the errno of a gate that cannot be opened (the child is gone already).
int release_command(command_child *ch) {
    int e = 0;
    const bool opened = write(ch->gate_fd, "g", 1) == 1;
    if (!opened) e = errno;
    close(ch->gate_fd);
    ch->gate_fd = -1;
    if (!opened) return -e;
    ssize_t n;
    do n = read(ch->err_fd, &e, sizeof e);  // end of file: the exec succeeded
    while (n < 0 && errno == EINTR);
    close(ch->err_fd);
    ch->err_fd = -1;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
}

// ---- The hold ---------------------------------------------------------------

struct run {
    cli c;
    command_child child;
    long long deadline_ms = 0;  // the upper bound of a -w, -p or COMMAND hold, 0 for none
    long long started_ms = 0;   // when the hold went on
    bool hold_on = false;
    bool time_up = false;  // the bound ended the hold while the COMMAND runs on
    bool lost = false;     // a strict hold gave up while the COMMAND runs on
    int stop_sig = 0;      // the stop signal that ended (or was passed to) the hold
    report r;
    // What has been told of the hold so far.
    bool inhibitor_ever_held = false;
    bool first_grant_pending = false;     // the start found the grant pending, and it has not come nor failed
    long long inhibitor_lost_at_ms = -1;  // since when no inhibitor is held after having been, -1 while held
    bool display_ever_held = false;
    bool display_first_pending = false;  // as first_grant_pending, for the display part
    long long display_lost_at_ms = -1;
    bool told_unreadable = false;
    live_line line;
};

struct ending {
    const char *ended;  // the "ended" value of the end record
    int code;           // tavrin's exit status
    const char *why;    // the status line's last word, or the error text
    int command_status = -1;  // the command's own status where code is not it
};

// Says one thing on stderr, on a line of its own: the status line, when drawn,
// is cleared first and drawn again by the next pass.
TAV_PRINTF(2, 3) void tell(run &x, const char *format, ...) {
    x.line.clear();
    std::va_list ap;
    va_start(ap, format);
    vsay(format, ap);
    va_end(ap);
}

void end_hold(run &x) {
    if (!x.hold_on) return;
    signals_blocked b;
    tav_off();
    x.hold_on = false;
}

long long limit_left_s(const run &x) {
    if (x.deadline_ms == 0 || !x.hold_on) return -1;
    const long long left = x.deadline_ms - tav_now_ms();
    return left > 0 ? (left + 999) / 1000 : 0;
}

// True when why is the library's reason for logind's refusal of the inhibitor
// (polkit's answer outside a local session, which the SERVERS recipes of the
// man page lift); logind's "busy" answer while a sleep runs is no such refusal.
bool refused_by_polkit(const std::string &why) {
    static const char kRefused[] = "the login manager refused the sleep inhibitor: ";
    return why.rfind(kRefused, 0) == 0 && why.find("already running") == std::string::npos;
}

// Says that the report r shows no inhibitor held, with its reason.
void warn_not_held(run &x, const report &r) {
    const std::string why = inhibitor_why(r);
    tell(x, "warning: the sleep inhibitor is not held (%s): the hold is recorded, but this machine is NOT being kept "
            "awake%s",
         escape_controls(why).c_str(), refused_by_polkit(why) ? " (see SERVERS in tavrin(1))" : "");
}

// Says once that the inhibitor is kept but cannot be confirmed: no alarm.
void tell_unconfirmed(run &x, const report &r) {
    tell(x, "the sleep inhibitor is asked of the %s, which said yes; nothing here can confirm that it holds",
         escape_controls(r.mechanism).c_str());
}

// Says at the start what the report shows is not held.
void warn_what_is_missing(run &x) {
    const report &r = x.r;
    if (!r.readable) {
        tell(x, "warning: %s: taking it that this machine is NOT being kept awake",
             escape_controls(inhibitor_why(r)).c_str());
        x.told_unreadable = true;
    } else if (r.inhibitor_state == "pending") {
        tell(x, "warning: the sleep inhibitor is not granted yet: this machine is NOT being kept awake until it is");
    } else if (!inhibitor_kept(r)) {
        warn_not_held(x, r);
    } else if (!inhibitor_held(r)) {
        tell_unconfirmed(x, r);
    }
    if (x.c.display && r.display_state == "unavailable") {
        const std::string why = r.display_reason.empty() ? "no desktop session" : r.display_reason;
        tell(x, "warning: %s: the display may still blank", escape_controls(why).c_str());
    }
}

// Tells what changed of the sleep inhibitor between the reports was and now:
// on stderr in every mode, and as event records.
void tell_inhibitor(run &x, const report &was, const report &now) {
    // An unconfirmed inhibitor counts as kept here: its loss is told, and
    // it is told once, not warned about on every report.
    const bool held_before = inhibitor_kept(was), held_now = inhibitor_kept(now);
    // Lost and taken again between two looks: only the count shows it.
    const bool blink = held_before && held_now && now.inhibitor_losses > was.inhibitor_losses;
    if (held_before && (!held_now || blink)) {
        const std::string why = blink ? "lost and taken again at once" : inhibitor_why(now);
        tell(x, "sleep inhibitor lost (%s): this machine is NOT being kept awake until it is taken again",
             escape_controls(why).c_str());
        emit_event("inhibitor_lost", "reason", why.c_str());
        x.inhibitor_lost_at_ms = blink ? now.read_at_ms : std::min(inhibitor_since(now), now.read_at_ms);
        if (!now.readable) x.told_unreadable = true;
    } else if (x.first_grant_pending && now.readable && now.inhibitor_state != "pending" && !held_now) {
        // A grant still pending at the start that then fails.  (Later retries
        // of a stub hold change nothing that was held: they are not told.)
        x.first_grant_pending = false;
        warn_not_held(x, now);
        emit_event("inhibitor_lost", "reason", inhibitor_why(now).c_str());
    } else if (!now.readable && !x.told_unreadable) {
        tell(x, "warning: %s: taking it that this machine is NOT being kept awake",
             escape_controls(inhibitor_why(now)).c_str());
        x.told_unreadable = true;
    }
    if (now.readable) x.told_unreadable = false;
    if (held_now && (!held_before || blink)) {
        const long long held_at = inhibitor_since(now);
        if (!inhibitor_held(now))
            tell_unconfirmed(x, now);
        else if (x.inhibitor_lost_at_ms >= 0)
            tell(x, "sleep inhibitor taken again after %s", seconds_text(held_at - x.inhibitor_lost_at_ms).c_str());
        else if (!x.inhibitor_ever_held)
            tell(x, "sleep inhibitor taken after %s", seconds_text(held_at - x.started_ms).c_str());
        emit_event(inhibitor_held(now) ? "inhibitor_held" : "inhibitor_unconfirmed", "granted_ms", nullptr,
                   now.granted_ms);
        x.inhibitor_lost_at_ms = -1;
        x.inhibitor_ever_held = true;
        x.first_grant_pending = false;
    }
}

// The same for the display part of a -d hold.
void tell_display(run &x, const report &was, const report &now) {
    if (!x.c.display || !now.readable) return;
    const bool held_before = was.display_state == "held", held_now = now.display_state == "held";
    const bool blink = held_before && held_now && now.display_losses > was.display_losses;
    if (held_before && (!held_now || blink)) {
        const std::string why = blink            ? "lost and taken again at once"
                                : !now.display_reason.empty() ? now.display_reason
                                                              : "the desktop session let it go";
        tell(x, "display inhibitor lost (%s): the display is NOT being kept on until it is taken again",
             escape_controls(why).c_str());
        emit_event("display_lost", "reason", why.c_str());
        x.display_lost_at_ms = blink ? now.read_at_ms : std::min(display_since(now), now.read_at_ms);
    } else if (x.display_first_pending && now.display_state == "unavailable") {
        // Only the start's pending part is told when it fails, not each retry;
        // on stderr alone, since a part that was never held is never lost.
        x.display_first_pending = false;
        const std::string why = now.display_reason.empty() ? "no desktop session" : now.display_reason;
        tell(x, "warning: %s: the display may still blank", escape_controls(why).c_str());
    }
    if (held_now && (!held_before || blink)) {
        if (x.display_lost_at_ms >= 0)
            tell(x, "display inhibitor taken again after %s",
                 seconds_text(display_since(now) - x.display_lost_at_ms).c_str());
        emit_event("display_held", "interface", now.display_interface.c_str());
        x.display_lost_at_ms = -1;
        x.display_ever_held = true;
        x.display_first_pending = false;
    }
}

// Acts on a stop signal.  Returns true when the hold ends with it: without a
// COMMAND; with one, the signal is passed on (unless the terminal sent it to
// the whole group already) and the hold lasts until the command ends.
bool on_stop_signal(run &x, int sig) {
    x.stop_sig = sig;
    if (x.child.pid < 0) return true;
    if (!g_stop_by_kernel) signal_command(x.child, sig);
    return false;
}

// Ends the hold at its upper bound.  Returns true when tavrin ends with it.
bool on_time_up(run &x) {
    end_hold(x);
    x.deadline_ms = 0;
    if (x.child.pid < 0) return true;
    x.time_up = true;
    tell(x, "time is up: the hold has ended, %s keeps running", escape_controls(x.c.command[0]).c_str());
    return false;
}

// True when a strict hold must give up: no inhibitor is held, and none is on
// its way (stub, none, unreadable, or still pending 1 s after the loss).
bool strict_gives_up(const run &x) {
    if (!x.c.strict || !x.hold_on || inhibitor_kept(x.r)) return false;
    if (x.r.readable && x.r.inhibitor_state == "pending" && x.inhibitor_lost_at_ms >= 0)
        return x.r.read_at_ms - x.inhibitor_lost_at_ms >= kStrictPendingMs;
    return true;
}

// Gives up a strict hold whose inhibitor is gone.  Returns true when tavrin
// ends with it; a COMMAND is left to run on, and tavrin waits for it.
bool on_inhibitor_lost(run &x) {
    end_hold(x);
    tell(x, "--strict: no sleep inhibitor is held (%s): giving up", escape_controls(inhibitor_why(x.r)).c_str());
    if (x.child.pid < 0) return true;
    x.lost = true;
    x.deadline_ms = 0;
    tell(x, "the hold has ended, %s keeps running; tavrin exits %d once it ends",
         escape_controls(x.c.command[0]).c_str(), g_exit_failure);
    return false;
}

// One pass over what may have ended the hold.  Returns true with *e filled in
// when it has ended.
bool check_hold(run &x, ending *e) {
    if (const int sig = take_stop_signal(); sig && on_stop_signal(x, sig)) {
        *e = {"signal", 128 + sig, "interrupted"};
        return true;
    }
    int st = 0;
    if (x.child.pid >= 0 && command_ended(&x.child, &st)) {
        const int code = exit_code_of(st);
        if (x.lost && !x.stop_sig) *e = {"inhibitor_lost", g_exit_failure, "the sleep inhibitor was lost", code};
        else *e = {x.stop_sig ? "signal" : x.time_up ? "time_up" : "command_exited", code, "the command has ended"};
        return true;
    }
    if (x.deadline_ms && tav_now_ms() >= x.deadline_ms && on_time_up(x)) {
        *e = {"time_up", 0, "time is up"};
        return true;
    }
    if (!x.hold_on) return false;
    const report was = x.r;
    read_report(&x.r);
    if ((x.r.readable || x.r.status_only) && x.r.active == 0 && x.child.pid < 0) {
        const bool timed = x.c.kind == hold_kind::indefinite;
        *e = {timed ? "time_up" : "process_ended", 0, timed ? "time is up" : "the process has ended"};
        return true;
    }
    tell_inhibitor(x, was, x.r);
    tell_display(x, was, x.r);
    if (strict_gives_up(x) && on_inhibitor_lost(x)) {
        *e = {"inhibitor_lost", kExitFailure, "the sleep inhibitor was lost"};
        return true;
    }
    return false;
}

// Runs the hold until it ends.  Returns how.
ending watch(run &x) {
    ending e {};
    for (;;) {
        if (check_hold(x, &e)) return e;
        const bool redraw = g_winch != 0;
        g_winch = 0;
        if (x.hold_on) x.line.draw(status_line(x.r, limit_left_s(x)), redraw);
        long long wait = kTickMs;
        if (x.deadline_ms) wait = std::max(0LL, std::min(wait, x.deadline_ms - tav_now_ms()));
        wait_for_event(x.child.pidfd, wait);
    }
}

// Reports a hold that cannot go on: the reason on stderr and in the end record.
// Returns tavrin's exit status.
int fail_hold(run &x, const std::string &why, int code = g_exit_failure) {
    end_hold(x);
    drop_command(&x.child);
    tell(x, "%s", escape_controls(why).c_str());
    emit_end("error", code, why.c_str());
    return code;
}

// Returns text cut to the library's TAV_NAME_SIZE - 1 bytes of a name, on
// a character boundary, by the library's own cut; cutting first means that
// only the part the library keeps must be valid UTF-8 for the options writer.
std::string cut_name(const std::string &text) {
    return text.substr(0, tav_utf8_cut_length(text.data(), text.size(), TAV_NAME_SIZE - 1));
}

// Takes the hold.  Returns 0 when it is on, else tavrin's exit status.
int take_hold(run &x) {
    std::string held_name;
    if (x.c.name) held_name = cut_name(x.c.name);
    if (x.c.command && !x.c.name) {
        // The command's file name is the user's choice, not a text: made valid
        // (bytes that are not UTF-8, controls as \xNN) rather than refused.
        const char *slash = std::strrchr(x.c.command[0], '/');
        held_name = cut_name(escape_controls(slash ? slash + 1 : x.c.command[0]));
    }
    const char *name = x.c.name || x.c.command ? held_name.c_str() : nullptr;
    // By the library's own validator: the part of -n it keeps, all of -p (a
    // COMMAND's name is made valid above).
    const char *refused = x.c.name && !tav_utf8_valid_head(x.c.name, TAV_NAME_SIZE - 1) ? "-n: the name"
                          : x.c.process && !tav_utf8_valid_head(x.c.process, SIZE_MAX) ? "-p: the name"
                                                                                       : nullptr;
    if (refused) {
        drop_command(&x.child);
        usage_error("%s is not valid UTF-8 (expected a UTF-8 text)", refused);
    }
    char *options = build_options(x.c, x.child.pid, name);
    if (!options) {
        const std::string why = x.c.command && !x.c.name ? std::string("cannot name the hold after ") + x.c.command[0]
                                                         : std::string("cannot write the hold's options");
        return fail_hold(x, why);
    }
    int on;
    {
        signals_blocked b;
        on = tav_on(options);
    }
    std::free(options);
    if (!on) return fail_hold(x, tav_last_error());
    x.hold_on = true;
    x.started_ms = tav_now_ms();
    read_report(&x.r);  // a strict hold that would be stub has failed in tav_on
    x.inhibitor_ever_held = inhibitor_kept(x.r);
    x.first_grant_pending = x.r.readable && x.r.inhibitor_state == "pending";
    x.display_ever_held = x.r.display_state == "held";
    x.display_first_pending = x.r.display_state == "pending";
    return 0;
}

// Lets the gated command run.  Returns 0 when it does, else tavrin's exit
// status after the hold has ended: 127 for a missing command, 126 for one
// that cannot be run, 125 when its gate cannot be opened.
int start_command(run &x) {
    const int e = release_command(&x.child);
    if (e == 0) return 0;
    const char *command = x.c.command[0];
    if (e < 0) return fail_hold(x, std::string("cannot start ") + command + ": " + std::strerror(-e));
    long long unused;
    // "tavrin 45m" meant -t 45m: said so, rather than that 45m is not found.
    if (e == ENOENT && parse_duration(command, &unused) == duration_result::ok)
        return fail_hold(x, std::string(command) + ": no such command; to keep awake for " + command + ", use -t " +
                                command,
                         kExitNotFound);
    return fail_hold(x, std::string("cannot run ") + command + ": " + std::strerror(e),
                     e == ENOENT ? kExitNotFound : kExitCannotRun);
}

// Opens where the JSON records go.  Returns false (said on stderr) on failure.
bool open_records(const cli &c) {
    if (!c.json) return true;
    g_json_fd = c.json_fd >= 0 ? c.json_fd : STDOUT_FILENO;
    if (!c.json_file) return true;
    g_json_fd = open(c.json_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (g_json_fd >= 0) return true;
    const int e = errno;
    restore_start_mask();  // no hold follows: a stop signal may end tavrin as ever, also while this waits
    say("cannot open %s: %s", escape_controls(c.json_file).c_str(), std::strerror(e));
    return false;
}

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that no
// descriptor tavrin opens later (its wake pipe, the records file) is taken
// for stdin, stdout or stderr.
void open_standard_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (got >= 0 && got != fd) {  // lower ones are open, so this only happens on a race
            dup2(got, fd);
            close(got);
        }
    }
}

// Ignores SIGPIPE, so that a records reader that goes away makes a write fail
// (EPIPE, said once) instead of killing tavrin with its command's status.
void ignore_sigpipe() {
    struct sigaction ign {}, old {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGPIPE, &ign, &old) == 0) g_sigpipe_ignored_at_start = old.sa_handler == SIG_IGN;
}

}  // namespace

int main(int argc, char **argv) {
    block_stop_signals();
    open_standard_fds();
    argv[0] = const_cast<char *>("tavrin");  // getopt's messages start with this
    // An ignored SIGCHLD inherited from a supervisor would make the kernel reap
    // the COMMAND behind tavrin's back (its pid free for reuse, its status lost).
    signal(SIGCHLD, SIG_DFL);
    ignore_sigpipe();
    run x;
    x.c = parse_args(argc, argv);
    if (x.c.list) {
        restore_start_mask();
        return list_inhibitors(x.c.json);
    }
    if (!open_records(x.c)) return g_exit_failure;
    if (x.c.command) {
        signals_blocked b;  // the child waits at its gate with them blocked, and unblocks them to exec
        if (!fork_command(x.c.command, &x.child))
            return fail_hold(x, std::string("cannot start ") + x.c.command[0] + ": " + std::strerror(errno));
    }
    if (!install_signals()) return fail_hold(x, std::string("cannot set up signals: ") + std::strerror(errno));
    // The handlers exist: a stop signal held since the start runs its handler
    // now.  Unblocked even where the parent had them blocked, since tavrin acts
    // on them itself (an ignored one stays ignored).
    unblock_stop_signals();
    if (const int code = take_hold(x)) return code;
    {
        signals_blocked b;
        g_notify_fd = tav_notify_fd();  // -1: the tick alone finds the changes
    }
    emit_start(x.r);
    warn_what_is_missing(x);
    if (x.c.bound_s > 0 && x.c.kind != hold_kind::indefinite) x.deadline_ms = tav_now_ms() + x.c.bound_s * 1000;
    // The command owns the terminal while it runs, so only holds of tavrin's
    // own get a live line.
    if (!x.c.quiet && !x.c.json && !x.c.command) x.line.fd = live_line_fd();
    if (x.c.command)
        if (const int code = start_command(x)) return code;
    ending e = watch(x);
    end_hold(x);
    x.line.finish(e.why);
    // Records that could not be written fail a hold of tavrin's own that
    // would have ended well, and every hold with a COMMAND: the command's
    // status would hide the failure from the script that reads it.
    if (g_records_failed && (e.code == 0 || x.child.pid >= 0)) e.code = g_exit_failure;
    emit_end(e.ended, e.code, nullptr, e.command_status);
    // The same for the end record itself, the one a reader most needs.
    if (g_records_failed && (e.code == 0 || x.child.pid >= 0)) e.code = g_exit_failure;
    return e.code;
}
