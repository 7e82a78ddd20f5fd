// SPDX-License-Identifier: MIT
// The hold-core tests' report reader, thread counts and fixture (see
// core_fixture.h).
#include "core_fixture.h"

#include "fake_platform.h"
#include "tav_internal.h"

#include <yyjson.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace coretest {

// Walks the members in step with keys, so a missing, extra, renamed or reordered one leaves ok
// false. Text that does not parse gives the default Report; a mismatch partway keeps the fields
// already read, so callers must look at ok before trusting the rest.
Report parse_report(const std::string &text) {
    Report r;
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (!doc) return r;
    yyjson_val *root = yyjson_doc_get_root(doc);
    static const char *const keys[] = {"active", "mode", "remaining_s", "keep_display",
                                       "platform", "mechanism", "pid", "name"};
    // With the size fixed at eight and each position matched to its own key, a duplicate cannot
    // slip in, and the iterator has a member for each of the eight steps.
    bool ok = yyjson_is_obj(root) && yyjson_obj_size(root) == 8;
    if (ok) {
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        for (int i = 0; i < 8 && ok; ++i) {
            yyjson_val *k = yyjson_obj_iter_next(&it);
            yyjson_val *v = yyjson_obj_iter_get_val(k);
            ok = yyjson_equals_str(k, keys[i]);
            // Positions in keys: mode, platform, mechanism and name are text, the other four
            // integers. Reordering keys means changing this line and the switch too.
            const bool is_text = i == 1 || i == 4 || i == 5 || i == 7;
            ok = ok && (is_text ? yyjson_is_str(v) : yyjson_is_int(v));
            if (!ok) break;
            switch (i) {
                case 0: r.active = yyjson_get_sint(v); break;
                case 1: r.mode = yyjson_get_str(v); break;
                case 2: r.remaining_s = yyjson_get_sint(v); break;
                case 3: r.keep_display = yyjson_get_sint(v); break;
                case 4: r.platform = yyjson_get_str(v); break;
                case 5: r.mechanism = yyjson_get_str(v); break;
                case 6: r.pid = yyjson_get_sint(v); break;
                // Assigned with its length, so a name holding an escaped NUL is not cut short
                // there.
                default: r.name.assign(yyjson_get_str(v), yyjson_get_len(v)); break;
            }
        }
    }
    r.ok = ok;
    // The strings belong to doc; r has its own copies by now.
    yyjson_doc_free(doc);
    return r;
}

namespace {

// Whether task (a name in /proc/self/task) is the handle holds' thread,
// which stays once started: the counts leave it out.
bool is_holds_thread(const char *task) {
    // A directory entry's name has at most 255 bytes; with 16 before it and 5 after, the path
    // still fits.
    char path[300], comm[32] = "";
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", task);
    if (FILE *f = std::fopen(path, "r")) {
        if (!std::fgets(comm, sizeof comm, f)) comm[0] = '\0';
        std::fclose(f);
    }
    // The kernel ends comm with a newline and fgets keeps it, hence the newline in the comparison.
    // A thread that has gone before its comm is read leaves comm empty and is counted.
    return std::strcmp(comm, "tav-holds\n") == 0;
}

int count_tasks() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && !is_holds_thread(e->d_name)) ++n;
    closedir(d);
    return n;
}

// ThreadSanitizer starts a helper thread of its own at the first thread
// creation; one throwaway thread, fully gone, makes that happen before the
// first count, so that counts compare.
int g_idle_threads = -1;

void warm_up_threads() {
    static std::once_flag once;
    std::call_once(once, [] {
        // join can return before the kernel has dropped the thread from /proc, so its entry is
        // polled for up to about a second; otherwise the idle count could be one too high.
        pid_t gone = 0;
        std::thread([&gone] { gone = fake::tid(); }).join();
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(gone));
        for (int i = 0; i < 1000 && access(path, F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_idle_threads = count_tasks();
    });
}

}  // namespace

int thread_count() {
    warm_up_threads();
    return count_tasks();
}

int idle_thread_count() {
    warm_up_threads();
    return g_idle_threads;
}

// Counts at least once, even with a timeout of 0. After a timeout the result differs from want, so
// the caller compares it.
int wait_thread_count(int want, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = thread_count();
    while (n != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        n = thread_count();
    }
    return n;
}

bool wait_released(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fake::counts().held != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The state follows the thread's name, which stands in parentheses and may itself contain some.
// Searching for the last one handles this: in "12 (a) b) S 1" it finds the one after b, and
// close[2] is 'S'.
char thread_state(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = std::fopen(path, "re");
    if (!f) return 0;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *close = std::strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// cond runs before the clock is looked at, so it is tried at least once whatever the timeout.
bool eventually(const std::function<bool()> &cond, int timeout_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string mechanism() { return parse_report(status_text()).mechanism; }

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string report_text() {
    char *t = tav_report();
    std::string s = t ? t : "<null>";
    tav_free_string(t);
    return s;
}

// Turns path into a JSON Pointer: "inhibitor/state" becomes "/inhibitor/state". A value that is
// there but is a boolean, a real, null or an object also gives "<missing>".
std::string member(const std::string &text, const char *path) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    std::string out = "<missing>";
    char pointer[128];
    std::snprintf(pointer, sizeof pointer, "/%s", path);
    if (yyjson_val *v = doc ? yyjson_ptr_get(yyjson_doc_get_root(doc), pointer) : nullptr) {
        if (yyjson_is_str(v)) out = yyjson_get_str(v);
        else if (yyjson_is_int(v)) out = std::to_string(yyjson_get_sint(v));
        else if (yyjson_is_arr(v)) out = "[" + std::to_string(yyjson_arr_size(v)) + "]";
    }
    yyjson_doc_free(doc);
    return out;
}

std::string hold_text(const tav_hold *h) {
    char *s = tav_hold_report(h);
    if (!s) return "<null>";
    std::string out(s);
    tav_free_string(s);
    return out;
}

// Ends whatever an earlier test left before resetting the fake. The first call takes the idle
// count here, after tav_off, so that no watcher is included in it. The error slot is cleared last,
// so nothing the earlier steps set remains.
void Fixture::SetUp() {
    fake::open_clock_gate();
    tav_off();
    // A watcher that has just been joined may still be listed for a moment.
    wait_thread_count(idle_thread_count(), 2000);
    tav_sys_reset();
    fake::reset();
    tav_clear_error();
}

// The gate is opened first: a watcher held in it would never let tav_off's
// join return.  The seam is restored once no thread of the library is left
// to read it.
void quiet_holds_thread() { tav_core_holds_quiet(); }

void Fixture::TearDown() {
    fake::open_clock_gate();
    tav_off();
    // tav_off does not end the handle holds' thread, so it has to be asleep before the seam
    // changes under it.
    quiet_holds_thread();
    tav_sys_reset();
}

}  // namespace coretest
