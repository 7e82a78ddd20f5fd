// SPDX-License-Identifier: MIT
// The desktop session's idle inhibitor: while a hold keeps the display on,
// the library holds an inhibitor of the session's screen saver
// (org.freedesktop.ScreenSaver) or, where only that is offered, of the GNOME
// session manager, over a session-bus connection of its own; where neither
// holds, the sleep inhibitor's portal request stands for it when it carries
// idle and the session confirms it (interface "portal"); else, where
// $DISPLAY names an X server, the X server's own screen saver and DPMS are
// suspended instead (x11.cpp), and the bus connection is closed while they
// are: the X connection is then the one the watcher polls.  The take only
// marks the part wanted ("pending"); the watcher thread makes every call on
// the bus and to the X server, with g_mu released, and never waits for
// either: the connection's Hello, each Inhibit and the X server's set-up are
// started, and their answers arrive on later turns through the part's
// descriptors in the watcher's sleep, whose bounds are due times of the
// part.  So no caller of the library ever waits for the session.  The connection and the working state are the watcher's alone
// while it runs, and the hold core's under g_mu when no watcher runs (take,
// release), so sd-bus, which is not thread-safe, never sees two threads at
// once.  What reports read is the published copy, under g_mu.
// sd-bus makes its own system calls, out of the tav_sys seam's reach (tests
// take the bus away instead); bus.cpp's and x11.cpp's own go through it.
#include "common/tav_backoff.h"
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "platform/bus.h"
#include "platform/platform.h"
#include "platform/portal.h"
#include "platform/x11.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr uint64_t kCallTimeoutUs = 250000;  // every method call, the Hello included
constexpr int64_t kConnectBoundMs = static_cast<int64_t>(kCallTimeoutUs / 1000);
// A service that does not answer: sd-bus ends the call at kCallTimeoutUs;
// this bound is the part's own, should sd-bus's answer not come.
constexpr int64_t kAnswerBoundMs = kConnectBoundMs + 50;
constexpr int kProcessBatch = 64;  // messages handled per tav_display_process()
constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kSessionManager[] = "org.gnome.SessionManager";
constexpr uint32_t kGsmInhibitIdle = 8;

struct display_service {
    const char *name;  // bus name, also the interface
    const char *path;
    int gnome;  // 1: org.gnome.SessionManager's Inhibit(susu)
};

// The bus names whose owners the connection follows.
constexpr const char *kWatched[] = {kScreenSaver, kSessionManager};

// In order of preference; the second path of the screen saver is the one
// older services export.
constexpr display_service kServices[] = {
    {kScreenSaver, "/org/freedesktop/ScreenSaver", 0},
    {kScreenSaver, "/ScreenSaver", 0},
    {kSessionManager, "/org/gnome/SessionManager", 1},
};

// What the connection is doing for an attempt.
enum step : int32_t {
    STEP_NONE = 0,    // no attempt under way
    STEP_CONNECTING,  // the bus's Hello not answered yet (bound: g_step_end_ms)
    STEP_ASKING,      // Inhibit sent to kServices[g_asking] (bound: g_step_end_ms)
    STEP_X11,         // the X server's suspension under way (x11.cpp keeps its bound)
};

tav_display_info g_display;  // the working state (see above)
tav_display_info g_shown;    // the published copy; g_mu
int g_first_service;         // index into kServices of the next attempt's first try
sd_bus *g_bus;            // the library's own session-bus connection, or NULL
int g_bus_fd = -1;        // g_bus's socket, kept apart for tav_display_forget()
int g_wanted;             // a hold asked for the display part
int g_holder = -1;        // index into kServices of the service that holds, -1 none
int g_x11;                // the X server's screen saver is suspended (g_holder -1)
int g_portal_idle;        // the portal's request holds idle for us (g_holder -1)
uint32_t g_cookie;        // the holder's cookie
char g_owner[TAV_INTERFACE_SIZE];  // the holder's unique bus name (":1.42")
char g_why[TAV_NAME_SIZE];
int64_t g_due_ms = -1;    // next attempt to take the inhibitor, -1 none
tav_backoff g_retry = tav_backoff_retry();
uint32_t g_portal_seen;   // tav_plat_inhibit_portal_changes() at the last turn
int32_t g_step;           // STEP_*
int64_t g_step_end_ms = -1;
int g_asking = -1;        // the service asked in STEP_ASKING
uintptr_t g_call_tag;     // names the call out; an answer of another is stale
bool g_skip_next;         // the round passes over the next entry of kServices
char g_round_reason[TAV_REASON_SIZE];  // the round's first telling failure
char g_x11_reason[TAV_REASON_SIZE];    // what went before the X server (STEP_X11)

// The answer to the Inhibit call out, as on_inhibit_reply left it: handled
// once sd_bus_process() has returned, since what follows may close the
// connection, which sd-bus does not allow from inside its own callback.
struct inhibit_answer {
    bool done;
    int r;             // 0, or a negative errno
    sd_bus_error err;  // the error of a failed call
    uint32_t cookie;
    char owner[TAV_INTERFACE_SIZE];
};
inhibit_answer g_answer;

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

// Marks the part held by interface (holder: the index into kServices, -1 for
// another way): nothing due, a fresh back-off.
void set_held(const char *interface, int holder) {
    g_holder = holder;
    g_display.state = TAV_DISPLAY_HELD;
    std::snprintf(g_display.interface, sizeof g_display.interface, "%s", interface);
    g_display.reason[0] = '\0';
    g_due_ms = -1;
    tav_backoff_reset(&g_retry);
}

// Plans the next attempt after the back-off's next pause.
void schedule_retry(void) { g_due_ms = tav_now_ms() + tav_backoff_step(&g_retry); }

// Starts the retry schedule from its first wait, after a loss.
void retry_from_start(void) {
    tav_backoff_reset(&g_retry);
    schedule_retry();
}

// Forgets the attempt under way, if any, with plain stores: an answer still
// to come is stale, one not handled yet is dropped (a text it holds is left
// behind).
void forget_step(void) {
    g_step = STEP_NONE;
    g_step_end_ms = -1;
    g_asking = -1;
    ++g_call_tag;
    g_answer.done = false;
}

// Ends the attempt under way, if any, as forget_step() but freeing what an
// answer not handled yet holds.
void end_step(void) {
    if (g_answer.done) sd_bus_error_free(&g_answer.err);
    forget_step();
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
    forget_step();
}

// Closes and frees the connection without flushing what is still queued.
void drop_bus(void) {
    tav_bus_drop(&g_bus, &g_bus_fd);
    end_step();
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
        g_step = STEP_X11;
        std::snprintf(g_x11_reason, sizeof g_x11_reason, "%s", services_reason);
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
        g_x11 = 1;
        return;
    }
    set_unavailable("%s; %s: %s", g_x11_reason, TAV_X11_INTERFACE, xreason);
    schedule_retry();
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
        g_due_ms = tav_now_ms() + 50;
        return true;
    }
    set_held(TAV_PORTAL_MECHANISM, -1);
    g_portal_idle = 1;
    return true;
}

// The first entry of kServices after i that is another service.
int next_service(size_t i) {
    for (size_t k = i + 1; k < std::size(kServices); ++k)
        if (std::strcmp(kServices[k].name, kServices[i].name) != 0) return static_cast<int>(k);
    return 0;
}

void ask(size_t i);

// The end of a round in which no service holds: the portal's request, then
// the X server; else the retry.
void round_failed(void) {
    char *reason = g_round_reason;
    if (!reason[0]) std::snprintf(reason, sizeof g_round_reason, "no desktop session service");
    if (!try_portal(reason, sizeof g_round_reason) && try_x11(reason) <= 0) schedule_retry();
}

// What service i answered to Inhibit: r 0 with the cookie and the unique
// name of the service that answered, or a negative errno with the error in
// *err.  A hold ends the round; so does the part's own bound (ETIMEDOUT),
// and the next round begins with the next service: one that does not answer
// never hides the others.  Any other failure asks the next service.
void answered(size_t i, int r, const sd_bus_error *err, uint32_t cookie, const char *owner) {
    end_step();
    if (r == 0) {
        set_held(kServices[i].name, static_cast<int>(i));
        g_cookie = cookie;
        std::snprintf(g_owner, sizeof g_owner, "%s", owner);
        return;
    }
    // The second path of the same service is worth a try only when the
    // service answered that it has no such object or method.
    g_skip_next = i == 0 && !tav_bus_missing_object(err);
    if (!g_round_reason[0] && !tav_bus_missing_service(err))
        std::snprintf(g_round_reason, sizeof g_round_reason, "%s: %s", kServices[i].name,
                      err->message ? err->message : std::strerror(-r));
    if (r == -ETIMEDOUT) {
        if (!g_round_reason[0])
            std::snprintf(g_round_reason, sizeof g_round_reason, "%s did not answer", kServices[i].name);
        g_first_service = next_service(i);
        // A slow service is no absent one: the next round asks the bus
        // again rather than settle for the X server.
        set_unavailable("%s", g_round_reason);
        schedule_retry();
        return;
    }
    ask(i + 1);
}

// Keeps the answer to the call out in g_answer, for pump().
int on_inhibit_reply(sd_bus_message *m, void *userdata, sd_bus_error *) {
    // An answer to a call given up on, or one that a closing connection
    // makes up, changes nothing: the step's bound or the loss of the bus
    // has its say instead.
    if (reinterpret_cast<uintptr_t>(userdata) != g_call_tag || g_step != STEP_ASKING || g_answer.done ||
        sd_bus_is_open(g_bus) <= 0)
        return 0;
    g_answer.done = true;
    g_answer.err = sd_bus_error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    g_answer.cookie = 0;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        // Any error answer, sd-bus's own NoReply at kCallTimeoutUs included,
        // is EIO with its name and text in err: only the part's own bound
        // reads as ETIMEDOUT.
        sd_bus_error_copy(&g_answer.err, sd_bus_message_get_error(m));
        g_answer.r = -EIO;
    } else {
        g_answer.r = sd_bus_message_read(m, "u", &g_answer.cookie);
        if (g_answer.r > 0) g_answer.r = 0;
    }
    const char *sender = sd_bus_message_get_sender(m);
    std::snprintf(g_answer.owner, sizeof g_answer.owner, "%s", sender ? sender : "");
    return 0;
}

// Sends Inhibit to the first service from i on that the round does not pass
// over; its answer comes to on_inhibit_reply.  Past the last service the
// round has failed.
void ask(size_t i) {
    if (i < std::size(kServices) && g_skip_next) {
        g_skip_next = false;
        ++i;
    }
    if (i >= std::size(kServices)) {
        round_failed();
        return;
    }
    const display_service &s = kServices[i];
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(g_bus, s.name, s.path, s.name, "Inhibit", &m);
    if (r >= 0)
        r = s.gnome ? sd_bus_message_append(m, "susu", TAV_APP_ID, 0u, g_why, kGsmInhibitIdle)
                    : sd_bus_message_append(m, "ss", TAV_APP_ID, g_why);
    end_step();
    if (r >= 0)
        r = sd_bus_call_async(g_bus, nullptr, m, on_inhibit_reply, reinterpret_cast<void *>(g_call_tag),
                              kCallTimeoutUs);
    sd_bus_message_unref(m);
    if (r < 0) {
        const sd_bus_error none{};
        answered(i, r, &none, 0, "");
        return;
    }
    g_step = STEP_ASKING;
    g_asking = static_cast<int>(i);
    g_step_end_ms = tav_now_ms() + kAnswerBoundMs;
}

// Starts a round on the open connection, from g_first_service on.
void begin_round(void) {
    g_round_reason[0] = '\0';
    g_skip_next = false;
    const size_t first = static_cast<size_t>(g_first_service);
    g_first_service = 0;
    ask(first);
}

// NameOwnerChanged of one of the services: the holder going away makes the
// part unavailable; any of them getting an owner while not held makes the
// next tav_display_process() take the inhibitor again at once.  The unique
// name tells the holder from an owner that left before our take.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (!g_wanted) return 0;
    if (g_holder >= 0 && std::strcmp(name, kServices[g_holder].name) == 0 &&
        std::strcmp(old_owner, g_owner) == 0) {
        set_unavailable("%s went away", name);
        retry_from_start();
    }
    // An attempt under way plans what follows it itself.
    if (g_display.state != TAV_DISPLAY_HELD && g_step == STEP_NONE && *new_owner) g_due_ms = tav_now_ms();
    return 0;
}

// The connection's failure while it was being set up: unavailable with
// why (an errno), and a retry.
void connect_failed(int err) {
    drop_bus();
    set_unavailable("cannot connect to the session bus: %s", std::strerror(err));
    schedule_retry();
}

// The bus answered our Hello: the owner watches, then the first service.
void connected(void) {
    end_step();
    for (const char *name : kWatched) {
        const int r = tav_bus_watch_owner(g_bus, name, on_owner_changed, nullptr);
        if (r < 0) {
            connect_failed(-r);
            return;
        }
    }
    begin_round();
}

// One attempt to hold: connects when there is no connection yet (the round
// begins once the bus has answered), else asks the services.  Without a
// session bus nothing is retried; any other failure plans a retry.
void attempt(void) {
    g_due_ms = -1;
    if (g_bus) {
        begin_round();
        return;
    }
    char address[TAV_BUS_ADDRESS_SIZE];
    if (!tav_bus_session_address(address, sizeof address)) {
        // Nothing to retry on the bus; a lost X server is tried again.
        if (try_x11("no session bus") < 0) schedule_retry();
        return;
    }
    // libsystemd is loaded here, at the display part's first use, and not
    // by a host whose holds never keep the display on.  Without it the
    // display part is unavailable; the sleep inhibitor never needed it.
    if (!tav_sdbus_load()) {
        set_unavailable("libsystemd not available");
        return;
    }
    const int r = tav_bus_open(address, kCallTimeoutUs, &g_bus, &g_bus_fd);
    if (r < 0) {
        set_unavailable("cannot connect to the session bus: %s", std::strerror(-r));
        schedule_retry();
        return;
    }
    g_step = STEP_CONNECTING;
    g_step_end_ms = tav_now_ms() + kConnectBoundMs;
}

// Queues UnInhibit for the holder without waiting for an answer; sd-bus
// writes it at once when the socket takes it, which it normally does.
void send_uninhibit(void) {
    if (!g_bus || g_holder < 0) return;
    const display_service &s = kServices[g_holder];
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(g_bus, s.name, s.path, s.name, "UnInhibit", &m);
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_message_append(m, "u", g_cookie);
    if (r >= 0) sd_bus_send(g_bus, m, nullptr);
    sd_bus_message_unref(m);
}

// Handles what has arrived on the connection (a bounded batch; more left in
// sd-bus's queue makes the wait due at once), then the bounds of the step
// under way.  A closed or broken connection is dropped and a reconnect
// planned.
void pump(int64_t now) {
    const int err = tav_bus_process(g_bus, kProcessBatch);
    if (sd_bus_is_open(g_bus) <= 0) {
        if (g_step == STEP_X11) {  // the X server's outcome has the say
            tav_bus_drop(&g_bus, &g_bus_fd);
            return;
        }
        if (g_step == STEP_CONNECTING) {
            connect_failed(err < 0 ? -err : ENOTCONN);
            return;
        }
        drop_bus();
        set_unavailable("lost the session bus");
        retry_from_start();
        return;
    }
    if (g_answer.done) {
        inhibit_answer a = g_answer;  // answered() ends the step, and with it g_answer
        g_answer.done = false;
        answered(static_cast<size_t>(g_asking), a.r, &a.err, a.cookie, a.owner);
        sd_bus_error_free(&a.err);
        return;
    }
    if (g_step == STEP_CONNECTING && sd_bus_is_ready(g_bus) > 0) {
        connected();
    } else if (g_step == STEP_CONNECTING && now >= g_step_end_ms) {
        // sd-bus alone would wait through a slow authentication (25 s).
        connect_failed(ETIMEDOUT);
    } else if (g_step == STEP_ASKING && now >= g_step_end_ms) {
        const sd_bus_error none{};
        answered(static_cast<size_t>(g_asking), -ETIMEDOUT, &none, 0, "");
    }
}

}  // namespace

extern "C" {

void tav_display_take(const char *why) {
    tav_display_release();
    g_wanted = 1;
    std::snprintf(g_why, sizeof g_why, "%s", tav_hold_why(why));
    tav_backoff_reset(&g_retry);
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

void tav_display_wait(tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    if (!g_wanted) return;
    if (g_x11 || g_step == STEP_X11) tav_x11_wait(w);
    if (g_bus) {
        tav_bus_wait(g_bus, g_bus_fd, w);
        tav_wait_due(w, g_step_end_ms);
    }
    if (g_step == STEP_NONE) tav_wait_due(w, g_due_ms);
    // The display part may be held by the inhibitor's portal request: it
    // looks again whenever that request's state changed.
    if (tav_plat_inhibit_portal_changes() != g_portal_seen) tav_wait_due(w, now);
}

int tav_display_work(const tav_wait *w, int64_t now) {
    const uint32_t changes = tav_plat_inhibit_portal_changes();
    if (!tav_wait_fired(w, now) && changes == g_portal_seen) return 0;
    g_portal_seen = changes;
    return tav_display_process();
}

int tav_display_process(void) {
    if (!g_wanted) return 0;
    const tav_display_info before = g_display;
    if (g_bus) pump(tav_now_ms());
    if (g_step == STEP_X11) x11_turn();
    if (g_x11 && !tav_x11_check()) {
        set_unavailable("the X server went away");
        retry_from_start();
    }
    if (g_portal_idle && tav_plat_inhibit_portal_idle() <= 0) {
        set_unavailable("the portal's inhibitor went away");
        retry_from_start();
    }
    // "pending" until an attempt has answered: a failed connection or a
    // service that does not answer says so.
    if (g_display.state != TAV_DISPLAY_HELD && g_step == STEP_NONE && g_due_ms >= 0 && tav_now_ms() >= g_due_ms)
        attempt();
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
    clear_state();
}

}  // extern "C"
