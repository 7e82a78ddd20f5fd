// SPDX-License-Identifier: MIT
// The desktop session's idle inhibitor: while a hold keeps the display on,
// the library holds an inhibitor of the session's screen saver
// (org.freedesktop.ScreenSaver) or, where only that is offered, of the GNOME
// session manager, over a session-bus connection of its own; where neither
// holds, the sleep inhibitor's portal request stands for it when it carries
// idle and the session confirms it (interface "portal"); else, where
// $DISPLAY names an X server, the X server's own screen saver and
// DPMS are suspended instead (x11.cpp), and the bus connection is closed
// while they are: the X connection is then the one the watcher polls.  The
// take only marks the part wanted ("pending"); the watcher thread makes every call on
// the bus, with g_mu released, so no caller of the library ever waits for the
// session.  The connection and the working state are the watcher's alone
// while it runs, and the hold core's under g_mu when no watcher runs (take,
// release), so sd-bus, which is not thread-safe, never sees two threads at
// once.  What reports read is the published copy, under g_mu.
// sd-bus makes its own system calls, out of the tav_sys seam's reach (tests
// take the bus away instead); the library's own calls here go through it.
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/platform.h"
#include "platform/portal.h"
#include "platform/x11.h"

#include "platform/sdbus.h"
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

constexpr uint64_t CALL_TIMEOUT_US = 250000;  // every method call, the Hello included
constexpr int64_t RETRY_FIRST_MS = 1000;
constexpr int64_t RETRY_MAX_MS = 60000;
constexpr int PROCESS_BATCH = 64;  // messages handled per tav_display_process()
constexpr char SCREENSAVER[] = "org.freedesktop.ScreenSaver";
constexpr char SESSION_MANAGER[] = "org.gnome.SessionManager";
constexpr uint32_t GSM_INHIBIT_IDLE = 8;

struct display_service {
    const char *name;  // bus name, also the interface
    const char *path;
    int gnome;  // 1: org.gnome.SessionManager's Inhibit(susu)
};

// The bus names whose owners the connection follows.
constexpr const char *WATCHED[] = {SCREENSAVER, SESSION_MANAGER};

// In order of preference; the second path of the screen saver is the one
// older services export.
constexpr display_service SERVICES[] = {
    {SCREENSAVER, "/org/freedesktop/ScreenSaver", 0},
    {SCREENSAVER, "/ScreenSaver", 0},
    {SESSION_MANAGER, "/org/gnome/SessionManager", 1},
};

tav_display_info g_display;  // the working state (see above)
tav_display_info g_shown;    // the published copy; g_mu
int g_first_service;         // index into SERVICES of the next attempt's first try
sd_bus *g_bus;            // the library's own session-bus connection, or NULL
int g_bus_fd = -1;        // g_bus's socket, kept apart for tav_display_forget()
int g_wanted;             // a hold asked for the display part
int g_holder = -1;        // index into SERVICES of the service that holds, -1 none
int g_x11;                // the X server's screen saver is suspended (g_holder -1)
int g_portal_idle;        // the portal's request holds idle for us (g_holder -1)
uint32_t g_cookie;        // the holder's cookie
char g_owner[TAV_INTERFACE_SIZE];  // the holder's unique bus name (":1.42")
char g_why[TAV_NAME_SIZE];
int64_t g_due_ms = -1;    // next attempt to take the inhibitor, -1 none
int g_stop_fd = -1;       // readable when the watcher is asked to stop (not ours)
int64_t g_delay_ms = RETRY_FIRST_MS;

// Marks the display part unavailable with a printf-style reason.  A held
// inhibitor that goes this way counts as a loss.
__attribute__((format(printf, 1, 2))) void set_unavailable(const char *fmt, ...) {
    if (g_display.state == TAV_DISPLAY_HELD) ++g_display.losses;
    if (g_x11) tav_x11_release();
    g_x11 = 0;
    g_portal_idle = 0;
    g_display.state = TAV_DISPLAY_UNAVAILABLE;
    g_display.interface[0] = '\0';
    va_list ap;
    va_start(ap, fmt);
    tav_vformat_reason(g_display.reason, sizeof g_display.reason, fmt, ap);  // a D-Bus text may be any bytes
    va_end(ap);
    g_holder = -1;
    g_cookie = 0;
    g_owner[0] = '\0';
}

void set_held(int holder, uint32_t cookie, const char *owner) {
    g_display.state = TAV_DISPLAY_HELD;
    std::snprintf(g_display.interface, sizeof g_display.interface, "%s", SERVICES[holder].name);
    g_display.reason[0] = '\0';
    g_holder = holder;
    g_cookie = cookie;
    std::snprintf(g_owner, sizeof g_owner, "%s", owner);
    g_due_ms = -1;
    g_delay_ms = RETRY_FIRST_MS;
}

// Plans the next attempt after the current delay, which then doubles up to
// a minute.
void schedule_retry(void) {
    g_due_ms = tav_now_ms() + g_delay_ms;
    g_delay_ms = g_delay_ms * 2 > RETRY_MAX_MS ? RETRY_MAX_MS : g_delay_ms * 2;
}

// Starts the retry schedule from its first wait, after a loss.
void retry_from_start(void) {
    g_delay_ms = RETRY_FIRST_MS;
    schedule_retry();
}

// Forgets the part's state with plain stores only (a forked child uses it
// too): nothing wanted, held or due.
void clear_state(void) {
    std::memset(&g_display, 0, sizeof g_display);
    g_wanted = 0;
    g_holder = -1;
    g_x11 = 0;
    g_portal_idle = 0;
    g_cookie = 0;
    g_owner[0] = '\0';
    g_due_ms = -1;
    g_why[0] = '\0';
    g_first_service = 0;
}

// Closes and frees the connection without flushing what is still queued.
void drop_bus(void) { tav_bus_drop(&g_bus, &g_bus_fd); }

}  // namespace

namespace {

// Waits until bus has something to do, end_ms passes or the watcher is asked
// to stop (the stop descriptor is only looked at, its reader drains it).
// Returns 0 (go on processing), -ETIMEDOUT, -ECANCELED, or a negative errno.
int wait_bus(sd_bus *bus, int64_t end_ms) {
    int64_t left_ms = end_ms - tav_now_ms();
    uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &usec) > 0 && usec != UINT64_MAX) {
        const int64_t bus_left = static_cast<int64_t>((usec + 999) / 1000) - tav_now_ms();
        if (bus_left < left_ms) left_ms = bus_left < 0 ? 0 : bus_left;
    }
    if (left_ms <= 0 && end_ms <= tav_now_ms()) return -ETIMEDOUT;
    const int events = sd_bus_get_events(bus);
    if (events < 0) return events;
    pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {g_stop_fd, POLLIN, 0}};
    const int r = tav_sys.poll(p, g_stop_fd >= 0 ? 2 : 1, static_cast<int>(left_ms));
    if (r < 0 && errno != EINTR) return -errno;  // EINTR: simply go on
    if (g_stop_fd >= 0 && p[1].revents != 0) return -ECANCELED;
    return 0;
}

// Drives the connection until the bus has answered our Hello, for at most
// one call timeout: sd-bus alone would wait through a slow authentication
// (25 s), which must not hold up a hold.  Returns 0, or a negative errno.
int wait_ready(sd_bus *bus) {
    const int64_t end_ms = tav_now_ms() + static_cast<int64_t>(CALL_TIMEOUT_US / 1000);
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r > 0) return 0;
        r = sd_bus_process(bus, nullptr);
        if (r < 0) return r;
        if (r > 0) continue;
        r = wait_bus(bus, end_ms);
        if (r < 0) return r;
    }
}

// What the answer to an asynchronous call left.
struct call_result {
    bool done;
    int r;               // 0, or a negative errno
    sd_bus_error *err;   // the error of a failed call
    uint32_t *cookie;
    char *owner;         // TAV_INTERFACE_SIZE bytes
};

int on_inhibit_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    auto *res = static_cast<call_result *>(userdata);
    res->done = true;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        res->r = -sd_bus_error_copy(res->err, sd_bus_message_get_error(m));
        if (res->r >= 0) res->r = -EIO;
        return 0;
    }
    res->r = sd_bus_message_read(m, "u", res->cookie);
    if (res->r > 0) res->r = 0;
    const char *sender = sd_bus_message_get_sender(m);
    std::snprintf(res->owner, TAV_INTERFACE_SIZE, "%s", sender ? sender : "");
    return 0;
}

// NameOwnerChanged of one of the services: the holder going away makes the
// part unavailable; any of them getting an owner while not held makes the
// next tav_display_process() take the inhibitor again at once.  The unique
// name tells the holder from an owner that left before our take.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!g_wanted) return 0;
    if (g_holder >= 0 && std::strcmp(name, SERVICES[g_holder].name) == 0 &&
        std::strcmp(old_owner, g_owner) == 0) {
        set_unavailable("%s went away", name);
        retry_from_start();
    }
    if (g_display.state != TAV_DISPLAY_HELD && *new_owner) g_due_ms = tav_now_ms();
    return 0;
}

// Asks the bus, without waiting for its answer, to tell us when one of the
// services changes hands.  The slots float: they go with the connection.
int add_watches(sd_bus *bus) {
    for (const char *name : WATCHED) {
        char match[256];
        std::snprintf(match, sizeof match,
                      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='%s'",
                      name);
        const int r = sd_bus_add_match_async(bus, nullptr, match, on_owner_changed, nullptr, nullptr);
        if (r < 0) return r;
    }
    return 0;
}

// Opens the library's own connection to address with the short call timeout
// and the watches.  Returns 0 (g_bus set), or a negative errno (nothing kept).
int open_bus(const char *address) {
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r < 0) return r;
    if ((r = sd_bus_set_address(bus, address)) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0 &&
        (r = sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US)) >= 0 &&
        (r = sd_bus_set_description(bus, TAV_APP_ID)) >= 0 && (r = sd_bus_start(bus)) >= 0 &&
        (r = wait_ready(bus)) >= 0 && (r = add_watches(bus)) >= 0)
        r = sd_bus_get_fd(bus);
    if (r < 0) {
        sd_bus_close(bus);
        sd_bus_unref(bus);
        return r;
    }
    g_bus = bus;
    g_bus_fd = r;
    return 0;
}

// Builds a call of method on service s that never starts a service (bus
// activation could take seconds).  Returns 0 with *out, or a negative errno.
int new_call(const display_service &s, const char *method, sd_bus_message **out) {
    int r = sd_bus_message_new_method_call(g_bus, out, s.name, s.path, s.name, method);
    if (r >= 0) r = sd_bus_message_set_auto_start(*out, 0);
    return r;
}

// Calls Inhibit on service s; returns 0 with the cookie and the unique name
// of the service that answered, or a negative errno with the error in *err.
int call_inhibit(const display_service &s, sd_bus_error *err, uint32_t *cookie, char *owner) {
    sd_bus_message *m = nullptr, *reply = nullptr;
    int r = new_call(s, "Inhibit", &m);
    if (r >= 0)
        r = s.gnome ? sd_bus_message_append(m, "susu", TAV_APP_ID, 0u, g_why, GSM_INHIBIT_IDLE)
                    : sd_bus_message_append(m, "ss", TAV_APP_ID, g_why);
    // Asynchronous, driven here: a stop of the watcher ends the wait at once
    // (the call is dropped with its slot), and a signal never aborts it.
    call_result res = {false, 0, err, cookie, owner};
    sd_bus_slot *slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(g_bus, &slot, m, on_inhibit_reply, &res, CALL_TIMEOUT_US);
    const int64_t end_ms = tav_now_ms() + static_cast<int64_t>(CALL_TIMEOUT_US / 1000) + 50;
    while (r >= 0 && !res.done) {
        r = sd_bus_process(g_bus, nullptr);
        if (r > 0 || res.done) continue;
        if (r == 0) r = wait_bus(g_bus, end_ms);
    }
    sd_bus_slot_unref(slot);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    if (r >= 0 && res.done) r = res.r;
    return r < 0 ? r : 0;
}

bool is_missing_service(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

bool is_missing_object(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_METHOD) ||
           sd_bus_error_has_name(e, SD_BUS_ERROR_UNKNOWN_INTERFACE);
}

}  // namespace

namespace {

// Marks the part held by a way that is no session service (the X server,
// the portal's request): no holder index, nothing due, a fresh back-off.
void held_without_service(const char *interface) {
    g_display.state = TAV_DISPLAY_HELD;
    std::snprintf(g_display.interface, sizeof g_display.interface, "%s", interface);
    g_display.reason[0] = '\0';
    g_holder = -1;
    g_due_ms = -1;
    g_delay_ms = RETRY_FIRST_MS;
}

// The last way: the X server's own screen saver, where $DISPLAY names one.
// Returns 1 when it is suspended (the bus is closed: nothing on it is needed
// while the X connection holds); else the display part is unavailable with
// services_reason, and the X server's failure after it when one was tried
// (-1), or alone when there is no $DISPLAY (0).
int try_x11(const char *services_reason) {
    char xreason[TAV_REASON_SIZE] = "";
    const int r = tav_x11_suspend(g_stop_fd, xreason, sizeof xreason);
    if (r > 0) {
        drop_bus();
        held_without_service(TAV_X11_INTERFACE);
        g_x11 = 1;
        return 1;
    }
    if (r < 0)
        set_unavailable("%s; %s: %s", services_reason, TAV_X11_INTERFACE, xreason);
    else
        set_unavailable("%s", services_reason);
    return r;
}

// The third way: the sleep inhibitor's portal request, when it carries idle
// and the session manager confirmed it.  Returns true when it holds, or
// when it may still (the portal has not answered): the part stays as it
// is and looks again shortly, rather than settle for the X server.  One
// that nothing can confirm is no hold; reason (size bytes) says so.
bool try_portal(char *reason, size_t size) {
    const int p = tav_portal_idle();
    if (p == -2) {
        const size_t n = std::strlen(reason);
        std::snprintf(reason + n, size - n, "; portal: idle asked, unconfirmed");
    }
    if (p < 0) return false;
    if (p == 0) {
        g_due_ms = tav_now_ms() + 50;
        return true;
    }
    held_without_service(TAV_PORTAL_MECHANISM);
    g_portal_idle = 1;
    return true;
}

// The first entry of SERVICES after i that is another service.
int next_service(size_t i) {
    for (size_t k = i + 1; k < std::size(SERVICES); ++k)
        if (std::strcmp(SERVICES[k].name, SERVICES[i].name) != 0) return static_cast<int>(k);
    return 0;
}

// Tries the services in order of preference on the open connection, from
// g_first_service on.  A timeout ends the round, so that one take never waits
// more than one call timeout for a service, and makes the next round begin
// with the next service: one that does not answer never hides the others.
// Returns 1 when one holds, else 0 with the reason set.
int try_services(void) {
    char reason[TAV_REASON_SIZE] = "";
    bool skip_next = false;
    const size_t first = static_cast<size_t>(g_first_service);
    g_first_service = 0;
    for (size_t i = first; i < std::size(SERVICES); ++i) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        sd_bus_error err{};  // SD_BUS_ERROR_NULL, without its C compound literal
        uint32_t cookie = 0;
        char owner[TAV_INTERFACE_SIZE] = "";
        const int r = call_inhibit(SERVICES[i], &err, &cookie, owner);
        if (r == 0) {
            set_held(static_cast<int>(i), cookie, owner);
            return 1;
        }
        // The second path of the same service is worth a try only when the
        // service answered that it has no such object or method.
        skip_next = i == 0 && !is_missing_object(&err);
        if (!reason[0] && !is_missing_service(&err))
            std::snprintf(reason, sizeof reason, "%s: %s", SERVICES[i].name,
                          err.message ? err.message : std::strerror(-r));
        sd_bus_error_free(&err);
        if (r == -ETIMEDOUT) {
            if (!reason[0]) std::snprintf(reason, sizeof reason, "%s did not answer", SERVICES[i].name);
            g_first_service = next_service(i);
            // A slow service is no absent one: the next round asks the bus
            // again rather than settle for the X server.
            set_unavailable("%s", reason);
            return 0;
        }
    }
    if (!reason[0]) std::snprintf(reason, sizeof reason, "no desktop session service");
    return try_portal(reason, sizeof reason) || try_x11(reason) > 0;
}

// One attempt to hold: connects when there is no connection yet, then asks
// the services.  Without a session bus nothing is retried; any other failure
// plans a retry.
void attempt(void) {
    g_due_ms = -1;
    if (!g_bus) {
        char address[TAV_BUS_ADDRESS_SIZE];
        if (!tav_bus_session_address(address, sizeof address)) {
            // Nothing to retry on the bus; a lost X server is tried again.
            if (try_x11("no session bus") < 0) schedule_retry();
            return;
        }
        // libsystemd is loaded here, at the display part's first use, and
        // not by a host whose holds never keep the display on.  Without it
        // the display part is unavailable; the sleep inhibitor never needed it.
        char why[128];
        if (!tav_sdbus_load(why, sizeof why)) {
            set_unavailable("libsystemd not available");
            return;
        }
        const int r = open_bus(address);
        if (r < 0) {
            set_unavailable("cannot connect to the session bus: %s", std::strerror(-r));
            schedule_retry();
            return;
        }
    }
    if (!try_services()) schedule_retry();
}

// Queues UnInhibit for the holder without waiting for an answer; sd-bus
// writes it at once when the socket takes it, which it normally does.
void send_uninhibit(void) {
    if (!g_bus || g_holder < 0) return;
    const display_service &s = SERVICES[g_holder];
    sd_bus_message *m = nullptr;
    int r = new_call(s, "UnInhibit", &m);
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_message_append(m, "u", g_cookie);
    if (r >= 0) sd_bus_send(g_bus, m, nullptr);
    sd_bus_message_unref(m);
}

// Handles what has arrived on the connection (a bounded batch; more left in
// sd-bus's queue makes poll_args give a due time of now).  A closed or
// broken connection is dropped and a reconnect planned.
void pump(void) {
    tav_bus_process(g_bus, PROCESS_BATCH);
    if (sd_bus_is_open(g_bus) > 0) return;
    drop_bus();
    set_unavailable("lost the session bus");
    retry_from_start();
}

}  // namespace

extern "C" {

void tav_display_take(const char *why) {
    tav_display_release();
    g_wanted = 1;
    std::snprintf(g_why, sizeof g_why, "%s", tav_hold_why(why));
    g_delay_ms = RETRY_FIRST_MS;
    g_display.state = TAV_DISPLAY_PENDING;  // until the watcher's first attempt answers
    g_due_ms = tav_now_ms();
    g_shown = g_display;
}

void tav_display_release(void) {
    send_uninhibit();
    tav_x11_release();
    drop_bus();
    clear_state();
    g_shown = g_display;
}

void tav_display_get(tav_display_info *out) { *out = g_shown; }

void tav_display_publish(void) { g_shown = g_display; }

void tav_display_set_stop_fd(int fd) { g_stop_fd = fd; }

void tav_display_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = g_wanted ? g_due_ms : -1;
    if (g_wanted && g_x11) {
        *fd = tav_x11_fd();
        *events = POLLIN;
        return;
    }
    if (!g_wanted || !g_bus) return;
    const int ev = sd_bus_get_events(g_bus);
    *fd = g_bus_fd;
    *events = static_cast<short>(ev > 0 ? ev : 0);
    uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(g_bus, &usec) > 0 && usec != UINT64_MAX) {
        const int64_t ms = static_cast<int64_t>((usec + 999) / 1000);
        if (*due_ms < 0 || ms < *due_ms) *due_ms = ms;
    }
}

int tav_display_process(void) {
    if (!g_wanted) return 0;
    const tav_display_info before = g_display;
    if (g_bus) pump();
    if (g_x11 && !tav_x11_check()) {
        set_unavailable("the X server went away");
        retry_from_start();
    }
    if (g_portal_idle && tav_portal_idle() <= 0) {
        set_unavailable("the portal's inhibitor went away");
        retry_from_start();
    }
    // "pending" until an attempt has answered: a failed connection or a
    // service that does not answer says so.
    if (g_display.state != TAV_DISPLAY_HELD && g_due_ms >= 0 && tav_now_ms() >= g_due_ms) attempt();
    return before.state != g_display.state || before.losses != g_display.losses ||
           std::strcmp(before.interface, g_display.interface) != 0 || std::strcmp(before.reason, g_display.reason) != 0;
}

// Only close() and plain stores: async-signal-safe.  The parent's sd_bus
// object is leaked on purpose: freeing it could flush queued messages into
// the connection the parent still uses (sd-bus also refuses a bus used from
// another process), and a forked child that exits or execs loses it anyway.
void tav_display_forget(void) {
    g_bus_fd = tav_safe_close(g_bus_fd);
    tav_x11_forget();
    g_bus = nullptr;
    g_stop_fd = -1;  // the core closes its copy
    clear_state();
}

}  // extern "C"
