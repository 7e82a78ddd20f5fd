/* SPDX-License-Identifier: MIT */
/*
 * The X server's own screen saver and DPMS (x11.cpp, with its connection
 * worker in x11_connect.cpp): the display part's last way to keep the
 * screen on, where $DISPLAY names an X server and no session service holds.
 * libxcb, libxcb-screensaver and libXau are loaded at the first use, so a
 * hold that never gets here maps none of them; a load that failed is tried
 * again at the next use.  No call waits for the server: the set-up runs in
 * a worker and on later turns, within 250 ms, and nothing writes to the
 * host's stderr.  Called only by whoever owns the display part's working
 * state (display.cpp): the watcher, with g_mu released, or the hold core
 * under g_mu when no watcher runs.
 */
#ifndef TAV_X11_H
#define TAV_X11_H

#include "common/tav_base.h"
#include "common/tav_wait.h"

#include <cstddef>

// The interface the display part reports while the X server holds.
inline constexpr char TAV_X11_INTERFACE[] = "x11";

// Starts to connect to $DISPLAY and suspend its screen saver and DPMS for
// as long as the connection stays open, after ending any suspension; never
// waits for the server.  Returns 1 (under way: tav_x11_advance() tells the
// outcome), 0 when $DISPLAY is unset or empty (nothing tried), or -1 with
// why in reason (nothing kept).
extern "C" TAV_HIDDEN int tav_x11_start(char *reason, size_t size);

// Adds to *w what the X connection waits for: the set-up's descriptor and
// its 250 ms bound while one is under way, the connection's descriptor
// (POLLIN) while suspended; nothing otherwise.
extern "C" TAV_HIDDEN void tav_x11_wait(tav_wait *w);

// Takes the set-up under way one step further without blocking.  Returns 0
// while still under way, 1 once suspended, or -1 with why in reason
// (nothing kept; also when nothing is under way).
extern "C" TAV_HIDDEN int tav_x11_advance(char *reason, size_t size);

// Reads what the server sent without blocking.  Returns 1 while the
// connection is up, 0 once the server closed it (the connection is then
// dropped: the suspension is over).
extern "C" TAV_HIDDEN int tav_x11_check(void);

// Ends the suspension, or abandons its set-up, by closing the connection
// (no round trip: it never waits for the server); nothing when there is none.
extern "C" TAV_HIDDEN void tav_x11_release(void);

// In a child forked from the host: closes this process's copy of the
// connection's socket without writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_x11_forget(void);

#endif /* TAV_X11_H */
