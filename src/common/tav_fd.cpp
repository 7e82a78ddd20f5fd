// SPDX-License-Identifier: MIT
// The descriptor moves of the library (see tav_fd.h): its pipes, pidfds,
// eventfds, /proc descriptors and process-events socket are moved above 0, 1
// and 2, whatever the host has closed.  The X connection's sockets are moved
// by x11.cpp's worker, off the seam; the bus sockets are sd-bus's, left
// where it makes them.

#include "common/tav_fd.h"
#include "common/tav_sys.h"

#include <cerrno>

#include <fcntl.h>

bool tav_move_above_stdio(int &fd) {
    if (fd > 2) return true;
    const int moved = tav_sys.fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    close(fd);  // the low original itself: not through the check of tav_safe_close
    fd = moved;
    errno = e;
    return moved >= 0;
}

int tav_pipe_above_stdio(int fds[2], int flags) {
    fds[0] = fds[1] = -1;
    if (tav_sys.pipe2(fds, flags) != 0) {
        fds[0] = fds[1] = -1;
        return -1;
    }
    if (tav_move_above_stdio(fds[0]) && tav_move_above_stdio(fds[1])) return 0;
    const int e = errno;
    fds[0] = tav_safe_close(fds[0]);
    fds[1] = tav_safe_close(fds[1]);
    errno = e;
    return -1;
}
