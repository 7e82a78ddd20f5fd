// SPDX-License-Identifier: MIT
// The system-call seam: the table of the real calls (tav_sys_default) and the
// table in use (tav_sys), which tests change to fail a call on purpose.
#include "common/tav_sys.h"

#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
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

#define TAV_COUNT_ENTRY(name) +1
constexpr size_t kEntries = 0 TAV_SYS_ENTRIES(TAV_COUNT_ENTRY);
#undef TAV_COUNT_ENTRY
static_assert(sizeof(tav_sys_table) == kEntries * sizeof(void (*)()), "TAV_SYS_ENTRIES must list every entry");

}  // namespace

// Constant-initialised, both: no static constructor, so a table read during
// another file's static initialisation is already complete.
constexpr tav_sys_table tav_sys_default = {
    .pthread_create = pthread_create,
    .opendir = opendir,
    .openat = openat,
    .read = read,
    .clock_gettime = clock_gettime,
    .posix_spawn = posix_spawn,
    .pipe2 = pipe2,
    .fcntl = fcntl,
    .waitid = waitid,
    .poll = poll,
    .pidfd_open = sys_pidfd_open,
    .pidfd_send_signal = sys_pidfd_send_signal,
    .write = write,
    .kill = kill,
    .usleep = usleep,
    .stat = stat,
    .eventfd = eventfd,
    .dlopen = dlopen,
    .recv = recv,
};

tav_sys_table tav_sys = tav_sys_default;

void tav_sys_reset(void) { tav_sys = tav_sys_default; }
