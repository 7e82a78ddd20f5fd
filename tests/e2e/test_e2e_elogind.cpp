// SPDX-License-Identifier: MIT
// Whole holds against a real elogind (tests/e2e/with-elogind.sh), where no
// systemd-inhibit is to be found: the library runs elogind-inhibit, whose
// inhibitor elogind lists; the mechanism reads "elogind-inhibit".  A hold of
// each mode is listed and released by tav_off, a killed child is taken again,
// and `tavrin --list` reads elogind's list (the tool's path in TAV_TAVRIN).
// Before any bus exists (NoElogind), a hold goes on in stub mode with
// elogind-inhibit's own words, without its colour codes, as the reason.
#include "tav_logind_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tave2e;

constexpr char kProgram[] = "elogind-inhibit";

// The single elogind-inhibit child of this process, or -1.
pid_t our_child() {
    const std::vector<Proc> kids = children_of(getpid(), kProgram);
    return kids.size() == 1 ? kids[0].pid : -1;
}

class Elogind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_ELOGIND"))
            TAV_SKIP_OR_FAIL("needs a private elogind: run through tests/e2e/with-elogind.sh");
        tav_off();
        Listing l;
        ASSERT_GE(wait_ms([&] { return no_inhibitor(l = list_inhibitors()); }, 3000), 0)
            << "elogind is not empty at the start: " << describe(l);
    }
    void TearDown() override { tav_off(); }
};

class NoElogind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_NOELOGIND"))
            TAV_SKIP_OR_FAIL("needs a namespace without a system bus: run through tests/e2e/with-elogind.sh");
    }
    void TearDown() override { tav_off(); }
};

// A forked child named comm that waits for a signal; killed and reaped when
// dropped.
struct NamedChild {
    pid_t pid;
    explicit NamedChild(const char *comm) : pid(fork()) {
        if (pid == 0) {
            prctl(PR_SET_NAME, comm, 0, 0, 0);
            for (;;) pause();
        }
        Proc p;
        wait_ms([&] { return read_proc(pid, p) && p.comm == comm; }, 3000);
    }
    ~NamedChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    NamedChild(const NamedChild &) = delete;
    NamedChild &operator=(const NamedChild &) = delete;
};

struct ModeCase {
    const char *mode;
    const char *options;  // "PID" stands for the target's pid
    const char *listed;   // what elogind lists
    const char *why;
};

const ModeCase kModes[] = {
    {"indefinite", R"({"name":"elogind indefinite"})", "sleep:idle", "elogind indefinite"},
    {"minutes", R"({"mode":"minutes","seconds":600,"lid":true,"name":"elogind minutes"})",
     "sleep:idle:handle-lid-switch", "elogind minutes"},
    {"while_pid", R"({"mode":"while_pid","pid":PID,"shutdown":true,"name":"elogind while_pid"})",
     "shutdown:sleep:idle", "elogind while_pid"},
    {"while_process", R"({"mode":"while_process","any":true,"name":"tav-elo-target","keep_display":true})",
     "sleep:idle:handle-lid-switch", "tav-elo-target"},
};

std::string with_pid(std::string s, pid_t pid) {
    const size_t at = s.find("PID");
    if (at != std::string::npos) s.replace(at, 3, std::to_string(pid));
    return s;
}

// Each mode: elogind lists the inhibitor of our elogind-inhibit child and
// the mechanism says so; killed, the child is replaced within 1.5 s and the
// new one is listed; tav_off empties elogind's list and leaves no child.
TEST_F(Elogind, EachModeIsListedReleasedAndTakenAgain) {
    NamedChild target("tav-elo-target");
    ASSERT_GT(target.pid, 0);
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(tav_on(with_pid(c.options, target.pid).c_str()), 1) << tav_last_error();
        EXPECT_EQ(status_field("mode"), c.mode);
        EXPECT_EQ(status_field("mechanism"), kProgram) << report_field("inhibitor", "reason");
        const pid_t child = our_child();
        ASSERT_GT(child, 0) << "children:" << names(children_of(getpid()));
        ASSERT_NO_FATAL_FAILURE(expect_listed(child, c.listed, c.why));
        EXPECT_EQ(report_field("inhibitor", "state"), "held");

        // Killed: taken again at once, by a new elogind-inhibit.
        kill(child, SIGKILL);
        pid_t again = -1;
        const long long ms = wait_ms([&] {
            again = our_child();
            return again > 0 && again != child && only_inhibitor_of(list_inhibitors(), again);
        }, 3000);
        report((std::string(c.mode) + ": listed again after the kill").c_str(), ms);
        ASSERT_GE(ms, 0) << "no new inhibitor listed: " << describe(list_inhibitors());
        EXPECT_LT(ms, 1500);
        EXPECT_GE(wait_ms([] { return status_field("mechanism") == kProgram; }, 1500), 0);
        EXPECT_EQ(report_field("inhibitor", "retakes"), "1");
        EXPECT_EQ(status_field("mode"), c.mode);

        const auto t0 = Clock::now();
        EXPECT_EQ(tav_off(), 1);
        report((std::string(c.mode) + ": tav_off").c_str(), ms_since(t0));
        EXPECT_GE(wait_unlisted(2000), 0);
        EXPECT_TRUE(children_of(getpid(), kProgram).empty()) << "children:" << names(children_of(getpid()));
        EXPECT_EQ(status_field("mechanism"), "none");
    }
}

// tavrin holds through elogind-inhibit as well, and `tavrin --list --json`
// reads elogind's list: the tool's hold is in it, with its what and name.
TEST_F(Elogind, ToolHoldsAndListsThroughElogind) {
    if (std::getenv("TAV_NO_TOOL")) GTEST_SKIP() << "the tool is not built in this configuration";
    const char *tool = std::getenv("TAV_TAVRIN");
    if (!tool || !*tool) TAV_SKIP_OR_FAIL("TAV_TAVRIN names no tavrin tool");
    const pid_t holder = spawn(tool, {"tavrin", "-q", "--lid", "--shutdown", "-n", "elogind tool"});
    ASSERT_GT(holder, 0);
    Listing l;
    ASSERT_GE(wait_ms([&] { return (l = list_inhibitors()).ok && l.items.size() == 1; }, 3000), 0) << describe(l);
    EXPECT_EQ(l.items[0].what, "shutdown:sleep:idle:handle-lid-switch");
    EXPECT_EQ(l.items[0].why, "elogind tool");

    FILE *p = popen((std::string("'") + tool + "' --list --json 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << text;
    EXPECT_NE(text.find("\"why\":\"elogind tool\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"what\":\"shutdown:sleep:idle:handle-lid-switch\""), std::string::npos) << text;

    kill(holder, SIGTERM);
    const int st = reap(holder);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 143) << "status " << st;
    EXPECT_GE(wait_unlisted(2000), 0);
}

// Without a bus, elogind-inhibit gives up at once: stub mode, its own words
// as the reason, no child left.
TEST_F(NoElogind, HoldFallsBackToStubWithElogindInhibitsReason) {
    long long took = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto t0 = Clock::now();
        ASSERT_EQ(tav_on(R"({"lid":true})"), 1) << tav_last_error();
        took = ms_since(t0);
        if (status_field("mechanism") == "stub" || took < 100) break;
        tav_off();  // a start check that ran out on a loaded machine
    }
    EXPECT_EQ(status_field("mechanism"), "stub");
    EXPECT_EQ(report_field("inhibitor", "what"), "idle:sleep:handle-lid-switch");
    const std::string reason = report_field("inhibitor", "reason");
    EXPECT_FALSE(reason.empty());
    EXPECT_EQ(reason.find("not found"), std::string::npos) << "elogind-inhibit was not found: " << reason;
    // elogind-inhibit colours its words even into a pipe; the reason is plain.
    EXPECT_EQ(reason.find("\\u001"), std::string::npos) << reason;
    EXPECT_TRUE(children_of(getpid()).empty()) << "children:" << names(children_of(getpid()));
    tav_off();
}

}  // namespace
