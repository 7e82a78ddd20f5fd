// SPDX-License-Identifier: MIT
// The table of system calls behind the fault-injection seam (tav_internal.h).
#include "tav_internal.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The pidfd calls have no glibc wrapper on every system this builds on.
int sys_pidfd_open(pid_t pid, unsigned int flags) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
#else
    (void)pid;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

int sys_pidfd_send_signal(int pidfd, int sig, siginfo_t *info, unsigned int flags) {
#ifdef SYS_pidfd_send_signal
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
#else
    (void)pidfd;
    (void)sig;
    (void)info;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

constexpr tav_sys_table kReal = {fork,  pthread_create, opendir, openat, read,           clock_gettime,
                                 posix_spawn, pipe2,   fcntl,   waitid, poll, sys_pidfd_open,
                                 sys_pidfd_send_signal};

}  // namespace

tav_sys_table tav_sys = kReal;

void tav_sys_reset(void) { tav_sys = kReal; }
