/* SPDX-License-Identifier: MIT */
/*
 * Descriptor helpers of the whole library: the one close-and-reset.
 */
#ifndef TAV_COMMON_FD_H
#define TAV_COMMON_FD_H

#include <unistd.h>

// Closes fd when it is one (>= 0) and returns -1, for "fd = tav_safe_close(fd)".
// close() stays outside the system-call seam: its failure leaves nothing to
// handle (the descriptor is gone either way), and it is async-signal-safe,
// so the fork handlers use this too.
inline int tav_safe_close(int fd) {
    if (fd >= 0) close(fd);
    return -1;
}

#endif /* TAV_COMMON_FD_H */
