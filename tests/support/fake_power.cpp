// SPDX-License-Identifier: MIT
// The fake platform layer's power source (see fake_platform.h): every
// follower tells what set_power() last said, and an eventfd of its own wakes
// the sleep it is in when that changes.
#include "fake_platform.h"

#include "tav_internal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

struct tav_power {
    int fd;               // readable once set_power() spoke since its last work
    tav_power_info seen;  // what its last work step found
};

namespace {

std::mutex g_power_mu;
tav_power_info g_power = {TAV_POWER_UNKNOWN, -1, 0, ""};  // g_power_mu
std::set<tav_power *> g_followers;                        // g_power_mu

}  // namespace

namespace fake {

void set_power(int source, int percent) {
    std::lock_guard<std::mutex> lk(g_power_mu);
    if (g_power.source != source || g_power.since_ms == 0) g_power.since_ms = tav_now_ms();
    g_power.source = source;
    g_power.percent = percent;
    std::snprintf(g_power.reason, sizeof g_power.reason, "%s",
                  source == TAV_POWER_UNKNOWN ? "org.freedesktop.UPower is not on the system bus" : "");
    for (tav_power *p : g_followers) {
        const uint64_t one = 1;
        if (write(p->fd, &one, sizeof one) < 0) {}
    }
}

int power_followers() {
    std::lock_guard<std::mutex> lk(g_power_mu);
    return static_cast<int>(g_followers.size());
}

}  // namespace fake

extern "C" {

tav_power *tav_power_new(void) {
    tav_power *p = new tav_power{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), {TAV_POWER_UNKNOWN, -1, 0, ""}};
    std::lock_guard<std::mutex> lk(g_power_mu);
    g_followers.insert(p);
    return p;
}

void tav_power_free(tav_power *p) {
    if (!p) return;
    {
        std::lock_guard<std::mutex> lk(g_power_mu);
        g_followers.erase(p);
    }
    close(p->fd);
    delete p;
}

void tav_power_wait(tav_power *p, tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    if (p->seen.since_ms == 0) tav_wait_due(w, now);  // its first look
    tav_wait_fd(w, p->fd, POLLIN);
}

int tav_power_work(tav_power *p, const tav_wait *, int64_t) {
    uint64_t count;
    if (read(p->fd, &count, sizeof count) < 0) {}
    std::lock_guard<std::mutex> lk(g_power_mu);
    tav_power_info now = g_power;
    if (now.since_ms == 0) now.since_ms = 1;  // looked at
    const bool changed = now.source != p->seen.source || now.percent != p->seen.percent || p->seen.since_ms == 0;
    p->seen = now;
    return changed ? 1 : 0;
}

void tav_power_get(const tav_power *p, tav_power_info *out) { *out = p->seen; }

void tav_power_forget(tav_power *p) {
    if (p) close(p->fd);
}

}  // extern "C"
