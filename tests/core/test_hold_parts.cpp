// SPDX-License-Identifier: MIT
// The hold's parts as the core drives them: retakes of a lost inhibitor and
// their schedule, a grant that arrives late, strict holds, the detailed
// report and its notification descriptor, and the display part taken and
// released with the hold.
#include "core_fixture.h"
#include "fake_platform.h"
#include "tav_internal.h"
#include "tav_reasons.h"

#include <gtest/gtest.h>

#include <yyjson.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using coretest::kResetReport;
using coretest::parse_report;
using coretest::status_text;

namespace {

using tavtest::reason;

// Polls cond every millisecond; false after timeout_ms.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 3000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string mechanism() { return parse_report(status_text()).mechanism; }

// Gives the watcher time to act on something it must NOT act on.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string report_text() {
    char *t = tav_report();
    std::string s = t ? t : "<null>";
    tav_free_string(t);
    return s;
}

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

TEST_F(Retake, LateGrantTurnsTheMechanismToSystemdInhibit) {
    fake::set_take_state(TAV_INHIBIT_PENDING);
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":5})"), 1);
    EXPECT_EQ(mechanism(), "stub");
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_GRANTED);
    ASSERT_TRUE(eventually([] { return mechanism() == "systemd-inhibit"; }));
    EXPECT_EQ(fake::retakes(), 0);
}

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

using Report = coretest::Fixture;

TEST_F(Report, PartsFollowTheStatusMembers) {
    fake::set_display_result(TAV_DISPLAY_UNAVAILABLE, "", "no session bus");
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":90,"keep_display":true,"name":"desk"})"), 1);
    const std::string status = status_text();
    const std::string text = report_text();
    ASSERT_EQ(text.compare(0, status.size() - 1, status, 0, status.size() - 1), 0) << text;
    EXPECT_EQ(text.substr(status.size() - 1),
              R"(,"inhibitor":{"state":"held","what":"idle:sleep:handle-lid-switch","who":"velmora-tavrin",)"
              R"("why":"desk","pid":4321,"granted_ms":7,"retakes":0,"reason":"","since_ms":0,"losses":0},)"
              R"("display":{"state":"unavailable","interface":"","reason":"no session bus","since_ms":0,"losses":0}})");
    tav_off();
    EXPECT_EQ(report_text(), std::string(kResetReport).substr(0, std::string(kResetReport).size() - 1) +
                                 R"(,"inhibitor":{"state":"none","what":"","who":"","why":"","pid":0,)"
                                 R"("granted_ms":-1,"retakes":0,"reason":"","since_ms":0,"losses":0},)"
                                 R"("display":{"state":"none","interface":"","reason":"","since_ms":0,"losses":0}})");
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

// Whether fd is readable now; empties it when it is.
bool drain(int fd) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char buf[3];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    return true;
}

int64_t member_int(const std::string &text, const char *part, const char *key) {
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    const int64_t v = yyjson_get_sint(yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), part), key));
    yyjson_doc_free(doc);
    return v;
}

using Notify = coretest::Fixture;

// One descriptor per process; the watcher's changes make it readable (a loss
// and its retake, the hold's own end), the host's own calls do not; the
// losses and retakes are the hold's.
TEST_F(Notify, ReadableOnEveryChangeTheWatcherMakes) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 3) << tav_last_error();
    EXPECT_EQ(tav_notify_fd(), fd);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    drain(fd);
    ASSERT_EQ(tav_on(R"({"mode":"minutes","seconds":10})"), 1);
    settle();
    EXPECT_FALSE(drain(fd));
    fake::fire_inhibit_event(TAV_INHIBIT_EVENT_LOST);
    ASSERT_TRUE(eventually([&] { return drain(fd); }));
    ASSERT_TRUE(eventually([] { return fake::retakes() == 1; }));
    const std::string text = report_text();
    EXPECT_EQ(member_int(text, "inhibitor", "losses"), 1) << text;
    EXPECT_EQ(member_int(text, "inhibitor", "retakes"), 1) << text;
    drain(fd);
    fake::set_clock_ms(fake::kStartMs + 10000);
    ASSERT_TRUE(eventually([&] { return drain(fd); }));
    EXPECT_TRUE(coretest::wait_released(3000));
    EXPECT_EQ(member_int(report_text(), "inhibitor", "retakes"), 0);
    EXPECT_EQ(member_int(report_text(), "inhibitor", "losses"), 0);
    EXPECT_EQ(tav_off(), 1);
    EXPECT_FALSE(drain(fd));
    EXPECT_EQ(tav_notify_fd(), fd);
}

// A forked child closes the parent's pipe and makes its own on its first call.
TEST_F(Notify, ForkedChildGetsItsOwn) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool parent_copy_closed = fcntl(fd, F_GETFD) < 0;
        const int mine = tav_notify_fd();
        _exit(parent_copy_closed && mine >= 0 && tav_notify_fd() == mine ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(tav_notify_fd(), fd);
}

using Display = coretest::Fixture;

TEST_F(Display, TakenOnlyWithKeepDisplayAndAfterTheInhibitor) {
    ASSERT_EQ(tav_on(R"({"mode":"minutes","minutes":1})"), 1);
    EXPECT_EQ(fake::display_counts().takes, 0);
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"slides"})"), 1);
    fake::DisplayCounts d = fake::display_counts();
    EXPECT_EQ(d.takes, 1);
    EXPECT_EQ(d.why, "slides");
    EXPECT_EQ(d.state, TAV_DISPLAY_HELD);
    // A failed inhibitor take never reaches the display part.
    fake::set_take_error("fake take failed");
    EXPECT_EQ(tav_on(R"({"keep_display":true})"), 0);
    EXPECT_EQ(fake::display_counts().takes, 1);
    EXPECT_EQ(fake::display_counts().state, TAV_DISPLAY_NONE);
}

// Each kind of end releases the display part.
TEST_F(Display, ReleasedAtEveryEndOfTheHold) {
    struct Case {
        const char *what;
        const char *options;
        std::function<void()> end;
    };
    fake::set_alive(1234, true);
    const Case cases[] = {
        {"tav_off", R"({"keep_display":true})", [] { tav_off(); }},
        {"new tav_on", R"({"keep_display":true})", [] { tav_on(nullptr); }},
        {"failed new tav_on", R"({"keep_display":true})", [] { tav_on(R"({"mode":"bogus"})"); }},
        {"expiry", R"({"mode":"minutes","seconds":10,"keep_display":true})",
         [] { fake::set_clock_ms(fake::kStartMs + 10000); }},
        {"process end", R"({"mode":"while_pid","pid":1234,"keep_display":true})",
         [] { fake::set_alive(1234, false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake::set_clock_ms(fake::kStartMs);
        fake::set_alive(1234, true);
        ASSERT_EQ(tav_on(c.options), 1);
        const int before = fake::display_counts().releases;
        EXPECT_EQ(fake::display_counts().state, TAV_DISPLAY_HELD);
        c.end();
        EXPECT_TRUE(eventually([] { return fake::display_counts().state == TAV_DISPLAY_NONE; }));
        EXPECT_GT(fake::display_counts().releases, before);
        tav_off();
    }
    // A failed start after the display part was taken releases it too.
    tav_sys.pthread_create = [](pthread_t *, const pthread_attr_t *, void *(*)(void *), void *) { return EAGAIN; };
    EXPECT_EQ(tav_on(R"({"keep_display":true})"), 0);
    EXPECT_EQ(fake::display_counts().state, TAV_DISPLAY_NONE);
}

}  // namespace
