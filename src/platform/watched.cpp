// SPDX-License-Identifier: MIT
// The watched process of a "while_pid" / "while_process" hold, tied to the
// very process seen at tav_on: through its pidfd, or where the kernel has no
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

int g_watch_fd = -1;    // pidfd of the watched process, -1 without one
pid_t g_watch_pid = 0;  // its pid, 0 when nothing is watched
// Without a pidfd, what identifies it: its start time alone, since a watched
// process may exec (and so change its name) and still be the same one.
tav_proc_id g_watch_id;

// Sends signal 0 through the pidfd: 0 while the process exists (a zombie
// included), -1 with errno ESRCH once it has been reaped.
int pidfd_probe(int fd) { return tav_sys.pidfd_send_signal(fd, 0, nullptr, 0); }

}  // namespace

extern "C" {

int tav_plat_watched_open(int pid) {
    tav_plat_watched_close();
    if (pid <= 0) return -1;
    // Above 2 (a failed move is a refusal like any other, below): a host
    // that reopens its closed 0 on /dev/null must not swap the pidfd for it.
    int fd = tav_sys.pidfd_open(pid, 0);
    if (fd >= 0) tav_move_above_stdio(fd);
    if (fd >= 0) {
        g_watch_fd = fd;
        g_watch_pid = pid;
        return 0;
    }
    // Only "no such process" means the process is gone; any other refusal
    // (no pidfds here, a sandbox, no descriptor left) falls back to the pid
    // and its start time, or fails with its own errno.
    if (errno == ESRCH) return -1;
    if (tav_proc_identity(pid, 0, &g_watch_id) != 0) {
        if (errno == ENOENT) errno = ESRCH;  // no /proc/PID: gone
        return -1;
    }
    g_watch_pid = pid;
    return 0;
}

int tav_plat_watched_fd(void) { return g_watch_fd; }

int tav_plat_watched_alive(void) {
    if (g_watch_pid <= 0) return 0;
    if (g_watch_fd >= 0) {
        pollfd p = {g_watch_fd, POLLIN, 0};
        if (tav_sys.poll(&p, 1, 0) == 0) return 1;
        // Ended: it still counts while it is an unreaped zombie.
        return pidfd_probe(g_watch_fd) == 0 || errno == EPERM ? 1 : 0;
    }
    return tav_proc_same(&g_watch_id);
}

void tav_plat_watched_close(void) {
    g_watch_fd = tav_safe_close(g_watch_fd);
    g_watch_pid = 0;
    g_watch_id.pid = 0;
}

void tav_plat_watched_forget(void) {
    tav_plat_watched_close();
    tav_proc_wait_forget();  // a grace's wait belongs to the watch too
}

}  // extern "C"
