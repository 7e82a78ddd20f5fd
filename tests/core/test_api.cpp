// SPDX-License-Identifier: MIT
// The public entry points against the fake platform layer: the state of a
// library never used, tav_off, the frame of tav_on, strict holds, the version.
#include "core_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

TEST(FreeString, NullIsIgnored) {
    tav_free_string(nullptr);
    char *s = tav_status();
    ASSERT_NE(s, nullptr);
    tav_free_string(s);
}

// ---- strict holds --------------------------------------------------------------

using Strict = coretest::Fixture;

TEST_F(Strict, RefusesAHoldWithoutTheGrant) {
    struct Case {
        int state;
        const char *reason;
        const char *strict;
        int rc;
        std::string error;
    };
    const Case cases[] = {
        {TAV_INHIBIT_HELD, "", "true", 1, ""},
        {TAV_INHIBIT_STUB, "no logind", "true", 0, reason("not_taken", "no logind")},
        {TAV_INHIBIT_STUB, "", "true", 0, reason("not_taken", "systemd-inhibit not found")},
        {TAV_INHIBIT_PENDING, "", "true", 0,
         reason("not_answered")},
        {TAV_INHIBIT_STUB, "no logind", "false", 1, ""},
        {TAV_INHIBIT_STUB, "no logind", "1", 1, ""},  // not a boolean: not strict
        {TAV_INHIBIT_PENDING, "", "\"yes\"", 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.strict) + " " + std::to_string(c.state));
        fake::set_take_state(c.state, c.reason);
        const std::string options = std::string(R"({"mode":"minutes","minutes":5,"keep_display":true,"strict":)") +
                                    c.strict + "}";
        EXPECT_EQ(tav_on(options.c_str()), c.rc);
        EXPECT_EQ(tav_last_error(), c.error);
        EXPECT_EQ(parse_report(status_text()).active, c.rc);
        EXPECT_EQ(fake::counts().held, c.rc);
        tav_off();
    }
    // A refused strict hold never reached the display part.
    EXPECT_EQ(fake::display_counts().takes, 4);
}

// A strict hold whose inhibitor is lost later lives on and keeps retaking.
TEST_F(Strict, LossAfterTheStartRetakes) {
    ASSERT_EQ(tav_on(R"({"strict":true})"), 1);
    fake::set_take_state(TAV_INHIBIT_STUB, "gone");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    EXPECT_EQ(parse_report(status_text()).active, 1);
    fake::set_clock_ms(fake::kStartMs + 1000);
    EXPECT_TRUE(eventually([] { return fake::retakes() == 2; }));
}

TEST(Version, MatchesTheHeader) {
    const std::string expected = std::to_string(VELMORA_TAVRIN_VERSION_MAJOR) + "." +
                                 std::to_string(VELMORA_TAVRIN_VERSION_MINOR) + "." +
                                 std::to_string(VELMORA_TAVRIN_VERSION_PATCH);
    EXPECT_EQ(tav_version(), expected);
}

}  // namespace
