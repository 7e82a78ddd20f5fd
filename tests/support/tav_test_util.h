/* SPDX-License-Identifier: MIT */
// Helpers shared by the test files.
#ifndef TAV_TEST_UTIL_H
#define TAV_TEST_UTIL_H

#include "tav_internal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tavtest {

// True under CI=true, where a test that needs root or namespaces must run.
inline bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// Skips the current test with a reason, or fails it under CI=true.
#define TAV_SKIP_OR_FAIL(why)                                                        \
    do {                                                                             \
        if (::tavtest::in_ci()) FAIL() << "required under CI=true: " << (why);       \
        GTEST_SKIP() << (why);                                                       \
    } while (0)

// Why the namespaced tests cannot run here, or "" when they can.  A throwaway
// child tries what they do: a mount (and with_pid, a pid) namespace, "/" made
// private (EINVAL where "/" is no mount point, as in a plain chroot) and a
// fresh /proc as the new pid 1; it writes the reason into a pipe.
inline std::string namespace_gap(bool with_pid) {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const auto say = [&](const std::string &why) {
            if (write(fds[1], why.data(), why.size()) < 0) {}
            _exit(1);
        };
        const int flags = CLONE_NEWNS | (with_pid ? CLONE_NEWPID : 0);
        if (unshare(flags) != 0)
            say(std::string("needs root with CAP_SYS_ADMIN: ") +
                (with_pid ? "unshare(CLONE_NEWNS | CLONE_NEWPID): " : "unshare(CLONE_NEWNS): ") + std::strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            say(errno == EINVAL ? "/ is not a mount point (a plain chroot?), so it cannot be made private in a "
                                  "mount namespace; bind-mount the root onto itself first"
                                : std::string("cannot make / private in a mount namespace: ") + std::strerror(errno));
        if (with_pid) {
            const pid_t init = fork();  // pid 1 of the new namespace
            if (init < 0) say(std::string("fork in a new pid namespace: ") + std::strerror(errno));
            if (init == 0) {
                if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
                    say(std::string("cannot mount a fresh /proc in a pid namespace: ") + std::strerror(errno));
                _exit(getpid() == 1 ? 0 : 1);
            }
            int st = 0;
            waitpid(init, &st, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string why;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    waitpid(pid, &st, 0);
    if (why.empty() && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) why = "the namespace probe failed, status " + std::to_string(st);
    return why;
}

// The probe's answer for a mount namespace alone, made once.
inline const std::string &mount_ns_gap() {
    static const std::string gap = namespace_gap(false);
    return gap;
}

// The probe's answer for mount and pid namespaces together, made once.
inline const std::string &mount_pid_ns_gap() {
    static const std::string gap = namespace_gap(true);
    return gap;
}

// Whether this process may make a private mount namespace with "/" private.
inline bool can_unshare_mounts() { return mount_ns_gap().empty(); }

// Whether this process may also make a pid namespace with its own /proc
// (and so write the new namespace's ns_last_pid).
inline bool can_unshare_mount_and_pid() { return mount_pid_ns_gap().empty(); }

#define TAV_REQUIRE_MOUNT_PID_NS()                                                     \
    do {                                                                               \
        if (!::tavtest::can_unshare_mount_and_pid())                                   \
            TAV_SKIP_OR_FAIL(::tavtest::mount_pid_ns_gap());                           \
    } while (0)

#define TAV_REQUIRE_MOUNT_NS()                                                         \
    do {                                                                               \
        if (!::tavtest::can_unshare_mounts()) TAV_SKIP_OR_FAIL(::tavtest::mount_ns_gap()); \
    } while (0)

// The monotonic clock in milliseconds, read directly: the tests' own timing
// must not go through the seam that they fail on purpose.
inline int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The whole content of a file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Entries of a directory other than "." and "..": open descriptors in
// /proc/self/fd, threads in /proc/self/task.
inline int count_dir(const char *path) {
    int n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Processes whose parent is this one, ended or not, from /proc/PID/stat.
inline int count_children() {
    int n = 0;
    const pid_t self = getpid();
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
            const size_t paren = st.rfind(')');
            if (paren == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(st.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self) ++n;
        }
        closedir(d);
    }
    return n;
}

// The platform layer's inhibitor record.
inline tav_inhibit_info inhibit_info() {
    tav_inhibit_info i;
    tav_plat_inhibit_get(&i);
    return i;
}

// Polls the inhibitor as the watcher does (its descriptors, then the poll
// call) until it reports an event; TAV_INHIBIT_EVENT_NONE after timeout_ms.
inline int watch_inhibitor(int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    for (;;) {
        int child_fd, grant_fd;
        tav_plat_inhibit_fds(&child_fd, &grant_fd);
        pollfd p[2] = {{child_fd, POLLIN, 0}, {grant_fd, POLLIN, 0}};
        const int64_t left = until - mono_ms();
        poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 0, 50)));
        const int ev = tav_plat_inhibit_poll();
        if (ev != TAV_INHIBIT_EVENT_NONE || left <= 0) return ev;
    }
}

}  // namespace tavtest

#endif
