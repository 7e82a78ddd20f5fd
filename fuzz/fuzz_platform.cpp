// SPDX-License-Identifier: MIT
// A fake platform layer for driving the hold core without processes: no fork,
// no sleeps, a small fixed process table.  Shared by the fuzz target and the
// leak tests (tests/test_leaks.cpp); see fuzz_platform.h.
#include "fuzz_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

tav_fake_plat_state tav_fake_plat;

namespace {

struct fake_proc {
    int pid;
    const char *name;
    bool alive;
};

// Lowest pids first, as /proc lists them.  "dead" is found by name but no
// longer alive; "twin" appears twice.
constexpr fake_proc kProcs[] = {
    {1, "systemd", true}, {321, "sshd", true}, {4242, "worker", true}, {5000, "twin", true},
    {5001, "twin", true}, {77777, "dead", false},
};

}  // namespace

void tav_fake_plat_reset(void) { tav_fake_plat = tav_fake_plat_state{}; }

extern "C" {

const char *tav_plat_name(void) { return "linux"; }

int64_t tav_now_ms(void) {
    timespec ts;
    if (tav_sys.clock_gettime(CLOCK_MONOTONIC, &ts) == 0)
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return static_cast<int64_t>(time(nullptr)) * 1000;
}

int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size) {
    tav_plat_inhibit_off();
    ++tav_fake_plat.takes;
    tav_fake_plat.last_keep_display = keep_display;
    if (tav_fake_plat.fail_take) {
        tav_fail_fork_failed(std::strerror(EAGAIN));
        return -1;
    }
    tav_fake_plat.held = 1;
    const char *m = tav_fake_plat.mechanism ? tav_fake_plat.mechanism : "systemd-inhibit";
    if (mechanism_out && mechanism_size > 0) std::snprintf(mechanism_out, mechanism_size, "%s", m);
    return 0;
}

void tav_plat_inhibit_off(void) {
    if (tav_fake_plat.held) ++tav_fake_plat.releases;
    tav_fake_plat.held = 0;
}

int tav_plat_pid_alive(int pid) {
    for (const fake_proc &p : kProcs)
        if (p.pid == pid) return p.alive ? 1 : 0;
    return 0;
}

int tav_plat_find_process(const char *name) {
    if (!name || !name[0]) return -1;
    for (const fake_proc &p : kProcs)
        if (std::strcmp(p.name, name) == 0) return p.pid;
    return -1;
}

// The private interfaces of the watcher: the inhibitor's state follows the
// mechanism text of the take ("stub", "pending", else held); no descriptors;
// no display service; the watched process is looked up in the table.
namespace {
tav_inhibit_info g_info;
tav_display_info g_display;
int g_watch_pid;
int g_keep_display;
}  // namespace

int tav_plat_inhibit_take(int keep_display, const char *why) {
    char mechanism[TAV_MECHANISM_SIZE] = "";
    const int32_t retakes = g_info.retakes;
    g_info = tav_inhibit_info{};
    g_info.retakes = retakes;
    g_info.granted_ms = -1;
    if (tav_plat_inhibit_on(keep_display, mechanism, sizeof mechanism) != 0) return -1;
    g_keep_display = keep_display;
    g_info.state = std::strcmp(mechanism, "stub") == 0      ? TAV_INHIBIT_STUB
                   : std::strcmp(mechanism, "pending") == 0 ? TAV_INHIBIT_PENDING
                                                            : TAV_INHIBIT_HELD;
    if (g_info.state == TAV_INHIBIT_STUB) std::snprintf(g_info.reason, sizeof g_info.reason, "%s", "fake stub");
    tav_inhibit_name(&g_info, keep_display, why);
    return 0;
}

int tav_plat_inhibit_retake(void) {
    char why[TAV_NAME_SIZE];
    std::snprintf(why, sizeof why, "%s", g_info.why);
    ++g_info.retakes;
    return tav_plat_inhibit_take(g_keep_display, why);
}

void tav_plat_inhibit_get(tav_inhibit_info *out) {
    *out = g_info;
    if (!tav_fake_plat.held) *out = tav_inhibit_info{0, 0, -1, g_info.retakes, "", "", "", ""};
}

void tav_plat_inhibit_fds(int *child_fd, int *grant_fd) { *child_fd = *grant_fd = -1; }

int tav_plat_inhibit_poll(void) { return TAV_INHIBIT_EVENT_NONE; }

void tav_plat_inhibit_forget(void) {
    g_info = tav_inhibit_info{};
    tav_fake_plat.held = 0;
}

void tav_display_take(const char *) {
    g_display = tav_display_info{TAV_DISPLAY_UNAVAILABLE, "", "", 0};
    std::snprintf(g_display.reason, sizeof g_display.reason, "%s", "no session bus");
}

void tav_display_release(void) { g_display = tav_display_info{}; }

void tav_display_get(tav_display_info *out) { *out = g_display; }

void tav_display_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = -1;
}

int tav_display_process(void) { return 0; }

void tav_display_forget(void) { g_display = tav_display_info{}; }

void tav_display_publish(void) {}

int tav_plat_watch_open(int pid) {
    g_watch_pid = tav_plat_pid_alive(pid) ? pid : 0;
    if (!g_watch_pid) errno = ESRCH;
    return g_watch_pid ? 0 : -1;
}

int tav_plat_watch_fd(void) { return -1; }

// The watch for logind's arrival: never opened here.
void tav_logind_watch_open(void) {}
void tav_logind_watch_close(void) {}
void tav_logind_watch_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    *due_ms = -1;
}
int tav_logind_watch_process(void) { return 0; }
void tav_logind_watch_forget(void) {}

int tav_plat_watch_alive(void) { return tav_plat_pid_alive(g_watch_pid); }

void tav_plat_watch_close(void) { g_watch_pid = 0; }

void tav_plat_watch_forget(void) { g_watch_pid = 0; }

}  // extern "C"
