// SPDX-License-Identifier: MIT
// What the sleep inhibitor's child wrote, and the reasons made of it: its
// output read without blocking, with the marker seen and terminal control
// sequences left out; its first line; how it ended; logind's refusal told
// apart from other failures; and the stub state with its reason.

#include "common/tav_reasons.h"
#include "common/tav_sys.h"
#include "platform/inhibit_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

namespace tav_inhibit {

namespace {


// Whether byte c of the child's output belongs to a terminal control
// sequence (ESC, or "ESC [" up to its final byte): elogind-inhibit colours its
// messages even into a pipe, and the reason is plain text.
bool in_escape(char c) {
    if (cur().out.escape == 1) {
        cur().out.escape = c == '[' ? 2 : 0;
        return true;
    }
    if (cur().out.escape == 2) {
        if (c >= 0x40 && c <= 0x7E) cur().out.escape = 0;
        return true;
    }
    if (c != '\x1b') return false;
    cur().out.escape = 1;
    return true;
}

// Copies the first line of what the child wrote into out, trimmed, as the
// bytes it wrote (the reason's formatting escapes and cuts them).  Returns
// its length.
size_t first_output_line(char *out, size_t size) {
    size_t b = 0, e = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (b < cur().out.len && blank(cur().out.text[b])) ++b;
    for (e = b; e < cur().out.len && cur().out.text[e] != '\n' && cur().out.text[e] != '\0';) ++e;
    while (e > b && (cur().out.text[e - 1] == ' ' || cur().out.text[e - 1] == '\t' || cur().out.text[e - 1] == '\r')) --e;
    if (e - b > size - 1) e = b + size - 1;
    std::memcpy(out, cur().out.text + b, e - b);
    out[e - b] = '\0';
    return e - b;
}

// Writes how the reaped child ended ("exit status N", "killed by signal N").
void describe_end(char *out, size_t size) {
    if (cur().child.end_how == CLD_EXITED)
        std::snprintf(out, size, "exit status %d", cur().child.end_code);
    else if (cur().child.end_how == CLD_KILLED || cur().child.end_how == CLD_DUMPED)
        std::snprintf(out, size, "killed by signal %d", cur().child.end_code);
    else
        std::snprintf(out, size, "%s", "reaped elsewhere");
}

// The words of logind's refusal in a line of systemd-inhibit ("Failed to
// inhibit: Access denied" gives "Access denied"), or NULL when the line tells
// of something else (no login manager, no bus, a timeout).
const char *refusal_words(const char *line) {
    static const char kPrefix[] = "Failed to inhibit: ";
    if (std::strncmp(line, kPrefix, sizeof kPrefix - 1) != 0) return nullptr;
    const char *words = line + sizeof kPrefix - 1;
    // What polkit and logind answer a caller they turn away, and logind's
    // "busy" answer while a sleep operation runs.
    static const char *const kRefusals[] = {"Access denied", "Permission denied", "authentication",
                                            "not allowed", "already running", "Operation not permitted"};
    for (const char *r : kRefusals)
        if (std::strstr(words, r)) return words;
    return nullptr;
}

}  // namespace

void clear_output() {
    cur().out.len = 0;
    cur().out.escape = 0;
    cur().child.end_how = cur().child.end_code = 0;
}

int read_output() {
    char buf[256];
    for (;;) {
        const ssize_t n = tav_sys.read(cur().child.output, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        if (n <= 0) return -1;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == kMarker) return 1;
            if (in_escape(buf[i])) continue;
            if (cur().out.len + 1 < sizeof cur().out.text) cur().out.text[cur().out.len++] = buf[i];
        }
    }
}

// A child that ended before its grant is explained by its own words when it
// wrote any (a refusal by logind named as one); a held one that ended by how
// it ended, then its words.
void set_stub(int was_held) {
    char line[TAV_REASON_SIZE];
    char how[48];
    const size_t n = first_output_line(line, sizeof line);
    describe_end(how, sizeof how);
    tav_reason_scope into(cur().info.reason);
    if (!was_held && n > 0) {
        if (const char *words = refusal_words(line)) tav_fail_login_refused(words);
        else tav_fail("%s", line);  // its own words, the reason's format applied
    } else {
        tav_fail_inhibit_ended(cur().info.program[0] ? cur().info.program : kInhibitPrograms[0], how, n ? ": " : "", line);
    }
    cur().info.state = TAV_INHIBIT_STUB;
}

}  // namespace tav_inhibit
