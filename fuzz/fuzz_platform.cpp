// SPDX-License-Identifier: MIT
// A fake platform layer for driving the hold core without processes: no fork,
// no sleeps, a small fixed process table.  Shared by the fuzz target and the
// leak tests (tests/test_leaks.cpp); see fuzz_platform.h.
#include "fuzz_platform.h"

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
        tav_set_error("fork failed: %s", std::strerror(EAGAIN));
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

}  // extern "C"
