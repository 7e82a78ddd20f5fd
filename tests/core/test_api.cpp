// SPDX-License-Identifier: MIT
// The public entry points against the fake platform layer: the state of a
// library never used, tav_off, the frame of tav_on, strict holds, the version.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "core_test.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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

// Whether fd is readable now; empties it when it is.
bool drain(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return true;
}

// A strict hold that only the portal can serve is decided in tav_on before
// its record is committed: another thread's reports never show a hold that
// then fails, a granted one turns active once (as "portal"), and the host's
// own call leaves the notification descriptor alone.
TEST_F(Strict, PortalTakeIsDecidedBeforeReadersSeeIt) {
    struct Case {
        const char *what;
        int answer;
        int64_t after_ms;  // -1: the portal never answers (the bound, 1.5 s)
        int rc;
        std::string error;
    };
    const Case cases[] = {
        {"refused", TAV_INHIBIT_STUB, 40, 0, reason("not_taken", "fake portal refused")},
        {"silent", TAV_INHIBIT_PENDING, -1, 0, reason("portal_not_at_start")},
        {"granted", TAV_INHIBIT_HELD, 40, 1, ""},
    };
    fake::use_real_clock();
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::use_portal(c.answer, c.after_ms);
        drain(fd);
        std::atomic<bool> done{false};
        std::atomic<int> reads{0};
        std::vector<std::string> statuses;  // each one that differs from the one before
        std::string named_report;           // a detailed report that named the hold
        std::thread reader([&] {
            while (!done.load()) {
                const std::string status = status_text();
                if (statuses.empty() || statuses.back() != status) statuses.push_back(status);
                const std::string report = report_text();
                if (named_report.empty() && report.find("strict portal") != std::string::npos) named_report = report;
                reads.fetch_add(1);
            }
        });
        const bool reading = eventually([&] { return reads.load() > 0; });
        const int watcher_polls = fake::inhibit_polls_off_home();  // before any watcher of this hold
        const int rc = tav_on(R"({"strict":true,"name":"strict portal"})");
        const std::string error = tav_last_error();
        const std::string final_status = status_text();
        const int after = reads.load();
        eventually([&] { return reads.load() > after + 2; });
        done.store(true);
        reader.join();
        ASSERT_TRUE(reading);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(fake::counts().held, c.rc);
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.front(), kResetReport);
        if (c.rc) {
            const coretest::Report r = parse_report(final_status);
            EXPECT_EQ(r.active, 1);
            EXPECT_EQ(r.mechanism, "portal");
            EXPECT_EQ(r.name, "strict portal");
            // Off, then on as granted, and nothing else in between.
            EXPECT_LE(statuses.size(), 2u);
            EXPECT_EQ(statuses.back(), final_status);
            // The watcher's first pass finds nothing new to announce; the
            // brief lock of tav_notify_fd waits for that pass to let go.
            EXPECT_TRUE(eventually([&] { return fake::inhibit_polls_off_home() > watcher_polls; }));
            EXPECT_EQ(tav_notify_fd(), fd);
        } else {
            EXPECT_EQ(final_status, kResetReport);
            EXPECT_EQ(statuses.size(), 1u) << statuses.back();
            EXPECT_EQ(named_report, "");
        }
        EXPECT_FALSE(drain(fd)) << "the host's own tav_on marked the notification descriptor";
        tav_off();
    }
}

TEST(Version, MatchesTheHeader) {
    const std::string expected = std::to_string(VELMORA_TAVRIN_VERSION_MAJOR) + "." +
                                 std::to_string(VELMORA_TAVRIN_VERSION_MINOR) + "." +
                                 std::to_string(VELMORA_TAVRIN_VERSION_PATCH);
    EXPECT_EQ(tav_version(), expected);
}

}  // namespace
