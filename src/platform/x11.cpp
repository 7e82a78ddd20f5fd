// SPDX-License-Identifier: MIT
// The X server's own screen saver and DPMS, suspended through the
// MIT-SCREEN-SAVER extension (ScreenSaverSuspend) over an XCB connection of
// the library's own: the libraries, the suspension's requests and its state,
// and the interface of x11.h.  The server ends a client's suspension when
// its connection closes, so the release is the close, and a killed host
// leaves nothing suspended.  libxcb, libxcb-screensaver and libXau (libxcb's
// own dependency, for the Xauthority lookup) are loaded by soname at the
// first use through the library's loader (common/tav_load.h) and stay
// loaded; a load that failed is tried again at the next use.
// Nothing here waits on the server: the blocking part of XCB (the socket,
// the connection setup) runs in a short-lived worker (x11_connect.cpp),
// which tells it is done on an eventfd, and the requests after it are sent
// and their replies read on later turns of the display part, as its
// descriptors say; at the deadline the set-up is abandoned, the worker's
// socket shut down so that it ends.  XCB reports errors per request, so a
// refusal never reaches a process-wide handler.
#include "platform/x11.h"

#include "common/tav_load.h"
#include "platform/platform.h"
#include "platform/x11_internal.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace tav_x11 {

xcb_api g_x;

namespace {

constexpr int64_t DEADLINE_MS = 250;  // the whole of one set-up, from tav_x11_start() on
constexpr const char *kSonames[] = {"libxcb.so.1", "libxcb-screensaver.so.0", "libXau.so.6"};
constexpr tav_load_symbol kSymbols[] = {
    {0, "xcb_connect_to_fd"},
    {0, "xcb_disconnect"},
    {0, "xcb_connection_has_error"},
    {0, "xcb_get_file_descriptor"},
    {0, "xcb_parse_display"},
    {0, "xcb_flush"},
    {0, "xcb_poll_for_reply"},
    {0, "xcb_poll_for_event"},
    {0, "xcb_prefetch_extension_data"},
    {0, "xcb_get_extension_data"},
    {0, "xcb_get_input_focus"},
    {1, "xcb_screensaver_query_version"},
    {1, "xcb_screensaver_suspend_checked"},
    {1, "xcb_screensaver_id"},
    {2, "XauGetBestAuthByAddr"},
    {2, "XauDisposeAuth"},
};
constexpr int kSymbolCount = static_cast<int>(sizeof kSymbols / sizeof kSymbols[0]);
static_assert(sizeof(xcb_api) == kSymbolCount * sizeof(void *), "kSymbols names every entry of xcb_api");

tav_loader g_loader = {kSonames, 3, kSymbols, kSymbolCount, &g_x, PTHREAD_MUTEX_INITIALIZER, 0};

// Loads the libraries unless they are; a failure is tried again at the next
// use.  Returns 0, or -1 with why in reason (size bytes).
int load(char *reason, size_t size) {
    tav_load_failure f;
    if (tav_load(&g_loader, &f)) return 0;
    if (f.symbol)
        std::snprintf(reason, size, "libxcb lacks an entry point it should have");
    else
        std::snprintf(reason, size, "cannot load %s", f.soname);
    return -1;
}



// Sends GetInputFocus, whose reply the server sends after its answers to
// every earlier request: once it is in, xcb_poll_for_reply hands those out
// at once.  Returns its sequence number.
unsigned send_fence(xcb_connection_t *c) {
    const unsigned seq = g_x.get_input_focus(c).sequence;
    g_x.flush(c);
    return seq;
}

// Whether the fence's reply is in (or the connection broke), without
// blocking.
bool fence_passed(xcb_connection_t *c, unsigned seq) {
    void *reply = nullptr;
    if (!g_x.poll_for_reply(c, seq, &reply, nullptr)) return false;
    std::free(reply);
    return true;
}

// Ends the set-up under way, if any, keeping nothing.
void drop_setup(void) {
    char ignored[TAV_REASON_SIZE];
    xcb_connection_t *done = X().setup.job ? end_job(X().setup.job, ignored, sizeof ignored) : nullptr;
    if (done) g_x.disconnect(done);
    if (X().setup.conn) g_x.disconnect(X().setup.conn);
    X().setup = setup_state{SETUP_NONE, nullptr, nullptr, -1, -1, 0, 0, 0, ""};
}

// Ends the set-up as failed with why (the X display's own words follow its
// name; "" when nothing answers at that name).  Returns -1.
int setup_failed(const char *why, char *reason, size_t size) {
    if (why[0])
        std::snprintf(reason, size, "the X display %s %s", X().setup.name, why);
    else
        std::snprintf(reason, size, "cannot open the X display %s", X().setup.name);
    drop_setup();
    return -1;
}

// One step of the set-up, never blocking.  Returns 0 while under way, 1
// once suspended, or -1 with why in reason (nothing kept).
int advance(char *reason, size_t size) {
    const bool late = tav_now_ms() >= X().setup.end_ms;
    char late_why[64];
    std::snprintf(late_why, sizeof late_why, "did not answer within %lld ms", static_cast<long long>(DEADLINE_MS));
    if (X().setup.phase == SETUP_CONNECTING) {
        const bool done = job_done(X().setup.job);
        if (!done && !late) return 0;
        char why[TAV_REASON_SIZE] = "";
        xcb_connection_t *c = end_job(X().setup.job, why, sizeof why);  // why: the worker's, when done
        X().setup.job = nullptr;
        if (!c) return setup_failed(done ? why : late_why, reason, size);
        X().setup.conn = c;
        X().setup.fd = g_x.get_fd(c);
        // The extension's opcode is fetched ahead and fenced, so that
        // libxcb never blocks on it.
        g_x.prefetch_extension(c, g_x.screensaver_id);
        X().setup.fence = send_fence(c);
        X().setup.phase = SETUP_EXTENSION;
    }
    xcb_connection_t *c = X().setup.conn;
    const bool passed = fence_passed(c, X().setup.fence);
    if (!passed && !late) return 0;
    if (g_x.has_error(c)) return setup_failed("closed the connection", reason, size);
    if (!passed) return setup_failed(late_why, reason, size);
    if (X().setup.phase == SETUP_EXTENSION) {
        const xcb_query_extension_reply_t *ext = g_x.get_extension(c, g_x.screensaver_id);
        if (!ext || !ext->present) return setup_failed("has no MIT-SCREEN-SAVER 1.1", reason, size);
        X().setup.version_seq = g_x.query_version(c, 1, 1).sequence;
        X().setup.suspend_seq = g_x.suspend_checked(c, 1).sequence;
        X().setup.fence = send_fence(c);
        X().setup.phase = SETUP_SUSPENDING;
        return advance(reason, size);  // the answers may be in already
    }
    xcb_screensaver_query_version_reply_t *version = nullptr;
    void *none = nullptr;
    xcb_generic_error_t *error = nullptr;
    g_x.poll_for_reply(c, X().setup.version_seq, reinterpret_cast<void **>(&version), nullptr);
    g_x.poll_for_reply(c, X().setup.suspend_seq, &none, &error);
    const bool v11 = version && (version->server_major_version > 1 ||
                                 (version->server_major_version == 1 && version->server_minor_version >= 1));
    const unsigned code = error ? error->error_code : 0;
    std::free(version);
    std::free(none);
    std::free(error);
    if (!v11) return setup_failed("has no MIT-SCREEN-SAVER 1.1", reason, size);
    if (code) {
        char why[64];
        std::snprintf(why, sizeof why, "refused the suspension (X error %u)", code);
        return setup_failed(why, reason, size);
    }
    X().conn = c;
    X().fd = X().setup.fd;
    X().setup.conn = nullptr;
    drop_setup();
    return 1;
}

}  // namespace

}  // namespace tav_x11

using namespace tav_x11;

extern "C" {

int tav_x11_start(char *reason, size_t size) {
    tav_x11_release();
    const int64_t end_ms = tav_now_ms() + DEADLINE_MS;
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name) return 0;
    if (load(reason, size) < 0) return -1;
    std::snprintf(X().setup.name, sizeof X().setup.name, "%s", name);
    X().setup.end_ms = end_ms;
    char *host = nullptr;
    int number = 0, screen = 0;
    char why[TAV_REASON_SIZE] = "";
    if (!g_x.parse_display(name, &host, &number, &screen)) return setup_failed("", reason, size);
    X().setup.job = start_job(host, number, end_ms, why, sizeof why);
    std::free(host);
    if (!X().setup.job) return setup_failed(why, reason, size);
    X().setup.phase = SETUP_CONNECTING;
    return 1;
}

void tav_x11_wait(tav_wait *w) {
    if (X().conn) tav_wait_fd(w, X().fd, POLLIN);
    if (X().setup.phase == SETUP_NONE) return;
    tav_wait_fd(w, X().setup.phase == SETUP_CONNECTING ? job_done_fd(X().setup.job) : X().setup.fd, POLLIN);
    tav_wait_due(w, X().setup.end_ms);
}

int tav_x11_advance(char *reason, size_t size) {
    if (X().setup.phase == SETUP_NONE) {
        std::snprintf(reason, size, "nothing under way");
        return -1;
    }
    return advance(reason, size);
}

int tav_x11_check(void) {
    if (!X().conn) return 0;
    // Nothing is selected, so an event or an error is rare; each is read and
    // freed so that the descriptor does not stay readable.  The end of the
    // stream marks the connection broken.
    while (xcb_generic_event_t *ev = g_x.poll_for_event(X().conn)) std::free(ev);
    if (!g_x.has_error(X().conn)) return 1;
    tav_x11_release();
    return 0;
}

// xcb_disconnect shuts the socket down and frees the connection, and an
// abandoned worker ends on its own: no round trip, so this never waits for
// the server.
void tav_x11_release(void) {
    drop_setup();
    if (!X().conn) return;
    g_x.disconnect(X().conn);
    X().conn = nullptr;
    X().fd = -1;
}

// Only close() and plain stores: async-signal-safe.  The parent's connection
// is leaked on purpose: xcb_disconnect would shut the socket down under the
// parent, whose suspension would end with it.  So is a set-up under way,
// whose worker does not run in the child: this process's copies of its
// descriptors are closed.
void tav_x11_forget(void) {
    if (X().fd >= 0) close(X().fd);
    if (X().setup.fd >= 0) close(X().setup.fd);
    // done_fd lives as long as our reference; the guard may be changing
    // under a worker stopped mid-way by the fork, so it is left alone.
    if (X().setup.job && job_done_fd(X().setup.job) >= 0) close(job_done_fd(X().setup.job));
    X().fd = -1;
    X().conn = nullptr;
    X().setup = setup_state{SETUP_NONE, nullptr, nullptr, -1, -1, 0, 0, 0, ""};
}

}  // extern "C"
