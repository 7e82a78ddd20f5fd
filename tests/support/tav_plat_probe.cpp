// SPDX-License-Identifier: MIT
// The helpers of tav_test_util.h that read the platform layer's private names.
#include "tav_test_util.h"

#include <algorithm>
#include <cstdint>

#include <poll.h>

namespace tavtest {

tav_inhibit_info inhibit_info() {
    tav_inhibit_info i;
    tav_plat_inhibit_get(&i);
    return i;
}

int watch_inhibitor(int timeout_ms) {
    const int64_t until = mono_ms() + timeout_ms;
    for (;;) {
        // As the watcher does: the inhibitor's wait, one sleep on it, its
        // turn, then the poll for what changed.
        tav_wait w;
        const int64_t now = tav_now_ms();
        tav_plat_inhibit_wait(&w, now);
        pollfd p[TAV_WAIT_FDS];
        for (int i = 0; i < w.nfds; ++i) p[i] = {w.fd[i], w.events[i], 0};
        const int64_t left = until - mono_ms();
        int64_t sleep_ms = std::clamp<int64_t>(left, 0, 50);
        if (w.due_ms >= 0) sleep_ms = std::min(sleep_ms, std::max<int64_t>(w.due_ms - now, 0));
        poll(p, static_cast<nfds_t>(w.nfds), static_cast<int>(sleep_ms));
        for (int i = 0; i < w.nfds; ++i) w.revents[i] = p[i].revents;
        tav_plat_inhibit_work(&w, tav_now_ms());
        const int ev = tav_plat_inhibit_poll();
        if (ev != TAV_INHIBIT_EVENT_NONE || left <= 0) return ev;
    }
}

}  // namespace tavtest
