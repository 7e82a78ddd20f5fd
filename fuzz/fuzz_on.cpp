// SPDX-License-Identifier: MIT
// libFuzzer target: arbitrary bytes as the options text of tav_on, against the
// fake platform layer, then tav_status and tav_off.  After each call it checks
// what must always hold: a failed tav_on leaves the reset state and a message;
// a report is valid JSON with the eight members in order, and its mode,
// numbers and mechanism fit the options; tav_off always leaves the reset state.
//
// Which faults to inject (the inhibitor's take fails, the watcher cannot be
// created, the take ends "stub" or "pending") is taken from a hash of the
// input, so the seed files stay plain JSON.
#include "fake_platform.h"
#include "tav_internal.h"
#include "tav_reasons.h"
#include "tav_sys_fail.h"

#include <yyjson.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char kReset[] =
    "{\"active\":0,\"mode\":\"none\",\"remaining_s\":0,\"keep_display\":0,\"platform\":\"linux\","
    "\"mechanism\":\"none\",\"pid\":0,\"name\":\"\"}";
constexpr const char *kMembers[] = {"active", "mode", "remaining_s", "keep_display",
                                    "platform", "mechanism", "pid", "name"};

[[noreturn]] void fail(const char *what, const std::string &input, const char *detail) {
    std::fprintf(stderr, "invariant broken: %s\n  input: %s\n  detail: %s\n  error: %s\n", what, input.c_str(),
                 detail ? detail : "", tav_last_error());
    std::abort();
}

#define CHECK(cond, detail)                             \
    do {                                                \
        if (!(cond)) fail(#cond, input, (detail));      \
    } while (0)

uint32_t fnv1a(const uint8_t *data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// What the options ask for, read the way the library reads them; only the
// parts that the checks need.
struct asked {
    bool object = false;
    std::string mode = "indefinite";
    bool mode_is_str = false;
    bool strict = false;
};

// How many values under v (v too) are numbers kept raw, other than skip.
// Recursive: the inputs are short (-max_len), so the nesting is too.
size_t raw_values(yyjson_val *v, yyjson_val *skip) {
    if (yyjson_is_raw(v)) return v == skip ? 0 : 1;
    size_t n = 0, i, max;
    yyjson_val *key, *val;
    if (yyjson_is_arr(v)) yyjson_arr_foreach(v, i, max, val) n += raw_values(val, skip);
    if (yyjson_is_obj(v)) yyjson_obj_foreach(v, i, max, key, val) n += raw_values(val, skip);
    return n;
}

asked read_asked(const std::string &text) {
    asked a;
    const size_t len = std::strlen(text.c_str());
    yyjson_doc *doc = yyjson_read(text.c_str(), len, 0);
    // A number beyond a double's range is taken as the root's "grace_s" alone.
    if (!doc && (doc = yyjson_read(text.c_str(), len, YYJSON_READ_BIGNUM_AS_RAW)) != nullptr) {
        yyjson_val *root = yyjson_doc_get_root(doc);
        yyjson_val *grace = yyjson_is_obj(root) ? yyjson_obj_get(root, "grace_s") : nullptr;
        if (raw_values(root, grace) != 0) {
            yyjson_doc_free(doc);
            doc = nullptr;
        }
    }
    if (!doc) return a;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
        a.object = true;
        yyjson_val *st = yyjson_obj_get(root, "strict");
        a.strict = yyjson_is_bool(st) && yyjson_get_bool(st);
        yyjson_val *m = yyjson_obj_get(root, "mode");
        if (yyjson_is_str(m)) {
            a.mode = yyjson_get_str(m);
            a.mode_is_str = true;
        }
    }
    yyjson_doc_free(doc);
    return a;
}

// Parses report s and checks that its root is an object of count members,
// the eight status members first and in order.  Returns the document (the
// caller frees it), with *it just past those eight.
yyjson_doc *open_report(const char *s, size_t count, yyjson_obj_iter *it, const std::string &input) {
    yyjson_doc *doc = yyjson_read(s, std::strlen(s), 0);
    CHECK(doc != nullptr, s);
    yyjson_val *root = yyjson_doc_get_root(doc);
    CHECK(yyjson_is_obj(root) && yyjson_obj_size(root) == count, s);
    *it = yyjson_obj_iter_with(root);
    for (const char *want : kMembers) {
        yyjson_val *key = yyjson_obj_iter_next(it);
        CHECK(key && std::strcmp(yyjson_get_str(key), want) == 0, s);
    }
    return doc;
}

// Checks one report: valid JSON, the eight members in order with their types,
// values within their ranges and consistent with each other.  Returns active.
int check_report(const char *s, const std::string &input) {
    CHECK(s != nullptr, "null report");
    yyjson_obj_iter it;
    yyjson_doc *doc = open_report(s, 8, &it, input);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *active = yyjson_obj_get(root, "active");
    yyjson_val *mode = yyjson_obj_get(root, "mode");
    yyjson_val *remaining = yyjson_obj_get(root, "remaining_s");
    yyjson_val *keep = yyjson_obj_get(root, "keep_display");
    yyjson_val *mech = yyjson_obj_get(root, "mechanism");
    yyjson_val *pid = yyjson_obj_get(root, "pid");
    CHECK(yyjson_is_int(active) && yyjson_is_int(remaining) && yyjson_is_int(keep) && yyjson_is_int(pid), s);
    CHECK(yyjson_is_str(mode) && yyjson_is_str(mech) && yyjson_is_str(yyjson_obj_get(root, "name")), s);
    CHECK(std::strcmp(yyjson_get_str(yyjson_obj_get(root, "platform")), "linux") == 0, s);
    const int64_t a = yyjson_get_sint(active);
    const int64_t k = yyjson_get_sint(keep);
    const int64_t r = yyjson_get_sint(remaining);
    const int64_t p = yyjson_get_sint(pid);
    const std::string m = yyjson_get_str(mode);
    const std::string mc = yyjson_get_str(mech);
    CHECK((a == 0 || a == 1) && (k == 0 || k == 1) && r >= 0, s);
    if (a == 0) {
        CHECK(std::strcmp(s, kReset) == 0, s);
    } else {
        CHECK(m == "indefinite" || m == "minutes" || m == "while_pid" || m == "while_process", s);
        CHECK(mc == "systemd-inhibit" || mc == "stub" || mc == "unknown", s);
        CHECK(m == "minutes" || r == 0, s);
        CHECK((m == "while_pid" || m == "while_process") == (p != 0), s);
        if (m == "while_process") CHECK(tav_plat_pid_alive(static_cast<int>(p)) == 1, s);
    }
    yyjson_doc_free(doc);
    return static_cast<int>(a);
}

// Checks the detailed report: the eight status members in order, then the
// "inhibitor" (11 members), "display" (5) and "power" (6) objects, their
// states agreeing with the mechanism of the same report (the fixed world
// has no power source: unknown, and so never paused), and "holds" (no
// handle hold here: empty).
void check_detailed(const std::string &input) {
    char *s = tav_report();
    if (!s) {
        CHECK(tav_last_error() == tavtest::reason("serialize_failed"), "null detailed report");
        return;
    }
    yyjson_obj_iter it;
    yyjson_doc *doc = open_report(s, 12, &it, input);
    yyjson_val *root = yyjson_doc_get_root(doc);
    yyjson_val *key = yyjson_obj_iter_next(&it);
    CHECK(key && std::strcmp(yyjson_get_str(key), "inhibitor") == 0, s);
    yyjson_val *inh = yyjson_obj_iter_get_val(key);
    key = yyjson_obj_iter_next(&it);
    CHECK(key && std::strcmp(yyjson_get_str(key), "display") == 0, s);
    yyjson_val *dis = yyjson_obj_iter_get_val(key);
    CHECK(yyjson_is_obj(inh) && yyjson_obj_size(inh) == 11 && yyjson_is_obj(dis) && yyjson_obj_size(dis) == 5, s);
    key = yyjson_obj_iter_next(&it);
    CHECK(key && std::strcmp(yyjson_get_str(key), "power") == 0, s);
    yyjson_val *pw = yyjson_obj_iter_get_val(key);
    CHECK(yyjson_is_obj(pw) && yyjson_obj_size(pw) == 6, s);
    const char *source = yyjson_get_str(yyjson_obj_get(pw, "source"));
    CHECK(source && std::strcmp(source, "unknown") == 0, s);
    key = yyjson_obj_iter_next(&it);
    CHECK(key && std::strcmp(yyjson_get_str(key), "holds") == 0, s);
    yyjson_val *holds = yyjson_obj_iter_get_val(key);
    CHECK(yyjson_is_arr(holds) && yyjson_arr_size(holds) == 0, s);
    const std::string mech = yyjson_get_str(yyjson_obj_get(root, "mechanism"));
    const char *st = yyjson_get_str(yyjson_obj_get(inh, "state"));
    const char *ds = yyjson_get_str(yyjson_obj_get(dis, "state"));
    CHECK(st && ds, s);
    const std::string state = st;
    if (mech == "none") CHECK(state == "none" && std::strcmp(ds, "none") == 0, s);
    if (mech == "systemd-inhibit") CHECK(state == "held", s);
    if (mech == "stub") CHECK(state == "stub" || state == "pending", s);
    if (yyjson_get_int(yyjson_obj_get(root, "keep_display")) == 0) CHECK(std::strcmp(ds, "none") == 0, s);
    yyjson_doc_free(doc);
    tav_free_string(s);
}

// After a refused tav_on: a reason, nothing held, the report of no hold.
void check_refused(const asked &want, const char *want_mech, const std::string &input) {
    CHECK(tav_last_error()[0] != '\0', "failure without a message");
    CHECK(fake::counts().held == 0, "inhibitor left held after a failure");
    const std::string refused = tavtest::reason("not_taken", "");
    if (std::strncmp(tav_last_error(), refused.c_str(), refused.size()) == 0)
        CHECK(want.strict && std::strcmp(want_mech, "stub") == 0, "strict refusal of a held take");
    char *s = tav_status();
    CHECK(s && std::strcmp(s, kReset) == 0, s);
    tav_free_string(s);
}

// After a tav_on that succeeded: no reason, and reports of the hold asked for.
void check_held(const asked &want, const char *want_mech, bool fail_take, bool no_watcher_thread,
                const std::string &input) {
    CHECK(tav_last_error()[0] == '\0', "success with a message");
    CHECK(!fail_take, "success although the take failed");
    CHECK(!no_watcher_thread, "success without a watcher thread");
    CHECK(!(want.strict && std::strcmp(want_mech, "stub") == 0), "strict hold without the grant");
    char *s = tav_status();
    if (s == nullptr) {
        // Only a name cut inside a UTF-8 character makes the report fail.
        CHECK(tav_last_error() == tavtest::reason("serialize_failed"), "null report");
    } else {
        const int active = check_report(s, input);
        if (active) {
            CHECK(std::strstr(s, ("\"mode\":\"" + want.mode + "\"").c_str()) != nullptr, s);
            CHECK(std::strstr(s, ("\"mechanism\":\"" + std::string(want_mech) + "\"").c_str()) != nullptr, s);
        } else {
            // Only a timed hold ends by itself here.
            CHECK(want.mode == "minutes", s);
        }
        tav_free_string(s);
    }
    check_detailed(input);
    CHECK(want.object || input.c_str()[0] == '\0', "success for an options text that is not an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library reads up to the first NUL; give it a terminated copy.
    const std::string input(reinterpret_cast<const char *>(data), size);
    const uint32_t h = fnv1a(data, size);
    fake::reset();
    fake::use_fixed_world();
    const bool fail_take = (h & 0x0f) == 1;
    if (fail_take) fake::set_take_error(tavtest::reason("fork_failed", std::strerror(EAGAIN)).c_str());
    if ((h & 0x30) == 0x10 || (h & 0x30) == 0x20) fake::set_mechanism((h & 0x30) == 0x10 ? "stub" : "pending");
    const char *want_mech = (h & 0x30) == 0x00 || (h & 0x30) == 0x30 ? "systemd-inhibit" : "stub";
    const bool no_watcher_thread = (h & 0x1c0) == 0x40;
    if (no_watcher_thread) tav_sys_fail("pthread_create", 1, EAGAIN, TAV_FAIL_PERSIST);

    const int ok = tav_on(input.c_str());
    tav_sys_reset();
    const asked want = read_asked(input);
    if (ok) check_held(want, want_mech, fail_take, no_watcher_thread, input);
    else check_refused(want, want_mech, input);

    CHECK(tav_off() == 1, "tav_off result");
    CHECK(tav_last_error()[0] == '\0', "message after tav_off");
    CHECK(fake::counts().held == 0, "inhibitor held after tav_off");
    char *s = tav_status();
    CHECK(s && std::strcmp(s, kReset) == 0, s);
    tav_free_string(s);
    check_detailed(input);
    return 0;
}
