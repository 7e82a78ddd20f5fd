// SPDX-License-Identifier: MIT
// A stand-in for systemd-inhibit, bind-mounted over the real one in tests.
//
// TAV_FAKE_LOG   file to which it appends what it was started with: one line
//                "pid=N", one "argN=TEXT" per argument, one "fd=N" per open
//                descriptor, "stdin=TARGET", then "stdout=TARGET",
//                "stderr=TARGET", "exe=TARGET" (the links in /proc/self),
//                "sigblk=HEX" and "sigign=HEX" (the masks it was started with,
//                from /proc/self/status), one "env=NAME=VALUE" per SYSTEMD_LOG_*
//                variable it was given, then "end".
// TAV_FAKE_MODE  what it then does:
//   hold         (default) copy standard input to standard output until end
//                of file, like the cat that systemd-inhibit runs once granted
//   noisy        write a line of text first, then as hold
//   grant_after  as hold, but only after TAV_FAKE_MS milliseconds (default 300)
//   fail_after   after TAV_FAKE_MS milliseconds (default 300) write
//                TAV_FAKE_MSG (default "Failed to inhibit: Access denied") and
//                a newline to standard error, then exit with status 1
//   exit         exit at once with status 0
//   grant_then_exit  after TAV_FAKE_MS milliseconds (default 300) echo the
//                first input (the grant) and exit at once with status 0, as a
//                systemd-inhibit killed just after its grant whose cat still
//                echoes
//   ignore_term  ignore SIGTERM, echo the first input, never end by itself
//   pause        echo the first input (the grant), then ignore end of input
//                and end on a signal only
//   silent       never read standard input nor answer (a grant that never
//                comes); end on a signal only
//   linger       never read standard input; exit with status 0 after
//                TAV_FAKE_MS milliseconds (default 300)
//   slow_eof     as hold until end of file, then take
//                TAV_FAKE_MS milliseconds (default 50) to wind up, as
//                systemd-inhibit does while it reaps its command; then append
//                "ended=PID" to the log and exit with status 0.  A signal in
//                the meantime ends it without that line.
//   run          run its last argument (the cat) as a child on the same
//                standard descriptors, as systemd-inhibit does once granted;
//                exit with status 0 once that has ended
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The record written to the log in one piece, so that records of fakes
// started one after another never interleave.
struct record {
    char text[8192];
    size_t n = 0;
};

__attribute__((format(printf, 2, 3))) void add(record &rec, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int w = std::vsnprintf(rec.text + rec.n, sizeof rec.text - rec.n, fmt, ap);
    va_end(ap);
    if (w > 0) rec.n += static_cast<size_t>(w) < sizeof rec.text - rec.n ? static_cast<size_t>(w) : sizeof rec.text - rec.n - 1;
}

// Copies the value of the "Key:" line of /proc/self/status into out.
void status_field(const char *key, char *out, size_t size) {
    out[0] = '\0';
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return;
    char line[256];
    const size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, key, klen) == 0 && line[klen] == ':') {
            const char *v = line + klen + 1;
            while (*v == ' ' || *v == '\t') ++v;
            std::snprintf(out, size, "%.*s", static_cast<int>(std::strcspn(v, "\n")), v);
            break;
        }
    }
    std::fclose(f);
}

void link_target(const char *link, char *out, size_t size) {
    const ssize_t len = readlink(link, out, size - 1);
    out[len > 0 ? len : 0] = '\0';
}

// Adds one "fd=N" line per open descriptor, the directory's own left out.
void add_fds(record &rec) {
    DIR *d = opendir("/proc/self/fd");
    if (!d) return;
    const int self = dirfd(d);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == self) continue;
        add(rec, "fd=%s\n", e->d_name);
    }
    closedir(d);
}

// Adds "KEY=TARGET" for each of the links in /proc/self that the log names.
void add_links(record &rec) {
    const char *const links[][2] = {{"stdin", "/proc/self/fd/0"},
                                    {"stdout", "/proc/self/fd/1"},
                                    {"stderr", "/proc/self/fd/2"},
                                    {"exe", "/proc/self/exe"}};
    char target[512];
    for (const auto &l : links) {
        link_target(l[1], target, sizeof target);
        add(rec, "%s=%s\n", l[0], target);
    }
}

// Appends the record of this start to the log at path, in one write.
void log_start(const char *path, int argc, char **argv, const char *sigblk, const char *sigign) {
    record rec;
    add(rec, "pid=%d\n", static_cast<int>(getpid()));
    for (int i = 0; i < argc; ++i) add(rec, "arg%d=%s\n", i, argv[i]);
    add_fds(rec);
    add_links(rec);
    add(rec, "sigblk=%s\nsigign=%s\n", sigblk, sigign);
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "SYSTEMD_LOG_", 12) == 0 || std::strncmp(*e, "LC_", 3) == 0 ||
            std::strncmp(*e, "LANG", 4) == 0)
            add(rec, "env=%s\n", *e);
    add(rec, "end\n");
    if (FILE *f = std::fopen(path, "a")) {
        std::fwrite(rec.text, 1, rec.n, f);
        std::fclose(f);
    }
}

// TAV_FAKE_MS, or fallback when it is not set.
int fake_ms(int fallback) {
    const char *text = std::getenv("TAV_FAKE_MS");
    return text ? std::atoi(text) : fallback;
}

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// Copies standard input to standard output until end of file.
void echo_all() {
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) (void)!write(1, buf, static_cast<size_t>(n));
}

// Copies the first read of standard input (the grant) to standard output.
void echo_once() {
    char buf[256];
    const ssize_t n = read(0, buf, sizeof buf);
    if (n > 0) (void)!write(1, buf, static_cast<size_t>(n));
}

// The modes.  Each ends through _exit: in sanitizer builds a normal exit runs
// the leak check, which clones a helper process; a SIGTERM during it would
// leave that helper behind as a stray child of whoever reaps orphans.
[[noreturn]] void wait_for_signal() {
    for (;;) pause();
}

[[noreturn]] void run_hold() {
    echo_all();
    _exit(0);
}

[[noreturn]] void run_noisy() {
    dprintf(1, "%s", "Some text of its own first\n");
    run_hold();
}

[[noreturn]] void run_grant_after() {
    sleep_ms(fake_ms(300));
    run_hold();
}

[[noreturn]] void run_fail_after() {
    sleep_ms(fake_ms(300));
    const char *msg = std::getenv("TAV_FAKE_MSG");
    dprintf(2, "%s\n", msg ? msg : "Failed to inhibit: Access denied");
    _exit(1);
}

[[noreturn]] void run_exit() { _exit(0); }

[[noreturn]] void run_grant_then_exit() {
    sleep_ms(fake_ms(300));
    echo_once();
    _exit(0);
}

// ignore_term has SIGTERM ignored by main before the log is written.
[[noreturn]] void run_echo_then_wait() {
    echo_once();
    wait_for_signal();
}

[[noreturn]] void run_linger() {
    sleep_ms(fake_ms(300));
    _exit(0);
}

[[noreturn]] void run_slow_eof() {
    echo_all();
    sleep_ms(fake_ms(50));
    if (const char *log = std::getenv("TAV_FAKE_LOG")) {
        if (FILE *f = std::fopen(log, "a")) {
            std::fprintf(f, "ended=%d\n", static_cast<int>(getpid()));
            std::fclose(f);
        }
    }
    _exit(0);
}

char *g_command;  // the last argument: the command that systemd-inhibit runs

[[noreturn]] void run_command() {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(g_command, g_command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

struct mode_entry {
    const char *name;
    void (*run)();
};

constexpr mode_entry kModes[] = {
    {"hold", run_hold},
    {"noisy", run_noisy},
    {"grant_after", run_grant_after},
    {"fail_after", run_fail_after},
    {"exit", run_exit},
    {"grant_then_exit", run_grant_then_exit},
    {"ignore_term", run_echo_then_wait},
    {"pause", run_echo_then_wait},
    {"silent", wait_for_signal},
    {"linger", run_linger},
    {"slow_eof", run_slow_eof},
    {"run", run_command},
};

// The mode called name; an unknown one waits for a signal, as silent does.
void (*mode_run(const char *name))() {
    for (const mode_entry &m : kModes)
        if (std::strcmp(m.name, name) == 0) return m.run;
    return wait_for_signal;
}

}  // namespace

int main(int argc, char **argv) {
    const char *mode = std::getenv("TAV_FAKE_MODE");
    if (!mode) mode = "hold";
    // Read before this program changes any disposition itself.
    char sigblk[64], sigign[64];
    status_field("SigBlk", sigblk, sizeof sigblk);
    status_field("SigIgn", sigign, sizeof sigign);
    if (std::strcmp(mode, "ignore_term") == 0) std::signal(SIGTERM, SIG_IGN);
    g_command = argv[argc - 1];
    if (const char *log = std::getenv("TAV_FAKE_LOG")) log_start(log, argc, argv, sigblk, sigign);
    mode_run(mode)();
}
