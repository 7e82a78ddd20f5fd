// SPDX-License-Identifier: MIT
// The reports: the status report's exact text in each state, escaping, the
// remaining seconds against a fake clock, the reaping of an ended watcher and
// what it leaves alone; the detailed report's parts.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "core_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

using Status = coretest::Fixture;

TEST_F(Status, ExactTextForEachKindOfHold) {
    struct Case {
        const char *options;
        const char *mechanism;  // what the fake take writes
        const char *report;
    };
    const Case cases[] = {
        {R"({"keep_display":true,"name":"desk"})", "systemd-inhibit",
         R"({"active":1,"mode":"indefinite","remaining_s":0,"keep_display":1,"platform":"linux","mechanism":"systemd-inhibit","pid":0,"name":"desk"})"},
        {nullptr, "stub",
         R"({"active":1,"mode":"indefinite","remaining_s":0,"keep_display":0,"platform":"linux","mechanism":"stub","pid":0,"name":""})"},
        {R"({"mode":"minutes","minutes":30,"keep_display":true,"name":"nightly build"})", "systemd-inhibit",
         R"({"active":1,"mode":"minutes","remaining_s":1800,"keep_display":1,"platform":"linux","mechanism":"systemd-inhibit","pid":0,"name":"nightly build"})"},
        {R"({"mode":"while_pid","pid":1234})", "systemd-inhibit",
         R"({"active":1,"mode":"while_pid","remaining_s":0,"keep_display":0,"platform":"linux","mechanism":"systemd-inhibit","pid":1234,"name":""})"},
        {R"({"mode":"while_process","name":"worker","keep_display":1})", "stub",
         R"({"active":1,"mode":"while_process","remaining_s":0,"keep_display":1,"platform":"linux","mechanism":"stub","pid":4242,"name":"worker"})"},
        {R"({"mode":"minutes","seconds":90})", "pending",
         R"({"active":1,"mode":"minutes","remaining_s":90,"keep_display":0,"platform":"linux","mechanism":"stub","pid":0,"name":""})"},
    };
    fake::set_alive(1234, true);
    fake::add_process("worker", 4242);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.options ? c.options : "NULL");
        fake::set_mechanism(c.mechanism);
        ASSERT_EQ(tav_on(c.options), 1) << tav_last_error();
        EXPECT_EQ(status_text(), c.report);
        EXPECT_EQ(tav_off(), 1);
        EXPECT_EQ(status_text(), kResetReport);
    }
}

// The report's text is compact JSON: quotation marks, backslashes and
// control characters escaped; "/" and all non-ASCII text left as UTF-8.
TEST_F(Status, NameIsEscapedByJsonRulesOnly) {
    struct Case {
        const char *in;   // the name as written in the options JSON
        const char *out;  // the name as it must appear in the report
    };
    const Case cases[] = {
        {R"(say \"hi\")", R"(say \"hi\")"},
        {R"(\u0022quoted\u0022)", R"(\"quoted\")"},
        {R"(back\\slash)", R"(back\\slash)"},
        {R"(line\nbreak)", R"(line\nbreak)"},
        {R"(\u000d\u0009\u0008\u000c)", R"(\r\t\b\f)"},
        {R"(\u0001\u001f)", R"(\u0001\u001F)"},
        {R"(a\/b/c)", "a/b/c"},
        {"\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC",
         "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},  // Greek
        {R"(\u65e5\u672c\u8a9e)", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},    // Japanese, given escaped
        {"\xD0\x9A\xD0\xB8\xD1\x80", "\xD0\x9A\xD0\xB8\xD1\x80"},             // Cyrillic
        {R"(\ud83d\ude00 \u2028)", "\xF0\x9F\x98\x80 \xE2\x80\xA8"},          // emoji, line separator
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string options = std::string(R"({"name":")") + c.in + "\"}";
        ASSERT_EQ(tav_on(options.c_str()), 1) << tav_last_error();
        EXPECT_EQ(status_text(), std::string(R"({"active":1,"mode":"indefinite","remaining_s":0,"keep_display":0,)"
                                             R"("platform":"linux","mechanism":"systemd-inhibit","pid":0,"name":")") +
                                     c.out + "\"}");
    }
}

// Names whose escapes make the longest reports (every byte of 255 written as
// six) come out whole in both reports, as do the live numbers beside them.
TEST_F(Status, LongestEscapedNamesAreReportedWhole) {
    struct Case {
        const char *what;
        std::string in;   // one character as written in the options JSON
        std::string out;  // as it must appear in the report
        int count;
    };
    const Case cases[] = {
        {"control characters", "\\u0001", "\\u0001", 255},
        {"quotation marks", "\\\"", "\\\"", 255},
        {"two-byte characters", "\xC3\xA9", "\xC3\xA9", 127},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string in, out;
        for (int i = 0; i < c.count; ++i) in += c.in, out += c.out;
        const std::string options = R"({"mode":"minutes","seconds":90,"name":")" + in + "\"}";
        ASSERT_EQ(tav_on(options.c_str()), 1) << tav_last_error();
        const std::string status = status_text();
        EXPECT_EQ(status, R"({"active":1,"mode":"minutes","remaining_s":90,"keep_display":0,"platform":"linux",)"
                          R"("mechanism":"systemd-inhibit","pid":0,"name":")" + out + "\"}");
        const std::string report = report_text();
        ASSERT_EQ(report.compare(0, status.size() - 1, status, 0, status.size() - 1), 0) << report;
        EXPECT_NE(report.find(R"("why":")" + out + "\""), std::string::npos) << report;
        const std::string tail = std::string(R"("reason":"","since_ms":0,"losses":0},)") + kNoPower + R"(,"holds":[]})";
        EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    }
}

// Remaining seconds are the ceiling of the milliseconds left.
TEST_F(Status, RemainingSecondsRoundUp) {
    struct Case {
        int64_t left_ms;
        int64_t remaining_s;
    };
    const Case cases[] = {{1800000, 1800}, {1799001, 1800}, {1799000, 1799}, {2000, 2},
                          {1001, 2},       {1000, 1},       {999, 1},        {1, 1}};
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":30})"), 1);
    const int64_t deadline = fake::kStartMs + 1800 * 1000;
    for (const Case &c : cases) {
        fake::set_clock_ms(deadline - c.left_ms);
        const coretest::Report r = parse_report(status_text());
        EXPECT_EQ(r.remaining_s, c.remaining_s) << c.left_ms << " ms left";
        EXPECT_EQ(r.active, 1);
    }
}

// Deadline reached while the watcher has not yet acted: still active, 0 s
// left.  The watcher is held in the clock gate so it cannot end the hold
// meanwhile; once let go it ends the hold, and the next report reaps it.
TEST_F(Status, DeadlineReachedButStillActiveThenReaped) {
    const int threads = coretest::thread_count();
    fake::arm_clock_gate();
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":5,"name":"n"})"), 1);
    ASSERT_TRUE(fake::wait_gate_entered(5000));
    const int64_t deadline = fake::kStartMs + 5000;
    for (int64_t now : {deadline, deadline + 1, deadline + 100000}) {
        fake::set_clock_ms(now);
        EXPECT_EQ(status_text(),
                  R"({"active":1,"mode":"minutes","remaining_s":0,"keep_display":0,"platform":"linux","mechanism":"systemd-inhibit","pid":0,"name":"n"})");
    }
    fake::open_clock_gate();
    ASSERT_TRUE(coretest::wait_released(5000));
    EXPECT_EQ(fake::effective_release_tids(), std::vector<pid_t>{fake::gate_tid()});
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);

    // After the reaping a new hold and its watcher work as usual.
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":5})"), 1);
    EXPECT_EQ(parse_report(status_text()).remaining_s, 5);
    EXPECT_EQ(tav_off(), 1);
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(coretest::wait_thread_count(threads, 2000), threads);
}

// A report asked for while the watcher is ending a hold (its inhibitor
// already released, the lock still held) waits for the end and shows it:
// never the hold whose inhibitor is gone.  Also the report that the
// notification prompts.
TEST_F(Status, ReportDuringTheEndOfAHoldShowsTheEnd) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    fake::set_alive(1234, true);
    ASSERT_EQ(tav_on(R"({"mode":"while_pid","pid":1234})"), 1);
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    fake::arm_release_gate();
    fake::set_alive(1234, false);
    ASSERT_TRUE(fake::wait_release_gate_entered(5000));
    ASSERT_TRUE(coretest::wait_released(5000));
    std::atomic<bool> returned{false};
    std::string during;
    std::thread reader([&] {
        during = status_text();
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load()) << "a report while the hold was being ended: " << during;
    fake::open_release_gate();
    reader.join();
    EXPECT_EQ(during, kResetReport);
    pollfd p = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1) << "no notification of the end";
    EXPECT_EQ(status_text(), kResetReport);
}

// A hold whose process went away is reported as ended, also when nothing but
// tav_status comes after the expiry.
TEST_F(Status, ReportAfterProcessBoundExpiryIsReset) {
    fake::set_alive(1234, true);
    ASSERT_EQ(tav_on(R"({"mode":"while_pid","pid":1234})"), 1);
    fake::set_alive(1234, false);
    ASSERT_TRUE(coretest::wait_released(5000));
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(status_text(), kResetReport);
}

TEST_F(Status, SuccessfulReportLeavesErrorSlotAlone) {
    tav_set_error("keep me %d", 1);
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_STREQ(tav_last_error(), "keep me 1");

    ASSERT_EQ(tav_on(R"({"mode":"while_pid"})"), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status_text(), kResetReport);
        EXPECT_EQ(tav_last_error(), reason("pid_required"));
    }
    // Also with a hold on.
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":9})"), 1);
    tav_set_error("host text");
    EXPECT_EQ(parse_report(status_text()).remaining_s, 9);
    EXPECT_STREQ(tav_last_error(), "host text");
}

TEST_F(Status, EachCallReturnsItsOwnBlock) {
    ASSERT_EQ(tav_on(R"({"name":"x"})"), 1);
    char *a = tav_status();
    char *b = tav_status();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_STREQ(a, b);
    a[0] = 'X';  // the caller owns the block
    EXPECT_EQ(b[0], '{');
    tav_free_string(a);
    tav_free_string(b);
}

}  // namespace

namespace {

// The detailed report begins with the status report's members, unchanged,
// and then describes the inhibitor; with no hold it says "none".
TEST_F(Status, DetailedReportExtendsTheStatusReport) {
    fake::set_mechanism("systemd-inhibit");
    ASSERT_EQ(tav_on(R"({"name":"nightly build","keep_display":true})"), 1) << tav_last_error();
    const std::string status = status_text();
    char *text = tav_report();
    ASSERT_NE(text, nullptr);
    const std::string report = text;
    tav_free_string(text);
    ASSERT_EQ(report.compare(0, status.size() - 1, status, 0, status.size() - 1), 0) << report;
    EXPECT_NE(report.find(R"("inhibitor":{"state":"held","what":"idle:sleep:handle-lid-switch","who":"velmora-tavrin","why":"nightly build")"),
              std::string::npos)
        << report;
    tav_off();
    text = tav_report();
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find(R"("inhibitor":{"state":"none")"), std::string::npos) << text;
    tav_free_string(text);
}

// ---- the detailed report ------------------------------------------------------

using Report = coretest::Fixture;

TEST_F(Report, PartsFollowTheStatusMembers) {
    fake::set_display_result(TAV_DISPLAY_UNAVAILABLE, "", "no session bus");
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":90,"keep_display":true,"name":"desk"})"), 1);
    const std::string status = status_text();
    const std::string text = report_text();
    ASSERT_EQ(text.compare(0, status.size() - 1, status, 0, status.size() - 1), 0) << text;
    EXPECT_EQ(text.substr(status.size() - 1),
              R"(,"inhibitor":{"state":"held","what":"idle:sleep:handle-lid-switch","who":"velmora-tavrin",)"
              R"("why":"desk","interface":"","pid":4321,"granted_ms":7,"retakes":0,"reason":"","since_ms":0,"losses":0},)"
              R"("display":{"state":"unavailable","interface":"","reason":"no session bus","since_ms":0,"losses":0},)" +
                  std::string(kNoPower) + R"(,"holds":[]})");
    tav_off();
    EXPECT_EQ(report_text(), std::string(kResetReport).substr(0, std::string(kResetReport).size() - 1) +
                                 R"(,"inhibitor":{"state":"none","what":"","who":"","why":"","interface":"","pid":0,)"
                                 R"("granted_ms":-1,"retakes":0,"reason":"","since_ms":0,"losses":0},)"
                                 R"("display":{"state":"none","interface":"","reason":"","since_ms":0,"losses":0},)" +
                                 kNoPower + R"(,"holds":[]})");
}

// A part's text that cannot be written as JSON (not UTF-8) fails the detailed
// report alone; the status report, which does not show it, still works, and
// both work again once the hold is gone.
TEST_F(Report, UnwritablePartTextFailsOnlyTheDetailedReport) {
    fake::set_take_state(TAV_INHIBIT_STUB, "cut \xC3");
    ASSERT_EQ(tav_on(R"({"name":"n"})"), 1) << tav_last_error();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status_text(), R"({"active":1,"mode":"indefinite","remaining_s":0,"keep_display":0,)"
                                 R"("platform":"linux","mechanism":"stub","pid":0,"name":"n"})");
        tav_clear_error();
        EXPECT_EQ(tav_report(), nullptr);
        EXPECT_EQ(tav_last_error(), reason("serialize_failed"));
    }
    tav_off();
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_NE(report_text().find(R"("inhibitor":{"state":"none")"), std::string::npos);
}

TEST_F(Report, InhibitorStatesByName) {
    struct Case {
        int state;
        const char *name;
    };
    const Case cases[] = {{TAV_INHIBIT_HELD, "held"}, {TAV_INHIBIT_PENDING, "pending"}, {TAV_INHIBIT_STUB, "stub"}};
    for (const Case &c : cases) {
        fake::set_take_state(c.state, "why not");
        ASSERT_EQ(tav_on(nullptr), 1);
        const std::string text = report_text();
        EXPECT_NE(text.find(std::string(R"("inhibitor":{"state":")") + c.name + "\""), std::string::npos) << text;
        EXPECT_EQ(status_text().find("inhibitor"), std::string::npos);
    }
}

}  // namespace
