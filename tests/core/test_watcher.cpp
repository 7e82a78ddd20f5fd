// SPDX-License-Identifier: MIT
// The watcher thread: holds that end by themselves, stops that interrupt its
// sleep, the race between a stop and an expiry, a failing thread start, and
// the retakes of a lost inhibitor with their schedule and a late grant.
#include "core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

using Watcher = coretest::Fixture;

// The first pass comes at once: one clock read finds the deadline reached.
TEST_F(Watcher, ZeroSecondHoldEndsAtItsFirstPass) {
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":0})"), 1);
    ASSERT_TRUE(coretest::wait_released(5000));
    EXPECT_EQ(fake::clock_calls_off_home(), 1);
    const std::vector<pid_t> by = fake::effective_release_tids();
    ASSERT_EQ(by.size(), 1u);
    EXPECT_NE(by[0], fake::tid());
    EXPECT_EQ(status_text(), kResetReport);
}

// Likewise for a process-bound hold: its first liveness test does not wait
// for the 500 ms interval.  The process is gone for every thread but this one.
TEST_F(Watcher, FirstLivenessTestComesAtOnce) {
    fake::set_alive_for_home_only(1234);
    const auto t0 = Clock::now();
    ASSERT_EQ(tav_on(R"({"mode":"while_pid","pid":1234})"), 1);
    ASSERT_TRUE(coretest::wait_released(5000));
    EXPECT_LT(ms_since(t0), 250);
    EXPECT_EQ(fake::alive_calls_off_home(), 1);
    EXPECT_EQ(status_text(), kResetReport);
}

TEST_F(Watcher, OneSecondHoldEndsAfterAboutOneSecond) {
    fake::use_real_clock();
    const auto t0 = Clock::now();
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":1})"), 1);
    ASSERT_TRUE(coretest::wait_released(5000));
    const int64_t took = ms_since(t0);
    EXPECT_GE(took, 990);
    EXPECT_LE(took, 2000);
    // It sleeps until the deadline: a few clock reads, no polling cadence.
    EXPECT_GE(fake::clock_calls_off_home(), 1);
    EXPECT_LE(fake::clock_calls_off_home(), 4);
    EXPECT_EQ(status_text(), kResetReport);
}

// Liveness is tested every 500 ms; a process that goes ends the hold within
// about one interval.
TEST_F(Watcher, ProcessBoundHoldEndsSoonAfterItsProcess) {
    const char *const cases[] = {R"({"mode":"while_pid","pid":1234})", R"({"mode":"while_process","name":"worker"})"};
    for (const char *options : cases) {
        SCOPED_TRACE(options);
        fake::reset();
        fake::add_process("worker", 1234);
        ASSERT_EQ(tav_on(options), 1);
        sleep_ms(1100);
        const int tests = fake::alive_calls_off_home();
        EXPECT_GE(tests, 2);  // at 0, 500 and 1000 ms
        EXPECT_LE(tests, 4);
        EXPECT_EQ(parse_report(status_text()).active, 1);

        const auto t0 = Clock::now();
        fake::set_alive(1234, false);
        ASSERT_TRUE(coretest::wait_released(5000));
        EXPECT_LE(ms_since(t0), 1200);
        EXPECT_EQ(status_text(), kResetReport);
    }
}

// A stop does not wait out the watcher's 500 ms sleep.
TEST_F(Watcher, StopDuringProcessBoundHoldReturnsAtOnce) {
    struct Case {
        const char *what;
        int (*stop)();
        int held_after;
    };
    const Case cases[] = {
        {"tav_off", [] { return tav_off(); }, 0},
        {"tav_on", [] { return tav_on(nullptr); }, 1},
    };
    fake::set_alive(1234, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tav_on(R"({"mode":"while_pid","pid":1234})"), 1);
        sleep_ms(100);  // the watcher is inside its sleep now
        const int before = fake::counts().effective_releases;
        const auto t0 = Clock::now();
        EXPECT_EQ(c.stop(), 1);
        EXPECT_LT(ms_since(t0), 300);
        EXPECT_EQ(fake::counts().effective_releases, before + 1);
        EXPECT_EQ(fake::effective_release_tids().back(), fake::tid());
        EXPECT_EQ(fake::counts().held, c.held_after);
        tav_off();
    }
}

// A stop that comes after the watcher found the deadline passed, but before
// it took the lock for the expiry, wins: the watcher leaves the hold alone and
// the stopper alone releases it.  The watcher is held in the clock gate right
// at that point while tav_off sets the stop flag and goes into its join.
TEST_F(Watcher, StopWinsOverAnExpiryInProgress) {
    fake::arm_clock_gate();
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":0})"), 1);
    ASSERT_TRUE(fake::wait_gate_entered(5000));
    const pid_t watcher = fake::gate_tid();

    std::atomic<pid_t> stopper{0};
    std::thread t([&] {
        stopper.store(fake::tid());
        tav_off();
    });
    while (stopper.load() == 0) std::this_thread::yield();
    // Nothing else holds the lock, so once the stopper sleeps it is inside the
    // join (after setting the stop flag).  Ask for the state a few times in a row.
    int sleeping = 0;
    const auto t0 = Clock::now();
    while (sleeping < 3 && ms_since(t0) < 10000) {
        sleeping = coretest::thread_state(stopper.load()) == 'S' ? sleeping + 1 : 0;
        sleep_ms(10);
    }
    const int held_meanwhile = fake::counts().held;  // the join cannot end while the watcher is held
    fake::open_clock_gate();
    t.join();
    ASSERT_EQ(sleeping, 3) << "the stopper never waited";
    EXPECT_EQ(held_meanwhile, 1);

    EXPECT_EQ(fake::effective_release_tids(), std::vector<pid_t>{stopper.load()});
    for (pid_t by : fake::release_tids()) EXPECT_NE(by, watcher) << "the watcher released too";
    EXPECT_EQ(fake::counts().held, 0);
    EXPECT_EQ(status_text(), kResetReport);
}

// The same race without the gate, many times over: whichever side wins, each
// hold is released exactly once and never two are held.
TEST_F(Watcher, ZeroSecondHoldAgainstImmediateOffReleasesOnce) {
    fake::use_real_clock();
    const int threads = coretest::thread_count();
    std::mt19937 rng(12345);
    int by_watcher = 0;
    constexpr int kRounds = 500;
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":0})"), 1);
        const int pause = static_cast<int>(rng() % 4);
        if (pause == 1) std::this_thread::yield();
        if (pause == 2) std::this_thread::sleep_for(std::chrono::microseconds(50));
        ASSERT_EQ(tav_off(), 1);
        const fake::Counts c = fake::counts();
        ASSERT_EQ(c.effective_releases, i + 1);
        ASSERT_EQ(c.held, 0);
        if (fake::effective_release_tids().back() != fake::tid()) ++by_watcher;
    }
    const fake::Counts c = fake::counts();
    EXPECT_EQ(c.max_held, 1);
    EXPECT_EQ(c.overlaps, 0);
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);
    std::printf("released by the watcher in %d of %d rounds\n", by_watcher, kRounds);
}

TEST_F(Watcher, FailedThreadCreationUndoesTheHold) {
    fake::add_process("worker", 1234);
    const int threads = coretest::thread_count();
    const char *const cases[] = {R"({"mode":"minutes","minutes":30})", R"({"mode":"while_pid","pid":1234})",
                                 R"({"mode":"while_process","name":"worker","keep_display":true})"};
    for (const char *options : cases) {
        SCOPED_TRACE(options);
        // A hold with a watcher of its own, ended by the failing request.
        ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":50})"), 1);
        tav_sys_fail("pthread_create", 1, EAGAIN, TAV_FAIL_PERSIST);
        const fake::Counts before = fake::counts();
        EXPECT_EQ(tav_on(options), 0);
        EXPECT_EQ(tav_last_error(), reason("thread_failed", 11));
        const fake::Counts c = fake::counts();
        EXPECT_EQ(c.takes, before.takes + 1);                            // it was taken...
        EXPECT_EQ(c.effective_releases, before.effective_releases + 2);  // ...and given back, like the old one
        EXPECT_EQ(c.held, 0);
        EXPECT_EQ(status_text(), kResetReport);
        EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);
        tav_sys_reset();
        // Nothing is left over that would trip the next hold.
        ASSERT_EQ(tav_on(options), 1);
        EXPECT_EQ(tav_off(), 1);
        EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);
    }
}

// Every kind of hold has one watcher (it supervises the inhibitor too); a
// new hold replaces the old watcher rather than adding one.
TEST_F(Watcher, EveryHoldStartsExactlyOneWatcher) {
    tav_sys_fail("pthread_create", 0, 0, TAV_FAIL_ONCE);  // count only
    fake::set_alive(1234, true);
    const int threads = coretest::thread_count();
    const char *const cases[] = {nullptr, "", "{}", R"({"mode":"indefinite","keep_display":true})",
                                 R"({"mode":"minutes","minutes":1})", R"({"mode":"while_pid","pid":1234})"};
    int n = 0;
    for (const char *options : cases) {
        ASSERT_EQ(tav_on(options), 1);
        EXPECT_EQ(tav_sys_calls("pthread_create"), ++n);
        EXPECT_EQ(coretest::wait_thread_count(threads + 1, 2000), threads + 1);
    }
    tav_off();
    EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);
}

// ---- retakes of a lost inhibitor ----------------------------------------------

using Retake = coretest::Fixture;

// A loss turns the mechanism to "stub" and retakes at once; failed retakes
// follow after 1 s, 2 s, 4 s ... up to 60 s; a held retake brings back
// "systemd-inhibit".  The hold itself is untouched throughout.
TEST_F(Retake, ScheduleDoublesToSixtySecondsAndHeldRestoresTheMechanism) {
    ASSERT_EQ(tav_on(R"({"mode":"indefinite","name":"build"})"), 1);
    ASSERT_EQ(mechanism(), "systemd-inhibit");
    fake::set_take_state(TAV_INHIBIT_STUB, "systemd-inhibit not found");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    EXPECT_EQ(mechanism(), "stub");

    int64_t now = fake::kStartMs;
    const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    int expected = 1;
    for (const int64_t wait : waits) {
        SCOPED_TRACE(wait);
        fake::set_clock_ms(now + wait - 1);
        settle();
        EXPECT_EQ(fake::retakes(), expected) << "retook early";
        now += wait;
        fake::set_clock_ms(now);
        ASSERT_TRUE(eventually([&] { return fake::retakes() == expected + 1; }));
        ++expected;
    }
    fake::set_take_state(TAV_INHIBIT_HELD);
    now += 60000;
    fake::set_clock_ms(now);
    ASSERT_TRUE(eventually([] { return mechanism() == "systemd-inhibit"; }));
    const coretest::Report r = parse_report(status_text());
    EXPECT_EQ(r.active, 1);
    EXPECT_EQ(r.mode, "indefinite");
    EXPECT_EQ(r.name, "build");
    EXPECT_EQ(fake::counts().max_held, 1);
    // Once held again, no further retakes come.
    fake::set_clock_ms(now + 120000);
    settle();
    EXPECT_EQ(fake::retakes(), expected + 1);
}

// tav_off ends a hold in its retake back-off at once, and nothing is retaken
// after it.
TEST_F(Retake, OffDuringBackOffEndsEverything) {
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":30})"), 1);
    fake::set_take_state(TAV_INHIBIT_STUB, "gone");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    EXPECT_EQ(tav_off(), 1);
    EXPECT_EQ(status_text(), kResetReport);
    fake::set_clock_ms(fake::kStartMs + 5000);
    settle();
    EXPECT_EQ(fake::retakes(), 1);
    EXPECT_EQ(fake::counts().held, 0);
}

// An inhibitor that nothing can confirm (the portal's, behind a bus
// filter) is kept, not stub; losing it is a loss like losing a held one.
TEST_F(Retake, UnconfirmedIsKeptAndItsLossCounts) {
    fake::set_take_state(TAV_INHIBIT_UNCONFIRMED);
    ASSERT_EQ(tav_on(R"({"mode":"indefinite"})"), 1);
    EXPECT_EQ(mechanism(), "systemd-inhibit");
    EXPECT_NE(report_text().find(R"("inhibitor":{"state":"unconfirmed")"), std::string::npos) << report_text();
    fake::set_take_state(TAV_INHIBIT_STUB, "gone");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    EXPECT_EQ(mechanism(), "stub");
    EXPECT_NE(report_text().find(R"("losses":1},"display")"), std::string::npos) << report_text();
}

TEST_F(Retake, LateGrantTurnsTheMechanismToSystemdInhibit) {
    fake::set_take_state(TAV_INHIBIT_PENDING);
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":5})"), 1);
    EXPECT_EQ(mechanism(), "stub");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_GRANTED);
    ASSERT_TRUE(eventually([] { return mechanism() == "systemd-inhibit"; }));
    EXPECT_EQ(fake::retakes(), 0);
}

}  // namespace
