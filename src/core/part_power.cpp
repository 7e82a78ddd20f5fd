// SPDX-License-Identifier: MIT
// The power source as a part of the watcher's, for a hold with battery
// rules ("ac_only", "battery_floor"): UPower's follower is opened and worked
// with g_mu released, and its publish step releases the inhibitor (and a
// keep_display hold's display part, whose session inhibitor would keep the
// session from going idle) while a rule says so ("paused"), and takes them
// again once none does.  Without
// UPower the source is unknown and the hold acts as on mains power.

#include "core/core.h"

#include <cstring>

namespace tav_core {

tav_power_info g_power_info = kPowerUnknown;

namespace {

// The follower of the watcher that runs, made by its first work step: the
// watcher's alone, freed as it leaves.
tav_power *g_power;
int64_t g_power_retry_ms;  // no memory for it: when it is tried again
bool g_power_want;      // the hold has a rule (copied under g_mu for the work step)
bool g_power_changed;   // the work step saw a change, for the publish step

void power_wait(tav_wait *w, int64_t now) {
    assert_locked();
    tav_wait_clear(w);
    g_power_want = g_st.active && (g_st.ac_only || g_st.battery_floor > 0);
    if (g_power_want) power_follower_wait(g_power, g_power_retry_ms, w, now);
}

int power_work(const tav_wait *w, int64_t now) {
    return g_power_want ? power_follower_turn(&g_power, &g_power_retry_ms, w, now) : 0;
}

// Takes in what the follower knows and applies the rules to the inhibitor.
int power_publish(int, int64_t now) {
    assert_locked();
    if (!g_power_want || !g_power) return PART_GOES_ON;
    tav_power_info info;
    tav_power_get(g_power, &info);
    if (std::memcmp(&info, &g_power_info, sizeof info) != 0) {
        g_power_info = info;
        g_power_changed = true;
    }
    char reason[TAV_REASON_SIZE];
    tav_inhibit_info before;
    tav_plat_inhibit_get(&before);
    const bool paused = before.state == TAV_INHIBIT_PAUSED;
    if (power_pauses(g_st.ac_only, g_st.battery_floor, g_power_info, reason)) {
        if (!paused || std::strcmp(before.reason, reason) != 0) {
            if (!paused && g_st.keep_display) tav_display_release();
            tav_plat_inhibit_pause(reason);
            write_mechanism("stub");
            reset_retakes();  // nothing is retaken while paused
            g_power_changed = true;
        }
    } else if (paused) {
        // Taken again as a lost one is, the grant seen by the inhibitor's
        // part; a take that cannot start goes on the retake back-off.
        if (tav_plat_inhibit_resume() != 0) schedule_retake(now);
        note_mechanism();
        if (g_st.keep_display) tav_display_take(g_st.name);
        g_power_changed = true;
    }
    return PART_GOES_ON;
}

bool power_observe(int64_t) {
    const bool changed = g_power_changed;
    g_power_changed = false;
    return changed;
}

void power_finish() {
    tav_power_free(g_power);
    g_power = nullptr;
    g_power_retry_ms = 0;
    g_power_info = kPowerUnknown;
}

void power_forget() {
    tav_power_forget(g_power);
    g_power = nullptr;
    g_power_info = kPowerUnknown;
}

}  // namespace

void power_follower_wait(tav_power *p, int64_t retry_ms, tav_wait *w, int64_t now) {
    if (p) {
        tav_power_wait(p, w, now);
        return;
    }
    tav_wait_clear(w);
    tav_wait_due(w, retry_ms > now ? retry_ms : now);
}

int power_follower_turn(tav_power **p, int64_t *retry_ms, const tav_wait *w, int64_t now) {
    const bool fresh = !*p;
    if (fresh && now < *retry_ms) return 0;
    if (fresh && !(*p = tav_power_new())) {
        *retry_ms = now + kCadenceProcessMs;  // no memory: as on mains power meanwhile
        return 0;
    }
    if (!fresh && !tav_wait_fired(w, now)) return 0;
    return tav_power_work(*p, w, now);
}

bool power_pauses(int32_t ac_only, int32_t floor, const tav_power_info &info, char *reason) {
    if (info.source != TAV_POWER_BATTERY) return false;
    const bool low = floor > 0 && info.percent >= 0 && info.percent < floor;
    if (!ac_only && !low) return false;
    tav_reason_scope into(reason);
    if (info.percent >= 0) tav_fail_on_battery_at(info.percent);
    else tav_fail_on_battery();
    return true;
}

const part_ops kPowerPart = {
    .name = "power",
    .begin = nullptr,
    .wait = power_wait,
    .work = power_work,
    .publish = power_publish,
    .observe = power_observe,
    .finish = power_finish,
    .forget = power_forget,
};

}  // namespace tav_core
