// SPDX-License-Identifier: MIT
// The login manager on the system bus: a connection of the library's
// own follows the owner of org.freedesktop.login1.  While a hold is in stub
// mode its arrival has the inhibitor taken again as soon as logind (re)starts
// instead of on the next step of the back-off; while a child holds the
// inhibitor its departure is the loss of that inhibitor, which the child
// itself never notices.  Its use of sd-bus is in this file, with the steps
// it shares with the session-bus parts (bus.h).
// Called by the watcher with g_mu held; nothing here waits for the bus: the
// connection, the match and the question are made asynchronously and driven
// by the watcher's poll.
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/bus.h"
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char kSystemBusSocket[] = "/run/dbus/system_bus_socket";

constexpr int kBatch = 32;  // messages handled per tav_login_manager_process()

sd_bus *g_system_bus;       // the system-bus connection, or NULL
int g_system_bus_fd = -1;   // its socket, kept apart for tav_login_manager_forget()
int g_seen;                 // TAV_LOGIND_* bits since the last process call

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
void tav_login_manager_open(void) {
    if (g_system_bus) return;
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const bool named = address && *address;
    struct stat st;
    if (!named && (tav_sys.stat(kSystemBusSocket, &st) != 0 || !S_ISSOCK(st.st_mode))) return;
    if (!tav_sdbus_load()) return;  // no watch is no failure: nothing to report
    sd_bus *bus = nullptr;
    int fd = -1;
    // Connects; the Hello, the match and the question are answered later.
    int r = tav_bus_open(named ? address : "unix:path=/run/dbus/system_bus_socket", 0, false, &bus, &fd);
    if (r < 0) return;  // no system bus here: the back-off alone retakes
    r = tav_bus_watch_owner(bus, "org.freedesktop.login1", on_owner_changed, nullptr);
    if (r >= 0) r = ask_owner(bus);
    if (r < 0) {
        tav_bus_drop(&bus, &fd);
        return;
    }
    g_system_bus = bus;
    g_system_bus_fd = fd;
    g_seen = 0;
}

void tav_login_manager_close(void) {
    tav_bus_drop(&g_system_bus, &g_system_bus_fd);
    g_seen = 0;
}

void tav_login_manager_wait(tav_wait *w) {
    tav_wait_clear(w);
    if (g_system_bus) tav_bus_wait(g_system_bus, g_system_bus_fd, w);
}

int tav_login_manager_process(void) {
    if (!g_system_bus) return 0;
    tav_bus_process(g_system_bus, kBatch);
    const int seen = g_seen;
    g_seen = 0;
    // A bus that went away (dbus-daemon restarted) is opened anew by the
    // watcher's next open call.
    if (sd_bus_is_open(g_system_bus) <= 0) tav_login_manager_close();
    return seen;
}

// Only close() and plain stores (a forked child): the parent's sd_bus object
// is left alone, as the display part's is.
void tav_login_manager_forget(void) {
    g_system_bus_fd = tav_safe_close(g_system_bus_fd);
    g_system_bus = nullptr;
    g_seen = 0;
}

}  // extern "C"
