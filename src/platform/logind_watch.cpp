// SPDX-License-Identifier: MIT
// The watch for the login manager: a system-bus connection of the library's
// own follows the owner of org.freedesktop.login1.  While a hold is in stub
// mode its arrival has the inhibitor taken again as soon as logind (re)starts
// instead of on the next step of the back-off; while a child holds the
// inhibitor its departure is the loss of that inhibitor, which the child
// itself never notices.  The whole use of sd-bus for it is in this file.
// Called by the watcher with g_mu held; nothing here waits for the bus: the
// connection, the match and the question are made asynchronously and driven
// by the watcher's poll.
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include "platform/sdbus.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

constexpr int kBatch = 32;  // messages handled per tav_logind_watch_process()

sd_bus *g_sys;       // the connection, or NULL
int g_sys_fd = -1;   // its socket, kept apart for tav_logind_watch_forget()
int g_seen;          // TAV_LOGIND_* bits since the last process call

// NameOwnerChanged of login1: a new owner is logind answering again, an old
// one without a new one is logind gone.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (old_owner && *old_owner && !(new_owner && *new_owner)) g_seen |= TAV_LOGIND_VANISHED;
    if (new_owner && *new_owner) g_seen |= TAV_LOGIND_APPEARED;
    return 0;
}

// The answer to GetNameOwner, asked once the match is in: a login1 without
// an owner by then went away before the watch could see it go.
int on_owner_answer(sd_bus_message *m, void *, sd_bus_error *) {
    if (sd_bus_message_is_method_error(m, "org.freedesktop.DBus.Error.NameHasNoOwner") > 0)
        g_seen |= TAV_LOGIND_VANISHED;
    return 0;
}

// Asks the bus for login1's owner, answered on on_owner_answer.  Sent after
// the AddMatch, which the bus handles first, so that no change falls between
// the answer and the signals.  Returns sd-bus's result.
int ask_owner(sd_bus *bus) {
    sd_bus_message *call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetNameOwner");
    if (r >= 0) r = sd_bus_message_append(call, "s", "org.freedesktop.login1");
    if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, on_owner_answer, nullptr, 0);
    sd_bus_message_unref(call);
    return r;
}

}  // namespace

extern "C" {

// The watch is wanted while the inhibitor is a stub or a child holds it,
// and libsystemd is loaded for it only when there is a system bus to watch:
// its socket is there, or DBUS_SYSTEM_BUS_ADDRESS names one.  Without either
// (or without libsystemd) there is no watch: the retakes' back-off alone
// brings the inhibitor back, and a login manager that leaves goes unseen.
void tav_logind_watch_open(void) {
    if (g_sys) return;
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const bool named = address && *address;
    struct stat st;
    if (!named && (tav_sys.stat(kSystemBusSocket, &st) != 0 || !S_ISSOCK(st.st_mode))) return;
    char why[128];
    if (!tav_sdbus_load(why, sizeof why)) return;
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    int r = sd_bus_set_address(bus, named ? address : "unix:path=/run/dbus/system_bus_socket");
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_set_description(bus, TAV_APP_ID);
    if (r >= 0) r = sd_bus_start(bus);  // connects; the Hello is answered later
    if (r >= 0)
        r = sd_bus_add_match_async(bus, nullptr,
                                   "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                   "arg0='org.freedesktop.login1'",
                                   on_owner_changed, nullptr, nullptr);
    if (r >= 0) r = ask_owner(bus);
    if (r >= 0) r = sd_bus_get_fd(bus);
    if (r < 0) {  // no system bus here: the back-off alone retakes
        sd_bus_close(bus);
        sd_bus_unref(bus);
        return;
    }
    g_sys = bus;
    g_sys_fd = r;
    g_seen = 0;
}

void tav_logind_watch_close(void) {
    tav_bus_drop(&g_sys, &g_sys_fd);
    g_seen = 0;
}

void tav_logind_watch_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = -1;
    if (!g_sys) return;
    const int ev = sd_bus_get_events(g_sys);
    *fd = g_sys_fd;
    *events = static_cast<short>(ev > 0 ? ev : 0);
    uint64_t usec = UINT64_MAX;
    if (sd_bus_get_timeout(g_sys, &usec) > 0 && usec != UINT64_MAX) *due_ms = static_cast<int64_t>((usec + 999) / 1000);
}

int tav_logind_watch_process(void) {
    if (!g_sys) return 0;
    tav_bus_process(g_sys, kBatch);
    const int seen = g_seen;
    g_seen = 0;
    // A bus that went away (dbus-daemon restarted) is opened anew by the
    // watcher's next open call.
    if (sd_bus_is_open(g_sys) <= 0) tav_logind_watch_close();
    return seen;
}

// Only close() and plain stores (a forked child): the parent's sd_bus object
// is left alone, as the display part's is.
void tav_logind_watch_forget(void) {
    g_sys_fd = tav_safe_close(g_sys_fd);
    g_sys = nullptr;
    g_seen = 0;
}

}  // extern "C"
