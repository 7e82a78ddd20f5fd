// SPDX-License-Identifier: MIT
// The one fake platform layer: of the hold-core tests, the leak tests and the
// fuzz target (see fake_platform.h).
#include "fake_platform.h"

#include "tav_internal.h"

#include <sys/eventfd.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Stands in for the platform layer under the library's core: clock, inhibitor, display part and
// process table, all scripted in memory. The core calls the extern "C" functions; a test uses
// namespace fake to set their results, hold threads at gates and read what was called. Both sides
// meet in the file's globals, with atomics for counters and g_mu for settings, logs and inhibitor
// state. A take runs through tav_plat_inhibit_on, which counts it and decides whether it fails,
// and then fills g_info. fake::reset() must run first on the test's own thread, which becomes the
// home thread.
constexpr size_t kLogCap = 4096;

// Thread that last called fake::reset(). Calls from other threads count as off home, which tells
// the watcher's calls from the test's.
std::atomic<pid_t> g_home{0};

// Clock.
std::atomic<bool> g_real_clock{false};
std::atomic<int64_t> g_clock{fake::kStartMs};
std::atomic<int> g_clock_off_home{0};
std::atomic<int64_t> g_asleep{0};  // the boot clock's lead over the monotonic one

// Release gate.
std::mutex g_rgate_mu;
std::condition_variable g_rgate_cv;
// While armed, tav_plat_inhibit_off stops after lowering the held count and before clearing
// g_info.
bool g_rgate_armed = false;    // g_rgate_mu
bool g_rgate_entered = false;  // g_rgate_mu

// Clock gate.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
// Atomic so that a clock read with no gate armed takes no lock; gate() checks it again under
// g_gate_mu.
std::atomic<bool> g_gate_armed{false};
bool g_gate_entered = false;  // g_gate_mu
pid_t g_gate_armer = 0;       // g_gate_mu
// Last thread that stopped in the clock gate. It stays set after the gate opens, until reset().
std::atomic<pid_t> g_gate_tid{0};

// Inhibitor.  The counters are atomics so that a core that called the
// inhibitor without its lock would show up as overlaps, not as a data race.
std::atomic<int> g_takes{0}, g_failed{0}, g_releases{0}, g_effective{0};
std::atomic<int> g_held{0}, g_max_held{0}, g_overlaps{0}, g_inside{0};
std::atomic<int> g_last_kd{-1};
std::atomic<size_t> g_last_size{0};
std::atomic<int> g_fail_every{0};

// Settings, logs and the process table.
std::mutex g_mu;
bool g_take_fails = false;
std::string g_take_error;
std::string g_mechanism = "systemd-inhibit";
std::vector<pid_t> g_release_tids, g_effective_tids;
bool g_logging = true;  // off in the fixed world: its runs are counted in thousands
std::vector<std::string> g_lookups;
std::map<std::string, int> g_names;
std::map<std::string, int> g_scripts;  // found with "match":"args" alone
std::set<int> g_alive;
std::set<int> g_home_only;
std::atomic<int> g_alive_off_home{0};
std::atomic<int> g_polls_off_home{0};

// Inhibitor state behind tav_plat_inhibit_get; guarded by g_mu (the fake's).
tav_inhibit_info g_info{};

bool off_home() { return fake::tid() != g_home.load(); }

// Counts entry into an inhibitor call; notes it if another call is inside.
struct InsideGuard {
    InsideGuard() {
        // fetch_add gives the count before this call: the first caller sees 0, and a second one
        // arriving while it is inside sees 1 and is noted as an overlap.
        if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    }
    ~InsideGuard() { g_inside.fetch_sub(1); }
    InsideGuard(const InsideGuard &) = delete;
    InsideGuard &operator=(const InsideGuard &) = delete;
};

void raise_max(int now) {
    int seen = g_max_held.load();
    // A failed exchange reloads seen, so the loop ends when now is stored or another thread has
    // stored at least as much. The maximum never goes down here.
    while (now > seen && !g_max_held.compare_exchange_weak(seen, now)) {
    }
}

void gate(void) {
    if (!g_gate_armed.load()) return;
    std::unique_lock<std::mutex> lk(g_gate_mu);
    // Checked again because the gate may have opened before the lock was taken. The arming thread
    // passes through, so the test can still call into the core while it holds the watcher here.
    if (!g_gate_armed.load() || fake::tid() == g_gate_armer) return;
    g_gate_entered = true;
    g_gate_tid.store(fake::tid());
    g_gate_cv.notify_all();
    // The wait lets go of g_gate_mu, which open_clock_gate needs in order to end it.
    g_gate_cv.wait(lk, [] { return !g_gate_armed.load(); });
}

}  // namespace

// ---- the platform functions ------------------------------------------------------

extern "C" {

const char *tav_plat_name(void) { return "linux"; }

int64_t tav_boot_ms(void) {
    if (g_real_clock.load()) {
        timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + g_asleep.load();
    }
    return g_clock.load() + g_asleep.load();
}

// No timer: the fake boot clock jumps without the kernel seeing it, so the
// tests nudge the watchers instead.
int tav_boot_timer_open(void) { return -1; }
int tav_boot_timer_set(int, int64_t) { return -1; }
void tav_boot_timer_clear(int) {}

int64_t tav_now_ms(void) {
    if (off_home()) g_clock_off_home.fetch_add(1);
    // Before the clock is read, so a thread held here returns the time set while it was waiting.
    gate();
    if (g_real_clock.load()) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Whole milliseconds, rounded down: 12 s and 345678901 ns give 12345.
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    return g_clock.load();
}

int tav_plat_inhibit_on(int keep_display, char *mechanism_out, size_t mechanism_size) {
    InsideGuard inside;
    // Numbers attempts, failed ones included, so the every-nth rule does not depend on how many
    // succeeded.
    const int n = g_takes.fetch_add(1) + 1;
    g_last_kd.store(keep_display);
    g_last_size.store(mechanism_size);
    std::string error, mechanism;
    bool fail;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        const int every = g_fail_every.load();
        // With every at 3, takes 3, 6 and 9 fail. An error set by set_take_error fails each take
        // and its text wins.
        fail = g_take_fails || (every > 0 && n % every == 0);
        error = g_take_fails ? g_take_error : std::string("fake take failed");
        mechanism = g_mechanism;
    }
    if (fail) {
        g_failed.fetch_add(1);
        // Passed through "%s" so that a percent sign in a test's text is not read as a format.
        tav_set_error("%s", error.c_str());
        return -1;
    }
    // A core that takes a second inhibitor without releasing the first shows
    // here as two held at once.
    raise_max(g_held.fetch_add(1) + 1);
    // With an empty mechanism the caller's buffer is left as it was, which lets a test see what
    // the caller put there beforehand.
    if (mechanism_out && mechanism_size > 0 && !mechanism.empty())
        std::snprintf(mechanism_out, mechanism_size, "%s", mechanism.c_str());
    return 0;
}

void tav_plat_inhibit_off(void) {
    InsideGuard inside;
    g_releases.fetch_add(1);
    int held = g_held.load();
    bool effective = false;
    // Stops at zero, so a release with nothing held is counted in g_releases but not as effective.
    // After a successful exchange held still has the old value, for example 1, which the test
    // below relies on.
    while (held > 0 && !g_held.compare_exchange_weak(held, held - 1)) {
    }
    if (held > 0) {
        effective = true;
        g_effective.fetch_add(1);
    }
    {
        // Taken and dropped before g_mu, so the other functions of the fake stay usable while a
        // releasing thread is parked here.
        std::unique_lock<std::mutex> gate(g_rgate_mu);
        if (g_rgate_armed) {
            g_rgate_entered = true;
            g_rgate_cv.notify_all();
            g_rgate_cv.wait(gate, [] { return !g_rgate_armed; });
        }
    }
    std::lock_guard<std::mutex> lk(g_mu);
    g_info = tav_inhibit_info{};
    // Set to -1 apart from the zeroed struct, because 0 would read as a grant time.
    g_info.granted_ms = -1;
    if (!g_logging) return;
    // Both logs stop growing at kLogCap entries; the counters go on.
    if (g_release_tids.size() < kLogCap) g_release_tids.push_back(fake::tid());
    if (effective && g_effective_tids.size() < kLogCap) g_effective_tids.push_back(fake::tid());
}

int tav_plat_pid_alive(int pid) {
    if (off_home()) g_alive_off_home.fetch_add(1);
    if (pid <= 0) return 0;
    std::lock_guard<std::mutex> lk(g_mu);
    // Comes before g_alive, so a home-only pid is dead to other threads even if it was also added
    // as alive.
    if (g_home_only.count(pid)) return off_home() ? 0 : 1;
    return g_alive.count(pid) ? 1 : 0;
}

int tav_plat_find_process(const char *name) { return tav_proc_find(name, TAV_MATCH_NAME); }

int tav_proc_find(const char *name, int match) {
    if (!name || !*name) return -1;
    std::lock_guard<std::mutex> lk(g_mu);
    const bool args = match == TAV_MATCH_ARGS;
    if (g_logging && g_lookups.size() < kLogCap) g_lookups.emplace_back(args ? std::string("args:") + name : name);
    auto it = g_names.find(name);
    if (it != g_names.end()) return it->second;
    auto script = args ? g_scripts.find(name) : g_scripts.end();
    return script == g_scripts.end() ? -1 : script->second;
}

}  // extern "C"

// ---- the watcher's private interfaces -------------------------------------------

namespace {

int g_take_state = -1;  // forced state of the takes, -1: from the mechanism text
std::string g_take_reason;
// A single slot: an event fired before the last one was polled replaces it.
int g_pending_event = TAV_INHIBIT_EVENT_NONE;
int g_last_take_kd = 0;
std::atomic<int> g_retakes{0}, g_polls{0};
// The child descriptor: an eventfd made readable by fire_inhibit_event.
std::atomic<int> g_child_fd{-1};

// Display part.
tav_display_info g_display{};
// What the next tav_display_take copies into g_display. Changing it leaves a display hold already
// taken as it is.
tav_display_info g_display_result{TAV_DISPLAY_HELD, "org.freedesktop.ScreenSaver", "", 0};
std::atomic<int> g_display_takes{0}, g_display_releases{0}, g_display_processes{0};
std::string g_display_why;

std::atomic<int> g_watch_pid{0};

// The fake portal (fake::use_portal): the state its answer gives (TAV_INHIBIT_NONE:
// takes are not the portal's), how long after the take it is due (-1: never),
// and whether tav_portal_process has heard it.  Under g_mu (the fake's); the
// answer is an atomic too, so that a take can look at it before the lock.
std::atomic<int> g_portal_answer{TAV_INHIBIT_NONE};
int64_t g_portal_after_ms = -1;
int64_t g_portal_taken_ms = 0;
bool g_portal_heard = false;
// Answers heard, for the display part's turn (tav_plat_inhibit_portal_changes),
// and the count the display part last saw.
std::atomic<uint32_t> g_portal_changes{0};
uint32_t g_display_seen = 0;

// Whether the portal's answer is still to be heard.  g_mu held.
bool portal_waiting_locked() {
    return g_portal_answer.load() != TAV_INHIBIT_NONE && g_info.state == TAV_INHIBIT_PENDING &&
           std::strcmp(g_info.program, "portal") == 0 && !g_portal_heard;
}

int child_fd() {
    int fd = g_child_fd.load();
    if (fd >= 0) return fd;
    const int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // If two threads both make a descriptor, the loser closes its own and returns the winner's,
    // which the failed exchange has loaded into fd.
    if (!g_child_fd.compare_exchange_strong(fd, made)) {
        close(made);
        return fd;
    }
    return made;
}

// The state a take ends in.  g_mu held.
int take_state_locked() {
    // A state forced by set_take_state wins over the mechanism text, of which only "stub" and
    // "pending" have a meaning here.
    if (g_take_state >= 0) return g_take_state;
    if (g_mechanism == "stub") return TAV_INHIBIT_STUB;
    if (g_mechanism == "pending") return TAV_INHIBIT_PENDING;
    return TAV_INHIBIT_HELD;
}

// Drops the fake's held inhibitor without counting a release call.
void drop_held() {
    int held = g_held.load();
    while (held > 0 && !g_held.compare_exchange_weak(held, held - 1)) {
    }
}

}  // namespace

extern "C" {

// As the real one, a take first lets go of an inhibitor still held.
int tav_plat_inhibit_take(int keep_display, const char *why) {
    drop_held();
    char mechanism[TAV_MECHANISM_SIZE] = "";
    if (tav_plat_inhibit_on(keep_display, mechanism, sizeof mechanism) != 0) return -1;
    const bool portal = g_portal_answer.load() != TAV_INHIBIT_NONE;
    const int64_t now = portal ? tav_now_ms() : 0;
    std::lock_guard<std::mutex> lk(g_mu);
    const int32_t retakes = g_info.retakes;
    g_info = tav_inhibit_info{};
    g_info.retakes = retakes;
    g_info.granted_ms = -1;
    g_info.state = take_state_locked();
    g_last_take_kd = keep_display;
    if (g_info.state == TAV_INHIBIT_STUB)
        std::snprintf(g_info.reason, sizeof g_info.reason, "%s", g_take_reason.c_str());
    if (g_info.state == TAV_INHIBIT_HELD) g_info.granted_ms = 7;
    g_info.pid = g_info.state == TAV_INHIBIT_STUB ? 0 : 4321;
    tav_inhibit_name(&g_info, keep_display, why);
    if (portal) {
        // The portal's way: no child, pending until its answer is heard.
        g_info.state = TAV_INHIBIT_PENDING;
        g_info.pid = 0;
        g_info.granted_ms = -1;
        g_info.reason[0] = '\0';
        std::snprintf(g_info.program, sizeof g_info.program, "%s", "portal");
        g_portal_taken_ms = now;
        g_portal_heard = false;
    }
    return 0;
}

// As the real one: the take is let go of, its names kept.
void tav_plat_inhibit_pause(const char *reason) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_info.state != TAV_INHIBIT_PAUSED) {
        drop_held();
        g_releases.fetch_add(1);
        g_info.state = TAV_INHIBIT_PAUSED;
        g_info.pid = 0;
        g_info.granted_ms = -1;
        g_info.program[0] = '\0';
    }
    std::snprintf(g_info.reason, sizeof g_info.reason, "%s", reason ? reason : "");
}

int tav_plat_inhibit_resume(void) {
    char why[TAV_NAME_SIZE];
    int kd;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_info.state != TAV_INHIBIT_PAUSED) return 0;
        std::snprintf(why, sizeof why, "%s", g_info.why);
        kd = g_last_take_kd;
    }
    return tav_plat_inhibit_take(kd, why);
}

int tav_plat_inhibit_retake(void) {
    // Copied out because the take below overwrites g_info. The block must also end before that
    // call, which locks g_mu itself.
    char why[TAV_NAME_SIZE];
    int kd;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        std::snprintf(why, sizeof why, "%s", g_info.why);
        ++g_info.retakes;
        kd = g_last_take_kd;
    }
    g_retakes.fetch_add(1);
    return tav_plat_inhibit_take(kd, why);
}

void tav_plat_inhibit_get(tav_inhibit_info *out) {
    std::lock_guard<std::mutex> lk(g_mu);
    *out = g_info;
}

// As the real one: the child's descriptor while a child is there, and the
// look at a pending grant at its cadence; the portal's answer at its time.
void tav_plat_inhibit_wait(tav_wait *w, int64_t now) {
    tav_wait_clear(w);
    tav_inhibit_info info;
    tav_plat_inhibit_get(&info);
    const bool has_child = info.pid > 0 && (info.state == TAV_INHIBIT_HELD || info.state == TAV_INHIBIT_PENDING);
    tav_wait_fd(w, child_fd(), POLLIN);
    if (has_child && info.state == TAV_INHIBIT_PENDING) tav_wait_due(w, now + 100);
    int fd = -1;
    short events = 0;
    int64_t due = -1;
    tav_portal_poll_args(&fd, &events, &due);
    tav_wait_due(w, due);
}

int tav_plat_inhibit_work(const tav_wait *, int64_t) {
    if (tav_portal_process() & TAV_PORTAL_CHANGED) g_portal_changes.fetch_add(1);
    return 0;
}

int tav_plat_inhibit_portal_idle(void) { return -1; }

uint32_t tav_plat_inhibit_portal_changes(void) { return g_portal_changes.load(); }

int tav_plat_inhibit_poll(void) {
    g_polls.fetch_add(1);
    if (off_home()) g_polls_off_home.fetch_add(1);
    uint64_t n;
    (void)!read(child_fd(), &n, sizeof n);
    std::lock_guard<std::mutex> lk(g_mu);
    const int ev = g_pending_event;
    g_pending_event = TAV_INHIBIT_EVENT_NONE;
    if (ev == TAV_INHIBIT_EVENT_GRANTED && g_info.state == TAV_INHIBIT_PENDING) {
        g_info.state = TAV_INHIBIT_HELD;
        return ev;
    }
    if (ev == TAV_INHIBIT_EVENT_LOST && g_info.state != TAV_INHIBIT_NONE) {
        drop_held();  // the child ended
        g_info.state = TAV_INHIBIT_STUB;
        g_info.pid = 0;
        std::snprintf(g_info.reason, sizeof g_info.reason, "%s", "systemd-inhibit exited");
        return ev;
    }
    if (g_portal_heard && g_info.state == TAV_INHIBIT_PENDING) {
        g_portal_heard = false;
        if (g_portal_answer.load() == TAV_INHIBIT_HELD) {
            g_info.state = TAV_INHIBIT_HELD;
            g_info.granted_ms = 7;
            return TAV_INHIBIT_EVENT_GRANTED;
        }
        drop_held();
        g_info.state = TAV_INHIBIT_STUB;
        std::snprintf(g_info.reason, sizeof g_info.reason, "%s", "fake portal refused");
        return TAV_INHIBIT_EVENT_LOST;
    }
    return TAV_INHIBIT_EVENT_NONE;
}

// Leaves g_held and the counters alone, so forgetting does not show up as a release.
void tav_plat_inhibit_forget(void) { g_info = tav_inhibit_info{}; }

int tav_plat_inhibit_manager_gone(void) { return 0; }  // the fake's logind never leaves

void tav_display_take(const char *why) {
    g_display_takes.fetch_add(1);
    std::lock_guard<std::mutex> lk(g_mu);
    g_display_why = why ? why : "";
    g_display = g_display_result;
}

// Keeps g_display_why, so display_counts() still gives the last take's text after the release.
void tav_display_release(void) {
    g_display_releases.fetch_add(1);
    std::lock_guard<std::mutex> lk(g_mu);
    g_display = tav_display_info{};
}

void tav_display_get(tav_display_info *out) {
    std::lock_guard<std::mutex> lk(g_mu);
    *out = g_display;
}


int tav_display_process(void) {
    g_display_processes.fetch_add(1);
    return 0;
}

void tav_display_forget(void) { g_display = tav_display_info{}; }

void tav_display_publish(void) {}

// As the real one: a turn only when the portal's request changed (the fake
// session has no descriptor and nothing due).
void tav_display_wait(tav_wait *w, int64_t) { tav_wait_clear(w); }

int tav_display_work(const tav_wait *, int64_t) {
    const uint32_t changes = g_portal_changes.load();
    if (changes == g_display_seen) return 0;
    g_display_seen = changes;
    return tav_display_process();
}


int tav_plat_watched_open(int pid) {
    if (!tav_plat_pid_alive(pid)) {
        errno = ESRCH;
        return -1;
    }
    g_watch_pid.store(pid);
    return 0;
}

int tav_plat_watched_fd(void) { return -1; }

// The portal: asked only after fake::use_portal, and then answers at its
// time without a descriptor.
void tav_portal_poll_args(int *fd, short *events, int64_t *due_ms) {
    *fd = -1;
    *events = 0;
    std::lock_guard<std::mutex> lk(g_mu);
    *due_ms = portal_waiting_locked() && g_portal_after_ms >= 0 ? g_portal_taken_ms + g_portal_after_ms : -1;
}
int tav_portal_process(void) {
    if (g_portal_answer.load() == TAV_INHIBIT_NONE) return 0;
    const int64_t now = tav_now_ms();
    std::lock_guard<std::mutex> lk(g_mu);
    if (!portal_waiting_locked() || g_portal_after_ms < 0 || now < g_portal_taken_ms + g_portal_after_ms) return 0;
    g_portal_heard = true;
    return TAV_PORTAL_CHANGED;
}

// The watch for logind's arrival: never opened here.
void tav_login_manager_open(void) {}
void tav_login_manager_close(void) {}
int tav_login_manager_process(void) { return 0; }
void tav_login_manager_wait(tav_wait *w) { tav_wait_clear(w); }
void tav_login_manager_forget(void) {}

int tav_plat_watched_alive(void) { return tav_plat_pid_alive(g_watch_pid.load()); }

void tav_plat_watched_close(void) { g_watch_pid.store(0); }

void tav_plat_watched_forget(void) { g_watch_pid.store(0); }

// A grace's wait: a lookup by name at every look, as the walks make it.
namespace {
char g_wait_name[TAV_NAME_SIZE];
int g_wait_match;
}
int tav_proc_wait_begin(const char *name, int match) {
    std::snprintf(g_wait_name, sizeof g_wait_name, "%s", name ? name : "");
    g_wait_match = match;
    return tav_proc_find(g_wait_name, match);
}
int tav_proc_wait_next(int *busy) {
    if (busy) *busy = 0;
    return g_wait_name[0] ? tav_proc_find(g_wait_name, g_wait_match) : -1;
}
int tav_proc_wait_fd(void) { return -1; }
int tav_proc_wait_kind(void) { return g_wait_name[0] ? TAV_PROC_WAIT_WALKS : TAV_PROC_WAIT_NONE; }
void tav_proc_wait_end(void) { g_wait_name[0] = '\0'; }
void tav_proc_wait_forget(void) { g_wait_name[0] = '\0'; }

// logind for the handle holds: each inhibitor is a pipe whose read end the
// fake keeps, as logind keeps its end of the FIFO.
namespace {
std::mutex g_logind_mu;
std::vector<int> g_logind_ends;   // g_logind_mu
int g_logind_result = TAV_LOGIND_TAKEN;
std::string g_logind_reason;
std::atomic<int> g_logind_calls{0};
}  // namespace

int tav_logind_inhibit(const char *, const char *, const char *, int, int *fd) {
    g_logind_calls.fetch_add(1);
    *fd = -1;
    std::lock_guard<std::mutex> lk(g_logind_mu);
    if (g_logind_result != TAV_LOGIND_TAKEN) {
        tav_fail("%s", g_logind_reason.c_str());
        return g_logind_result;
    }
    // Ends whose holder has let go are logind's no more: it forgets them.
    for (auto it = g_logind_ends.begin(); it != g_logind_ends.end();) {
        pollfd gone = {*it, POLLIN, 0};
        if (poll(&gone, 1, 0) == 1 && (gone.revents & POLLHUP)) {
            close(*it);
            it = g_logind_ends.erase(it);
        } else {
            ++it;
        }
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        tav_fail("fake logind: %s", std::strerror(errno));
        return TAV_LOGIND_FAILED;
    }
    *fd = fcntl(p[1], F_DUPFD_CLOEXEC, 3);
    close(p[1]);
    g_logind_ends.push_back(p[0]);
    return TAV_LOGIND_TAKEN;
}

// The fake has the default hold's inhibitor alone: a handle hold that needs
// one of its own gets none.
tav_inhibitor *tav_inhibitor_new(void) { return nullptr; }
void tav_inhibitor_free(tav_inhibitor *) {}
void tav_inhibitor_forget(tav_inhibitor *) {}
tav_inhibitor *tav_inhibitor_use(tav_inhibitor *) { return nullptr; }
tav_inhibitor *tav_inhibitor_none(void) { return nullptr; }
// Likewise the display part: the default hold's alone.
// One display part for every owner: a handle hold's is the default hold's,
// which tests that keep the display on use one at a time.
tav_display_part *tav_display_part_new(void) {
    static char part;
    return reinterpret_cast<tav_display_part *>(&part);
}
void tav_display_part_free(tav_display_part *) {}
tav_display_part *tav_display_use(tav_display_part *) { return nullptr; }
int tav_plat_inhibit_children(int *, int) { return 0; }

// A watch on a process of the fixed world: no pidfd, its liveness the fake's.
int tav_proc_watch_open(tav_proc_watch *w, int pid) {
    *w = TAV_PROC_WATCH_NONE;
    if (!tav_plat_pid_alive(pid)) {
        errno = ESRCH;
        return -1;
    }
    w->pid = pid;
    return 0;
}
int tav_proc_watch_alive(const tav_proc_watch *w) { return w->pid > 0 && tav_plat_pid_alive(w->pid); }
void tav_proc_watch_close(tav_proc_watch *w) { *w = TAV_PROC_WATCH_NONE; }

}  // extern "C"

// ---- control of the fake ---------------------------------------------------------

namespace fake {

// The kernel's thread id, the same number that names the thread's entry in /proc/self/task.
pid_t tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void set_logind_result(int result, const char *reason) {
    std::lock_guard<std::mutex> lk(g_logind_mu);
    g_logind_result = result;
    g_logind_reason = reason ? reason : "";
}

int logind_listed() {
    std::lock_guard<std::mutex> lk(g_logind_mu);
    int n = 0;
    for (int fd : g_logind_ends) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) ++n;  // no POLLHUP: its holder keeps it
    }
    return n;
}

int logind_calls() { return g_logind_calls.load(); }

void logind_drop_all() {
    std::lock_guard<std::mutex> lk(g_logind_mu);
    for (int fd : g_logind_ends) close(fd);
    g_logind_ends.clear();
}

void reset() {
    logind_drop_all();
    set_logind_result(TAV_LOGIND_TAKEN, "");
    g_logind_calls.store(0);
    open_clock_gate();
    open_release_gate();
    // Made here, not at the watcher's first poll: a descriptor that appears in
    // the middle of a test would read as a leak.
    (void)child_fd();
    g_home.store(tid());
    g_real_clock.store(false);
    g_clock.store(kStartMs);
    g_asleep.store(0);
    set_power(TAV_POWER_UNKNOWN, -1);
    g_clock_off_home.store(0);
    g_gate_tid.store(0);
    for (auto *a : {&g_takes, &g_failed, &g_releases, &g_effective, &g_held, &g_max_held, &g_overlaps,
                    &g_alive_off_home, &g_polls_off_home, &g_fail_every})
        a->store(0);
    g_last_kd.store(-1);
    g_last_size.store(0);
    std::lock_guard<std::mutex> lk(g_mu);
    g_take_fails = false;
    g_take_error.clear();
    g_mechanism = "systemd-inhibit";
    g_release_tids.clear();
    g_effective_tids.clear();
    g_logging = true;
    g_lookups.clear();
    g_names.clear();
    g_scripts.clear();
    g_alive.clear();
    g_home_only.clear();
    g_info = tav_inhibit_info{};
    g_info.granted_ms = -1;
    g_take_state = -1;
    g_take_reason.clear();
    g_pending_event = TAV_INHIBIT_EVENT_NONE;
    g_portal_answer.store(TAV_INHIBIT_NONE);
    g_portal_after_ms = -1;
    g_portal_heard = false;
    g_display = tav_display_info{};
    g_display_result = tav_display_info{TAV_DISPLAY_HELD, "org.freedesktop.ScreenSaver", "", 0};
    g_display_why.clear();
    for (auto *a : {&g_retakes, &g_polls, &g_display_takes, &g_display_releases, &g_display_processes}) a->store(0);
    g_display_seen = g_portal_changes.load();
}

void use_fixed_world() {
    use_real_clock();
    // Lowest pid last: a name's entry keeps the pid added last, and /proc
    // lists the lower one first.
    static const struct {
        int pid;
        const char *name;
        bool alive;
    } procs[] = {{1, "systemd", true}, {321, "sshd", true}, {4242, "worker", true},
                 {5001, "twin", true}, {5000, "twin", true}, {77777, "dead", false}};
    // After this a lookup of "twin" gives 5000, and "dead" is found as 77777 but is not alive.
    for (const auto &p : procs) add_process(p.name, p.pid, p.alive);
    set_take_state(-1, "fake stub");
    set_display_result(TAV_DISPLAY_UNAVAILABLE, "", "no session bus");
    // Locked only now, because the setters above take g_mu themselves and it is not recursive.
    std::lock_guard<std::mutex> lk(g_mu);
    g_logging = false;
}

void set_take_state(int state, const char *reason) {
    std::lock_guard<std::mutex> lk(g_mu);
    // -1 hands the choice back to the mechanism text. The reason is used only by takes that end as
    // a stub.
    g_take_state = state;
    g_take_reason = reason ? reason : "";
}

void fire_inhibit_event(int event) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Stored before the descriptor is written, so a watcher woken by the write finds the event
        // in place.
        g_pending_event = event;
    }
    const uint64_t one = 1;
    (void)!write(child_fd(), &one, sizeof one);
}

int retakes() { return g_retakes.load(); }

int inhibit_polls() { return g_polls.load(); }

void use_portal(int answer, int64_t answer_after_ms) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_portal_after_ms = answer_after_ms;
    g_portal_heard = false;
    g_portal_answer.store(answer);
}

void set_display_result(int state, const char *interface, const char *reason) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_display_result = tav_display_info{};
    g_display_result.state = state;
    // Both texts must be non-null, and they are cut to the size of their fields.
    std::snprintf(g_display_result.interface, sizeof g_display_result.interface, "%s", interface);
    std::snprintf(g_display_result.reason, sizeof g_display_result.reason, "%s", reason);
}

DisplayCounts display_counts() {
    std::lock_guard<std::mutex> lk(g_mu);
    return DisplayCounts{g_display_takes.load(), g_display_releases.load(), g_display.state, g_display_why};
}

void use_real_clock() { g_real_clock.store(true); }

void set_clock_ms(int64_t ms) {
    // The time is stored before the real clock is switched off, so a reader that finds the fake
    // clock in use gets the new time.
    g_clock.store(ms);
    g_real_clock.store(false);
    // The watcher sleeps in poll() with a timeout from this clock: it must
    // recompute that sleep to see the jump.
    tav_core_nudge();
}

// Gives the scripted time even while the real clock is in use.
int64_t clock_ms() { return g_clock.load(); }

void arm_clock_gate() {
    std::lock_guard<std::mutex> lk(g_gate_mu);
    g_gate_armer = tid();
    // Cleared before arming, so that an entry from an earlier use does not satisfy
    // wait_gate_entered.
    g_gate_entered = false;
    g_gate_armed.store(true);
}

bool wait_gate_entered(int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_gate_mu);
    // An entry made before this call counts too, as long as the gate has not been opened since.
    return g_gate_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return g_gate_entered; });
}

void open_clock_gate() {
    std::lock_guard<std::mutex> lk(g_gate_mu);
    g_gate_armed.store(false);
    g_gate_entered = false;
    g_gate_cv.notify_all();
}

pid_t gate_tid() { return g_gate_tid.load(); }

void arm_release_gate() {
    std::lock_guard<std::mutex> lk(g_rgate_mu);
    g_rgate_entered = false;
    // Unlike the clock gate this one stops the arming thread as well, so the release has to run on
    // another thread than the one that will open it.
    g_rgate_armed = true;
}

bool wait_release_gate_entered(int timeout_ms) {
    std::unique_lock<std::mutex> lk(g_rgate_mu);
    return g_rgate_cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [] { return g_rgate_entered; });
}

void open_release_gate() {
    std::lock_guard<std::mutex> lk(g_rgate_mu);
    g_rgate_armed = false;
    g_rgate_entered = false;
    g_rgate_cv.notify_all();
}

void set_take_error(const char *text) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Null makes takes succeed again, while an empty string still makes them fail, with an empty
    // text.
    g_take_fails = text != nullptr;
    g_take_error = text ? text : "";
}

void set_fail_every(int n) { g_fail_every.store(n); }

void set_mechanism(const char *text) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_mechanism = text;
}

Counts counts() {
    // Each counter is read on its own, so the values belong together only while no inhibitor call
    // is running.
    Counts c;
    c.takes = g_takes.load();
    c.failed_takes = g_failed.load();
    c.releases = g_releases.load();
    c.effective_releases = g_effective.load();
    c.held = g_held.load();
    c.max_held = g_max_held.load();
    c.overlaps = g_overlaps.load();
    c.last_keep_display = g_last_kd.load();
    c.last_mechanism_size = g_last_size.load();
    return c;
}

std::vector<pid_t> effective_release_tids() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_effective_tids;
}

std::vector<pid_t> release_tids() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_release_tids;
}

void add_process(const std::string &name, int pid, bool alive) {
    std::lock_guard<std::mutex> lk(g_mu);
    // A name has one pid, the last added. The pid it had before stays in g_alive if it was there.
    g_names[name] = pid;
    if (alive)
        g_alive.insert(pid);
    else
        g_alive.erase(pid);
}

void add_script(const std::string &name, int pid) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_scripts[name] = pid;
    g_alive.insert(pid);
}

void pass_asleep(int64_t ms) { g_asleep.fetch_add(ms); }

void set_alive(int pid, bool alive) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Does not touch g_names, so a process that has ended can still be found by its name.
    if (alive)
        g_alive.insert(pid);
    else
        g_alive.erase(pid);
}

void set_alive_for_home_only(int pid) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_home_only.insert(pid);
}

std::vector<std::string> lookups() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_lookups;
}

int clock_calls_off_home() { return g_clock_off_home.load(); }
int alive_calls_off_home() { return g_alive_off_home.load(); }
int inhibit_polls_off_home() { return g_polls_off_home.load(); }

}  // namespace fake
