// SPDX-License-Identifier: MIT
// Processes in /proc: the lookup by name (comm or first argument), the
// liveness test, and the identity (start time and name) of a pid.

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
    const int fd = tav_sys.openat(dirfd, rel, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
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
    tav_safe_close(fd);
    return verdict == 1;
}

}  // namespace

extern "C" {

int tav_proc_identity(pid_t pid, unsigned long long *start, char *name, size_t name_size) {
    char path[48];
    char text[1024];
    if (name_size > 0) name[0] = '\0';
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (read_small_file(AT_FDCWD, path, text, sizeof text) <= 0) return -1;
    // The name may hold spaces and parentheses: fields count from its end.
    const char *open_paren = std::strchr(text, '(');
    const char *p = std::strrchr(text, ')');
    if (!open_paren || !p || p < open_paren) return -1;
    if (name_size > 0) std::snprintf(name, name_size, "%.*s", static_cast<int>(p - open_paren - 1), open_paren + 1);
    for (int field = 2; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
    if (!p) return -1;
    char *end = nullptr;
    *start = std::strtoull(p + 1, &end, 10);
    return end == p + 1 ? -1 : 0;
}

int tav_plat_pid_alive(int pid) {
    tav_no_cancel no_cancel;
    if (pid <= 0) return 0;
    if (tav_sys.kill(pid, 0) == 0) return 1;
    return errno == EPERM ? 1 : 0;
}

int tav_plat_find_process(const char *name) {
    tav_no_cancel no_cancel;
    if (!name || !name[0]) return -1;
    const pid_t self = getpid();  // never the caller itself (getpid cannot fail)
    dir_handle proc(tav_sys.opendir("/proc"));
    if (!proc.dir) return -1;
    // dirfd of an open stream and readdir stay outside the seam: the first
    // cannot fail, and for readdir the end of the listing and a failure end
    // the lookup alike; a failing opendir stands for an unreadable /proc.
    const int dfd = dirfd(proc.dir);
    char path[64];
    char text[256];
    static_assert(sizeof path >= sizeof "2147483647/cmdline");
    while (const dirent *ent = readdir(proc.dir)) {
        if (ent->d_name[0] < '1' || ent->d_name[0] > '9') continue;
        char *end = nullptr;
        const long value = std::strtol(ent->d_name, &end, 10);
        const int pid = static_cast<int>(value);
        if (*end != '\0' || pid <= 0 || pid == self) continue;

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

}  // extern "C"
