// SPDX-License-Identifier: MIT
// The bodies of tav_process_util.h's helpers (declared and described there).
#include "tav_process_util.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavtest {

// Gives the process supervision tests their seccomp filters, their child processes and a poll of
// the hold's state. deny_syscall passes three rules to load_seccomp; ms_until_inactive and
// hold_ends_within both rest on hold_active. reused_pid_in_new_namespace forks twice so that
// reused_pid_case runs as pid 1, and the verdict travels back up as an exit status. A loaded
// filter stays until its process ends.
bool load_seccomp(const sock_filter *rules, size_t n) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    (void)rules;
    (void)n;
    std::printf("no seccomp architecture constant for this machine: filter not loaded\n");
    return false;
#endif
    // A matching architecture jumps over the allow, so the caller's rules begin with the call
    // number in the accumulator. Jump offsets are relative, so putting these four in front leaves
    // those rules valid.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    filter.insert(filter.end(), rules, rules + n);
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    // Without this flag the kernel refuses a filter from a process that lacks CAP_SYS_ADMIN.
    EXPECT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    EXPECT_EQ(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
    return true;
}

bool deny_syscall(long nr) {
    const sock_filter rules[] = {
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return load_seccomp(rules, std::size(rules));
}

pid_t pausing_child() {
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

pid_t named_child(const std::string &comm) {
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, comm.c_str(), 0, 0, 0);
        for (;;) pause();
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    // Until the child has run prctl its comm is still the parent's, hence the polling. A failed
    // fork skips the loop and returns -1.
    for (int i = 0; i < 500 && pid > 0; ++i) {
        char name[32] = "";
        if (FILE *f = std::fopen(path.c_str(), "r")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
            std::fclose(f);
        }
        name[std::strcspn(name, "\n")] = '\0';
        if (comm.substr(0, 15) == name) break;  // the kernel keeps 15 bytes of it
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pid;
}

bool hold_active() {
    char *t = tav_status();
    const bool active = t && std::strstr(t, "\"active\":1") != nullptr;
    tav_free_string(t);
    return active;
}

long long ms_until_inactive(long long timeout_ms) {
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // The state is read before the deadline is checked, so a timeout of 0 still gets one look.
        if (!hold_active()) return ms;
        if (ms > timeout_ms) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool hold_ends_within(int timeout_ms) { return ms_until_inactive(timeout_ms) >= 0; }

int reused_pid_case(int settle_ms) {
    // Where / is a shared mount, the new /proc would otherwise spread to the parent namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 2;
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) return 2;
    const pid_t victim = pausing_child();
    if (tav_on((R"({"mode":"while_pid","pid":)" + std::to_string(victim) + "}").c_str()) != 1) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    kill(victim, SIGKILL);
    // A zombie keeps its pid, so the number is free only after this wait.
    waitpid(victim, nullptr, 0);
    FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) return 4;
    // The next fork gets the number after this one: for victim 2, 1 is written and heir becomes 2.
    // Closing the file flushes the number before that fork.
    std::fprintf(f, "%d", static_cast<int>(victim) - 1);
    std::fclose(f);
    const pid_t heir = pausing_child();
    const int rc = heir != victim ? 4 : hold_ends_within(2000) ? 0 : 1;
    kill(heir, SIGKILL);
    waitpid(heir, nullptr, 0);
    tav_off();
    return rc;
}

int reused_pid_in_new_namespace(int settle_ms) {
    const pid_t outer = fork();
    if (outer < 0) return -1;
    if (outer == 0) {
        // A hang ends in SIGALRM, which the caller sees as a signal status, not an exit code.
        alarm(10);
        // CLONE_NEWPID moves only children forked afterwards, so this process cannot be pid 1
        // itself.
        if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) _exit(2);
        const pid_t init = fork();  // pid 1 of the new namespace
        if (init == 0) _exit(reused_pid_case(settle_ms));
        int st = 0;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 5);
    }
    int st = 0;
    waitpid(outer, &st, 0);
    return st;
}
}  // namespace tavtest
