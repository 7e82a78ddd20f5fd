// SPDX-License-Identifier: MIT
// tavrin: keeps the machine awake from the command line, until interrupted,
// for a time, while a process lives, or while a command runs, through the
// velmora_tavrin library.
#include <velmora_tavrin.h>
#include <yyjson.h>

#include <fcntl.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr long kPollMs = 200;

const char kUsageLine[] =
    "usage: tavrin [-t DURATION | -w PID | -p NAME] [-d] [-n TEXT] [--quiet | --json] [-- COMMAND [ARG...]]\n";

const char kHelp[] =
    "Keeps this machine awake (a logind \"block\" inhibitor on idle and sleep) until\n"
    "interrupted, for a time, while a process lives, or while COMMAND runs.\n"
    "\n"
    "  -t, --time DURATION   hold for DURATION: 90 or 90s, 45m, 2h, 1h30m, 1h2m3s\n"
    "  -w, --pid PID         hold while process PID lives\n"
    "  -p, --process NAME    hold while the process named NAME lives\n"
    "  -d, --display         keep the display on as well (also blocks the lid switch)\n"
    "  -n, --name TEXT       a name for the hold, shown in its status\n"
    "  -q, --quiet           no status line\n"
    "      --json            print the status report (JSON) at the start and at the end\n"
    "  -h, --help            show this help\n"
    "      --version         show the version\n"
    "\n"
    "With -- COMMAND, the hold lasts while COMMAND runs and tavrin exits with its\n"
    "status (128+N when signal N killed it).  Otherwise tavrin exits 0 when the hold\n"
    "ends by itself, 130/143/129 on SIGINT/SIGTERM/SIGHUP, 1 when the hold cannot be\n"
    "taken and 2 on a usage error.\n";

enum class hold_kind { indefinite, timed, pid, process, command };

struct cli {
    hold_kind kind = hold_kind::indefinite;
    int modes = 0;  // how many of -t, -w, -p and COMMAND were given
    long long seconds = 0;
    int pid = 0;
    const char *process = nullptr;
    bool display = false;
    const char *name = nullptr;
    bool quiet = false;
    bool json = false;
    char **command = nullptr;
};

[[noreturn]] void usage_error(const char *what, const char *arg) {
    if (what) std::fprintf(stderr, "tavrin: %s%s%s\n", what, arg ? ": " : "", arg ? arg : "");
    std::fputs(kUsageLine, stderr);
    std::exit(kExitUsage);
}

// Parses a duration: a bare number of seconds, or numbers with the units h, m
// and s in that order, each at most once ("1h30m", "45m", "90s").  The total
// must be positive and fit an int32.  Returns false on anything else.
bool parse_duration(const char *text, long long *out) {
    static const struct {
        char unit;
        long long scale;
    } units[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
    const char *p = text;
    long long total = 0;
    int next_unit = 0;  // units before this index are used up
    bool had_unit = false;
    if (*p == '\0') return false;
    while (*p != '\0') {
        if (*p < '0' || *p > '9') return false;
        long long value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10 + (*p - '0');
            if (value > INT_MAX) return false;
            ++p;
        }
        if (*p == '\0') {
            if (had_unit) return false;  // "1h30": a bare number only stands alone
            total = value;
            break;
        }
        int u = next_unit;
        while (u < 3 && units[u].unit != *p) ++u;
        if (u == 3) return false;  // unknown unit, or one out of order or repeated
        total += value * units[u].scale;
        if (total > INT_MAX) return false;
        next_unit = u + 1;
        had_unit = true;
        ++p;
    }
    if (total <= 0) return false;
    *out = total;
    return true;
}

// Parses a positive decimal process id that fits an int32.
bool parse_pid(const char *text, int *out) {
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v <= 0 || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

cli parse_args(int argc, char **argv) {
    enum { opt_json = 1000, opt_version };
    static const option longopts[] = {
        {"time", required_argument, nullptr, 't'},  {"pid", required_argument, nullptr, 'w'},
        {"process", required_argument, nullptr, 'p'}, {"display", no_argument, nullptr, 'd'},
        {"name", required_argument, nullptr, 'n'},  {"quiet", no_argument, nullptr, 'q'},
        {"json", no_argument, nullptr, opt_json},   {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, opt_version}, {nullptr, 0, nullptr, 0},
    };
    cli c;
    bool seen[3] = {false, false, false};
    // "+": stop at the first non-option, so that a COMMAND's own options stay its own.
    int ch;
    while ((ch = getopt_long(argc, argv, "+t:w:p:dn:qh", longopts, nullptr)) != -1) {
        switch (ch) {
        case 't':
            if (!parse_duration(optarg, &c.seconds)) usage_error("invalid duration", optarg);
            c.kind = hold_kind::timed;
            seen[0] = true;
            break;
        case 'w':
            if (!parse_pid(optarg, &c.pid)) usage_error("invalid pid", optarg);
            c.kind = hold_kind::pid;
            seen[1] = true;
            break;
        case 'p':
            c.process = optarg;
            c.kind = hold_kind::process;
            seen[2] = true;
            break;
        case 'd': c.display = true; break;
        case 'n': c.name = optarg; break;
        case 'q': c.quiet = true; break;
        case opt_json: c.json = true; break;
        case 'h': std::fputs(kUsageLine, stdout); std::fputs(kHelp, stdout); std::exit(0);
        case opt_version:
            std::printf("tavrin %s\n", tav_version());
            std::exit(0);
        default: usage_error(nullptr, nullptr);  // getopt has said what is wrong
        }
    }
    c.modes = seen[0] + seen[1] + seen[2];
    if (optind < argc) {
        c.command = argv + optind;
        c.kind = hold_kind::command;
        ++c.modes;
    }
    if (c.modes > 1) usage_error("choose one of -t, -w, -p and COMMAND", nullptr);
    if (c.quiet && c.json) usage_error("--quiet and --json exclude each other", nullptr);
    if (c.process && c.name) usage_error("-n cannot be used with -p: the hold is named after the process", nullptr);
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
    case hold_kind::indefinite: yyjson_mut_obj_add_str(doc, root, "mode", "indefinite"); break;
    case hold_kind::timed:
        yyjson_mut_obj_add_str(doc, root, "mode", "minutes");
        yyjson_mut_obj_add_int(doc, root, "seconds", c.seconds);
        break;
    case hold_kind::pid:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_pid");
        yyjson_mut_obj_add_int(doc, root, "pid", c.pid);
        break;
    case hold_kind::process:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_process");
        name = c.process;
        break;
    case hold_kind::command:
        yyjson_mut_obj_add_str(doc, root, "mode", "while_pid");
        yyjson_mut_obj_add_int(doc, root, "pid", command_pid);
        break;
    }
    if (c.display) yyjson_mut_obj_add_bool(doc, root, "keep_display", true);
    if (name) yyjson_mut_obj_add_str(doc, root, "name", name);
    char *text = yyjson_mut_write(doc, 0, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

struct report {
    long long active = 0;
    long long remaining = 0;
    long long pid = 0;
    std::string mode;
    std::string mechanism;
    std::string name;
    std::string raw;
};

// Reads tav_status into r.  Returns false when the library gives no report.
bool read_status(report *r) {
    char *text = tav_status();
    if (!text) return false;
    r->raw = text;
    tav_free_string(text);
    yyjson_doc *doc = yyjson_read(r->raw.data(), r->raw.size(), 0);
    if (!doc) return false;
    yyjson_val *root = yyjson_doc_get_root(doc);
    auto num = [&](const char *key) { return yyjson_get_sint(yyjson_obj_get(root, key)); };
    auto str = [&](const char *key) {
        const char *s = yyjson_get_str(yyjson_obj_get(root, key));
        return std::string(s ? s : "");
    };
    r->active = num("active");
    r->remaining = num("remaining_s");
    r->pid = num("pid");
    r->mode = str("mode");
    r->mechanism = str("mechanism");
    r->name = str("name");
    yyjson_doc_free(doc);
    return true;
}

std::string clock_text(long long s) {
    char buf[64];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    return buf;
}

std::string status_line(const report &r) {
    std::string line = "tavrin: keeping awake";
    if (r.mode == "minutes") {
        line += ", " + clock_text(r.remaining) + " left";
    } else if (r.mode == "while_pid") {
        line += " while pid " + std::to_string(r.pid) + " lives";
    } else if (r.mode == "while_process") {
        line += " while " + r.name + " (pid " + std::to_string(r.pid) + ") runs";
    } else {
        line += " until interrupted";
    }
    line += " [" + r.mechanism + "]";
    if (!r.name.empty() && r.mode != "while_process") line += " " + r.name;
    return line;
}

// One line on a terminal, redrawn in place while it changes.
struct live_line {
    FILE *out = nullptr;
    std::string shown;

    void draw(const std::string &text) {
        if (!out || text == shown) return;
        std::fprintf(out, "\r%s\033[K", text.c_str());
        std::fflush(out);
        shown = text;
    }
    void finish(const char *why) {
        if (!out) return;
        std::fprintf(out, "\r\033[Ktavrin: hold ended: %s\n", why);
        std::fflush(out);
    }
};

void print_report_json() {
    char *text = tav_status();
    if (text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    }
    tav_free_string(text);
}

void warn_if_stub(const report &r) {
    if (r.mechanism == "stub")
        std::fputs("tavrin: warning: no login manager took the sleep inhibitor (mechanism \"stub\"): "
                   "the hold is recorded, but this machine is NOT being kept awake\n",
                   stderr);
}

// Forks the command, held at a gate until the hold is on, so that it never runs
// unprotected.  Returns its pid; gate_fd and err_fd receive the parent's ends
// of the gate pipe and of the exec-error pipe.
pid_t fork_command(char **command, int *gate_fd, int *err_fd) {
    int gate[2], err[2];
    if (pipe2(gate, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(gate[0]);
        close(gate[1]);
        return -1;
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
        return -1;
    }
    *gate_fd = gate[1];
    *err_fd = err[0];
    return pid;
}

int exit_code_of(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return kExitFailure;
}

}  // namespace

int main(int argc, char **argv) {
    argv[0] = const_cast<char *>("tavrin");  // getopt's messages start with this
    const cli c = parse_args(argc, argv);

    // Block the signals before the library starts its watcher thread, so the
    // thread inherits the mask and every one of them arrives at sigtimedwait.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    sigaddset(&sigs, SIGCHLD);
    sigprocmask(SIG_BLOCK, &sigs, nullptr);

    pid_t child = -1;
    int gate_fd = -1, err_fd = -1;
    const char *name = c.name;
    std::string command_name;
    if (c.kind == hold_kind::command) {
        child = fork_command(c.command, &gate_fd, &err_fd);
        if (child < 0) {
            std::fprintf(stderr, "tavrin: cannot start %s: %s\n", c.command[0], std::strerror(errno));
            return kExitFailure;
        }
        if (!name) {
            const char *slash = std::strrchr(c.command[0], '/');
            command_name = slash ? slash + 1 : c.command[0];
            name = command_name.c_str();
        }
    }
    // Ends the gated command that never ran (usage error or failed hold).
    auto drop_child = [&] {
        if (child < 0) return;
        close(gate_fd);
        int st;
        while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
        }
    };

    char *options = build_options(c, child, name);
    if (!options) {
        drop_child();
        usage_error("the name is not valid UTF-8", nullptr);
    }
    const int on = tav_on(options);
    std::free(options);
    if (!on) {
        std::fprintf(stderr, "tavrin: %s\n", tav_last_error());
        drop_child();
        return kExitFailure;
    }

    report r;
    read_status(&r);
    if (c.json) print_report_json();
    warn_if_stub(r);

    // The command owns the terminal while it runs, so only holds of tavrin's
    // own get a live line.
    live_line line;
    if (!c.quiet && !c.json && child < 0) {
        if (isatty(STDERR_FILENO))
            line.out = stderr;
        else if (isatty(STDOUT_FILENO))
            line.out = stdout;
    }
    line.draw(status_line(r));

    int code = 0;
    const char *why = "";
    if (child >= 0) {
        if (write(gate_fd, "g", 1) != 1) {
            std::fprintf(stderr, "tavrin: cannot start %s: %s\n", c.command[0], std::strerror(errno));
            tav_off();
            drop_child();
            return kExitFailure;
        }
        close(gate_fd);
        int e = 0;
        ssize_t n;
        do n = read(err_fd, &e, sizeof e);  // end of file: the exec succeeded
        while (n < 0 && errno == EINTR);
        close(err_fd);
        if (n == static_cast<ssize_t>(sizeof e)) {
            int st = 0;
            while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
            }
            tav_off();
            std::fprintf(stderr, "tavrin: cannot run %s: %s\n", c.command[0], std::strerror(e));
            if (c.json) print_report_json();
            return exit_code_of(st);
        }
    }

    for (;;) {
        timespec wait = {0, kPollMs * 1000000L};
        siginfo_t info;
        const int sig = sigtimedwait(&sigs, &info, &wait);
        if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
            if (child < 0) {
                code = 128 + sig;
                why = "interrupted";
                break;
            }
            // A signal from the terminal already reached the command's whole
            // process group; pass on only one that was sent to tavrin alone.
            if (info.si_code != SI_KERNEL) kill(child, sig);
        }
        if (child >= 0) {
            int st = 0;
            if (waitpid(child, &st, WNOHANG) == child) {
                code = exit_code_of(st);
                why = "the command has ended";
                break;
            }
            continue;
        }
        if (!read_status(&r)) continue;
        if (r.active == 0) {
            why = c.kind == hold_kind::timed ? "time is up" : "the process has ended";
            break;
        }
        line.draw(status_line(r));
    }

    tav_off();
    line.finish(why);
    if (c.json) print_report_json();
    return code;
}
