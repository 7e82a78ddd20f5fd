/* SPDX-License-Identifier: MIT */
// Fault injection for tests, in the spirit of SQLite's test_syscall.c: the
// Nth call of a named tav_sys entry fails with a chosen errno, once or from
// then on.  Linked into every test binary (tests/support/tav_sys_fail.cpp).
#ifndef TAV_SYS_FAIL_H
#define TAV_SYS_FAIL_H

enum : int {
    TAV_FAIL_ONCE = 1,     // only the Nth call fails
    TAV_FAIL_PERSIST = 2,  // the Nth call and every later one fail
};

// Puts a counting stand-in into tav_sys for the entry called name ("read",
// "openat", ...): from now on, its nth call (1: the next one) fails with err,
// and with TAV_FAIL_PERSIST every call after it too; n = 0 only counts.  A
// failing call sets errno and returns -1 (NULL for opendir), or returns err
// for the entries that return an error number (pthread_create, posix_spawn).
// Returns 0, or -1 for an unknown name.  tav_sys_reset() takes it out again.
int tav_sys_fail(const char *name, int n, int err, int flags);

// Calls of the entry called name since its tav_sys_fail(), failed ones
// included; -1 for an unknown name.
int tav_sys_calls(const char *name);

#endif
