// SPDX-License-Identifier: MIT
// Handle holds against the hold core and the fake platform layer: apart from
// the default hold and from each other, read by the options reader, bounded
// at 64, each ending on its own (its time, tav_hold_off), a lost inhibitor
// taken again, refusals and strict holds, the "holds" member of tav_report,
// and a forked child.
#include "tav_internal.h"
#include "core_fixture.h"
#include "fake_platform.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>
#include <yyjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using coretest::eventually;
using coretest::report_text;
using coretest::status_text;

using coretest::hold_text;
using coretest::member;

// Threads of this process named as the handle holds' thread.
int holds_threads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string comm = tavtest::read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
            n += comm == "tav-holds\n";
        }
        closedir(d);
    }
    return n;
}

class Holds : public coretest::Fixture {
protected:
    void TearDown() override {
        for (tav_hold *h : taken_) tav_hold_off(h);
        taken_.clear();
        coretest::Fixture::TearDown();
    }
    tav_hold *on(const char *options) {
        tav_hold *h = tav_hold_on(options);
        if (h) taken_.push_back(h);
        return h;
    }
    void off(tav_hold *h) {
        for (auto it = taken_.begin(); it != taken_.end(); ++it)
            if (*it == h) {
                taken_.erase(it);
                break;
            }
        EXPECT_EQ(tav_hold_off(h), 1) << tav_last_error();
    }
    std::vector<tav_hold *> taken_;
};

// First of the file, so that its take meets a slot never used: one that
// fails must close nothing of the host's (a fresh slot is zero bytes).
TEST_F(Holds, AFailedTakeLeavesTheHostsDescriptors) {
    if (fcntl(0, F_GETFD) < 0) {
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    struct stat before, after;
    ASSERT_EQ(fstat(0, &before), 0);
    EXPECT_EQ(on(R"({"mode":"while_process","name":"nosuch"})"), nullptr);
    EXPECT_STREQ(tav_last_error(), "process not found: nosuch");
    ASSERT_EQ(fstat(0, &after), 0) << "descriptor 0 was closed";
    EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(Holds, AreApartFromTheDefaultHoldAndFromEachOther) {
    ASSERT_EQ(tav_on(R"({"name":"default"})"), 1);
    tav_hold *a = on(R"({"name":"alpha"})");
    tav_hold *b = on(R"({"mode":"minutes","minutes":5,"name":"beta","shutdown":true})");
    ASSERT_TRUE(a && b) << tav_last_error();
    EXPECT_EQ(fake::logind_listed(), 2);
    const std::string ra = hold_text(a), rb = hold_text(b);
    EXPECT_EQ(member(ra, "name"), "alpha");
    EXPECT_EQ(member(ra, "mechanism"), "logind");
    EXPECT_EQ(member(ra, "inhibitor/state"), "held");
    EXPECT_EQ(member(ra, "inhibitor/what"), "idle:sleep");
    EXPECT_EQ(member(ra, "ended"), "");
    EXPECT_EQ(member(rb, "inhibitor/what"), "idle:sleep:shutdown");
    EXPECT_EQ(member(rb, "remaining_s"), "300");

    // The default hold's calls leave the handle holds, and the other way round.
    tav_off();
    EXPECT_EQ(fake::logind_listed(), 2);
    EXPECT_EQ(member(hold_text(a), "active"), "1");
    ASSERT_EQ(tav_on(R"({"name":"default"})"), 1);
    off(a);
    EXPECT_EQ(fake::logind_listed(), 1);
    EXPECT_EQ(member(status_text(), "name"), "default");
    EXPECT_EQ(member(status_text(), "active"), "1");

    // The detailed report lists the live handle holds last.
    const std::string r = report_text();
    EXPECT_EQ(member(r, "holds"), "[1]") << r;
    EXPECT_EQ(member(r, "holds/0/name"), "beta");
    EXPECT_EQ(member(r, "holds/0/mode"), "minutes");
    EXPECT_EQ(member(r, "holds/0/remaining_s"), "300");
    EXPECT_EQ(member(r, "holds/0/what"), "idle:sleep:shutdown");
    EXPECT_EQ(member(r, "holds/0/inhibitor"), "held");
    EXPECT_EQ(member(r, "holds/0/display"), "none");
    off(b);
    EXPECT_EQ(member(report_text(), "holds"), "[0]");
    EXPECT_EQ(fake::logind_listed(), 0);
}

TEST_F(Holds, ReadTheOptionsAsTavOnDoes) {
    fake::add_process("worker", 4242);
    fake::add_process("gone", 77777, false);
    const char *cases[] = {
        "{\"mode\":",
        "[1]",
        R"({"mode":"hourly"})",
        R"({"mode":"minutes"})",
        R"({"mode":"while_pid"})",
        R"({"mode":"while_process"})",
        R"({"mode":"while_process","name":"nosuch"})",
        R"({"mode":"while_pid","pid":77777})",
    };
    for (const char *options : cases) {
        SCOPED_TRACE(options);
        EXPECT_EQ(tav_on(options), 0);
        const std::string expected = tav_last_error();
        EXPECT_EQ(on(options), nullptr);
        EXPECT_EQ(tav_last_error(), expected);
    }
    tav_hold *w = on(R"({"mode":"while_process","name":"worker"})");
    ASSERT_NE(w, nullptr) << tav_last_error();
    EXPECT_EQ(member(hold_text(w), "pid"), "4242");
    EXPECT_EQ(fake::logind_listed(), 1);
}

TEST_F(Holds, AtMostSixtyFourLiveAtOnceOnOneThread) {
    const int idle = coretest::idle_thread_count();
    for (int i = 0; i < 64; ++i) ASSERT_NE(on(nullptr), nullptr) << i << ": " << tav_last_error();
    EXPECT_EQ(on(nullptr), nullptr);
    EXPECT_STREQ(tav_last_error(), "too many holds (64)");
    EXPECT_EQ(coretest::thread_count(), idle);
    EXPECT_EQ(holds_threads(), 1);
    off(taken_.front());
    EXPECT_NE(on(nullptr), nullptr) << tav_last_error();
    EXPECT_EQ(fake::logind_listed(), 64);
    while (!taken_.empty()) off(taken_.back());
    EXPECT_EQ(fake::logind_listed(), 0);
    // The thread stays, asleep, for the next holds.
    EXPECT_EQ(coretest::thread_count(), idle);
    EXPECT_EQ(holds_threads(), 1);
}

// Threads that each take and end their own holds, while the default hold
// comes and goes and the last hold's end keeps stopping the holds' thread:
// every report names its own hold, and nothing is left at the end.
TEST_F(Holds, ThreadsTakeAndEndTheirOwnHoldsAtOnce) {
    const int idle = coretest::idle_thread_count();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string options = "{\"name\":\"job" + std::to_string(t) + "\"}";
            for (int i = 0; i < 100; ++i) {
                tav_hold *h = tav_hold_on(options.c_str());
                if (!h) {
                    ++wrong;
                    continue;
                }
                if (member(hold_text(h), "name") != "job" + std::to_string(t)) ++wrong;
                char *r = tav_report();
                if (!r) ++wrong;
                tav_free_string(r);
                if (tav_hold_off(h) != 1) ++wrong;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(tav_on(R"({"name":"default"})"), 1);
        tav_off();
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fake::logind_listed(), 0);
    EXPECT_EQ(member(report_text(), "holds"), "[0]");
    EXPECT_EQ(coretest::wait_thread_count(idle, 2000), idle);
}

TEST_F(Holds, AHoldThatEndsByItselfKeepsItsHandle) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0);
    tav_hold *t = on(R"({"mode":"minutes","seconds":5,"name":"timed"})");
    tav_hold *k = on(R"({"name":"kept"})");
    ASSERT_TRUE(t && k);
    char drain[64];
    while (read(fd, drain, sizeof drain) > 0) {
    }
    fake::set_clock_ms(fake::kStartMs + 4000);
    coretest::settle();
    EXPECT_EQ(member(hold_text(t), "active"), "1");
    fake::set_clock_ms(fake::kStartMs + 5000);
    ASSERT_TRUE(eventually([&] { return member(hold_text(t), "active") == "0"; })) << hold_text(t);
    const std::string r = hold_text(t);
    EXPECT_EQ(member(r, "ended"), "its time ran out");
    EXPECT_EQ(member(r, "mechanism"), "none");
    EXPECT_EQ(member(r, "name"), "timed");
    EXPECT_EQ(fake::logind_listed(), 1);
    EXPECT_EQ(member(report_text(), "holds"), "[1]");
    pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1) << "the end was not announced";
    off(t);  // still valid
    EXPECT_EQ(member(hold_text(k), "active"), "1");
}

TEST_F(Holds, ALostInhibitorIsTakenAgain) {
    tav_hold *h = on(R"({"name":"lost"})");
    ASSERT_NE(h, nullptr);
    // logind turns it away while it is gone: the hold goes on in stub mode.
    fake::set_logind_result(TAV_LOGIND_FAILED, "org.freedesktop.login1 is not on the system bus");
    fake::logind_drop_all();
    ASSERT_TRUE(eventually([&] { return member(hold_text(h), "inhibitor/retakes") == "1"; })) << hold_text(h);
    std::string r = hold_text(h);
    EXPECT_EQ(member(r, "inhibitor/state"), "stub");
    EXPECT_EQ(member(r, "mechanism"), "stub");
    EXPECT_EQ(member(r, "inhibitor/reason"), "org.freedesktop.login1 is not on the system bus");
    EXPECT_EQ(member(r, "inhibitor/losses"), "1");
    // Back: the next retake, a second later, holds it again.
    fake::set_logind_result(TAV_LOGIND_TAKEN);
    fake::set_clock_ms(fake::kStartMs + 1000);
    ASSERT_TRUE(eventually([&] { return member(hold_text(h), "inhibitor/state") == "held"; })) << hold_text(h);
    r = hold_text(h);
    EXPECT_EQ(member(r, "inhibitor/retakes"), "2");
    EXPECT_EQ(member(r, "inhibitor/reason"), "");
    EXPECT_EQ(fake::logind_listed(), 1);
}

TEST_F(Holds, RefusedTakesGoOnInStubModeUnlessStrict) {
    fake::set_logind_result(TAV_LOGIND_FAILED, "the login manager refused the sleep inhibitor: Access denied");
    tav_hold *h = on(R"({"name":"refused"})");
    ASSERT_NE(h, nullptr) << tav_last_error();
    EXPECT_EQ(member(hold_text(h), "inhibitor/state"), "stub");
    EXPECT_EQ(member(hold_text(h), "inhibitor/reason"), "the login manager refused the sleep inhibitor: Access denied");
    EXPECT_EQ(on(R"({"strict":true})"), nullptr);
    EXPECT_STREQ(tav_last_error(), "sleep inhibitor not taken: the login manager refused the sleep inhibitor: Access denied");
    EXPECT_EQ(fake::logind_calls(), 2);
}

TEST_F(Holds, NullAndForeignHandlesAreRefused) {
    EXPECT_EQ(tav_hold_off(nullptr), 0);
    EXPECT_EQ(tav_hold_report(nullptr), nullptr);
    EXPECT_STREQ(tav_last_error(), "not a hold of this process");
    tav_hold *h = on(R"({"name":"parent"})");
    ASSERT_NE(h, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's hold is not the child's; its own are.
        int bad = 0;
        if (tav_hold_report(h) != nullptr || std::strcmp(tav_last_error(), "not a hold of this process") != 0) bad |= 1;
        if (tav_hold_off(h) != 0) bad |= 2;
#ifndef __SANITIZE_THREAD__  // TSan cannot follow a thread started in a forked child
        tav_hold *mine = tav_hold_on(R"({"name":"child"})");
        if (!mine || tav_hold_off(mine) != 1) bad |= 4;
#endif
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child's checks failed: " << status;
    EXPECT_EQ(member(hold_text(h), "active"), "1");
    EXPECT_EQ(fake::logind_listed(), 1);
}

}  // namespace
