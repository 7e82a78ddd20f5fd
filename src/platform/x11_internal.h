/* SPDX-License-Identifier: MIT */
/*
 * What the two files of the X server's screen saver share, and nothing
 * beyond them: the entry points loaded from libxcb, libxcb-screensaver and
 * libXau (x11.cpp loads them), and the connection worker (x11_connect.cpp)
 * that the suspension's set-up in x11.cpp starts, watches and lets go of.
 * Everything but the worker's own job is touched only by whoever owns the
 * display part's working state (see x11.h).
 */
#ifndef TAV_PLATFORM_X11_INTERNAL_H
#define TAV_PLATFORM_X11_INTERNAL_H

#include "common/tav_base.h"

#include <X11/Xauth.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstddef>
#include <cstdint>

namespace tav_x11 {

// ---- x11.cpp: the libraries ------------------------------------------------------

// The entry points used, resolved from the three libraries, in the order of
// x11.cpp's kSymbols.
struct xcb_api {
    decltype(&xcb_connect_to_fd) connect_to_fd;
    decltype(&xcb_disconnect) disconnect;
    decltype(&xcb_connection_has_error) has_error;
    decltype(&xcb_get_file_descriptor) get_fd;
    decltype(&xcb_parse_display) parse_display;
    decltype(&xcb_flush) flush;
    decltype(&xcb_poll_for_reply) poll_for_reply;
    decltype(&xcb_poll_for_event) poll_for_event;
    decltype(&xcb_prefetch_extension_data) prefetch_extension;
    decltype(&xcb_get_extension_data) get_extension;
    decltype(&xcb_get_input_focus) get_input_focus;
    decltype(&xcb_screensaver_query_version) query_version;
    decltype(&xcb_screensaver_suspend_checked) suspend_checked;
    xcb_extension_t *screensaver_id;
    decltype(&XauGetBestAuthByAddr) get_auth;
    decltype(&XauDisposeAuth) dispose_auth;
};

// Filled by the first load that succeeds, and never changed after: the
// worker reads it without a lock, having been started after that load.
extern xcb_api g_x;

// ---- x11_connect.cpp: the connection worker ----------------------------------------

// One connection attempt, shared by the caller and its worker thread.
struct connect_job;

// Starts the worker that sets up a connection to display number on host
// by end_ms.  Returns the job (the caller holds one reference), or NULL with
// why in reason.
connect_job *start_job(const char *host, int number, int64_t end_ms, char *reason, size_t size);

// Whether the worker has finished, with or without a connection.
bool job_done(connect_job *job);

// The eventfd the worker writes once it has finished; the job's own, valid
// while the caller's reference lasts.  Async-signal-safe.
int job_done_fd(const connect_job *job);

// Lets go of job.  Returns the connection it set up (NULL when it has none
// yet, which abandons it: the worker ends on its own once its socket reads
// as shut down), with the worker's reason in reason when it is done.
xcb_connection_t *end_job(connect_job *job, char *reason, size_t size);

// Where the set-up of the suspension is.
enum setup_phase : int32_t {
    SETUP_NONE = 0,
    SETUP_CONNECTING,  // the worker sets up the connection (g_setup.job)
    SETUP_EXTENSION,   // the extension's data fetched, fenced by g_setup.fence
    SETUP_SUSPENDING,  // QueryVersion 1.1 and Suspend sent, fenced by g_setup.fence
};

// The suspension under way: one at a time, by whoever owns the display part.
struct setup_state {
    int32_t phase = SETUP_NONE;
    connect_job *job = nullptr;
    xcb_connection_t *conn = nullptr;  // set up, the requests under way on it
    int fd = -1;                       // conn's socket
    int64_t end_ms = -1;
    unsigned fence = 0, version_seq = 0, suspend_seq = 0;
    char name[256] = "";               // $DISPLAY as it was at the start
};

// One display part's X server suspension: its set-up, then its connection
// (see x11.cpp).
struct x11_unit {
    xcb_connection_t *conn = nullptr;  // our connection while suspended, or NULL
    int fd = -1;                       // conn's socket, kept apart for tav_x11_forget()
    setup_state setup;
};

// The calling thread's display part's (display_internal.h).
x11_unit &X();

}  // namespace tav_x11

#endif /* TAV_PLATFORM_X11_INTERNAL_H */
