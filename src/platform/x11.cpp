// SPDX-License-Identifier: MIT
// The X server's own screen saver and DPMS, suspended through the
// MIT-SCREEN-SAVER extension (XScreenSaverSuspend) over a connection of the
// library's own.  The server ends a client's suspension when its connection
// closes, so the release is the close, and a killed host leaves nothing
// suspended.  libX11 and libXss are dlopen()ed by soname at the first use and
// stay loaded: unloading Xlib while a host may use it too is not safe.
// Only one thread uses the connection at a time (see x11.h), so Xlib needs
// no XInitThreads.
#include "platform/x11.h"

#include "common/tav_fd.h"
#include "common/tav_sys.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace {

// The entry points used, resolved from the two libraries.
struct x11_api {
    decltype(&XOpenDisplay) open_display;
    decltype(&XCloseDisplay) close_display;
    decltype(&XConnectionNumber) connection_number;
    decltype(&XPending) pending;
    decltype(&XNextEvent) next_event;
    decltype(&XFlush) flush;
    decltype(&XSetIOErrorExitHandler) set_exit_handler;  // libX11 >= 1.7; NULL before
    decltype(&XScreenSaverQueryExtension) query_extension;
    decltype(&XScreenSaverQueryVersion) query_version;
    decltype(&XScreenSaverSuspend) suspend;
};

x11_api g_x;
int g_loaded;      // 1: g_x is complete; -1: loading failed (g_load_error says why)
char g_load_error[128];
Display *g_dpy;    // our connection while suspended, or NULL
int g_fd = -1;     // g_dpy's socket, kept apart for tav_x11_forget()
int g_exit_handled;  // g_dpy has our exit handler: an I/O error never exits

// Loads both libraries once.  Returns 0, or -1 with the reason kept.
int load(void) {
    if (g_loaded) return g_loaded > 0 ? 0 : -1;
    void *x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void *xss = x11 ? dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!x11 || !xss) {
        std::snprintf(g_load_error, sizeof g_load_error, "cannot load %s", x11 ? "libXss.so.1" : "libX11.so.6");
        g_loaded = -1;
        return -1;
    }
    bool ok = true;
    auto get = [&ok](void *lib, const char *name, auto &fn) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn) ok = false;
    };
    get(x11, "XOpenDisplay", g_x.open_display);
    get(x11, "XCloseDisplay", g_x.close_display);
    get(x11, "XConnectionNumber", g_x.connection_number);
    get(x11, "XPending", g_x.pending);
    get(x11, "XNextEvent", g_x.next_event);
    get(x11, "XFlush", g_x.flush);
    get(xss, "XScreenSaverQueryExtension", g_x.query_extension);
    get(xss, "XScreenSaverQueryVersion", g_x.query_version);
    get(xss, "XScreenSaverSuspend", g_x.suspend);
    g_x.set_exit_handler = reinterpret_cast<decltype(&XSetIOErrorExitHandler)>(dlsym(x11, "XSetIOErrorExitHandler"));
    if (!ok) {
        std::snprintf(g_load_error, sizeof g_load_error, "libXss.so.1 has no XScreenSaverSuspend");
        g_loaded = -1;
        return -1;
    }
    g_loaded = 1;
    return 0;
}

// Xlib's default would exit the host when the server goes away; returning
// leaves the connection marked broken, and every later call on it a no-op.
void on_io_error_exit(Display *, void *) {}

// Closes the connection.  One the server closed is only closed at the
// socket and its Display leaked (a few KiB, once per lost server): Xlib's
// close would write to it (SIGPIPE) and, without our exit handler, exit the
// host on the failed sync.
void drop(bool broken) {
    if (!g_dpy) return;
    if (broken)
        close(g_fd);  // libX11's socket, wherever it put it (0-2 included): not tav_safe_close
    else
        g_x.close_display(g_dpy);
    g_dpy = nullptr;
    g_fd = -1;
    g_exit_handled = 0;
}

}  // namespace

extern "C" {

int tav_x11_suspend(char *reason, size_t size) {
    tav_x11_release();
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return 0;
    if (load() < 0) {
        std::snprintf(reason, size, "%s", g_load_error);
        return -1;
    }
    Display *dpy = g_x.open_display(nullptr);
    if (!dpy) {
        std::snprintf(reason, size, "cannot open the X display %s", name);
        return -1;
    }
    g_exit_handled = g_x.set_exit_handler != nullptr;
    if (g_x.set_exit_handler) g_x.set_exit_handler(dpy, on_io_error_exit, nullptr);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Suspend is in version 1.1 of the extension.
    if (!g_x.query_extension(dpy, &event_base, &error_base) || !g_x.query_version(dpy, &major, &minor) ||
        major < 1 || (major == 1 && minor < 1)) {
        std::snprintf(reason, size, "the X display %s has no MIT-SCREEN-SAVER 1.1", name);
        g_x.close_display(dpy);
        g_exit_handled = 0;
        return -1;
    }
    g_x.suspend(dpy, True);
    g_x.flush(dpy);
    g_dpy = dpy;
    g_fd = g_x.connection_number(dpy);
    return 1;
}

int tav_x11_fd(void) { return g_dpy ? g_fd : -1; }

int tav_x11_check(void) {
    if (!g_dpy) return 0;
    // A peek tells a closed connection from one with something to read
    // without letting Xlib meet the end of the stream.
    char c;
    const ssize_t n = tav_sys.recv(g_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        drop(true);
        return 0;
    }
    // Nothing is selected, so this is rare (an error reply); it is read so
    // that the descriptor does not stay readable.
    XEvent ev;
    while (n > 0 && g_x.pending(g_dpy) > 0) g_x.next_event(g_dpy, &ev);
    return 1;
}

void tav_x11_release(void) { drop(false); }

// Only close() and plain stores: async-signal-safe.  The parent's Display is
// leaked on purpose, like the session bus connection.
void tav_x11_forget(void) {
    if (g_fd >= 0) close(g_fd);
    g_fd = -1;
    g_dpy = nullptr;
    g_exit_handled = 0;
}

}  // extern "C"
