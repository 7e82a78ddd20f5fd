// SPDX-License-Identifier: MIT
// The sleep inhibitor: finding systemd-inhibit (or elogind-inhibit) and cat,
// the spawn chain of the child, the grant check, its end and reaping, the
// reasons of a stub inhibitor, and the retake; where no program can hold it
// (inside a Flatpak sandbox, or with none found), the Inhibit portal
// (portal.cpp), whose answers tav_plat_inhibit_poll() turns into events.  The state is touched only
// through the interface in platform.h, which the hold core serialises.

#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/platform.h"
#include "platform/portal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// The child is started by posix_spawn, which closes every other descriptor
// through posix_spawn_file_actions_addclosefrom_np: glibc 2.34 or later (the
// top-level CMakeLists.txt checks it at configure time).
#if defined(__GLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 34))
#error "velmora_tavrin needs glibc 2.34 or later (posix_spawn_file_actions_addclosefrom_np)"
#endif

namespace {

constexpr size_t kCandidateSize = 512;
constexpr size_t kOutputSize = 512;
constexpr size_t kCommSize = 64;  // a process name in /proc: 16 bytes, more for kernel threads
constexpr int kStartCheckMs = 100;
constexpr int kEofGraceMs = 50;
constexpr int kTermGraceMs = 1000;
// Written into the child's standard input before it starts: cat, which
// systemd-inhibit runs only once logind has granted the inhibitor, echoes it.
// A control byte that systemd-inhibit's own messages never contain.
constexpr char kMarker = '\x06';

// Inhibitor state; touched only by the functions of the interface, which the
// hold core serialises under its lock.
pid_t g_inhibit_child = -1;   // the systemd-inhibit child while one runs
// g_inhibit_child for the lookup by name, which the watcher makes without the
// core's lock.
std::atomic<pid_t> g_child_shown{-1};
int g_inhibit_pidfd = -1;     // pidfd of the child, where the kernel has them
int g_inhibit_pipe = -1;      // write end of the child's standard input
int g_inhibit_out = -1;       // read end (non-blocking) of its output and error
pid_t g_inhibit_owner = -1;   // the process that started the child
unsigned long long g_inhibit_start;  // its start time (/proc stat), without pidfds
char g_inhibit_comm[kCommSize];      // and its name there
int64_t g_spawned_ms;         // when it was started
char g_output[kOutputSize];   // what it wrote, the marker and colour codes left out
size_t g_output_len;
int g_escape;                 // 1 after an ESC of the output, 2 inside its "ESC [" sequence
int g_end_how;                // how the reaped child ended: CLD_* code, 0 unknown
int g_end_code;               // its exit status or signal
int g_kinds;                  // the last take's arguments, for the retake
tav_inhibit_info g_info = {TAV_INHIBIT_NONE, 0, -1, 0, "", "", "", "", "", ""};
int g_portal;                 // the current take is the portal's
int g_portal_no_program;      // and the way only because no program was found (said in its reasons)
int g_bare;                   // a bare take (tav_plat_inhibit_on): no watcher hears a portal

// The inhibitor programs, in the order they are looked for: systemd's, then
// elogind's, which takes the same command line and answers the same way.
constexpr const char *kInhibitPrograms[] = {"systemd-inhibit", "elogind-inhibit"};

// Whether path names a regular file that this process may execute.  A
// directory passes access(X_OK) for root, yet cannot be executed.  access()
// has no seam entry: a failing stat already covers a file that is not there.
int is_executable_file(const char *path) {
    struct stat st;
    return tav_sys.stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Forms "DIR/NAME" from the len bytes at dir into cand (kCandidateSize
// bytes).  Returns 0 when it does not fit whole: a cut candidate would name
// some other file.
int path_candidate(char *cand, const char *dir, size_t len, const char *name) {
    if (len >= kCandidateSize) return 0;
    const int n = std::snprintf(cand, kCandidateSize, "%.*s/%s", static_cast<int>(len), dir, name);
    return n > 0 && static_cast<size_t>(n) < kCandidateSize;
}

// Searches /usr/bin, /bin and /usr/local/bin, then PATH, for an executable
// program name.  Returns 1 with the path in found (kCandidateSize bytes), 0
// when none is.  PATH is walked in place, so no length of it is cut; only
// absolute elements count: an empty or relative one would make the current
// directory choose the program.
int find_program(const char *name, char *found) {
    static const char *const dirs[] = {"/usr/bin", "/bin", "/usr/local/bin"};
    for (const char *d : dirs) {
        if (path_candidate(found, d, std::strlen(d), name) && is_executable_file(found)) return 1;
    }
    const char *path = getenv("PATH");
    if (!path) return 0;
    for (const char *dir = path; *dir;) {
        const size_t len = std::strcspn(dir, ":");
        if (len > 0 && dir[0] == '/' && path_candidate(found, dir, len, name) && is_executable_file(found)) return 1;
        dir += len;
        if (*dir == ':') ++dir;
    }
    return 0;
}

// Finds systemd-inhibit, else elogind-inhibit, the way find_program does.
// Returns the program's name (a constant) with its path in found, or NULL
// when neither is there.
const char *find_inhibit_program(char *found) {
    for (const char *program : kInhibitPrograms) {
        if (find_program(program, found)) return program;
    }
    return nullptr;
}

// Whether a host variable stays out of the child's environment: SYSTEMD_LOG_*
// (a debugging level there would turn systemd-inhibit's one line of refusal
// into pages of log, and the reason into one of them) and the locale ones,
// which the child gets as kChildLocale alone.
bool kept_from_child(const char *var) {
    return std::strncmp(var, "SYSTEMD_LOG_", 12) == 0 || std::strncmp(var, "LC_", 3) == 0 ||
           std::strncmp(var, "LANG=", 5) == 0 || std::strncmp(var, "LANGUAGE=", 9) == 0;
}

// The child's whole locale.  Its messages are kept as reasons in English
// anyway; C.UTF-8 keeps the host's UTF-8 texts in them as they are, and is
// built into the C library (no locale files to open; where it is not, the
// child falls back to plain C, which is still readable).
char kChildLocale[] = "LC_ALL=C.UTF-8";

// The environment of the child: the host's without the variables of
// kept_from_child, and kChildLocale.  Returns a heap array of the host's own
// strings for std::free, or NULL when out of memory.
char **child_environment() {
    size_t n = 0;
    while (environ && environ[n]) ++n;
    auto **out = static_cast<char **>(std::malloc((n + 2) * sizeof(char *)));
    if (!out) return nullptr;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i)
        if (!kept_from_child(environ[i])) out[k++] = environ[i];
    out[k++] = kChildLocale;
    out[k] = nullptr;
    return out;
}

// ---- the child: identity, reaping, signals -----------------------------------

// Returns what tells process pid apart from a later one with the same pid:
// its start time (field 22 of /proc/PID/stat, in clock ticks since boot) and
// its name (field 2).  A tick is 10 ms, so the name separates a process
// started within the same tick.  0 when the file cannot be read.
unsigned long long proc_identity(pid_t pid, char (&name)[kCommSize]) {
    unsigned long long start = 0;
    return tav_proc_identity(pid, &start, name, sizeof name) == 0 ? start : 0;
}

// Without a pidfd: 1 while pid is still our own unreaped child (running or
// ended), 0 once it is not (reaped by the host, or the pid now belongs to
// another child of the host, told apart by its start time).  Peeks only.
int child_unreaped_by_pid(pid_t pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do r = tav_sys.waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    while (r < 0 && errno == EINTR);
    if (r < 0) return 0;
    if (g_inhibit_start == 0) return 1;  // not known: the pid alone decides
    char name[kCommSize];
    return proc_identity(pid, name) == g_inhibit_start &&
           (g_inhibit_comm[0] == '\0' || std::strcmp(name, g_inhibit_comm) == 0);
}

void note_end(const siginfo_t &info) {
    g_end_how = info.si_code;
    g_end_code = info.si_status;
}

// One waitid on the child with flags: through its pidfd when there is one,
// else by pid.  Returns waitid's result, with info cleared first.
int wait_on_child(siginfo_t *info, int flags) {
    std::memset(info, 0, sizeof *info);
    if (g_inhibit_pidfd >= 0) return tav_sys.waitid(P_PIDFD, static_cast<id_t>(g_inhibit_pidfd), info, flags);
    return tav_sys.waitid(P_PID, static_cast<id_t>(g_inhibit_child), info, flags);
}

// Reaps the child without blocking.  Returns 1 when it has ended (reaped now,
// or no longer ours to reap), 0 while it still runs.  Through the pidfd the
// reap can only ever collect this very process.
int reap_nohang() {
    if (g_inhibit_pidfd < 0 && !child_unreaped_by_pid(g_inhibit_child)) return 1;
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

// Waits up to timeout_ms for the child to end.  Returns 1 when it has ended,
// 0 when it still runs.
int wait_child_end(int timeout_ms) {
    const int64_t until = tav_now_ms() + timeout_ms;
    int pause_ms = 1;
    for (;;) {
        if (reap_nohang()) return 1;
        const int64_t left = until - tav_now_ms();
        if (left <= 0) return 0;
        if (g_inhibit_pidfd >= 0) {
            // Readable once the process has ended; the next reap collects it.
            pollfd p = {g_inhibit_pidfd, POLLIN, 0};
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
    if (g_inhibit_pidfd >= 0 && tav_sys.pidfd_send_signal(g_inhibit_pidfd, sig, nullptr, 0) == 0) return 1;
    return tav_sys.kill(g_inhibit_child, sig) == 0;
}

// Reaps the child, blocking until it has ended.
void reap_blocking() {
    if (g_inhibit_pidfd < 0 && !child_unreaped_by_pid(g_inhibit_child)) return;
    for (;;) {
        siginfo_t info;
        const int r = wait_on_child(&info, WEXITED);
        if (r == 0) note_end(info);
        if (r >= 0 || errno != EINTR) return;
    }
}

// Ends the child that this process started: closing its input ends cat, and
// systemd-inhibit reaps it and exits about a millisecond later.  Signalled
// first, systemd-inhibit would often die before reaping cat and leave it to
// whoever adopts orphans; so SIGTERM only goes to a child that has not ended
// by itself shortly after the close, and SIGKILL after about a second more.
void end_child() {
    g_inhibit_pipe = tav_safe_close(g_inhibit_pipe);
    if (!wait_child_end(kEofGraceMs) && signal_own_child(SIGTERM) && !wait_child_end(kTermGraceMs)) {
        if (signal_own_child(SIGKILL)) reap_blocking();
    }
}

// Closes every descriptor of the child and forgets it (state unchanged).
// Async-signal-safe.
void drop_child() {
    g_inhibit_pipe = tav_safe_close(g_inhibit_pipe);
    g_inhibit_out = tav_safe_close(g_inhibit_out);
    g_inhibit_pidfd = tav_safe_close(g_inhibit_pidfd);
    g_inhibit_child = -1;
    g_child_shown.store(-1, std::memory_order_relaxed);  // lock-free: fine in a signal handler
    g_info.pid = 0;
}

// ---- the child's output and the reasons --------------------------------------

// Whether byte c of the child's output belongs to a terminal control
// sequence (ESC, or "ESC [" up to its final byte): elogind-inhibit colours its
// messages even into a pipe, and the reason is plain text.
bool in_escape(char c) {
    if (g_escape == 1) {
        g_escape = c == '[' ? 2 : 0;
        return true;
    }
    if (g_escape == 2) {
        if (c >= 0x40 && c <= 0x7E) g_escape = 0;
        return true;
    }
    if (c != '\x1b') return false;
    g_escape = 1;
    return true;
}

// Reads what the child wrote, without blocking, keeping text other than the
// marker and control sequences.  Returns 1 when the marker was seen, -1 at
// end of file (or an error), 0 when nothing more is there now.
int read_output() {
    char buf[256];
    for (;;) {
        const ssize_t n = tav_sys.read(g_inhibit_out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == kMarker) return 1;
            if (in_escape(buf[i])) continue;
            if (g_output_len + 1 < sizeof g_output) g_output[g_output_len++] = buf[i];
        }
    }
}

// Copies the first line of what the child wrote into out, trimmed, as the
// bytes it wrote (the reason's formatting escapes and cuts them).  Returns
// its length.
size_t first_output_line(char *out, size_t size) {
    size_t b = 0, e = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < g_output_len && blank(g_output[b])) ++b;
    for (e = b; e < g_output_len && g_output[e] != '\n' && g_output[e] != '\0';) ++e;
    while (e > b && (g_output[e - 1] == ' ' || g_output[e - 1] == '\t' || g_output[e - 1] == '\r')) --e;
    if (e - b > size - 1) e = b + size - 1;
    std::memcpy(out, g_output + b, e - b);
    out[e - b] = '\0';
    return e - b;
}

// Writes how the reaped child ended ("exit status N", "killed by signal N").
void describe_end(char *out, size_t size) {
    if (g_end_how == CLD_EXITED)
        std::snprintf(out, size, "exit status %d", g_end_code);
    else if (g_end_how == CLD_KILLED || g_end_how == CLD_DUMPED)
        std::snprintf(out, size, "killed by signal %d", g_end_code);
    else
        std::snprintf(out, size, "%s", "reaped elsewhere");
}

// The words of logind's refusal in a line of systemd-inhibit ("Failed to
// inhibit: Access denied" gives "Access denied"), or NULL when the line tells
// of something else (no login manager, no bus, a timeout).
const char *refusal_words(const char *line) {
    static const char kPrefix[] = "Failed to inhibit: ";
    if (std::strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) return nullptr;
    const char *words = line + sizeof kPrefix - 1;
    // What polkit and logind answer a caller they turn away, and logind's
    // "busy" answer while a sleep operation runs.
    static const char *const kRefusals[] = {"Access denied", "Permission denied", "authentication",
                                            "not allowed", "already running", "Operation not permitted"};
    for (const char *r : kRefusals)
        if (std::strstr(words, r)) return words;
    return nullptr;
}

// Enters stub mode with a reason.  A child that ended before its grant is
// explained by its own words when it wrote any (a refusal by logind named as
// one); a held one that ended by how it ended, then its words.
void set_stub(int was_held) {
    char line[TAV_REASON_SIZE];
    char how[48];
    const size_t n = first_output_line(line, sizeof line);
    describe_end(how, sizeof how);
    tav_reason_scope into(g_info.reason);
    if (!was_held && n > 0) {
        if (const char *words = refusal_words(line)) tav_fail_login_refused(words);
        else tav_fail("%s", line);  // its own words, the reason's format applied
    } else {
        tav_fail_inhibit_ended(g_info.program[0] ? g_info.program : kInhibitPrograms[0], how, n ? ": " : "", line);
    }
    g_info.state = TAV_INHIBIT_STUB;
}

// ---- the take -------------------------------------------------------------------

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
// what identifies it: its pidfd, or without one its start time.
void record_child(pid_t pid, int in_wr, int out_rd) {
    g_inhibit_child = pid;
    g_child_shown.store(pid, std::memory_order_relaxed);
    g_inhibit_pipe = in_wr;
    g_inhibit_out = out_rd;
    g_inhibit_owner = getpid();  // getpid() cannot fail: outside the seam
    g_inhibit_pidfd = open_child_pidfd(pid);
    // posix_spawn returns once the exec has happened, so the name read here
    // is already the program's.
    g_inhibit_start = g_inhibit_pidfd < 0 ? proc_identity(pid, g_inhibit_comm) : 0;
    tav_sys.fcntl(g_inhibit_out, F_SETFL, O_NONBLOCK);
    g_info.pid = pid;
}

int is_exec_error(int e) {
    return e == ENOENT || e == EACCES || e == ENOEXEC || e == ENOTDIR || e == ELOOP || e == EISDIR || e == ETXTBSY ||
           e == ENAMETOOLONG || e == EPERM || e == ELIBBAD;
}

// start_child with the child's environment envp.
int start_child_with(const char *path, char *cat_path, char *const envp[]) {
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
    char *const argv[] = {g_info.program, const_cast<char *>("--what"), g_info.what,
                          const_cast<char *>("--who"), g_info.who, const_cast<char *>("--why"), g_info.why,
                          const_cast<char *>("--mode"), const_cast<char *>("block"), cat_path, nullptr};
    g_spawned_ms = tav_now_ms();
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

// Starts the inhibitor program at path on two pipes, running cat at cat_path: its
// input holds the marker already, so the host never writes to a pipe whose
// reader may be gone.  Returns 0 with the child recorded, 1 for an exec
// failure (stub, reason set), -1 when nothing could be started (failure set).
int start_child(const char *path, char *cat_path) {
    char **envp = child_environment();
    if (!envp) {
        tav_fail_out_of_memory();
        return -1;
    }
    const int rc = start_child_with(path, cat_path, envp);
    std::free(envp);
    return rc;
}

// The child has been granted the inhibitor: state held, the wait recorded.
void set_held() {
    g_info.state = TAV_INHIBIT_HELD;
    g_info.granted_ms = tav_now_ms() - g_spawned_ms;
}

// The echo has been read: returns 1 when the child that was granted still
// runs, so that the grant holds.  The echo proves only that logind granted
// it once; a child killed just after the grant leaves a cat behind that
// echoes the marker on its way out, and that inhibitor went with the child.
// Such a child is reaped and the state is stub, as for a held inhibitor that
// ended (returns 0).
int take_grant() {
    if (!reap_nohang()) return 1;
    read_output();
    drop_child();
    set_stub(1);
    return 0;
}

// The child ended, or closed its output, before any grant: ended for good
// (reaped, after the release steps if it lingers), stub with its words.
void fail_pending() {
    while (read_output() == 0 && !reap_nohang()) {
        pollfd p = {g_inhibit_out, POLLIN, 0};
        if (tav_sys.poll(&p, 1, kEofGraceMs) <= 0) break;
    }
    end_child();
    drop_child();
    set_stub(0);
}

// The start check: waits at most 100 ms after the spawn for the echo (held),
// end of file or the child's end (stub); no answer by then leaves it pending.
void grant_check() {
    g_info.state = TAV_INHIBIT_PENDING;
    for (;;) {
        const int r = read_output();
        if (r == 1) {
            if (take_grant()) set_held();
            return;
        }
        if (r < 0) return fail_pending();
        if (reap_nohang()) {
            read_output();
            drop_child();
            return set_stub(0);
        }
        const int64_t left = g_spawned_ms + kStartCheckMs - tav_now_ms();
        if (left <= 0) return;
        pollfd p[2] = {{g_inhibit_out, POLLIN, 0}, {g_inhibit_pidfd, POLLIN, 0}};
        // Without a pidfd the child's end shows through its output only, or
        // through the reap above: look again at least every 10 ms then.
        const int64_t slice = g_inhibit_pidfd >= 0 ? left : (left < 10 ? left : 10);
        tav_sys.poll(p, g_inhibit_pidfd >= 0 ? 2 : 1, static_cast<int>(slice));
    }
}

// Asks the portal (see portal.h): pending until the watcher has its answer.
// It is told suspend, and idle when the display is to stay on; the name in
// g_info.why goes as the reason.
void take_portal(int kinds, bool no_program) {
    g_portal = 1;
    g_portal_no_program = no_program;
    std::snprintf(g_info.program, sizeof g_info.program, "%s", TAV_PORTAL_MECHANISM);
    std::snprintf(g_info.interface, sizeof g_info.interface, "%s", TAV_PORTAL_INTERFACE);
    const bool idle = (kinds & TAV_WHAT_IDLE) != 0;
    std::snprintf(g_info.what, sizeof g_info.what, "%s", idle ? "suspend:idle" : "suspend");
    tav_portal_take(TAV_PORTAL_SUSPEND | (idle ? TAV_PORTAL_IDLE : 0), g_info.why);
    g_info.state = TAV_INHIBIT_PENDING;
}

// Takes the inhibitor with the kinds and name in g_info (see the interface).
// With wait_for_grant 0 the start check is left to the watcher: the child is
// started and the take returns at once, pending.  Inside a sandbox, or where
// no program is found, the portal is asked instead when a session bus is
// there; it always answers later, on the watcher.
int take_inhibitor(int kinds, int wait_for_grant) {
    char found[kCandidateSize], cat[kCandidateSize];
    g_output_len = 0;
    g_escape = 0;
    g_end_how = g_end_code = 0;
    const char *program = find_inhibit_program(found);
    const bool sandboxed = tav_portal_sandboxed();
    if (!g_bare && (!program || sandboxed) && tav_portal_reachable()) {
        take_portal(kinds, !program && !sandboxed);
        return 0;
    }
    std::snprintf(g_info.interface, sizeof g_info.interface, "%s", "org.freedesktop.login1");
    if (!program) {
        tav_fail_inhibit_not_found();
        g_info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    std::snprintf(g_info.program, sizeof g_info.program, "%s", program);
    // The inhibitor program would look cat up in the host's PATH, which may
    // not hold it: found here as the inhibitor is, and given by its path.
    if (!find_program("cat", cat)) {
        tav_fail_cat_not_found();
        g_info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    const int rc = start_child(found, cat);
    if (rc < 0) return -1;
    if (rc > 0) {
        g_info.state = TAV_INHIBIT_STUB;
        return 0;
    }
    if (wait_for_grant) {
        grant_check();
    } else {
        g_info.state = TAV_INHIBIT_PENDING;
    }
    return 0;
}

// Takes over what the portal's last tav_portal_process() left: its answer
// (held, unconfirmed, or stub with the reason) or the loss of one it had
// given.  Returns a TAV_INHIBIT_EVENT_* code.
int portal_poll() {
    tav_portal_info p;
    tav_portal_get(&p);
    if (p.state == g_info.state) return TAV_INHIBIT_EVENT_NONE;
    if (tav_inhibit_kept(p.state) && g_info.state == TAV_INHIBIT_PENDING) {
        g_info.state = p.state;
        g_info.granted_ms = p.granted_ms;
        g_info.reason[0] = '\0';
        return TAV_INHIBIT_EVENT_GRANTED;
    }
    if (p.state != TAV_INHIBIT_STUB) return TAV_INHIBIT_EVENT_NONE;
    {
        tav_reason_scope into(g_info.reason);
        if (g_portal_no_program) tav_fail_no_program_portal(p.reason);
        else tav_fail("%s", p.reason);
    }
    g_info.state = TAV_INHIBIT_STUB;
    return TAV_INHIBIT_EVENT_LOST;
}

// Clears the record; the count of retakes goes with it (it is the hold's).
// Async-signal-safe.
void reset_info() {
    std::memset(&g_info, 0, sizeof g_info);
    g_info.granted_ms = -1;
}

}  // namespace

extern "C" {

int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size) {
    tav_no_cancel no_cancel;
    // The portal answers on the watcher, which a bare take has none of.
    g_bare = 1;
    const int rc = tav_plat_inhibit_take(keep_display ? TAV_WHAT_LID : 0, nullptr);
    g_bare = 0;
    if (rc != 0) return -1;
    if (mechanism_out && mechanism_size > 0)
        std::snprintf(mechanism_out, mechanism_size, "%s", tav_inhibit_mechanism(g_info));
    return 0;
}

void tav_plat_inhibit_off(void) {
    tav_no_cancel no_cancel;
    // A copy of the host made by fork without exec is not the child's parent:
    // it only drops its copies of the descriptors.
    if (g_inhibit_child > 0 && getpid() == g_inhibit_owner) end_child();  // getpid: cannot fail
    drop_child();
    if (g_portal) tav_portal_release();
    g_portal = 0;
    reset_info();
}

// Takes the inhibitor as tav_plat_inhibit_take does, recording retakes as
// the count of retakes so far; wait_for_grant as in take_inhibitor().  Every
// failure text of the take goes into the record's reason.  A failed retake
// keeps the record (its names for the next retake, the reason, state stub)
// and leaves the error slot alone; a failed first take puts its reason there
// and clears the record.
static int take_named(int kinds, const char *why, int wait_for_grant, int32_t retakes) {
    tav_plat_inhibit_off();
    g_info.retakes = retakes;
    g_kinds = kinds;
    tav_inhibit_name(&g_info, kinds, why);
    int rc;
    {
        tav_reason_scope into(g_info.reason);
        rc = take_inhibitor(kinds, wait_for_grant);
    }
    if (rc == 0) return 0;
    g_info.state = TAV_INHIBIT_STUB;
    const bool first_take = retakes == 0;  // a retake counts itself first
    if (first_take) {
        tav_fail("%s", g_info.reason);
        reset_info();
    }
    return -1;
}

int tav_plat_inhibit_take(int kinds, const char *why) { return take_named(kinds, why, 1, 0); }

int tav_plat_inhibit_retake(void) {
    char why[TAV_NAME_SIZE];
    std::snprintf(why, sizeof why, "%s", g_info.why);
    // The watcher calls this with g_mu held: the grant is not waited for here,
    // so that tav_status is not kept waiting; the watcher sees it arrive.
    return take_named(g_kinds, why, 0, g_info.retakes + 1);
}

void tav_plat_inhibit_get(tav_inhibit_info *out) { *out = g_info; }

int tav_plat_inhibit_child(void) { return g_child_shown.load(std::memory_order_relaxed); }

void tav_plat_inhibit_fds(int *child_fd, int *grant_fd) {
    *child_fd = g_inhibit_child > 0 ? g_inhibit_pidfd : -1;
    *grant_fd = g_info.state == TAV_INHIBIT_PENDING ? g_inhibit_out : -1;
}

int tav_plat_inhibit_poll(void) {
    if (g_portal) return portal_poll();
    if (g_inhibit_child <= 0 || getpid() != g_inhibit_owner) return TAV_INHIBIT_EVENT_NONE;
    if (g_info.state == TAV_INHIBIT_PENDING) {
        const int r = read_output();
        if (r == 1) {
            if (!take_grant()) return TAV_INHIBIT_EVENT_LOST;
            set_held();
            return TAV_INHIBIT_EVENT_GRANTED;
        }
        // End of file: nothing will come any more (cat never ran, so closing
        // the read end harms nobody) and a readable end must not spin the
        // watcher; the child's end follows.
        if (r < 0) g_inhibit_out = tav_safe_close(g_inhibit_out);
    }
    if (!reap_nohang()) return TAV_INHIBIT_EVENT_NONE;
    // Ended unasked.  Closing its input ends a cat that systemd-inhibit left
    // behind, which would keep the output pipe open for ever.
    const int was_held = g_info.state == TAV_INHIBIT_HELD;
    if (g_inhibit_out >= 0) read_output();
    drop_child();
    set_stub(was_held);
    return TAV_INHIBIT_EVENT_LOST;
}

int tav_plat_inhibit_manager_gone(void) {
    if (g_portal || g_inhibit_child <= 0 || getpid() != g_inhibit_owner) return 0;
    if (g_info.state != TAV_INHIBIT_HELD) return 0;  // a pending child fails by itself
    end_child();
    drop_child();
    {
        tav_reason_scope into(g_info.reason);
        tav_fail_manager_gone();
    }
    g_info.state = TAV_INHIBIT_STUB;
    return 1;
}

void tav_plat_inhibit_forget(void) {
    // drop_child and reset_info make only close() calls and plain stores:
    // this runs in a forked child, where another thread of the parent may
    // have been anywhere.
    drop_child();
    tav_portal_forget();
    g_portal = 0;
    reset_info();
}

}  // extern "C"
