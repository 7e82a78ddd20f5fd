// SPDX-License-Identifier: MIT
// The sleep inhibitor's child: systemd-inhibit (or elogind-inhibit) started
// on two pipes with an environment of its own, known by its pidfd or, where
// the kernel has none, by its pid and identity (process.cpp), reaped,
// signalled only while it is still our own, and ended through its input.
// Touched only under the hold core's lock, but for the pid that the lookup
// by name reads.

#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/inhibit_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The child is started by posix_spawn, which closes every other descriptor
// through posix_spawn_file_actions_addclosefrom_np: glibc 2.34 or later (the
// top-level CMakeLists.txt checks it at configure time).
#if defined(__GLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34))
#error "velmora_tavrin needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

namespace tav_inhibit {

namespace {

constexpr int kTermGraceMs = 1000;


// Whether a host variable is passed to the child: all but SYSTEMD_LOG_* (a
// debugging level there would turn systemd-inhibit's one line of refusal
// into pages of log, and the reason into one of them) and the locale ones,
// which the child gets as kChildLocale alone.
bool passed_to_child(const char *var) {
    return std::strncmp(var, "SYSTEMD_LOG_", 12) != 0 && std::strncmp(var, "LC_", 3) != 0 &&
           std::strncmp(var, "LANG=", 5) != 0 && std::strncmp(var, "LANGUAGE=", 9) != 0;
}

// The child's whole locale.  Its messages are kept as reasons in English
// anyway; C.UTF-8 keeps the host's UTF-8 texts in them as they are, and is
// built into the C library (no locale files to open; where it is not, the
// child falls back to plain C, which is still readable).
char kChildLocale[] = "LC_ALL=C.UTF-8";

// The environment of the child: the host's variables that passed_to_child
// lets through, and kChildLocale.  Returns a heap array of the host's own
// strings for std::free, or NULL when out of memory.
char **child_environment() {
    size_t n = 0;
    while (environ && environ[n]) ++n;
    auto **out = static_cast<char **>(std::malloc((n + 2) * sizeof(char *)));
    if (!out) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (passed_to_child(environ[i])) out[k++] = environ[i];
    out[k++] = kChildLocale;
    out[k] = nullptr;
    return out;
}

// ---- identity and reaping ------------------------------------------------------

// Without a pidfd: 1 while pid is still our own unreaped child (running or
// ended), 0 once it is not (reaped by the host, or the pid now belongs to
// another child of the host, told apart by its identity).  Peeks only.
int child_unreaped_by_pid(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do r = tav_sys.waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) return 0;
    if (cur().child.id.pid <= 0) return 1;  // not known: the pid alone decides
    return tav_proc_same(&cur().child.id);
}

void note_end(const siginfo_t &info) {
    cur().child.end_how = info.si_code;
    cur().child.end_code = info.si_status;
}

// One waitid on the child with flags: through its pidfd when there is one,
// else by pid.  Returns waitid's result, with info cleared first.
int wait_on_child(siginfo_t *info, int flags) {
    std::memset(info, 0, sizeof *info);
    if (cur().child.pidfd >= 0) return tav_sys.waitid(P_PIDFD, static_cast<id_t>(cur().child.pidfd), info, flags);
    return tav_sys.waitid(P_PID, static_cast<id_t>(cur().child.pid), info, flags);
}

// Waits up to timeout_ms for the child to end.  Returns 1 when it has ended,
// 0 when it still runs.
int wait_child_end(int timeout_ms) {
    const int64_t until = tav_now_ms() + timeout_ms;
    int pause_ms = 1;
    for (;;) {
        if (reap_nohang()) return 1;
        const int64_t left = until - tav_now_ms();
        if (left <= 0) return 0;
        if (cur().child.pidfd >= 0) {
            // Readable once the process has ended; the next reap collects it.
            pollfd p = {cur().child.pidfd, POLLIN, 0};
            tav_sys.poll(&p, 1, static_cast<int>(left));
        } else {
            // No pidfd: pause only as long as the child seems to need,
            // doubling from 1 ms up to 64 ms between reaps.
            const int64_t ms = pause_ms < left ? pause_ms : left;
            tav_sys.usleep(static_cast<useconds_t>(ms * 1000));
            if (pause_ms < 50) pause_ms *= 2;
        }
    }
}

// Sends sig to the child only while it is still our own, unreaped child: an
// unreaped child keeps its pid, so even the kill fallback (pidfd_send_signal
// refused by a sandbox, or no pidfd) cannot reach a stranger.  Returns 1 when
// sent, 0 when the child is gone (and now reaped) or not ours.
int signal_own_child(int sig) {
    if (reap_nohang()) return 0;
    if (cur().child.pidfd >= 0 && tav_sys.pidfd_send_signal(cur().child.pidfd, sig, nullptr, 0) == 0) return 1;
    return tav_sys.kill(cur().child.pid, sig) == 0;
}

// Reaps the child, blocking until it has ended.
void reap_blocking() {
    if (cur().child.pidfd < 0 && !child_unreaped_by_pid(cur().child.pid)) return;
    for (;;) {
        siginfo_t info;
        const int r = wait_on_child(&info, WEXITED);
        if (r == 0) note_end(info);
        if (r >= 0 || errno != EINTR) return;
    }
}

// ---- the spawn -------------------------------------------------------------------

// Starts path with argv: standard input in_rd, output and error out_wr, no
// other descriptor, an empty signal mask, SIGTERM and SIGPIPE at their
// defaults (an ignored SIGPIPE inherited from the host would keep cat alive
// on a closed output), in a process group of its own.  glibc spawns by a
// vfork-style clone, so the cost does not grow with the host's memory.
// Returns 0 or an error number.
int spawn_child(pid_t *pid, const char *path, char *const argv[], char *const envp[], int in_rd, int out_wr) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return ENOMEM;
    }
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGPIPE);
    int rc = posix_spawn_file_actions_adddup2(&fa, in_rd, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_wr, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa, out_wr, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &dfl);
    // Signals to the host's process group (a terminal's Ctrl-C or hangup, a
    // kill of the job) would end the inhibitor under a host that survives
    // them; it ends with the host through its input instead.  Its standard
    // descriptors are pipes, so being out of the terminal's foreground group
    // never stops it.
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = tav_sys.posix_spawn(pid, path, &fa, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

// Opens the child's pidfd above 2, close-on-exec.  Returns -1 where the
// kernel has none, or none usable for reaping (Linux 5.3 has pidfd_open but
// not waitid(P_PIDFD)).
int open_child_pidfd(pid_t pid) {
    int pidfd = tav_sys.pidfd_open(pid, 0);
    if (pidfd < 0 || !tav_move_above_stdio(pidfd)) return -1;
    siginfo_t probe;
    if (tav_sys.waitid(P_PIDFD, static_cast<id_t>(pidfd), &probe, WEXITED | WNOHANG | WNOWAIT) != 0 &&
        errno == EINVAL) {
        tav_safe_close(pidfd);
        return -1;
    }
    tav_sys.fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    return pidfd;
}

// Records a started child with the ends of its pipes that stay with us, and
// what identifies it: its pidfd, or without one its identity.
void record_child(pid_t pid, int in_wr, int out_rd) {
    cur().child.pid = pid;
    __atomic_store_n(&g_child_pids[cur().place], pid, __ATOMIC_RELAXED);
    cur().child.input = in_wr;
    cur().child.output = out_rd;
    cur().child.owner = getpid();  // getpid() cannot fail: outside the seam
    cur().child.pidfd = open_child_pidfd(pid);
    // posix_spawn returns once the exec has happened, so the name read here
    // is already the program's, and systemd-inhibit never execs again.
    if (cur().child.pidfd < 0) tav_proc_identity(pid, 1, &cur().child.id);
    else cur().child.id.pid = 0;
    tav_sys.fcntl(cur().child.output, F_SETFL, O_NONBLOCK);
}

int is_exec_error(int e) {
    return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP || e == EISDIR || e == ETXTBSY ||
           e == ENAMETOOLONG || e == EPERM || e == ELIBBAD;
}

// start_child with the child's environment envp.
int start_child_with(const char *path, char *const argv[], char *const envp[]) {
    int in[2], out[2];
    if (tav_pipe_above_stdio(in, O_CLOEXEC) != 0) {
        tav_fail_pipe_failed(std::strerror(errno));
        return -1;
    }
    if (tav_pipe_above_stdio(out, O_CLOEXEC) != 0) {
        tav_fail_pipe_failed(std::strerror(errno));
        tav_safe_close(in[0]);
        tav_safe_close(in[1]);
        return -1;
    }
    const char marker = kMarker;
    (void)!tav_sys.write(in[1], &marker, 1);  // an empty pipe holds a byte
    cur().child.spawned_ms = tav_now_ms();
    pid_t pid = -1;
    const int rc = spawn_child(&pid, path, argv, envp, in[0], out[1]);
    tav_safe_close(in[0]);
    tav_safe_close(out[1]);
    if (rc != 0) {
        tav_safe_close(in[1]);
        tav_safe_close(out[0]);
        if (!is_exec_error(rc)) {
            tav_fail_fork_failed(std::strerror(rc));
            return -1;
        }
        tav_fail_cannot_run(path, std::strerror(rc));
        return 1;
    }
    record_child(pid, in[1], out[0]);
    return 0;
}

}  // namespace

int start_child(const char *path, char *const argv[]) {
    char **envp = child_environment();
    if (!envp) {
        tav_fail_out_of_memory();
        return -1;
    }
    const int rc = start_child_with(path, argv, envp);
    std::free(envp);
    return rc;
}

bool child_is_ours() { return cur().child.pid > 0 && getpid() == cur().child.owner; }  // getpid: cannot fail

// Through the pidfd the reap can only ever collect this very process.
int reap_nohang() {
    if (cur().child.pidfd < 0 && !child_unreaped_by_pid(cur().child.pid)) return 1;
    for (;;) {
        siginfo_t info;
        const int r = wait_on_child(&info, WEXITED | WNOHANG);
        if (r == 0) {
            if (info.si_pid == 0) return 0;
            note_end(info);
            return 1;
        }
        if (errno != EINTR) return 1;  // ECHILD: reaped by the host, gone for us
    }
}

// Closing its input ends cat, and systemd-inhibit reaps it and exits about a
// millisecond later.  Signalled first, systemd-inhibit would often die before
// reaping cat and leave it to whoever adopts orphans; so SIGTERM only goes to
// a child that has not ended by itself shortly after the close, and SIGKILL
// after about a second more.
void end_child() {
    cur().child.input = tav_safe_close(cur().child.input);
    if (!wait_child_end(kEofGraceMs) && signal_own_child(SIGTERM) && !wait_child_end(kTermGraceMs)) {
        if (signal_own_child(SIGKILL)) reap_blocking();
    }
}

void drop_child() {
    cur().child.input = tav_safe_close(cur().child.input);
    cur().child.output = tav_safe_close(cur().child.output);
    cur().child.pidfd = tav_safe_close(cur().child.pidfd);
    cur().child.pid = -1;
    __atomic_store_n(&g_child_pids[cur().place], -1, __ATOMIC_RELAXED);  // lock-free: fine in a signal handler
}

}  // namespace tav_inhibit

extern "C" int tav_plat_inhibit_child(void) { return __atomic_load_n(&tav_inhibit::g_child_pids[0], __ATOMIC_RELAXED); }
