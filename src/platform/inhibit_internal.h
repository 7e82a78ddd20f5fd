/* SPDX-License-Identifier: MIT */
/*
 * What the files of the sleep inhibitor share among themselves, and nothing
 * beyond them: the program lookup (program.cpp), the child (inhibit_child.cpp),
 * its output and the reasons made of it (inhibit_output.cpp), and the take
 * with the interface of platform.h (inhibit.cpp).  Every name here is state
 * or a step of the one inhibitor; the hold core serialises all of it under
 * g_mu (see platform.h), but for the child's pid that the lookup by name reads.
 */
#ifndef TAV_PLATFORM_INHIBIT_INTERNAL_H
#define TAV_PLATFORM_INHIBIT_INTERNAL_H

#include "common/tav_base.h"
#include "common/tav_backoff.h"
#include "platform/platform.h"
#include "platform/portal.h"

#include <cstddef>

#include <sys/types.h>

namespace tav_inhibit {

// ---- program.cpp: the lookup of a program --------------------------------------

inline constexpr size_t kCandidateSize = 512;  // a found path, with its zero byte

// The inhibitor programs, in the order they are looked for: systemd's, then
// elogind's, which takes the same command line and answers the same way.
inline constexpr const char *kInhibitPrograms[] = {"systemd-inhibit", "elogind-inhibit"};

// Searches /usr/bin, /bin and /usr/local/bin, then PATH's absolute elements,
// for an executable program name (systemd-inhibit's as much as cat's).
// Returns 1 with the path in found (kCandidateSize bytes), 0 when none is.
int find_program(const char *name, char *found);

// Finds systemd-inhibit, else elogind-inhibit, the way find_program does.
// Returns the program's name (a constant) with its path in found, or NULL.
const char *find_inhibit_program(char *found);

// ---- inhibit_child.cpp: the child ------------------------------------------------

// Written into the child's standard input before it starts: cat, which
// systemd-inhibit runs only once logind has granted the inhibitor, echoes it.
// A control byte that systemd-inhibit's own messages never contain.
inline constexpr char kMarker = '\x06';

// How long a child that closed its input, or its output, is given to end by
// itself before the next step.
inline constexpr int kEofGraceMs = 50;

// The systemd-inhibit child while one runs (pid -1 otherwise), with the ends
// of its pipes that stay with us.
struct child_state {
    pid_t pid = -1;
    int pidfd = -1;          // where the kernel has them, else -1
    int input = -1;          // write end of its standard input
    int output = -1;         // read end (non-blocking) of its output and error
    pid_t owner = -1;        // the process that started it
    tav_proc_id id = {0, 0, ""};  // what identifies it without a pidfd (pid 0: not known)
    int64_t spawned_ms = 0;  // when it was started
    int end_how = 0;         // how the reaped child ended: CLD_* code, 0 unknown
    int end_code = 0;        // its exit status or signal
};

// Starts the inhibitor program at path with argv (argv[0] its name, the last
// element cat's path) on two pipes; its input holds the marker already, so
// the host never writes to a pipe whose reader may be gone.  Returns 0 with
// the child recorded, 1 for an exec failure (reason set), -1 when nothing
// could be started (failure set).
int start_child(const char *path, char *const argv[]);

// Whether the child runs and this process started it (a copy made by fork
// without exec only drops its descriptors).
bool child_is_ours();

// Reaps the child without blocking.  Returns 1 when it has ended (reaped now,
// or no longer ours to reap), 0 while it still runs.
int reap_nohang();

// Ends the child: its input closed, then SIGTERM and SIGKILL to one that
// lingers; reaped.
void end_child();

// Closes every descriptor of the child and forgets it (how it ended stays).
// Async-signal-safe.
void drop_child();

// ---- inhibit_output.cpp: what the child wrote, and the reasons --------------------

// Forgets what the last child wrote and how it ended, for a new take.
void clear_output();

// Reads what the child wrote, without blocking, keeping text other than the
// marker and control sequences.  Returns 1 when the marker was seen, -1 at
// end of file (or an error), 0 when nothing more is there now.
int read_output();

// Enters stub mode with a reason made of the child's end and words (see the
// definition); was_held: the child had been granted the inhibitor.
void set_stub(int was_held);

// ---- inhibit.cpp: one inhibitor's state ---------------------------------------------

inline constexpr size_t kOutputSize = 512;

// What the take chose and what the watcher's sleep saw of it.
struct way_state {
    int kinds = 0;                // the last take's kinds, for the retake
    int portal = 0;               // the current take is the portal's
    int portal_no_program = 0;    // and the way only because no program was found (said in its reasons)
    int bare = 0;                 // a bare take (tav_plat_inhibit_on): no watcher hears a portal
    // The watcher's sleep (tav_plat_inhibit_wait/_work): where the child's and
    // the portal's descriptors are in it, when the portal is due, whether the
    // child's turned readable, and the quiet back-off of one that stays so.
    int wait_child = -1;
    int wait_portal = -1;
    int64_t portal_due_ms = -1;
    bool child_ready = false;
    tav_backoff child_quiet = tav_backoff_make(1, 500);
    int64_t child_quiet_ms = 0;
    uint32_t portal_changes = 0;  // atomic: the display part reads it
};

// What the child wrote, the marker and colour codes left out.
struct output_state {
    char text[kOutputSize] = "";
    size_t len = 0;
    int escape = 0;  // 1 after an ESC of the output, 2 inside its "ESC [" sequence
};

}  // namespace tav_inhibit

// One sleep inhibitor: its record, its way, its child and that child's
// output, its portal request.  The default hold's is the library's own; each
// handle hold that needs one makes its own (tav_inhibitor_new).
struct tav_inhibitor {
    tav_inhibit_info info = {TAV_INHIBIT_NONE, 0, -1, 0, "", "", "", "", "", ""};
    tav_inhibit::way_state way;
    tav_inhibit::child_state child;
    int place = 0;  // its place in tav_inhibit::g_child_pids
    tav_inhibit::output_state out;
    tav_portal_state portal;
};

namespace tav_inhibit {

// Every inhibitor's child pid (-1: none), by the inhibitor's place, for the
// lookup by name, which reads it without its owner's lock (atomic).  The
// default hold's is place 0.
inline constexpr int kMaxInhibitors = 1 + 64;
extern pid_t g_child_pids[kMaxInhibitors];

// The inhibitor that the calling thread's calls act on: the one its
// tav_inhibitor_use() named, else the default hold's.
tav_inhibitor &cur();

}  // namespace tav_inhibit

#endif /* TAV_PLATFORM_INHIBIT_INTERNAL_H */
