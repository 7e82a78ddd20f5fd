// SPDX-License-Identifier: MIT
// The Inhibit portal: where no login manager's program can hold the sleep
// inhibitor (inside a Flatpak sandbox, or with no systemd-inhibit at all),
// org.freedesktop.portal.Desktop is asked on the session bus, over a
// connection of the library's own.  Nothing counts as held on the portal's
// word alone: it answers before its backend has acted, and a backend may
// refuse just after (Response 2) or forward to a session that refuses in
// turn.  So the hold is "held" only once the request's Response is 0 and
// org.gnome.SessionManager.IsInhibited confirms every flag asked for;
// "unconfirmed" where the session manager cannot be asked (a sandbox's bus
// filter hides it); "stub" with the reason otherwise.  Every step is
// asynchronous and driven by the watcher's poll, with g_mu released, but for
// a strict hold's answer, which tav_on drives under g_mu before any watcher
// runs (see portal.h for who owns the state when).
#include "platform/portal.h"

#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kRequestIface[] = "org.freedesktop.portal.Request";
constexpr char kRequestPrefix[] = "/org/freedesktop/portal/desktop/request/";
constexpr char kSessionManager[] = "org.gnome.SessionManager";
constexpr char kSessionManagerPath[] = "/org/gnome/SessionManager";
constexpr char kFlatpakInfo[] = "/.flatpak-info";
// From the take to the evidence: the connection, the call, the Response and
// the session manager's confirmation all fall within it.
constexpr int64_t kGrantBoundMs = 1000;
// The session manager may count the backend's inhibitor a moment after the
// Response: asked again at this pause until the bound.
constexpr int64_t kConfirmAgainMs = 50;
constexpr int kBatch = 64;  // messages handled per tav_portal_process()

enum phase : int32_t {
    PHASE_NONE = 0,     // nothing wanted
    PHASE_CONNECT,      // to connect when due
    PHASE_HELLO,        // connected, the bus's Hello not answered yet
    PHASE_ASKED,        // Inhibit sent; its reply and the Response awaited
    PHASE_CONFIRM,      // Response 0; asking IsInhibited
    PHASE_DONE,         // held or unconfirmed
    PHASE_FAILED,       // stub; the connection stays to see the portal come back
};

uint64_t g_tokens;          // handle tokens made by this process (atomic: every inhibitor's)

// The state of the calling thread's inhibitor's request (see portal.h).
tav_portal_state &P() { return *tav_portal_current(); }

// Queues Request.Close for a request the portal granted, without waiting
// for an answer; nothing when there is none or no connection to send it on.
void close_request() {
    if (!P().bus || !P().responded || !P().path[0]) return;
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(P().bus, &m, kPortal, P().path, kRequestIface, "Close");
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) sd_bus_send(P().bus, m, nullptr);
    sd_bus_message_unref(m);
}

// Enters stub with a reason from the table (set through fail_*).  A request
// that the portal granted is closed, since nothing counts it.
template <typename Fail>
void fail(Fail &&set_reason) {
    close_request();
    P().responded = 0;
    P().confirming = 0;
    P().phase = PHASE_FAILED;
    P().due_ms = -1;
    P().pi.state = TAV_INHIBIT_STUB;
    tav_reason_scope into(P().pi.reason);
    set_reason();
}

void set_kept(int32_t state) {
    P().pi.state = state;
    P().pi.granted_ms = tav_now_ms() - P().taken_ms;
    P().pi.reason[0] = '\0';
    P().phase = PHASE_DONE;
    P().confirming = 0;
    P().due_ms = -1;
}

// The session manager cannot be asked: not on this bus, hidden by a filter,
// or of a kind without IsInhibited.
bool cannot_confirm(const sd_bus_error *e) {
    return tav_bus_missing_service(e) || sd_bus_error_has_name(e, SD_BUS_ERROR_ACCESS_DENIED) ||
           tav_bus_missing_object(e);
}

// A session manager that is there but does not answer confirms nothing
// either, and is not taken for one that cannot be asked.
bool is_silence(const sd_bus_error *e) {
    return sd_bus_error_has_name(e, SD_BUS_ERROR_NO_REPLY) || sd_bus_error_has_name(e, SD_BUS_ERROR_TIMEOUT);
}

int64_t left_of_bound() {
    const int64_t left = P().taken_ms + kGrantBoundMs - tav_now_ms();
    return left > 1 ? left : 1;
}

void ask_confirm(uint32_t flag);

// The answer to IsInhibited(P().confirming): true moves on to the next flag,
// or holds; false asks again shortly (the bound ends it); a session manager
// that cannot be asked leaves the hold unconfirmed.
int on_confirm(sd_bus_message *m, void *, sd_bus_error *) {
    if (P().phase != PHASE_CONFIRM || !P().confirming) return 0;
    const uint32_t flag = P().confirming;
    P().confirming = 0;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error *e = sd_bus_message_get_error(m);
        if (cannot_confirm(e)) {
            set_kept(TAV_INHIBIT_UNCONFIRMED);
            return 0;
        }
        if (!is_silence(e)) P().confirm_heard = 1;
        P().due_ms = tav_now_ms() + kConfirmAgainMs;
        return 0;
    }
    P().confirm_heard = 1;
    int yes = 0;
    if (sd_bus_message_read(m, "b", &yes) < 0) yes = 0;
    if (!yes) {
        P().due_ms = tav_now_ms() + kConfirmAgainMs;
    } else if (flag == TAV_PORTAL_SUSPEND && (P().flags & TAV_PORTAL_IDLE)) {
        ask_confirm(TAV_PORTAL_IDLE);
    } else {
        set_kept(TAV_INHIBIT_HELD);
    }
    return 0;
}

void ask_confirm(uint32_t flag) {
    P().due_ms = -1;
    sd_bus_message *m = nullptr;
    int r = tav_bus_new_call(P().bus, kSessionManager, kSessionManagerPath, kSessionManager, "IsInhibited", &m);
    if (r >= 0) r = sd_bus_message_append(m, "u", flag);
    if (r >= 0)
        r = sd_bus_call_async(P().bus, nullptr, m, on_confirm, nullptr, static_cast<uint64_t>(left_of_bound()) * 1000);
    sd_bus_message_unref(m);
    if (r >= 0) P().confirming = flag;
    else fail([r] { tav_fail_portal_error(std::strerror(-r)); });
}

// The request's Response: 0 is the portal's yes, to be confirmed; any other
// code is its backend's (or the user's) no.
int on_response(sd_bus_message *m, void *, sd_bus_error *) {
    if (P().phase != PHASE_ASKED) return 0;
    uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
    if (code != 0) {
        fail([code] { tav_fail_portal_refused(static_cast<int>(code)); });
        return 0;
    }
    P().responded = 1;
    P().phase = PHASE_CONFIRM;
    ask_confirm(TAV_PORTAL_SUSPEND);
    return 0;
}

// Subscribes to the Response on path.  The match is sent before the call
// that follows it on the same connection, so the bus has it in place when
// the portal answers.  The slot floats: it goes with the connection.
int watch_response(const char *path) {
    char match[TAV_PORTAL_PATH_SIZE + 160];
    std::snprintf(match, sizeof match,
                  "type='signal',sender='%s',interface='%s',member='Response',path='%s'", kPortal,
                  kRequestIface, path);
    return sd_bus_add_match_async(P().bus, nullptr, match, on_response, nullptr, nullptr);
}

// The reply to Inhibit: the request's path, or the portal's error.  A portal
// older than handle tokens names another path: its Response is watched
// there too (it may have been sent already; the bound covers that).
int on_inhibit_reply(sd_bus_message *m, void *, sd_bus_error *) {
    if (P().phase != PHASE_ASKED) return 0;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error *e = sd_bus_message_get_error(m);
        if (tav_bus_missing_service(e)) fail([] { tav_fail_portal_missing(); });
        else fail([e] { tav_fail_portal_error(e && e->message ? e->message : "error"); });
        return 0;
    }
    const char *sender = sd_bus_message_get_sender(m);
    std::snprintf(P().owner, sizeof P().owner, "%s", sender ? sender : "");
    const char *path = nullptr;
    if (sd_bus_message_read(m, "o", &path) >= 0 && path && std::strcmp(path, P().path) != 0) {
        std::snprintf(P().path, sizeof P().path, "%s", path);
        watch_response(P().path);
    }
    return 0;
}

// NameOwnerChanged of the portal: the owner that granted going away is a
// loss; a new owner while not kept makes the watcher take it again at once.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    const bool ours = P().owner[0] && std::strcmp(old_owner, P().owner) == 0;
    if (ours && P().phase != PHASE_FAILED) {
        P().responded = 0;  // the request went with it
        fail([] { tav_fail_portal_gone(); });
    }
    if (P().phase == PHASE_FAILED && new_owner && *new_owner) P().appeared = 1;
    return 0;
}

// The request's path as the portal makes it: the unique name without its
// ':' and with '_' for '.', then the token.
void predict_path(const char *unique, const char *token) {
    char sender[TAV_INTERFACE_SIZE];
    std::snprintf(sender, sizeof sender, "%s", unique[0] == ':' ? unique + 1 : unique);
    for (char *p = sender; *p; ++p)
        if (*p == '.') *p = '_';
    std::snprintf(P().path, sizeof P().path, "%s%s/%s", kRequestPrefix, sender, token);
}

// Once the bus has answered our Hello: the owner watch, the Response watch
// on the predicted path, then Inhibit("", flags, {handle_token, reason}).
void ask() {
    const char *unique = nullptr;
    int r = sd_bus_get_unique_name(P().bus, &unique);
    char token[48];
    std::snprintf(token, sizeof token, "velmora_tavrin_%d_%llu", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(__atomic_add_fetch(&g_tokens, 1, __ATOMIC_RELAXED)));
    if (r >= 0) {
        predict_path(unique, token);
        r = tav_bus_watch_owner(P().bus, kPortal, on_owner_changed, nullptr);
    }
    if (r >= 0) r = watch_response(P().path);
    sd_bus_message *m = nullptr;
    if (r >= 0) r = tav_bus_new_call(P().bus, kPortal, kPortalPath, "org.freedesktop.portal.Inhibit", "Inhibit", &m);
    if (r >= 0)
        r = sd_bus_message_append(m, "sua{sv}", "", P().flags, 2, "handle_token", "s", token, "reason", "s", P().why);
    if (r >= 0)
        r = sd_bus_call_async(P().bus, nullptr, m, on_inhibit_reply, nullptr,
                              static_cast<uint64_t>(left_of_bound()) * 1000);
    sd_bus_message_unref(m);
    if (r < 0) {
        fail([r] { tav_fail_portal_error(std::strerror(-r)); });
        return;
    }
    P().phase = PHASE_ASKED;
}

void drop_bus() { tav_bus_drop(&P().bus, &P().bus_fd); }

// Opens the connection without waiting for the bus: the Hello's answer
// arrives through the watcher's poll.
void connect() {
    P().due_ms = -1;
    char address[TAV_BUS_ADDRESS_SIZE];
    if (!tav_bus_session_address(address, sizeof address)) {
        fail([] { tav_fail_portal_no_bus(); });
        return;
    }
    if (!tav_sdbus_load()) {  // the reason's text is the portal's own
        fail([] { tav_fail_portal_no_libsystemd(); });
        return;
    }
    const int r = tav_bus_open(address, 0, true, &P().bus, &P().bus_fd);
    if (r < 0) {
        fail([r] { tav_fail_portal_cannot_connect(std::strerror(-r)); });
        return;
    }
    P().phase = PHASE_HELLO;
}

void clear_state() {
    P().pi = tav_portal_info{TAV_INHIBIT_NONE, -1, ""};
    P().phase = PHASE_NONE;
    P().flags = 0;
    P().confirming = 0;
    P().responded = 0;
    P().confirm_heard = 0;
    P().why[0] = '\0';
    P().path[0] = '\0';
    P().owner[0] = '\0';
    P().due_ms = -1;
    P().appeared = 0;
}

}  // namespace

extern "C" {

int tav_portal_sandboxed(void) {
    struct stat st;
    return tav_sys.stat(kFlatpakInfo, &st) == 0 && S_ISREG(st.st_mode);
}

int tav_portal_reachable(void) {
    char address[TAV_BUS_ADDRESS_SIZE];
    return tav_bus_session_address(address, sizeof address);
}

void tav_portal_take(uint32_t flags, const char *why) {
    tav_portal_release();
    P().flags = flags;
    std::snprintf(P().why, sizeof P().why, "%s", tav_hold_why(why));
    P().pi.state = TAV_INHIBIT_PENDING;
    P().phase = PHASE_CONNECT;
    P().taken_ms = tav_now_ms();
    P().due_ms = P().taken_ms;
}

void tav_portal_release(void) {
    // Close is queued without waiting for an answer, and written at once
    // when the socket takes it; the portal also drops the request when our
    // connection goes, so a host that dies without it holds nothing either.
    close_request();
    drop_bus();
    clear_state();
}

void tav_portal_get(tav_portal_info *out) { *out = P().pi; }

int tav_portal_idle(void) {
    if (P().phase == PHASE_NONE || !(P().flags & TAV_PORTAL_IDLE)) return -1;
    if (P().pi.state == TAV_INHIBIT_HELD) return 1;
    if (P().pi.state == TAV_INHIBIT_UNCONFIRMED) return -2;
    return P().pi.state == TAV_INHIBIT_PENDING ? 0 : -1;
}

void tav_portal_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = P().phase == PHASE_NONE ? -1 : P().due_ms;
    if (P().phase == PHASE_HELLO || P().phase == PHASE_ASKED || P().phase == PHASE_CONFIRM) {
        const int64_t bound = P().taken_ms + kGrantBoundMs;
        if (*due_ms < 0 || bound < *due_ms) *due_ms = bound;
    }
    if (!P().bus) return;
    tav_wait w;
    tav_wait_clear(&w);
    tav_wait_due(&w, *due_ms);
    tav_bus_wait(P().bus, P().bus_fd, &w);
    *fd = w.nfds > 0 ? w.fd[0] : -1;
    *events = w.nfds > 0 ? w.events[0] : 0;
    *due_ms = w.due_ms;
}

int tav_portal_process(void) {
    if (P().phase == PHASE_NONE) return 0;
    const tav_portal_info before = P().pi;
    if (P().bus) {
        tav_bus_process(P().bus, kBatch);
        if (sd_bus_is_open(P().bus) <= 0) {
            P().responded = 0;  // nothing to close on a connection that is gone
            drop_bus();
            if (P().phase != PHASE_FAILED) fail([] { tav_fail_portal_bus_lost(); });
        }
    }
    const int64_t now = tav_now_ms();
    if (P().phase == PHASE_CONNECT && P().due_ms >= 0 && now >= P().due_ms) connect();
    if (P().phase == PHASE_HELLO && sd_bus_is_ready(P().bus) > 0) ask();
    if (P().phase == PHASE_CONFIRM && !P().confirming && P().due_ms >= 0 && now >= P().due_ms) ask_confirm(TAV_PORTAL_SUSPEND);
    if ((P().phase == PHASE_HELLO || P().phase == PHASE_ASKED || P().phase == PHASE_CONFIRM) &&
        now >= P().taken_ms + kGrantBoundMs) {
        if (P().phase == PHASE_CONFIRM && !P().confirm_heard)
            fail([] { tav_fail_portal_manager_silent(static_cast<int>(kGrantBoundMs)); });
        else if (P().phase == PHASE_CONFIRM)
            fail([] { tav_fail_portal_not_counted(); });
        else fail([] { tav_fail_portal_silent(static_cast<int>(kGrantBoundMs)); });
    }
    int bits = 0;
    if (before.state != P().pi.state || std::strcmp(before.reason, P().pi.reason) != 0) bits |= TAV_PORTAL_CHANGED;
    if (P().appeared) bits |= TAV_PORTAL_APPEARED;
    P().appeared = 0;
    return bits;
}

// Only close() and plain stores: the parent's sd_bus object is leaked on
// purpose, as the display part's is (see display.cpp).
void tav_portal_forget(void) {
    P().bus_fd = tav_safe_close(P().bus_fd);
    P().bus = nullptr;
    clear_state();
}

}  // extern "C"
