// SPDX-License-Identifier: MIT
// The watch for the login manager's arrival: while a hold is in stub mode,
// a system-bus connection of the library's own follows the owner of
// org.freedesktop.login1, so that the inhibitor is taken again as soon as
// logind (re)starts instead of on the next step of the back-off.  The whole
// use of sd-bus for it is in this file.  Called by the watcher with g_mu
// held; nothing here waits for the bus: the connection and the match are
// made asynchronously and driven by the watcher's poll.
#include "common/tav_fd.h"
#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/platform.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

constexpr int kBatch = 32;  // messages handled per tav_logind_watch_process()

sd_bus *g_sys;       // the connection, or NULL
int g_sys_fd = -1;   // its socket, kept apart for tav_logind_watch_forget()
int g_appeared;      // login1 got an owner since the last process call

// NameOwnerChanged of login1: a new owner is logind answering again.
int on_owner_changed(sd_bus_message *m, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 && new_owner && *new_owner)
        g_appeared = 1;
    return 0;
}

}  // namespace

extern "C" {

void tav_logind_watch_open(void) {
    if (g_sys) return;
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return;
    int r = sd_bus_set_address(bus, address && *address ? address : "unix:path=/run/dbus/system_bus_socket");
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_set_description(bus, TAV_APP_ID);
    if (r >= 0) r = sd_bus_start(bus);  // connects; the Hello is answered later
    if (r >= 0)
        r = sd_bus_add_match_async(bus, nullptr,
                                   "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                   "arg0='org.freedesktop.login1'",
                                   on_owner_changed, nullptr, nullptr);
    if (r >= 0) r = sd_bus_get_fd(bus);
    if (r < 0) {  // no system bus here: the back-off alone retakes
        sd_bus_close(bus);
        sd_bus_unref(bus);
        return;
    }
    g_sys = bus;
    g_sys_fd = r;
    g_appeared = 0;
}

void tav_logind_watch_close(void) {
    tav_bus_drop(&g_sys, &g_sys_fd);
    g_appeared = 0;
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
    const int appeared = g_appeared;
    g_appeared = 0;
    // A bus that went away (dbus-daemon restarted) is opened anew by the
    // watcher's next open call.
    if (sd_bus_is_open(g_sys) <= 0) tav_logind_watch_close();
    return appeared;
}

// Only close() and plain stores (a forked child): the parent's sd_bus object
// is left alone, as the display part's is.
void tav_logind_watch_forget(void) {
    g_sys_fd = tav_safe_close(g_sys_fd);
    g_sys = nullptr;
    g_appeared = 0;
}

}  // extern "C"
