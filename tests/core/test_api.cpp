// SPDX-License-Identifier: MIT
// The control frame of the hold core against the fake platform layer: the
// state of a library never used, tav_off, the frame of tav_on, the error slot.
#include "core_fixture.h"
#include "fake_platform.h"
#include "tav_internal.h"
#include "tav_reasons.h"

#include <gtest/gtest.h>

#include <string>

using coretest::kResetReport;
using coretest::parse_report;
using coretest::status_text;

namespace {

using tavtest::reason;

// What the library showed before any test of this binary touched it.  Taken by
// a global environment, which gtest sets up before the first test runs, and
// only once (a repeated run would see a used library).
struct FreshState {
    bool taken = false;
    std::string error;
    std::string report;
};
FreshState g_fresh;

class FreshCapture : public ::testing::Environment {
public:
    void SetUp() override {
        if (g_fresh.taken) return;
        g_fresh.taken = true;
        g_fresh.error = tav_last_error();
        g_fresh.report = status_text();
    }
};
[[maybe_unused]] ::testing::Environment *const g_fresh_env = ::testing::AddGlobalTestEnvironment(new FreshCapture);

TEST(Fresh, UnusedLibraryHasEmptyErrorAndTheResetReport) {
    ASSERT_TRUE(g_fresh.taken);
    EXPECT_EQ(g_fresh.error, "");
    EXPECT_EQ(g_fresh.report, kResetReport);
}

using Off = coretest::Fixture;

TEST_F(Off, WithoutHoldReturnsOneEmptiesErrorAndLeavesResetRecord) {
    tav_set_error("left over %d", 7);
    EXPECT_EQ(tav_off(), 1);
    EXPECT_STREQ(tav_last_error(), "");
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(fake::counts().effective_releases, 0);
}

TEST_F(Off, WithHoldReleasesInhibitorAndResetsEveryField) {
    // A hold that fills every field of the record.
    fake::add_process("worker", 4242);
    ASSERT_EQ(tav_on(R"({"mode":"while_process","name":"worker","keep_display":true})"), 1);
    ASSERT_EQ(parse_report(status_text()).pid, 4242);
    tav_set_error("left over");
    EXPECT_EQ(tav_off(), 1);
    EXPECT_STREQ(tav_last_error(), "");
    EXPECT_EQ(status_text(), kResetReport);
    const fake::Counts c = fake::counts();
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.effective_releases, 1);
    // A second tav_off finds nothing to end.
    EXPECT_EQ(tav_off(), 1);
    EXPECT_EQ(fake::counts().effective_releases, 1);
    EXPECT_EQ(status_text(), kResetReport);
}

using On = coretest::Fixture;

// NULL, "" and "{}" all take an indefinite hold without display and name.
TEST_F(On, AbsentOrEmptyOptionsTakeIndefiniteHold) {
    const char *const cases[] = {nullptr, "", "{}"};
    for (const char *options : cases) {
        SCOPED_TRACE(options ? std::string("'") + options + "'" : std::string("NULL"));
        tav_set_error("stale");
        ASSERT_EQ(tav_on(options), 1);
        EXPECT_STREQ(tav_last_error(), "");
        EXPECT_EQ(status_text(),
                  "{\"active\":1,\"mode\":\"indefinite\",\"remaining_s\":0,\"keep_display\":0,"
                  "\"platform\":\"linux\",\"mechanism\":\"systemd-inhibit\",\"pid\":0,\"name\":\"\"}");
        const fake::Counts c = fake::counts();
        EXPECT_EQ(c.last_keep_display, 0);
        EXPECT_EQ(c.last_mechanism_size, TAV_MECHANISM_SIZE);
        EXPECT_EQ(c.held, 1);
        EXPECT_EQ(c.max_held, 1);
        tav_off();
    }
}

// The inhibitor's text reaches the caller unchanged, with nothing added, and
// nothing stays held, for the frame's own take and for the options reader's.
TEST_F(On, FailingTakePassesItsTextThroughAndHoldsNothing) {
    const char *const text = "fork failed: Resource temporarily unavailable (100%s %d)";
    const char *const cases[] = {nullptr, R"({"mode":"minutes","minutes":30})", R"({"keep_display":true})"};
    fake::set_take_error(text);
    const int threads = coretest::thread_count();
    for (const char *options : cases) {
        SCOPED_TRACE(options ? options : "NULL");
        ASSERT_EQ(tav_on(options), 0);
        EXPECT_STREQ(tav_last_error(), text);
        EXPECT_EQ(status_text(), kResetReport);
        EXPECT_EQ(fake::counts().held, 0);
        EXPECT_EQ(coretest::thread_count(), threads);  // no watcher was started
    }
    // A failure text stays readable across reports until the next tav_on/tav_off.
    EXPECT_STREQ(tav_last_error(), text);
}

TEST_F(On, MechanismTextOfTheTakeIsReported) {
    struct Case {
        const char *written;
        const char *reported;
    };
    const Case cases[] = {
        {"systemd-inhibit", "systemd-inhibit"},
        {"stub", "stub"},
        {"pending", "stub"},  // committed without the grant
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        fake::set_mechanism(c.written);
        ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":60})"), 1);
        EXPECT_EQ(parse_report(status_text()).mechanism, c.reported);
        ASSERT_EQ(tav_on(nullptr), 1);
        EXPECT_EQ(parse_report(status_text()).mechanism, c.reported);
        tav_off();
        EXPECT_EQ(parse_report(status_text()).mechanism, "none");
    }
}

// A second tav_on ends the current hold first; when the new request fails,
// no hold remains, not even the old one.
TEST_F(On, SecondRequestEndsTheFirstHold) {
    fake::add_process("worker", 4242);
    const int threads = coretest::thread_count();

    ASSERT_EQ(tav_on(R"({"name":"first"})"), 1);
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":30,"name":"second"})"), 1);
    fake::Counts c = fake::counts();
    EXPECT_EQ(c.takes, 2);
    EXPECT_EQ(c.effective_releases, 1);
    EXPECT_EQ(c.held, 1);
    EXPECT_EQ(c.max_held, 1);
    coretest::Report r = parse_report(status_text());
    EXPECT_EQ(r.mode, "minutes");
    EXPECT_EQ(r.name, "second");
    EXPECT_EQ(coretest::thread_count(), threads + 1);

    // The old watcher is joined before the new one starts.
    ASSERT_EQ(tav_on(R"({"mode":"while_process","name":"worker"})"), 1);
    EXPECT_EQ(coretest::wait_thread_count(threads + 1, 1000), threads + 1);
    EXPECT_EQ(fake::counts().effective_releases, 2);
    EXPECT_EQ(parse_report(status_text()).mode, "while_process");

    ASSERT_EQ(tav_on(R"({"mode":"bogus"})"), 0);
    EXPECT_EQ(tav_last_error(), reason("unknown_mode", "bogus"));
    c = fake::counts();
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.effective_releases, 3);
    EXPECT_EQ(c.max_held, 1);
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(coretest::wait_thread_count(threads, 1000), threads);

    // Likewise when the inhibitor of the second request fails.
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":100})"), 1);
    fake::set_take_error(reason("pipe_failed", "Too many open files").c_str());
    ASSERT_EQ(tav_on(nullptr), 0);
    EXPECT_EQ(tav_last_error(), reason("pipe_failed", "Too many open files"));
    EXPECT_EQ(fake::counts().held, 0);
    EXPECT_EQ(status_text(), kResetReport);
    EXPECT_EQ(coretest::wait_thread_count(threads, 1000), threads);
}

using ErrorSlot = coretest::Fixture;

TEST_F(ErrorSlot, SetClearAndRead) {
    tav_set_error("pid %d is not alive", 12);
    EXPECT_STREQ(tav_last_error(), "pid 12 is not alive");
    tav_clear_error();
    ASSERT_NE(tav_last_error(), nullptr);
    EXPECT_STREQ(tav_last_error(), "");
    tav_set_error("%s", "");
    EXPECT_STREQ(tav_last_error(), "");
}

// Output past 511 bytes is cut; the slot always ends with a NUL.
TEST_F(ErrorSlot, CutsAt511Bytes) {
    const std::string x510(510, 'x'), x511(511, 'x'), x600(600, 'x');
    struct Case {
        const std::string *arg;
        const std::string *want;
    };
    const Case cases[] = {{&x510, &x510}, {&x511, &x511}, {&x600, &x511}};
    for (const Case &c : cases) {
        tav_set_error("%s", c.arg->c_str());
        EXPECT_EQ(std::string(tav_last_error()), *c.want) << "argument of " << c.arg->size() << " bytes";
    }
    // The cut also applies to the mode text of "unknown mode: %s".
    ASSERT_EQ(tav_on(("{\"mode\":\"" + x600 + "\"}").c_str()), 0);
    EXPECT_EQ(std::string(tav_last_error()), reason("unknown_mode", x600.c_str()).substr(0, 511));
}

// The slot's own text as argument: formatting into the slot in place would
// read what it is overwriting.
TEST_F(ErrorSlot, OwnTextAsArgument) {
    tav_set_error("abc");
    tav_set_error("%s-%s", tav_last_error(), tav_last_error());
    EXPECT_STREQ(tav_last_error(), "abc-abc");
    tav_set_error("x%s", tav_last_error());
    EXPECT_STREQ(tav_last_error(), "xabc-abc");

    const std::string long_text(400, 'q');
    tav_set_error("%s", long_text.c_str());
    tav_set_error("%s%s", tav_last_error(), tav_last_error());
    EXPECT_EQ(std::string(tav_last_error()), std::string(511, 'q'));
}

TEST(FreeString, NullIsIgnored) {
    tav_free_string(nullptr);
    char *s = tav_status();
    ASSERT_NE(s, nullptr);
    tav_free_string(s);
}

}  // namespace
