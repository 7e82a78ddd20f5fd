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
// readable already, so a failed write loses nothing.  Nothing is published
// here: the caller holds g_mu, so a report that the wake-up prompts waits
// for the caller to let go (begin_publication) and then shows the change
// with whatever else the holding did.
namespace {

// Writes the byte of a change to the pipe's write end fd, if there is one.
void write_change(int fd) {
    if (fd < 0) return;
    const char one = 1;
    ssize_t n;
    do {
        n = tav_sys.write(fd, &one, 1);
    } while (n < 0 && errno == EINTR);
}

}  // namespace

void notify_host() {
    assert_locked();
    write_change(g_notify_wr);
}

// The same for a caller without g_mu (the handle holds' thread): the write
// end, once made, is never closed but in a forked child.
void notify_host_unlocked() { write_change(__atomic_load_n(&g_notify_wr, __ATOMIC_ACQUIRE)); }

}  // namespace tav_core

extern "C" {

using namespace tav_core;

int tav_notify_fd(void) {
    tav_no_cancel no_cancel;
    enter_library();
    lock_briefly();
    if (g_notify_rd < 0) {
        int fds[2];
        if (tav_pipe_above_stdio(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            tav_fail_notify_failed(std::strerror(errno));
        } else {
            g_notify_rd = fds[0];
            __atomic_store_n(&g_notify_wr, fds[1], __ATOMIC_RELEASE);
        }
    }
    const int fd = g_notify_rd;
    unlock_mu();
    return fd;
}

}  // extern "C"
