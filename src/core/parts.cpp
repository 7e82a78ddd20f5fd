// SPDX-License-Identifier: MIT
// The table of the parts that the watcher serves, in their order, and the
// display part: the desktop session's idle inhibitor of a keep_display hold,
// talked to on the session bus with g_mu released.

#include "core/core.h"

namespace tav_core {

namespace {

void display_wait(tav_wait *w, int64_t now) {
    assert_locked();
    tav_display_wait(w, now);
}

// The session bus is talked to with the lock released, so that no report
// and no tav_on waits for a session that is slow or frozen.
int display_work(const tav_wait *w, int64_t now) { return tav_display_work(w, now); }

int display_publish(int worked, int64_t) {
    assert_locked();
    if (worked) tav_display_publish();
    return PART_GOES_ON;
}

bool display_observe(int64_t now) { return track_display(now); }

void display_forget() { tav_display_forget(); }

}  // namespace

const part_ops kDisplayPart = {
    .name = "display",
    .begin = nullptr,
    .wait = display_wait,
    .work = display_work,
    .publish = display_publish,
    .observe = display_observe,
    .finish = nullptr,
    .forget = display_forget,
};

const part_ops *const kHoldParts[kHoldPartCount] = {&kEndPart, &kPowerPart, &kLoginManagerPart, &kInhibitorPart,
                                                     &kDisplayPart};

}  // namespace tav_core
