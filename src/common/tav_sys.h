/* SPDX-License-Identifier: MIT */
/*
 * The system-call seam: the table of the system calls that the library can
 * be made to fail on purpose (tav_sys.cpp holds the real calls).
 */
#ifndef TAV_COMMON_SYS_H
#define TAV_COMMON_SYS_H

#include "common/tav_base.h"

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/*
 * The system calls that the library can be made to fail on purpose, kept the
 * way SQLite's os_unix.c keeps its aSyscall[]: tav_sys_default holds the real
 * calls and never changes; tav_sys is the table in use, which starts as a copy
 * of it.  Every system call of the library whose failure it handles goes
 * through tav_sys.  Tests swap an entry (tests/support/tav_sys_fail.h fails
 * the Nth call of one by name) and put the real ones back with
 * tav_sys_reset().
 * Nothing else writes the table, and it is not guarded: a test changes it
 * only while no other thread is inside the library (no hold, so no watcher).
 * Outside it: close() (see tav_safe_close), the pthread lock, condition,
 * once, atfork and cancel-state calls (they cannot fail as the library calls
 * them), and each other direct call, whose call site says why.
 */
struct tav_sys_table {
    int (*pthread_create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);  // returns an errno
    DIR *(*opendir)(const char *);
    int (*openat)(int, const char *, int, ...);
    ssize_t (*read)(int, void *, size_t);
    int (*clock_gettime)(clockid_t, struct timespec *);
    int (*posix_spawn)(pid_t *, const char *, const posix_spawn_file_actions_t *, const posix_spawnattr_t *,
                       char *const[], char *const[]);  // returns an errno
    int (*pipe2)(int[2], int);
    int (*fcntl)(int, int, ...);
    int (*waitid)(idtype_t, id_t, siginfo_t *, int);
    int (*poll)(struct pollfd *, nfds_t, int);
    int (*pidfd_open)(pid_t, unsigned int);                        // -1 and ENOSYS where missing
    int (*pidfd_send_signal)(int, int, siginfo_t *, unsigned int);  // likewise
    ssize_t (*write)(int, const void *, size_t);
    int (*kill)(pid_t, int);
    int (*usleep)(useconds_t);
    int (*stat)(const char *, struct stat *);
    int (*eventfd)(unsigned int, int);
    void *(*dlopen)(const char *, int);  // NULL on failure (dlerror() says why)
    ssize_t (*recv)(int, void *, size_t, int);
};

/* Every entry of tav_sys_table by name, in order, for code that walks the
 * table (the tests' fault helper).  A static_assert keeps the two in step. */
#define TAV_SYS_ENTRIES(X)                                                                              \
    X(pthread_create) X(opendir) X(openat) X(read) X(clock_gettime) X(posix_spawn) X(pipe2)     \
    X(fcntl) X(waitid) X(poll) X(pidfd_open) X(pidfd_send_signal) X(write) X(kill) X(usleep) X(stat)   \
    X(eventfd) X(dlopen) X(recv)

/* The real calls; constant, so a test can always reach the true system. */
extern "C" TAV_HIDDEN const tav_sys_table tav_sys_default;

/* The calls in use. */
extern "C" TAV_HIDDEN tav_sys_table tav_sys;

/* Puts every entry of tav_sys back to tav_sys_default's. */
extern "C" TAV_HIDDEN void tav_sys_reset(void);

#endif /* TAV_COMMON_SYS_H */
