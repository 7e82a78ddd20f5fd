/* SPDX-License-Identifier: MIT */
// What the hold-core tests share: the report of no hold and tav_status() as a
// text (header-only, so that tests of the real library use them too), the
// report reader, thread counts, and the fixture of the tests that run against
// the fake platform layer (core_fixture.cpp, linked with fake_platform.cpp).
#ifndef TAV_CORE_FIXTURE_H
#define TAV_CORE_FIXTURE_H

#include "velmora_tavrin.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace coretest {

// The report of a library with no hold, byte for byte.
inline constexpr const char *kResetReport =
    "{\"active\":0,\"mode\":\"none\",\"remaining_s\":0,\"keep_display\":0,"
    "\"platform\":\"linux\",\"mechanism\":\"none\",\"pid\":0,\"name\":\"\"}";

// The detailed report's "power" member of a hold without battery rules.
inline constexpr const char *kNoPower =
    R"("power":{"source":"unknown","percent":-1,"since_ms":0,"ac_only":0,"battery_floor":0,"reason":""})";

// tav_status() as a std::string; "<null>" when it returned NULL.
inline std::string status_text() {
    char *s = tav_status();
    if (!s) return "<null>";
    std::string out(s);
    tav_free_string(s);
    return out;
}

// The eight members of a report, read back with yyjson.
struct Report {
    bool ok = false;  // parsed, and exactly the eight members in order with the right types
    int64_t active = -1;
    std::string mode;
    int64_t remaining_s = -1;
    int64_t keep_display = -1;
    std::string platform;
    std::string mechanism;
    int64_t pid = -1;
    std::string name;
};
Report parse_report(const std::string &text);

// Number of threads of this process (entries of /proc/self/task).
int thread_count();
// thread_count() of this process with no watcher and no thread of the tests
// (the first call of either takes it, so make that with none running).
int idle_thread_count();
// Polls until thread_count() == want or timeout_ms passes; returns the last count.
int wait_thread_count(int want, int timeout_ms);
// Polls until the fake holds no inhibitor; false after timeout_ms.
bool wait_released(int timeout_ms);
// Waits until the handle holds' thread (which stays once started) is
// asleep after every change made so far, for a test that changes the seam.
// thread_count() leaves that thread out.
void quiet_holds_thread();
// One-letter scheduler state of thread tid of this process ('R', 'S', ...), or 0.
char thread_state(pid_t tid);

// Polls cond every millisecond; false after timeout_ms.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 3000);
// The mechanism member of tav_status().
std::string mechanism();
// Gives the watcher time to act on something it must NOT act on.
void settle();
// tav_report() as a std::string; "<null>" when it returned NULL.
std::string report_text();
// A member of a JSON text by path ("inhibitor/state"), as text; numbers in
// decimal, an array as "[N]" of its size; "<missing>" when it is not there.
std::string member(const std::string &text, const char *path);
// tav_hold_report(h) as a std::string; "<null>" when it returned NULL.
std::string hold_text(const tav_hold *h);

// Base fixture: each test starts and ends with no hold, the fake at its
// defaults, the fault seam restored and an empty error slot.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// For the tests that hold both kinds of hold to one behaviour: the default
// hold (parameter false) or a handle hold (true), taken, read through its
// own report and ended alike.
class EitherHold : public Fixture, public ::testing::WithParamInterface<bool> {
protected:
    bool handle() const { return GetParam(); }
    void TearDown() override {
        end();
        Fixture::TearDown();
    }
    // Takes the hold; false with the error slot set.
    bool take(const char *options) {
        end();
        if (!handle()) return tav_on(options) == 1;
        h_ = tav_hold_on(options);
        return h_ != nullptr;
    }
    void end() {
        if (h_) tav_hold_off(h_);
        h_ = nullptr;
        if (!handle()) tav_off();
    }
    // Its detailed report: tav_report's, or tav_hold_report's.
    std::string report() const { return handle() ? hold_text(h_) : report_text(); }
    tav_hold *h_ = nullptr;
};

// The parameter's name for INSTANTIATE_TEST_SUITE_P of an EitherHold suite.
inline std::string either_hold_name(const ::testing::TestParamInfo<bool> &i) { return i.param ? "Handle" : "Default"; }

}  // namespace coretest

#endif
