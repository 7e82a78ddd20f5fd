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
        int child_fd, grant_fd;
        tav_plat_inhibit_fds(&child_fd, &grant_fd);
        pollfd p[2] = {{child_fd, POLLIN, 0}, {grant_fd, POLLIN, 0}};
        const int64_t left = until - mono_ms();
        poll(p, 2, static_cast<int>(std::clamp<int64_t>(left, 0, 50)));
        const int ev = tav_plat_inhibit_poll();
        if (ev != TAV_INHIBIT_EVENT_NONE || left <= 0) return ev;
    }
}

}  // namespace tavtest
