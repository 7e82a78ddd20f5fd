// SPDX-License-Identifier: MIT
// The bodies of tav_test_util.h's helpers (declared and described there).
#include "tav_test_util.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tavtest {

// Only the exact value "true" counts; CI=1 or an unset variable gives false.
bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

// The child does the risky steps, so the caller's own namespaces stay as they are. Success is the
// combination of an empty pipe and exit status 0; text in the pipe is returned as the reason.
std::string namespace_gap(bool with_pid) {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // Ends the process that calls it, so the code after each check runs only when that step
        // worked.
        const auto say = [&](const std::string &why) {
            if (write(fds[1], why.data(), why.size()) < 0) {}
            _exit(1);
        };
        // CLONE_NEWPID does not move the caller itself; only its later children enter the new pid
        // namespace, hence the second fork below.
        const int flags = CLONE_NEWNS | (with_pid ? CLONE_NEWPID : 0);
        if (unshare(flags) != 0)
            say(std::string("needs root with CAP_SYS_ADMIN: ") +
                (with_pid ? "unshare(CLONE_NEWNS | CLONE_NEWPID): " : "unshare(CLONE_NEWNS): ") + std::strerror(errno));
        // Without this, the /proc mounted below could propagate back to the host through a shared
        // "/".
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
            // Passes the inner child's result on as this process's status; its message, if any,
            // already went into the same inherited pipe.
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
        }
        _exit(0);
    }
    // The parent must drop its copy of the write end, or the read loop would never see end of
    // file.
    close(fds[1]);
    std::string why;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) why.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    waitpid(pid, &st, 0);
    // Covers a child that ended badly without a message, for instance by a signal, so that ""
    // keeps meaning success.
    if (why.empty() && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) why = "the namespace probe failed, status " + std::to_string(st);
    return why;
}

bool can_unshare_mounts() { return mount_ns_gap().empty(); }

bool can_unshare_mount_and_pid() { return mount_pid_ns_gap().empty(); }

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
}

std::string unique_name(const char *prefix) {
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(rng()));
    return std::string(prefix) + hex;
}

// Names starting with a dot are skipped, and an unreadable directory gives 0. For /proc/self/fd
// the count includes the descriptor opendir itself holds.
int count_dir(const char *path) {
    int n = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

int count_children() {
    int n = 0;
    const pid_t self = getpid();
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
            const std::string st = read_file(std::string("/proc/") + e->d_name + "/stat");
            // The command name may contain spaces and parentheses, so fields are taken after the
            // last ')': "42 (a) b) S 7" gives state S and parent 7.
            const size_t paren = st.rfind(')');
            // A process that ended since readdir reads as "", and is skipped here.
            if (paren == std::string::npos) continue;
            int ppid = 0;
            char state = 0;
            if (std::sscanf(st.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self) ++n;
        }
        closedir(d);
    }
    return n;
}

std::set<int> thread_ids() {
    std::set<int> out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return out;
}

int new_thread(const std::set<int> &before) {
    // 200 rounds of 5 ms make the 1 s bound; if several threads are new, the lowest id wins, as
    // the set is ordered.
    for (int i = 0; i < 200; ++i) {
        for (int t : thread_ids())
            if (!before.count(t)) return t;
        usleep(5000);
    }
    return 0;
}

long context_switches(int tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string key;
    long total = 0, value = 0;
    // Reads word by word, so the keys carry their colon; a thread that is gone yields 0.
    while (f >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            f >> value;
            total += value;
        }
    }
    return total;
}

}  // namespace tavtest
