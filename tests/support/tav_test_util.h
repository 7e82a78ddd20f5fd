/* SPDX-License-Identifier: MIT */
// Helpers shared by the test files.
#ifndef TAV_TEST_UTIL_H
#define TAV_TEST_UTIL_H

#include "tav_internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace tavtest {

// True under CI=true, where a test that needs root or namespaces must run.
bool in_ci();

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
std::string namespace_gap(bool with_pid);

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
bool can_unshare_mounts();

// Whether this process may also make a pid namespace with its own /proc
// (and so write the new namespace's ns_last_pid).
bool can_unshare_mount_and_pid();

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
int64_t mono_ms();

// The whole content of a file, or "" when it cannot be read.
std::string read_file(const std::string &path);
// Writes text as the whole of the file at path.
void write_file(const std::string &path, const std::string &text);
// A name that no other process has: prefix and eight random hex digits.
std::string unique_name(const char *prefix);

// Entries of a directory other than "." and "..": open descriptors in
// /proc/self/fd, threads in /proc/self/task.
int count_dir(const char *path);

// Processes whose parent is this one, ended or not, from /proc/PID/stat.
int count_children();

// The ids of this process's threads, from /proc/self/task.
std::set<int> thread_ids();

// The thread that appeared since before (a new watcher), waiting up to 1 s;
// 0 when none did.
int new_thread(const std::set<int> &before);

// Voluntary plus nonvoluntary context switches of thread tid so far.
long context_switches(int tid);

// Runs each test with no systemd-inhibit on PATH (the hold goes on in stub
// mode unless the fixed places or the test provide one) and no hold left.
class NoInhibitorOnPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char *path = std::getenv("PATH");
        saved_path_ = path ? path : "";
        setenv("PATH", "/nonexistent-tav-bin", 1);
        tav_off();
    }
    void TearDown() override {
        tav_off();
        setenv("PATH", saved_path_.c_str(), 1);
    }
    std::string saved_path_;
};

// The two below read the library's private names (in tav_plat_probe.cpp, so
// that tests of the shared library link without them).

// The platform layer's inhibitor record.
tav_inhibit_info inhibit_info();

// Polls the inhibitor as the watcher does (its descriptors, then the poll
// call) until it reports an event; TAV_INHIBIT_EVENT_NONE after timeout_ms.
int watch_inhibitor(int timeout_ms);

}  // namespace tavtest

#endif
