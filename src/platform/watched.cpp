// SPDX-License-Identifier: MIT
// Watches on processes: the watched process of a "while_pid" /
// "while_process" hold, and each handle hold's, tied to the very process
// seen when the hold was taken: through its pidfd, or where the kernel has no
// pidfds, through its pid together with its start time, so that a new process
// that gets the same pid never keeps the hold.  Called under the core's lock,
// or by the watcher thread, which alone uses the record while it runs.
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Sends signal 0 through the pidfd: 0 while the process exists (a zombie
// included), -1 with errno ESRCH once it has been reaped.
int pidfd_probe(int fd) { return tav_sys.pidfd_send_signal(fd, 0, nullptr, 0); }

// The watched process of the process's default hold.
tav_proc_watch g_watched = TAV_PROC_WATCH_NONE;

}  // namespace

extern "C" {

int tav_proc_watch_open(tav_proc_watch *w, int pid) {
    tav_proc_watch_close(w);
    if (pid <= 0) return -1;
    // Above 2 (a failed move is a refusal like any other, below): a host
    // that reopens its closed 0 on /dev/null must not swap the pidfd for it.
    int fd = tav_sys.pidfd_open(pid, 0);
    if (fd >= 0) tav_move_above_stdio(fd);
    if (fd >= 0) {
        w->fd = fd;
        w->pid = pid;
        return 0;
    }
    // Only "no such process" means the process is gone; any other refusal
    // (no pidfds here, a sandbox, no descriptor left) falls back to the pid
    // and its start time, or fails with its own errno.
    if (errno == ESRCH) return -1;
    if (tav_proc_identity(pid, 0, &w->id) != 0) {
        if (errno == ENOENT) errno = ESRCH;  // no /proc/PID: gone
        return -1;
    }
    w->pid = pid;
    return 0;
}

int tav_proc_watch_alive(const tav_proc_watch *w) {
    if (w->pid <= 0) return 0;
    if (w->fd >= 0) {
        pollfd p = {w->fd, POLLIN, 0};
        if (tav_sys.poll(&p, 1, 0) == 0) return 1;
        // Ended: it still counts while it is an unreaped zombie.
        return pidfd_probe(w->fd) == 0 || errno == EPERM ? 1 : 0;
    }
    return tav_proc_same(&w->id);
}

void tav_proc_watch_close(tav_proc_watch *w) {
    w->fd = tav_safe_close(w->fd);
    w->pid = 0;
    w->id.pid = 0;
}

int tav_plat_watched_open(int pid) { return tav_proc_watch_open(&g_watched, pid); }

int tav_plat_watched_fd(void) { return g_watched.fd; }

int tav_plat_watched_alive(void) { return tav_proc_watch_alive(&g_watched); }

void tav_plat_watched_close(void) { tav_proc_watch_close(&g_watched); }

void tav_plat_watched_forget(void) {
    tav_plat_watched_close();
    tav_proc_wait_forget();  // a grace's wait belongs to the watch too
}

}  // extern "C"
