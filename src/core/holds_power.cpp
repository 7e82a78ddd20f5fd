// SPDX-License-Identifier: MIT
// The handle holds' battery rules: the thread's one follower of the power
// source (UPower), registered with its sleep while a live hold has a rule,
// and the pause and resume of each such hold's inhibitor as the source
// changes.  Without UPower the source is unknown and the holds act as on
// mains power.

#include "core/holds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/epoll.h>

namespace tav_core {

namespace {

// Whether a live hold follows the power source.  g_holds_mu held.
bool wanted() {
    for (const handle_hold &h : g_holds)
        if (h.phase == HOLD_LIVE && request_follows_power(h.req)) return true;
    return false;
}

// Registers what the follower waits for now.  Nothing is taken out: its
// descriptors leave the sleep as the follower closes them (epoll drops a
// closed one), and a number taken out later could be another's by then, a
// hold's registered meanwhile.
void register_power(holds_generation *gen) {
    const tav_wait &w = gen->power_wait;
    for (int j = 0; j < w.nfds; ++j) {
        const uint32_t events = static_cast<uint16_t>(w.events[j]);  // POLL* and EPOLL* agree on these
        epoll_event ev = {events, {.u64 = kPowerData - static_cast<uint64_t>(j)}};
        if (epoll_ctl(gen->epfd, EPOLL_CTL_MOD, w.fd[j], &ev) != 0 && errno == ENOENT)
            epoll_ctl(gen->epfd, EPOLL_CTL_ADD, w.fd[j], &ev);
    }
}

// Pauses h as a rule says (reason), or notes a new reason: its inhibitor
// and its display part (whose session inhibitor would keep the session
// from going idle) are released.
void pause_hold(handle_hold *h, const char *reason, int64_t now) {
    if (h->inhibit.state != TAV_INHIBIT_PAUSED) pause_hold_display(h, now);
    h->inhibit_fd = close_hold_fd(h->inhibit_fd);
    if (h->inh) {
        tav_inhibitor_scope use(h->inh);
        const int32_t retakes = h->inhibit.retakes;
        tav_plat_inhibit_pause(reason);
        tav_plat_inhibit_get(&h->inhibit);
        h->inhibit.retakes = retakes;
    }
    h->retake_ms = -1;
    h->resuming = 0;
    h->inhibit.granted_ms = -1;
    std::snprintf(h->inhibit.reason, sizeof h->inhibit.reason, "%s", reason);
    set_hold_inhibit_state(h, TAV_INHIBIT_PAUSED, now);
}

// Takes h's inhibitor again once no rule holds it: an own inhibitor at once
// (its grant comes on the thread), logind's by the retakes, not counted;
// and its display part.
void resume_hold(handle_hold *h, int64_t now) {
    h->inhibit.reason[0] = '\0';
    if (!h->inh) {
        h->resuming = 1;
        h->retake_ms = now;
    } else {
        retake_own(h, now, true);
    }
    resume_hold_display(h, now);
}

}  // namespace

int64_t plan_power(holds_generation *gen, int64_t now) {
    gen->power_want = wanted() ? 1 : 0;
    if (!gen->power_want) {
        tav_wait_clear(&gen->power_wait);
        // Let go of here, not on a turn of its own: freeing it is a close,
        // and a thread that planned its sleep must not wake for nothing.
        tav_power_free(gen->power);
        gen->power = nullptr;
        return -1;
    }
    power_follower_wait(gen->power, gen->power_retry_ms, &gen->power_wait, now);
    register_power(gen);
    return gen->power_wait.due_ms;
}

void power_turn(holds_generation *gen, const short *revents, int64_t now) {
    if (!gen->power_want) return;
    tav_wait &w = gen->power_wait;
    for (int i = 0; i < w.nfds; ++i) w.revents[i] = revents[i];
    power_follower_turn(&gen->power, &gen->power_retry_ms, &w, now);
}

bool apply_power(holds_generation *gen, int64_t now) {
    tav_power_info info = kPowerUnknown;
    if (gen->power) tav_power_get(gen->power, &info);
    bool changed = false;
    for (handle_hold &h : g_holds) {
        if (h.phase != HOLD_LIVE || !request_follows_power(h.req)) continue;
        if (std::memcmp(&h.power, &info, sizeof info) != 0) {
            h.power = info;
            changed = true;
        }
        char reason[TAV_REASON_SIZE];
        const bool paused = h.inhibit.state == TAV_INHIBIT_PAUSED;
        if (power_pauses(h.req.ac_only, h.req.battery_floor, info, reason)) {
            if (paused && std::strcmp(h.inhibit.reason, reason) == 0) continue;
            pause_hold(&h, reason, now);
            changed = true;
        } else if (paused && !h.resuming) {
            resume_hold(&h, now);
            changed = true;
        }
    }
    return changed;
}

}  // namespace tav_core
