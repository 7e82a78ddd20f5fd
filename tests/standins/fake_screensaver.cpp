// SPDX-License-Identifier: MIT
// A stand-in for GNOME Shell's screen saver on the session bus of
// tests/e2e/with-session.sh --portal: xdg-desktop-portal-gtk forwards
// suspend inhibitors to gnome-session only when org.gnome.ScreenSaver has
// an owner as it starts, and refuses them otherwise.
//
//   tav_fake_screensaver [--freedesktop]
//
// Owns org.gnome.ScreenSaver with /org/gnome/ScreenSaver's GetActive
// (always false) and its ActiveChanged signal; prints "ready" on standard
// output once the name is its own; ends on SIGTERM or SIGINT, or when the
// bus goes.  With --freedesktop it owns org.freedesktop.ScreenSaver instead,
// whose Inhibit answers with a cookie and does nothing else: a display part
// held by it keeps nothing on, so that a test sees another inhibitor's effect.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

int get_active(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, "b", 0); }

int inhibit(sd_bus_message *m, void *, sd_bus_error *) {
    static uint32_t cookie;
    return sd_bus_reply_method_return(m, "u", ++cookie);
}

int uninhibit(sd_bus_message *m, void *, sd_bus_error *) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kFreedesktop[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, 0),
    SD_BUS_METHOD("UnInhibit", "u", "", uninhibit, 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetActive", "", "b", get_active, 0),
    SD_BUS_SIGNAL("ActiveChanged", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char **argv) {
    const bool fdo = argc > 1 && std::strcmp(argv[1], "--freedesktop") == 0;
    const char *name = fdo ? "org.freedesktop.ScreenSaver" : "org.gnome.ScreenSaver";
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    const int sfd = signalfd(-1, &stop, SFD_CLOEXEC);
    sd_bus *bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r >= 0)
        r = fdo ? sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/ScreenSaver", name, kFreedesktop, nullptr)
                : sd_bus_add_object_vtable(bus, nullptr, "/org/gnome/ScreenSaver", name, kVtable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, name, 0);
    if (r < 0 || sfd < 0) {
        std::fprintf(stderr, "tav_fake_screensaver: cannot own %s (%d)\n", name, r);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {sfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) break;
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
