// SPDX-License-Identifier: MIT
// The desktop session's idle inhibitor: the display part's state, the ways
// it is held, tried in order, its retries and the interface of platform.h.
// While a hold keeps the display on, the library holds an inhibitor of the
// session's screen saver (org.freedesktop.ScreenSaver) or, where only that
// is offered, of the GNOME session manager, over a session-bus connection of
// its own (display_services.cpp); where neither holds, the sleep
// inhibitor's portal request stands for it when it carries idle and the
// session confirms it (interface "portal"); else, where $DISPLAY names an X
// server, the X server's own screen saver and DPMS are suspended instead
// (x11.cpp), and the bus connection is closed while they are: the X
// connection is then the one the watcher polls.  The take only marks the
// part wanted ("pending"); the watcher thread makes every call on the bus
// and to the X server, with g_mu released, and never waits for either: the
// connection's Hello, each Inhibit and the X server's set-up are started,
// and their answers arrive on later turns through the part's descriptors in
// the watcher's sleep, whose bounds are due times of the part.  So no caller
// of the library ever waits for the session.  The connection and the
// working state are the watcher's alone while it runs, and the hold core's
// under g_mu when no watcher runs (take, release), so sd-bus, which is not
// thread-safe, never sees two threads at once.  What reports read is the
// published copy, under g_mu.
// sd-bus makes its own system calls, out of the tav_sys seam's reach (tests
// take the bus away instead); bus.cpp's and x11.cpp's own go through it.
#include "common/tav_backoff.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "platform/display_internal.h"
#include "platform/platform.h"
#include "platform/portal.h"
#include "platform/x11.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace tav_display {

namespace {

tav_display_part g_default;
thread_local tav_display_part *t_current;

}  // namespace

tav_display_part &dp() { return t_current ? *t_current : g_default; }

}  // namespace tav_display

tav_x11::x11_unit &tav_x11::X() { return tav_display::dp().x; }

namespace tav_display {

void set_unavailable(const char *fmt, ...) {
    if (dp().d.display.state == TAV_DISPLAY_HELD || dp().d.display.state == TAV_DISPLAY_UNCONFIRMED) ++dp().d.display.losses;
    if (dp().d.x11) tav_x11_release();
    dp().d.x11 = 0;
    dp().d.portal_idle = 0;
    dp().d.display.state = TAV_DISPLAY_UNAVAILABLE;
    dp().d.display.interface[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    tav_vformat_reason(dp().d.display.reason, sizeof dp().d.display.reason, fmt, ap);  // a D-Bus text may be any bytes
    va_end(ap);
    dp().d.holder = -1;
    dp().d.cookie = 0;
    dp().d.owner[0] = '\0';
}

void set_held(const char *interface, int holder) {
    dp().d.holder = holder;
    dp().d.display.state = TAV_DISPLAY_HELD;
    std::snprintf(dp().d.display.interface, sizeof dp().d.display.interface, "%s", interface);
    dp().d.display.reason[0] = '\0';
    dp().d.due_ms = -1;
    tav_backoff_reset(&dp().d.retry);
}

void schedule_retry(void) { dp().d.due_ms = tav_now_ms() + tav_backoff_step(&dp().d.retry); }

void retry_from_start(void) {
    tav_backoff_reset(&dp().d.retry);
    schedule_retry();
}

namespace {

// Forgets the part's state with plain stores only (a forked child uses it
// too): nothing wanted, held or due.
void clear_state(void) {
    std::memset(&dp().d.display, 0, sizeof dp().d.display);
    dp().d.wanted = 0;
    dp().d.holder = -1;
    dp().d.x11 = 0;
    dp().d.portal_idle = 0;
    dp().d.cookie = 0;
    dp().d.owner[0] = '\0';
    dp().d.due_ms = -1;
    dp().d.why[0] = '\0';
    dp().s.first_service = 0;
    forget_step();
}

// Where no way holds, the best one left: the sleep inhibitor's portal
// request carries idle, the portal said yes and nothing here can confirm it
// (inside a sandbox the session manager is always filtered out).  Returns
// true when the part is now "unconfirmed" (nothing retried: no way can do
// better while the request stands).
bool settle_unconfirmed(void) {
    if (tav_plat_inhibit_portal_idle() != -2) return false;
    dp().d.display.state = TAV_DISPLAY_UNCONFIRMED;
    std::snprintf(dp().d.display.interface, sizeof dp().d.display.interface, "%s", TAV_PORTAL_MECHANISM);
    dp().d.display.reason[0] = '\0';
    dp().d.holder = -1;
    dp().d.portal_idle = 1;
    dp().d.due_ms = -1;
    return true;
}

// The last way: the X server's own screen saver, where $DISPLAY names one.
// Returns 1 when its suspension is under way (x11_turn() follows it up);
// else the display part is unavailable with services_reason, and the X
// server's failure after it when one was tried (-1), or alone when there is
// no $DISPLAY (0).
int try_x11(const char *services_reason) {
    char xreason[TAV_REASON_SIZE] = "";
    const int r = tav_x11_start(xreason, sizeof xreason);
    if (r > 0) {
        end_step();
        dp().d.step = STEP_X11;
        std::snprintf(dp().d.x11_reason, sizeof dp().d.x11_reason, "%s", services_reason);
        return 1;
    }
    if (r < 0)
        set_unavailable("%s; %s: %s", services_reason, TAV_X11_INTERFACE, xreason);
    else
        set_unavailable("%s", services_reason);
    return r;
}

// The X server's suspension under way, one step further: suspended, the
// bus is closed (nothing on it is needed while the X connection holds); a
// failure makes the part unavailable, with what went before, and plans a
// retry.
void x11_turn(void) {
    char xreason[TAV_REASON_SIZE] = "";
    const int r = tav_x11_advance(xreason, sizeof xreason);
    if (r == 0) return;
    end_step();
    if (r > 0) {
        drop_bus();
        set_held(TAV_X11_INTERFACE, -1);
        dp().d.x11 = 1;
        return;
    }
    set_unavailable("%s; %s: %s", dp().d.x11_reason, TAV_X11_INTERFACE, xreason);
    if (!settle_unconfirmed()) schedule_retry();
}

// The third way: the sleep inhibitor's portal request, when it carries idle
// and the session manager confirmed it.  Returns true when it holds, or
// when it may still (the portal has not answered): the part stays as it
// is and looks again shortly, rather than settle for the X server.  One
// that nothing can confirm is no hold; reason (size bytes) says so.
bool try_portal(char *reason, size_t size) {
    const int p = tav_plat_inhibit_portal_idle();
    if (p == -2) {
        const size_t n = std::strlen(reason);
        std::snprintf(reason + n, size - n, "; portal: idle asked, unconfirmed");
    }
    if (p < 0) return false;
    if (p == 0) {
        dp().d.due_ms = tav_now_ms() + 50;
        return true;
    }
    set_held(TAV_PORTAL_MECHANISM, -1);
    dp().d.portal_idle = 1;
    return true;
}

// One attempt to hold: connects when there is no connection yet (the round
// begins once the bus has answered), else asks the services.  Without a
// session bus nothing is retried; any other failure plans a retry.
void attempt(void) {
    dp().d.due_ms = -1;
    if (dp().s.bus) {
        begin_round();
        return;
    }
    char address[TAV_BUS_ADDRESS_SIZE];
    if (!tav_bus_session_address(address, sizeof address)) {
        // Nothing to retry on the bus; a lost X server is tried again.
        if (try_x11("no session bus") < 0) schedule_retry();
        return;
    }
    open_bus(address);
}

}  // namespace

void round_failed(char *reason, size_t size) {
    if (!reason[0]) std::snprintf(reason, size, "no desktop session service");
    if (!try_portal(reason, size) && try_x11(reason) <= 0 && !settle_unconfirmed()) schedule_retry();
}

}  // namespace tav_display

using namespace tav_display;

extern "C" {

tav_display_part *tav_display_part_new(void) { return new (std::nothrow) tav_display_part; }

void tav_display_part_free(tav_display_part *part) {
    if (part && part != &g_default) delete part;
}

tav_display_part *tav_display_use(tav_display_part *part) {
    tav_display_part *prev = t_current;
    t_current = part;
    return prev;
}

void tav_display_take(const char *why) {
    tav_display_release();
    dp().d.wanted = 1;
    std::snprintf(dp().d.why, sizeof dp().d.why, "%s", tav_hold_why(why));
    tav_backoff_reset(&dp().d.retry);
    dp().d.display.state = TAV_DISPLAY_PENDING;  // until the watcher's first attempt answers
    dp().d.due_ms = tav_now_ms();
    dp().d.shown = dp().d.display;
}

void tav_display_release(void) {
    send_uninhibit();
    tav_x11_release();
    drop_bus();
    clear_state();
    dp().d.shown = dp().d.display;
}

void tav_display_get(tav_display_info *out) { *out = dp().d.shown; }

void tav_display_publish(void) { dp().d.shown = dp().d.display; }

void tav_display_wait(tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    if (!dp().d.wanted) return;
    if (dp().d.x11 || dp().d.step == STEP_X11) tav_x11_wait(w);
    if (dp().s.bus) {
        tav_bus_wait(dp().s.bus, dp().s.bus_fd, w);
        tav_wait_due(w, dp().d.step_end_ms);
    }
    if (dp().d.step == STEP_NONE) tav_wait_due(w, dp().d.due_ms);
    // The display part may be held by the inhibitor's portal request: it
    // looks again whenever that request's state changed.
    if (tav_plat_inhibit_portal_changes() != dp().d.portal_seen) tav_wait_due(w, now);
}

int tav_display_work(const tav_wait *w, int64_t now) {
    const uint32_t changes = tav_plat_inhibit_portal_changes();
    if (!tav_wait_fired(w, now) && changes == dp().d.portal_seen) return 0;
    dp().d.portal_seen = changes;
    return tav_display_process();
}

int tav_display_process(void) {
    if (!dp().d.wanted) return 0;
    const tav_display_info before = dp().d.display;
    if (dp().s.bus) pump(tav_now_ms());
    if (dp().d.step == STEP_X11) x11_turn();
    if (dp().d.x11 && !tav_x11_check()) {
        set_unavailable("the X server went away");
        retry_from_start();
    }
    if (dp().d.portal_idle) {
        // Held through the portal needs its confirmation; unconfirmed, the
        // request's yes, and a confirmation that comes later makes it held.
        const int p = tav_plat_inhibit_portal_idle();
        const bool unconfirmed = dp().d.display.state == TAV_DISPLAY_UNCONFIRMED;
        if (unconfirmed && p == 1) {
            set_held(TAV_PORTAL_MECHANISM, -1);
        } else if (unconfirmed ? p != -2 : p <= 0) {
            set_unavailable("the portal's inhibitor went away");
            retry_from_start();
        }
    }
    // "pending" until an attempt has answered: a failed connection or a
    // service that does not answer says so.
    if (dp().d.display.state != TAV_DISPLAY_HELD && dp().d.step == STEP_NONE && dp().d.due_ms >= 0 && tav_now_ms() >= dp().d.due_ms)
        attempt();
    return before.state != dp().d.display.state || before.losses != dp().d.display.losses ||
           std::strcmp(before.interface, dp().d.display.interface) != 0 || std::strcmp(before.reason, dp().d.display.reason) != 0;
}

// Only close() and plain stores: async-signal-safe.  The parent's sd_bus
// object is leaked on purpose: freeing it could flush queued messages into
// the connection the parent still uses (sd-bus also refuses a bus used from
// another process), and a forked child that exits or execs loses it anyway.
void tav_display_forget(void) {
    dp().s.bus_fd = tav_safe_close(dp().s.bus_fd);
    tav_x11_forget();
    dp().s.bus = nullptr;
    clear_state();
}

}  // extern "C"
