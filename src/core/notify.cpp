// SPDX-License-Identifier: MIT
// The notification pipe: a byte for every change the watcher makes to the
// report, on a pipe whose read end the host polls (tav_notify_fd).

#include "core/core.h"

#include "common/tav_sys.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tav_core {


// The notification pipe: the read end is the host's to poll, the write end
// gets a byte for every change the watcher makes to the report.  Made on the
// first tav_notify_fd() of a process; never closed but in a forked child.
// g_mu.
int g_notify_rd = -1;
int g_notify_wr = -1;

// Makes the notification pipe readable, if there is one.  A full pipe is
// readable already, so a failed write loses nothing.
void notify_host() {
    assert_locked();
    if (g_notify_wr < 0) return;
    const char one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(g_notify_wr, &one, 1);
    } while (n < 0 && errno == EINTR);
}

namespace {

// Moves fd above the standard descriptors, close-on-exec, so that a host that
// has closed one of them never finds the library's pipe there.  Returns false
// (fd closed and -1, errno kept) when that fails.
bool above_stdio(int &fd) {
    if (fd > 2) return true;
    const int moved = tav_sys.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    close(fd);
    fd = moved;
    errno = e;
    return moved >= 0;
}

}  // namespace

}  // namespace tav_core

extern "C" {

using namespace tav_core;

int tav_notify_fd(void) {
    tav_no_cancel no_cancel;
    enter_library();
    lock_briefly();
    if (g_notify_rd < 0) {
        int fds[2] = {-1, -1};
        if (tav_sys.pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0 || !above_stdio(fds[0]) || !above_stdio(fds[1])) {
            tav_fail_notify_failed(std::strerror(errno));
            if (fds[0] >= 0) close(fds[0]);
            if (fds[1] >= 0) close(fds[1]);
        } else {
            g_notify_rd = fds[0];
            g_notify_wr = fds[1];
        }
    }
    const int fd = g_notify_rd;
    unlock_mu();
    return fd;
}

}  // extern "C"
