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
#include "platform/platform.h"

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
    pid_t pid;
    int pidfd;          // where the kernel has them, else -1
    int input;          // write end of its standard input
    int output;         // read end (non-blocking) of its output and error
    pid_t owner;        // the process that started it
    tav_proc_id id;     // what identifies it without a pidfd (pid 0: not known)
    int64_t spawned_ms; // when it was started
    int end_how;        // how the reaped child ended: CLD_* code, 0 unknown
    int end_code;       // its exit status or signal
};
extern child_state g_child;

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

// ---- inhibit.cpp: the record -----------------------------------------------------

// The inhibitor's record, as tav_plat_inhibit_get copies it.
extern tav_inhibit_info g_info;

}  // namespace tav_inhibit

#endif /* TAV_PLATFORM_INHIBIT_INTERNAL_H */
