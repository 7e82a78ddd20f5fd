/* SPDX-License-Identifier: MIT */
/*
 * What a part of a hold waits for in the watcher's sleep: a few descriptors
 * with their poll events, and the monotonic time by which it wants its turn.
 * Each part fills one (under g_mu), the watcher polls them all, and hands
 * each part back what its descriptors saw.
 */
#ifndef TAV_COMMON_WAIT_H
#define TAV_COMMON_WAIT_H

#include "common/tav_base.h"

inline constexpr int TAV_WAIT_FDS = 4;

struct tav_wait {
    int nfds;                    // descriptors used in fd[] and events[]
    int fd[TAV_WAIT_FDS];
    short events[TAV_WAIT_FDS];  // poll events; 0 polls for POLLHUP and POLLERR alone
    short revents[TAV_WAIT_FDS]; // what the sleep saw, for the part's turn
    int64_t due_ms;              // monotonic ms of the part's next turn, -1: none
};

// Empties *w: no descriptor, no time.
inline void tav_wait_clear(tav_wait *w) {
    w->nfds = 0;
    w->due_ms = -1;
}

// Adds fd with events to *w; nothing for fd -1.  Returns its index, or -1.
inline int tav_wait_fd(tav_wait *w, int fd, short events) {
    if (fd < 0 || w->nfds >= TAV_WAIT_FDS) return -1;
    w->fd[w->nfds] = fd;
    w->events[w->nfds] = events;
    w->revents[w->nfds] = 0;
    return w->nfds++;
}

// Brings *w's time forward to due_ms (monotonic ms); -1 changes nothing.
inline void tav_wait_due(tav_wait *w, int64_t due_ms) {
    if (due_ms >= 0 && (w->due_ms < 0 || due_ms < w->due_ms)) w->due_ms = due_ms;
}

// Whether the sleep saw anything on the descriptor at index i (-1: no).
inline bool tav_wait_ready(const tav_wait *w, int i) { return i >= 0 && i < w->nfds && w->revents[i] != 0; }

// Whether *w has a descriptor that saw something, or its time has come.
inline bool tav_wait_fired(const tav_wait *w, int64_t now) {
    for (int i = 0; i < w->nfds; ++i)
        if (w->revents[i] != 0) return true;
    return w->due_ms >= 0 && now >= w->due_ms;
}

#endif /* TAV_COMMON_WAIT_H */
