/* SPDX-License-Identifier: MIT */
// What the tests of process supervision share: seccomp filters that imitate
// older kernels and sandboxes, and the case of a watched pid handed to a new
// process inside a private pid namespace.
#ifndef TAV_PROCESS_UTIL_H
#define TAV_PROCESS_UTIL_H

#include "velmora_tavrin.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include <linux/filter.h>
#include <sys/types.h>

namespace tavtest {

// Loads a seccomp filter of rules, which start from the system call's number
// loaded, into this process and its children; calls of another architecture
// pass.  False where this machine has no architecture constant here.
bool load_seccomp(const sock_filter *rules, size_t n);

// Denies one system call with ENOSYS in this process and its children.
bool deny_syscall(long nr);

// A forked child that waits for a signal; its pid (the caller reaps it).
pid_t pausing_child();

// A forked child named comm (its /proc comm, the first 15 bytes) that waits
// for a signal; returns once the name shows (at most about a second).  The caller kills
// and reaps it.
pid_t named_child(const std::string &comm);

// Whether tav_status reports a hold ("active":1); no report counts as none.
bool hold_active();

// Milliseconds until the hold is no longer active, or -1 after timeout_ms.
long long ms_until_inactive(long long timeout_ms);

// Whether the hold has ended within timeout_ms.
bool hold_ends_within(int timeout_ms);

// Inside pid 1 of a fresh pid namespace: a while_pid hold on a child, that
// child killed and reaped settle_ms after the hold began, its pid given at
// once to a new process.  Exit 0 when the hold ended anyway, 1 when the new
// process kept it, 2-4 when the set-up failed.
int reused_pid_case(int settle_ms);

// Runs reused_pid_case(settle_ms) as pid 1 of fresh mount and pid namespaces,
// from a child of this process.  Returns that child's wait status: exit 0 to
// 4 as the case's, 5 when pid 1 did not exit; -1 when fork failed.
int reused_pid_in_new_namespace(int settle_ms);

}  // namespace tavtest

#endif
