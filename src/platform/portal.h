/* SPDX-License-Identifier: MIT */
/*
 * The Inhibit portal (portal.cpp) as the sleep inhibitor uses it: its way
 * where no login manager's program can hold it.  Only the inhibitor's files
 * call these and tav_portal_poll_args / tav_portal_process: take, release,
 * get and forget through tav_plat_inhibit_take, _retake, _off, _poll and
 * _forget under g_mu; the work on the session bus through
 * tav_plat_inhibit_wait and _work, on the watcher with g_mu released, or by
 * tav_on under g_mu for a strict take before any watcher runs.  The display
 * part reaches it only through the inhibitor (tav_plat_inhibit_portal_idle).
 * The caller's hold name goes to the portal as a D-Bus string argument and
 * nowhere else.
 */
#ifndef TAV_PORTAL_H
#define TAV_PORTAL_H

#include "common/tav_base.h"

#include <cstddef>

// The interface a portal hold reports.
inline constexpr char TAV_PORTAL_INTERFACE[] = "org.freedesktop.portal.Inhibit";
// Its mechanism text.
inline constexpr char TAV_PORTAL_MECHANISM[] = "portal";

// Flags of org.freedesktop.portal.Inhibit.Inhibit.
inline constexpr uint32_t TAV_PORTAL_SUSPEND = 4;
inline constexpr uint32_t TAV_PORTAL_IDLE = 8;

struct tav_portal_info {
    int32_t state;                 // TAV_INHIBIT_* (none, pending, held, unconfirmed, stub)
    int64_t granted_ms;            // from the take to the evidence, -1 before
    char reason[TAV_REASON_SIZE];  // why stub
};

inline constexpr size_t TAV_PORTAL_PATH_SIZE = 256;

// One inhibitor's request: the connection, its phase and what the portal
// said.  Each inhibitor (platform.h, tav_inhibitor) has one; the calls below
// act on the calling thread's (tav_portal_current).
struct tav_portal_state {
    tav_portal_info pi = {0, -1, ""};
    int32_t phase = 0;
    struct sd_bus *bus = nullptr;
    int bus_fd = -1;
    uint32_t flags = 0;
    uint32_t confirming = 0;     // the flag IsInhibited is asked about now, 0: no call out
    int responded = 0;           // Response 0 came: the request holds until closed
    int confirm_heard = 0;       // the session manager answered IsInhibited at least once
    char why[TAV_NAME_SIZE] = "";
    char path[TAV_PORTAL_PATH_SIZE] = "";  // the request's path (predicted, then as the portal said)
    char owner[TAV_INTERFACE_SIZE] = "";   // the portal's unique name, from its reply
    int64_t taken_ms = 0;
    int64_t due_ms = -1;         // next step due (connect, ask again), -1 none
    int appeared = 0;
};

// The request of the calling thread's inhibitor (inhibit.cpp).
TAV_HIDDEN tav_portal_state *tav_portal_current();

// 1 inside a Flatpak sandbox (/.flatpak-info is there), else 0.
extern "C" TAV_HIDDEN int tav_portal_sandboxed(void);

// 1 when a session bus can be found (the portal may be on it), else 0.
// Looks at the environment and the file system only.
extern "C" TAV_HIDDEN int tav_portal_reachable(void);

// Asks for the inhibitor with flags (TAV_PORTAL_*) for a hold named why
// after releasing any: the state reads "pending" and the watcher's next
// tav_portal_process() makes the call.
extern "C" TAV_HIDDEN void tav_portal_take(uint32_t flags, const char *why);

// Ends it (Request.Close on the request's path, then the connection is
// closed); state "none".
extern "C" TAV_HIDDEN void tav_portal_release(void);

// Copies the working state into *out.
extern "C" TAV_HIDDEN void tav_portal_get(tav_portal_info *out);

// For tav_plat_inhibit_portal_idle, on the watcher: 1 when the portal holds
// idle with the session's confirmation, 0 while it may still (asked, not
// answered), -2 when it holds idle unconfirmed, -1 when it does not.
extern "C" TAV_HIDDEN int tav_portal_idle(void);

// The portal's turn on the session bus, taken by the inhibitor alone
// (tav_plat_inhibit_wait and _work): on the watcher with g_mu released, or,
// for a strict take before any watcher runs, by tav_on under g_mu.
enum : int32_t {
    TAV_PORTAL_CHANGED = 1,   // the portal's state changed: tav_plat_inhibit_poll() tells how
    TAV_PORTAL_APPEARED = 2,  // org.freedesktop.portal.Desktop got an owner while not held
};

// Gives the bus descriptor with the poll events it waits for (fd -1 when
// none) and the monotonic time in ms by which tav_portal_process() wants to
// run again (-1: no such time).
extern "C" TAV_HIDDEN void tav_portal_poll_args(int *fd, short *events, int64_t *due_ms);

// Handles what arrived on the bus or fell due: connects, asks, reads the
// answer, confirms it, follows the portal's owner.  Returns TAV_PORTAL_* bits.
// Never waits for the bus.
extern "C" TAV_HIDDEN int tav_portal_process(void);

// In a child forked from the host: drops the parent's connection without
// writing to it.  Async-signal-safe.
extern "C" TAV_HIDDEN void tav_portal_forget(void);

#endif /* TAV_PORTAL_H */
