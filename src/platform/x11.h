/* SPDX-License-Identifier: MIT */
/*
 * The X server's own screen saver and DPMS (x11.cpp): the display part's
 * last way to keep the screen on, where $DISPLAY names an X server and no
 * session service holds.  libxcb, libxcb-screensaver and libXau are loaded at
 * the first use, so a hold that never gets here maps none of them.  No call
 * waits for the server more than 250 ms, and none writes to the host's
 * stderr.  Called only by whoever owns the display part's working state
 * (display.cpp): the watcher, with g_mu released, or the hold core under
 * g_mu when no watcher runs.
 */
#ifndef TAV_X11_H
#define TAV_X11_H

#include "common/tav_base.h"

#include <cstddef>

// The interface the display part reports while the X server holds.
inline constexpr char TAV_X11_INTERFACE[] = "x11";

// Connects to $DISPLAY and suspends its screen saver and DPMS for as long as
// the connection stays open, giving up after 250 ms or once stop_fd (when
// >= 0) is readable.  Returns 1 (suspended), 0 when $DISPLAY is unset or
// empty (nothing tried), or -1 with why in reason (nothing kept).
extern "C" TAV_HIDDEN int tav_x11_suspend(int stop_fd, char *reason, size_t size);

// The connection's descriptor, to poll for POLLIN, or -1 when none.
extern "C" TAV_HIDDEN int tav_x11_fd(void);

// Reads what the server sent without blocking.  Returns 1 while the
// connection is up, 0 once the server closed it (the connection is then
// dropped: the suspension is over).
extern "C" TAV_HIDDEN int tav_x11_check(void);

// Ends the suspension by closing the connection (no round trip: it never
// waits for the server); nothing when there is none.
extern "C" TAV_HIDDEN void tav_x11_release(void);

// In a child forked from the host: closes this process's copy of the
// connection's socket without writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_x11_forget(void);

#endif /* TAV_X11_H */
