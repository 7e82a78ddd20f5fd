// SPDX-License-Identifier: MIT
// The platform layer for Linux: the sleep inhibitor (a systemd-inhibit child),
// process lookup in /proc, the liveness test, the clock and the platform name.
// The only code of the library that knows it runs on Linux.

#include "tav_internal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Inhibitor state; touched only by the take and the release, which the hold
// core serialises under its lock.
pid_t g_inhibit_child = -1;  // the systemd-inhibit child while one is held
int g_using_stub = 0;        // 1 while the hold goes on without an inhibitor
int g_inhibit_pidfd = -1;    // pidfd of the child, where the kernel has them
int g_inhibit_pipe = -1;     // write end of the child's standard input
pid_t g_inhibit_owner = -1;  // the process that started the child

constexpr size_t kCandidateSize = 512;
constexpr int kStartCheckMs = 100;
constexpr int kEofGraceMs = 50;
constexpr int kTermGraceMs = 1000;

void write_mechanism(char *out, size_t size, const char *text) {
    if (out && size > 0) std::snprintf(out, size, "%s", text);
}

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int sys_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reaps the child without blocking.  Returns 1 when it has ended (reaped now,
// or already reaped by the host: ECHILD), 0 while it still runs.  Through the
// pidfd the reap can only ever collect this very process, even if the host
// reaped it and its pid went to another child of the host.
int reap_nohang(pid_t pid, int pidfd) {
    for (;;) {
        int r;
        if (pidfd >= 0) {
            siginfo_t info;
            std::memset(&info, 0, sizeof info);
            r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
            if (r == 0) return info.si_pid != 0;
        } else {
            int status;
            r = waitpid(pid, &status, WNOHANG);
            if (r == pid) return 1;
            if (r == 0) return 0;
        }
        if (errno == EINTR) continue;
        return 1;  // ECHILD: not ours to reap any more, so gone for us
    }
}

// Waits up to timeout_ms for the child to end.  Returns 1 when it has ended,
// 0 when it still runs.
int wait_child_end(pid_t pid, int pidfd, int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    int pause_ms = 1;
    for (;;) {
        if (reap_nohang(pid, pidfd)) return 1;
        const int64_t left = until - mono_ms();
        if (left <= 0) return 0;
        if (pidfd >= 0) {
            // Readable once the process has ended; the next reap collects it.
            pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        } else {
            // No pidfd: pause only as long as the child seems to need, growing
            // up to 50 ms between reaps.
            const int64_t ms = pause_ms < left ? pause_ms : left;
            usleep(static_cast<useconds_t>(ms * 1000));
            if (pause_ms < 50) pause_ms *= 2;
        }
    }
}

// Sends sig to the child only while it is still our own, unreaped child: an
// unreaped child keeps its pid, so the signal cannot reach a stranger.
// Returns 1 when sent, 0 when the child is gone (and now reaped) or not ours.
int signal_own_child(pid_t pid, int pidfd, int sig) {
    if (reap_nohang(pid, pidfd)) return 0;
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#endif
    kill(pid, sig);
    return 1;
}

// Reaps the child, blocking until it has ended.
void reap_blocking(pid_t pid, int pidfd) {
    for (;;) {
        int r;
        if (pidfd >= 0) {
            siginfo_t info;
            r = waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
        } else {
            int status;
            r = waitpid(pid, &status, 0);
        }
        if (r >= 0 || errno != EINTR) return;
    }
}

// Closes every descriptor above 2.  Runs in the child between fork and exec, so
// it makes system calls only.
void close_from_3(int max_fd) {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    for (int fd = 3; fd < max_fd; ++fd) close(fd);
}

// Runs in the child after fork: standard input becomes the read end of the
// pipe, output and error /dev/null, every other descriptor is closed, the
// signal mask is emptied and SIGTERM set to its default, then systemd-inhibit
// is executed.  Only async-signal-safe calls; never returns.
[[noreturn]] void exec_child(const char *path, const char *what, int pipe_rd, int max_fd) {
    const int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 1);
        dup2(nul, 2);
        if (nul > 2) close(nul);
    }
    if (pipe_rd >= 0) {
        dup2(pipe_rd, 0);
    } else if (nul >= 0) {
        dup2(1, 0);
    }
    close_from_3(max_fd);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &dfl, nullptr);
    // systemd-inhibit holds the inhibitor while "cat" runs; cat ends when the
    // pipe's write end, held only by the library, is closed: by the release,
    // or by the kernel when the host process ends in whatever way.
    execl(path, "systemd-inhibit", "--what", what, "--who", "velmora-tavrin", "--why", "keep-awake", "--mode",
          "block", "cat", static_cast<char *>(nullptr));
    _exit(127);
}

// Whether path names a regular file that this process may execute.  A
// directory passes access(X_OK) for root, yet cannot be executed.
int is_executable_file(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Forms "DIR/systemd-inhibit" from the len bytes at dir into cand
// (kCandidateSize bytes).  Returns 0 when it does not fit whole: a cut
// candidate would name some other file.
int path_candidate(char *cand, const char *dir, size_t len) {
    if (len >= kCandidateSize) return 0;
    const int n = std::snprintf(cand, kCandidateSize, "%.*s/systemd-inhibit", static_cast<int>(len), dir);
    return n > 0 && static_cast<size_t>(n) < kCandidateSize;
}

// Searches the fixed paths, then PATH, for an executable systemd-inhibit.
// Returns 1 with the path in found (kCandidateSize bytes), 0 when none is.
// PATH is walked in place, so no length of it is cut; empty elements are
// skipped and never stand for the current directory.
int find_inhibit_program(char *found) {
    static const char *const cands[] = {"/usr/bin/systemd-inhibit", "/bin/systemd-inhibit",
                                        "/usr/local/bin/systemd-inhibit", nullptr};
    for (int i = 0; cands[i]; ++i) {
        if (is_executable_file(cands[i])) {
            std::snprintf(found, kCandidateSize, "%s", cands[i]);
            return 1;
        }
    }
    const char *path = getenv("PATH");
    if (!path) return 0;
    for (const char *dir = path; *dir;) {
        const size_t len = std::strcspn(dir, ":");
        if (len > 0 && path_candidate(found, dir, len) && is_executable_file(found)) return 1;
        dir += len;
        if (*dir == ':') ++dir;
    }
    return 0;
}

// Owns a DIR stream for the length of one lookup.
struct dir_handle {
    DIR *dir;
    explicit dir_handle(DIR *d) : dir(d) {}
    ~dir_handle() {
        if (dir) closedir(dir);
    }
    dir_handle(const dir_handle &) = delete;
    dir_handle &operator=(const dir_handle &) = delete;
};

// Reads into buf as read(2) does, retrying when a signal interrupts.
ssize_t read_retry(int fd, char *buf, size_t size) {
    ssize_t n;
    do n = tav_sys.read(fd, buf, size);
    while (n < 0 && errno == EINTR);
    return n;
}

// Reads up to size - 1 bytes of the file at rel (relative to dirfd) into buf
// and ends them with a zero byte.  Returns the count, or -1 when the file
// cannot be opened or read.  One read is enough: a /proc file hands out as
// much as is asked for in a single call.
ssize_t read_small_file(int dirfd, const char *rel, char *buf, size_t size) {
    const int fd = tav_sys.openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    const ssize_t n = read_retry(fd, buf, size - 1);
    close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

constexpr size_t kCmdlinePage = 4096;  // bytes of a command line read at a time

// Compares the part after the last '/' of a command line's first argument,
// fed in pieces, with a name, so that an argument of any length is judged
// whole without being kept.
struct arg0_match {
    const char *name;
    size_t len;  // strlen(name)
    size_t at;   // bytes of name matched since the last '/'
    bool off;    // a byte since the last '/' did not match
};

// Feeds n bytes.  Returns 1 (match) or 0 once the first argument has ended
// at a NUL, -1 while it goes on.  A name that holds '/' never matches.
int arg0_feed(arg0_match &m, const char *buf, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\0') return !m.off && m.at == m.len;
        if (c == '/') {
            m.at = 0;
            m.off = false;
        } else if (!m.off && m.at < m.len && m.name[m.at] == c) {
            ++m.at;
        } else {
            m.off = true;
        }
    }
    return -1;
}

// Whether the first argument in the command line file rel (relative to
// dirfd), after its last '/', equals name.  Reads a page at a time up to the
// first NUL (or the end, for a process that rewrote its arguments); one page
// almost always holds it.  0 when the file cannot be opened or read, or is
// empty (kernel threads, ended processes).
int arg0_names(int dirfd, const char *rel, const char *name) {
    const int fd = tav_sys.openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return 0;
    arg0_match m = {name, std::strlen(name), 0, false};
    char page[kCmdlinePage];
    bool any = false;
    int verdict = -1;
    while (verdict < 0) {
        const ssize_t n = read_retry(fd, page, sizeof page);
        if (n <= 0) {
            verdict = n == 0 && any ? arg0_feed(m, "", 1) : 0;
            break;
        }
        any = true;
        verdict = arg0_feed(m, page, static_cast<size_t>(n));
    }
    close(fd);
    return verdict == 1;
}

}  // namespace

extern "C" {

int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size) {
    tav_plat_inhibit_off();
    const char *what = keep_display ? "idle:sleep:handle-lid-switch" : "idle:sleep";

    char found[kCandidateSize];
    if (!find_inhibit_program(found)) {
        g_using_stub = 1;
        g_inhibit_child = -1;
        write_mechanism(mechanism_out, mechanism_size, "stub");
        return 0;
    }
    g_using_stub = 0;

    // The pipe is close-on-exec, so no other program the host runs inherits
    // its write end; the read end is kept above 2 so that the child's dup2
    // onto 0 always clears that flag.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        tav_set_error("pipe failed: %s", std::strerror(errno));
        return -1;
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i] > 2) continue;
        const int moved = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
        const int e = errno;
        close(fds[i]);
        fds[i] = moved;
        if (moved < 0) {
            if (fds[1 - i] >= 0) close(fds[1 - i]);
            tav_set_error("pipe failed: %s", std::strerror(e));
            return -1;
        }
    }
    rlimit lim;
    int max_fd = 65536;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536)
        max_fd = static_cast<int>(lim.rlim_cur);

    const pid_t pid = tav_sys.fork();
    if (pid < 0) {
        const int e = errno;
        close(fds[0]);
        close(fds[1]);
        tav_set_error("fork failed: %s", std::strerror(e));
        return -1;
    }
    if (pid == 0) exec_child(found, what, fds[0], max_fd);

    close(fds[0]);
    int pidfd = sys_pidfd_open(pid);
    if (pidfd >= 0 && pidfd <= 2) {
        const int moved = fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
        close(pidfd);
        pidfd = moved;
        if (moved < 0) errno = EMFILE;
    }
    if (pidfd >= 0) {
        // Linux 5.3 has pidfd_open but not waitid(P_PIDFD): reap by pid there.
        siginfo_t probe;
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &probe, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == EINVAL) {
            close(pidfd);
            pidfd = -1;
            errno = ENOSYS;
        }
    }
    if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);

    // Start check: a child still running after 100 ms holds the inhibitor; one
    // that ended sooner (no login manager, exec failed) means stub mode.
    int ended;
    if (pidfd >= 0) {
        ended = wait_child_end(pid, pidfd, kStartCheckMs);
    } else if (errno == ESRCH) {
        ended = 1;  // already gone and reaped by the system
    } else {
        usleep(kStartCheckMs * 1000);
        int status;
        ended = waitpid(pid, &status, WNOHANG) == pid;  // -1 counts as running
    }
    if (ended) {
        close_fd(pidfd);
        close(fds[1]);
        g_using_stub = 1;
        g_inhibit_child = -1;
        write_mechanism(mechanism_out, mechanism_size, "stub");
        return 0;
    }
    g_inhibit_child = pid;
    g_inhibit_pidfd = pidfd;
    g_inhibit_pipe = fds[1];
    g_inhibit_owner = getpid();
    write_mechanism(mechanism_out, mechanism_size, "systemd-inhibit");
    return 0;
}

void tav_plat_inhibit_off(void) {
    if (g_using_stub) {
        g_using_stub = 0;
        return;
    }
    if (g_inhibit_child <= 0) return;
    const pid_t pid = g_inhibit_child;
    // A copy of the host made by fork without exec is not the child's parent:
    // it only drops its copies of the descriptors.
    if (getpid() == g_inhibit_owner) {
        // Closing the pipe ends cat, and systemd-inhibit reaps it and exits,
        // about a millisecond later.  Signalled first, systemd-inhibit would
        // often die before reaping cat and leave it to whoever adopts
        // orphans; so SIGTERM only goes to a child that has not ended by
        // itself shortly after the close.
        close_fd(g_inhibit_pipe);
        if (!wait_child_end(pid, g_inhibit_pidfd, kEofGraceMs) && signal_own_child(pid, g_inhibit_pidfd, SIGTERM) &&
            !wait_child_end(pid, g_inhibit_pidfd, kTermGraceMs)) {
            if (signal_own_child(pid, g_inhibit_pidfd, SIGKILL)) reap_blocking(pid, g_inhibit_pidfd);
        }
    }
    close_fd(g_inhibit_pipe);
    close_fd(g_inhibit_pidfd);
    g_inhibit_child = -1;
}

const char *tav_plat_name(void) {
    static const char kName[] = "linux";
    return kName;
}

int64_t tav_now_ms(void) {
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<int64_t>(time(nullptr)) * 1000;
}

int tav_plat_pid_alive(int pid) {
    if (pid <= 0) return 0;
    if (kill(pid, 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}

int tav_plat_find_process(const char *name) {
    if (!name || !name[0]) return -1;
    dir_handle proc(tav_sys.opendir("/proc"));
    if (!proc.dir) return -1;
    const int dfd = dirfd(proc.dir);
    char path[64];
    char text[256];
    static_assert(sizeof path >= sizeof "2147483647/cmdline");
    while (const dirent *ent = readdir(proc.dir)) {
        if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
        char *end = nullptr;
        const long value = std::strtol(ent->d_name, &end, 10);
        const int pid = static_cast<int>(value);
        if (*end != '\0' || pid <= 0) continue;

        // Comm: its first line, the newline cut off, must equal name.
        std::snprintf(path, sizeof path, "%d/comm", pid);
        if (read_small_file(dfd, path, text, sizeof text) > 0) {
            text[std::strcspn(text, "\n")] = '\0';
            if (std::strcmp(text, name) == 0) return pid;
        }
        // Command line: its first argument after the last '/' must equal name.
        std::snprintf(path, sizeof path, "%d/cmdline", pid);
        if (arg0_names(dfd, path, name)) return pid;
    }
    return -1;
}

// First forms of the interface that the hold core's watcher uses
// (tav_internal.h): the take waits for the start check as before.
namespace {
tav_inhibit_info g_info;
int g_last_keep_display;
}  // namespace

int tav_plat_inhibit_take(int keep_display, const char *why) {
    char mechanism[TAV_MECHANISM_SIZE] = "";
    const int rc = tav_plat_inhibit_on(keep_display, mechanism, sizeof mechanism);
    const int32_t retakes = g_info.retakes;
    std::memset(&g_info, 0, sizeof g_info);
    g_info.retakes = retakes;
    g_info.granted_ms = -1;
    if (rc != 0) return rc;
    g_last_keep_display = keep_display;
    g_info.state = std::strcmp(mechanism, "stub") == 0 ? TAV_INHIBIT_STUB : TAV_INHIBIT_HELD;
    g_info.pid = g_inhibit_child > 0 ? g_inhibit_child : 0;
    std::snprintf(g_info.what, sizeof g_info.what, "%s", keep_display ? "idle:sleep:handle-lid-switch" : "idle:sleep");
    std::snprintf(g_info.who, sizeof g_info.who, "%s", "velmora-tavrin");
    std::snprintf(g_info.why, sizeof g_info.why, "%s", why && why[0] ? why : "keep-awake");
    return 0;
}

int tav_plat_inhibit_retake(void) {
    char why[TAV_NAME_SIZE];
    std::snprintf(why, sizeof why, "%s", g_info.why);
    ++g_info.retakes;
    return tav_plat_inhibit_take(g_last_keep_display, why);
}

void tav_plat_inhibit_get(tav_inhibit_info *out) { *out = g_info; }

void tav_plat_inhibit_fds(int *child_fd, int *grant_fd) {
    *child_fd = g_inhibit_pidfd;
    *grant_fd = -1;
}

int tav_plat_inhibit_poll(void) { return TAV_INHIBIT_EVENT_NONE; }

void tav_plat_inhibit_forget(void) {
    if (g_inhibit_pipe >= 0) close(g_inhibit_pipe);
    if (g_inhibit_pidfd >= 0) close(g_inhibit_pidfd);
    g_inhibit_pipe = g_inhibit_pidfd = -1;
    g_inhibit_child = -1;
    g_using_stub = 0;
    std::memset(&g_info, 0, sizeof g_info);
}

}  // extern "C"
