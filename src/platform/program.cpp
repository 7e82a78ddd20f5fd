// SPDX-License-Identifier: MIT
// The lookup of a program for the sleep inhibitor: systemd-inhibit or
// elogind-inhibit, and the cat it runs, are found the same way, at the
// fixed places first and then on PATH, so that neither depends on the
// host's PATH alone.

#include "common/tav_sys.h"
#include "platform/inhibit_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace tav_inhibit {

namespace {

// Whether path names a regular file that this process may execute.  A
// directory passes access(X_OK) for root, yet cannot be executed.  access()
// has no seam entry: a failing stat already covers a file that is not there.
int is_executable_file(const char *path) {
    struct stat st;
    return tav_sys.stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// Forms "DIR/NAME" from the len bytes at dir into cand (kCandidateSize
// bytes).  Returns 0 when it does not fit whole: a cut candidate would name
// some other file.
int path_candidate(char *cand, const char *dir, size_t len, const char *name) {
    if (len >= kCandidateSize) return 0;
    const int n = std::snprintf(cand, kCandidateSize, "%.*s/%s", static_cast<int>(len), dir, name);
    return n > 0 && static_cast<size_t>(n) < kCandidateSize;
}

}  // namespace

// PATH is walked in place, so no length of it is cut; only absolute elements
// count: an empty or relative one would make the current directory choose
// the program.
int find_program(const char *name, char *found) {
    static const char *const dirs[] = {"/usr/bin", "/bin", "/usr/local/bin"};
    for (const char *d : dirs) {
        if (path_candidate(found, d, std::strlen(d), name) && is_executable_file(found)) return 1;
    }
    const char *path = getenv("PATH");
    if (!path) return 0;
    for (const char *dir = path; *dir;) {
        const size_t len = std::strcspn(dir, ":");
        if (len > 0 && dir[0] == '/' && path_candidate(found, dir, len, name) && is_executable_file(found)) return 1;
        dir += len;
        if (*dir == ':') ++dir;
    }
    return 0;
}

const char *find_inhibit_program(char *found) {
    for (const char *program : kInhibitPrograms) {
        if (find_program(program, found)) return program;
    }
    return nullptr;
}

}  // namespace tav_inhibit
