/* SPDX-License-Identifier: MIT */
/*
 * Descriptor helpers of the whole library: the one close-and-reset, and the
 * moves that keep the library's descriptors off 0, 1 and 2 (tav_fd.cpp).
 */
#ifndef TAV_COMMON_FD_H
#define TAV_COMMON_FD_H

#include "common/tav_base.h"

#include <cstdlib>

#include <unistd.h>

// Debug and sanitizer builds stop at the library closing 0, 1 or 2: every
// descriptor it keeps lives above them, so such a close would be of the
// host's standard descriptor (one a daemon has since pointed at /dev/null).
#if !defined(NDEBUG) || defined(TAV_CHECK_FDS)
#define TAV_FD_CHECKED 1
#endif

// Closes fd when it is one (>= 0) and returns -1, for "fd = tav_safe_close(fd)".
// close() stays outside the system-call seam: its failure leaves nothing to
// handle (the descriptor is gone either way), and it is async-signal-safe,
// so the fork handlers use this too (so is the check's write and abort).
inline int tav_safe_close(int fd) {
#ifdef TAV_FD_CHECKED
    if (fd >= 0 && fd <= 2) {
        static const char msg[] = "velmora_tavrin: closing a standard descriptor (0, 1 or 2)\n";
        if (write(2, msg, sizeof msg - 1) < 0) {}
        abort();
    }
#endif
    if (fd >= 0) close(fd);
    return -1;
}

// Moves fd above the standard descriptors, close-on-exec, so that a host that
// has closed one of them never finds the library's descriptor there (and a
// child's dup2 onto 0, 1 or 2 always clears that flag).  Returns true, or
// false with fd closed and -1, errno kept.
TAV_HIDDEN bool tav_move_above_stdio(int &fd);

// Makes a pipe with pipe2 flags (O_CLOEXEC at least) whose ends are both
// above 2.  Returns 0, or -1 with errno set and nothing left open (fds -1).
TAV_HIDDEN int tav_pipe_above_stdio(int fds[2], int flags);

#endif /* TAV_COMMON_FD_H */
