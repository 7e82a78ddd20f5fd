// SPDX-License-Identifier: MIT
// Processes in /proc: the lookup by name (comm or first argument, or any
// argument for a script's name), which passes over the inhibitor's own
// processes, the liveness test, and the one identity (start time and name)
// that tells a pid's process apart from a later one, for the inhibitor's
// child and the watched process alike; and the two looks of a grace's wait
// (proc_events.cpp): one pid, and a walk that reads command lines only where
// a process is new or renamed.

#include "common/tav_fd.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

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
    int fd = tav_sys.openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || !tav_move_above_stdio(fd)) return -1;  // off 0-2 even for a moment
    const ssize_t n = read_retry(fd, buf, size - 1);
    tav_safe_close(fd);
    if (n < 0) return -1;
    buf[n] = '\0';
    return n;
}

// Owns a DIR stream for the length of one lookup.
struct dir_handle {
    DIR *dir;
    explicit dir_handle(DIR *d) : dir(d) {}
    ~dir_handle() {
        if (dir) closedir(dir);  // outside the seam, as close() is
    }
    dir_handle(const dir_handle &) = delete;
    dir_handle &operator=(const dir_handle &) = delete;
};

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

// Whether an argument among the n bytes of a command line in buf, after its
// last '/', equals name (len bytes, not empty, without '/'; so an empty
// argument, or one ending in '/', matches nothing).  cut: buf is full, so an
// argument without its NUL at the end may go on past it and is not judged.
bool some_arg_names(const char *buf, size_t n, bool cut, const char *name, size_t len) {
    const char *p = buf;
    const char *const end = buf + n;
    while (p < end) {
        const char *nul = static_cast<const char *>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        if (!nul && cut) return false;
        const char *arg_end = nul ? nul : end;  // the whole file: its last argument lacks a NUL
        // The argument's last len bytes, from its start or a '/': as name
        // holds no '/', that is its part after the last '/', whole.
        if (static_cast<size_t>(arg_end - p) >= len) {
            const char *base = arg_end - len;
            if ((base == p || base[-1] == '/') && std::memcmp(base, name, len) == 0) return true;
        }
        p = arg_end + 1;
    }
    return false;
}

// Whether the command line file rel (relative to dirfd) names name by match:
// its first argument after the last '/', or with TAV_MATCH_ARGS any argument
// of its first page so.  Reads a page at a time up to the first NUL (or the
// end, for a process that rewrote its arguments); one page almost always
// holds it.  Later arguments are looked at in the first page alone: those
// past its 4096 bytes are not judged, so that a lookup stays one read per
// process.  0 when the file cannot be opened or read, or is empty (kernel
// threads, ended processes).
int cmdline_names(int dirfd, const char *rel, const char *name, int match) {
    int fd = tav_sys.openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 || !tav_move_above_stdio(fd)) return 0;
    const size_t len = std::strlen(name);
    arg0_match m = {name, len, 0, false};
    const bool any_arg = match == TAV_MATCH_ARGS && !std::memchr(name, '/', len);  // a '/': comm alone
    char page[kCmdlinePage];
    bool any = false;
    int verdict = -1;
    while (verdict < 0) {
        const ssize_t n = read_retry(fd, page, sizeof page);
        if (n <= 0) {
            verdict = n == 0 && any ? arg0_feed(m, "", 1) : 0;
            break;
        }
        const size_t got = static_cast<size_t>(n);
        if (!any && any_arg && some_arg_names(page, got, got == sizeof page, name, len)) {
            verdict = 1;
            break;
        }
        any = true;
        verdict = arg0_feed(m, page, got);
    }
    tav_safe_close(fd);
    return verdict == 1;
}

// Reads the parent (field 4) and process group (field 5) of pid from its
// stat file under dirfd.  Returns 0, or -1 when it is gone or unreadable.
int parent_and_group(int dirfd, int pid, int *ppid, int *pgrp) {
    char path[48];
    char text[1024];
    std::snprintf(path, sizeof path, "%d/stat", pid);
    if (read_small_file(dirfd, path, text, sizeof text) <= 0) return -1;
    // The name may hold spaces and parentheses: fields count from its end.
    const char *p = std::strrchr(text, ')');
    return p && std::sscanf(p + 1, " %*c %d %d", ppid, pgrp) == 2 ? 0 : -1;
}

constexpr int kMaxAncestors = 64;  // parents looked at, against a loop of reused pids

// Whether pid is one of the library's inhibitor children or runs under one
// (the cat of systemd-inhibit): the child, a member of the process group it
// leads, or a process with it among its parents.  The walk up stops at the caller.
bool runs_under_inhibitor(int dirfd, int pid, int self) {
    int children[1 + 64];
    const int n = tav_plat_inhibit_children(children, static_cast<int>(sizeof children / sizeof children[0]));
    if (n == 0) return false;
    auto is_child = [&](int p) {
        for (int c = 0; c < n; ++c)
            if (children[c] == p) return true;
        return false;
    };
    for (int i = 0; i < kMaxAncestors && pid > 1 && pid != self; ++i) {
        int ppid = 0, pgrp = 0;
        if (is_child(pid)) return true;
        if (parent_and_group(dirfd, pid, &ppid, &pgrp) != 0) return false;
        if (is_child(pgrp)) return true;
        pid = ppid;
    }
    return false;
}

// Reads the comm of pid under dfd into text (size bytes), the newline cut
// off.  Returns false, with text "", when it cannot be read.
bool read_comm(int dfd, int pid, char *text, size_t size) {
    char path[64];
    std::snprintf(path, sizeof path, "%d/comm", pid);
    if (read_small_file(dfd, path, text, size) <= 0) {
        text[0] = '\0';
        return false;
    }
    text[std::strcspn(text, "\n")] = '\0';
    return true;
}

// Whether pid's command line names name by match (cmdline_names).
bool cmdline_is(int dfd, int pid, const char *name, int match) {
    char path[64];
    static_assert(sizeof path >= sizeof "2147483647/cmdline");
    std::snprintf(path, sizeof path, "%d/cmdline", pid);
    return cmdline_names(dfd, path, name, match);
}

// Whether a lookup may start: a name that is not empty, a known match.
bool lookup_valid(const char *name, int match) {
    return name && name[0] && (match == TAV_MATCH_NAME || match == TAV_MATCH_ARGS);
}

// Parses a /proc entry's name as a pid; 0 unless it is all digits, without a
// leading zero, and positive as an int.
int entry_pid(const char *d_name) {
    if (d_name[0] < '1' || d_name[0] > '9') return 0;
    char *end = nullptr;
    const long value = std::strtol(d_name, &end, 10);
    const int pid = static_cast<int>(value);
    return *end == '\0' && pid > 0 ? pid : 0;
}

// Whether seen (ascending by pid; *at is where the last look stopped) holds
// pid with the same comm (its first 19 bytes).  Moves *at forward: the walk
// is in ascending order.
bool seen_same(const tav_proc_seen *seen, int count, int *at, int pid, const char *comm) {
    while (*at < count && seen[*at].pid < pid) ++*at;
    return *at < count && seen[*at].pid == pid && std::strncmp(seen[*at].comm, comm, sizeof seen[*at].comm - 1) == 0;
}

}  // namespace

extern "C" {

int tav_proc_identity(pid_t pid, int with_name, tav_proc_id *out) {
    out->pid = 0;
    out->start = 0;
    out->comm[0] = '\0';
    char path[48];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (read_small_file(AT_FDCWD, path, text, sizeof text) <= 0) return -1;
    // The name may hold spaces and parentheses: fields count from its end.
    const char *open_paren = std::strchr(text, '(');
    const char *p = std::strrchr(text, ')');
    if (!open_paren || !p || p < open_paren) return -1;
    char comm[sizeof out->comm];
    std::snprintf(comm, sizeof comm, "%.*s", static_cast<int>(p - open_paren - 1), open_paren + 1);
    for (int field = 2; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
    if (!p) return -1;
    char *end = nullptr;
    const unsigned long long start = std::strtoull(p + 1, &end, 10);
    if (end == p + 1) return -1;
    out->pid = pid;
    out->start = start;
    if (with_name) std::memcpy(out->comm, comm, sizeof comm);
    return 0;
}

int tav_proc_same(const tav_proc_id *id) {
    if (id->pid <= 0) return 0;
    const bool by_name = id->comm[0] != '\0';
    tav_proc_id now;
    if (tav_proc_identity(id->pid, by_name, &now) != 0) return 0;
    return now.start == id->start && (!by_name || std::strcmp(now.comm, id->comm) == 0) ? 1 : 0;
}

int tav_plat_pid_alive(int pid) {
    tav_no_cancel no_cancel;
    if (pid <= 0) return 0;
    if (tav_sys.kill(pid, 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}

int tav_plat_find_process(const char *name) { return tav_proc_find(name, TAV_MATCH_NAME); }

int tav_proc_find(const char *name, int match) {
    tav_no_cancel no_cancel;
    if (!lookup_valid(name, match)) return -1;
    const pid_t self = getpid();  // never the caller itself (getpid cannot fail)
    dir_handle proc(tav_sys.opendir("/proc"));
    if (!proc.dir) return -1;
    // dirfd of an open stream and readdir stay outside the seam: the first
    // cannot fail, and for readdir the end of the listing and a failure end
    // the lookup alike; a failing opendir stands for an unreadable /proc.
    const int dfd = dirfd(proc.dir);
    char text[256];
    while (const dirent *ent = readdir(proc.dir)) {
        const int pid = entry_pid(ent->d_name);
        if (pid <= 0 || pid == self) continue;
        // Comm: its first line, the newline cut off, must equal name; else
        // the command line's first argument (or any) after the last '/'.
        const bool named = (read_comm(dfd, pid, text, sizeof text) && std::strcmp(text, name) == 0) ||
                           cmdline_is(dfd, pid, name, match);
        // A hold bound to the inhibitor's own processes would keep itself
        // going; the parents are read only for a process of the name.
        if (named && !runs_under_inhibitor(dfd, pid, self)) return pid;
    }
    return -1;
}

int tav_proc_named(int proc_fd, int pid, const char *name, int match) {
    tav_no_cancel no_cancel;
    const pid_t self = getpid();
    if (pid <= 0 || pid == self || !lookup_valid(name, match)) return 0;
    int dfd = proc_fd;
    if (dfd < 0 && (dfd = tav_proc_open()) < 0) return 0;
    char text[256];
    const bool named = (read_comm(dfd, pid, text, sizeof text) && std::strcmp(text, name) == 0) ||
                       cmdline_is(dfd, pid, name, match);
    const bool ours = named && !runs_under_inhibitor(dfd, pid, self);
    if (proc_fd < 0) tav_safe_close(dfd);
    return ours ? 1 : 0;
}

int tav_proc_open(void) {
    int fd = tav_sys.openat(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 && tav_move_above_stdio(fd) ? fd : -1;
}

int tav_proc_scan(const char *name, const tav_proc_seen *seen, int seen_count, tav_proc_seen *out, int out_cap,
                  int *out_count, int match) {
    tav_no_cancel no_cancel;
    *out_count = 0;
    if (!lookup_valid(name, match)) return -1;
    const pid_t self = getpid();
    dir_handle proc(tav_sys.opendir("/proc"));
    if (!proc.dir) return -1;
    const int dfd = dirfd(proc.dir);
    char text[256];
    int at = 0;
    while (const dirent *ent = readdir(proc.dir)) {
        const int pid = entry_pid(ent->d_name);
        if (pid <= 0 || pid == self) continue;
        read_comm(dfd, pid, text, sizeof text);  // "" when unreadable: the command line decides
        bool named = std::strcmp(text, name) == 0;
        // A process met before under the same comm has, as a rule, the
        // same arguments: an exec names the process after its new
        // program.  An exec of the same program (an interpreter's of
        // another script among them), or a process rewriting its
        // arguments, is left to the caller's walks that pass no seen.
        if (!named && !seen_same(seen, seen_count, &at, pid, text)) named = cmdline_is(dfd, pid, name, match);
        if (named && !runs_under_inhibitor(dfd, pid, self)) return pid;
        // Past out_cap a pid goes unrecorded, and the next walk reads its
        // command line again.
        if (*out_count < out_cap) {
            tav_proc_seen &rec = out[(*out_count)++];
            rec.pid = pid;
            // Cut to the record; the precision tells the compiler so.
            std::snprintf(rec.comm, sizeof rec.comm, "%.*s", static_cast<int>(sizeof rec.comm - 1), text);
        }
    }
    return -1;
}

}  // extern "C"
