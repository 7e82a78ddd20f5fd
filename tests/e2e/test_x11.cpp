// SPDX-License-Identifier: MIT
// The X server's own screen saver as the display part's last way, in the
// plain X session of tests/e2e/with-session.sh --plain-x (Xvfb, an empty
// session bus, `xset s 2`): unheld the screen saver turns on 2 s after the
// last reset; while a display hold suspends it (a tav_on host, `tavrin -d`)
// it does not for three such periods; after tav_off, tavrin's end or the
// host's SIGKILL (the server ends the suspension with the connection) it
// does again.  The report names "x11", and a plain hold maps no X library.
// A server that goes away is noticed, and the part taken again when it is back.
// Run directly or under the other harnesses, every test skips.
#include "tav_logind_util.h"
#include "tav_session_util.h"
#include "tav_test_util.h"

#include <velmora_tavrin.h>

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using tave2e::Clock;
using tave2e::ms_since;

constexpr long long kSaverMs = 2000;  // xset s 2

class X11Saver : public ::testing::Test {
protected:
    void SetUp() override {
        if (tavtest::env_or_empty("TAV_E2E_PLAIN_X") != "1")
            TAV_SKIP_OR_FAIL("needs the plain X session of tests/e2e/with-session.sh --plain-x");
        dpy_ = XOpenDisplay(nullptr);
        ASSERT_NE(dpy_, nullptr) << "cannot open the X display";
        int ev = 0, err = 0;
        ASSERT_TRUE(XScreenSaverQueryExtension(dpy_, &ev, &err)) << "no MIT-SCREEN-SAVER";
    }
    void TearDown() override {
        tav_off();
        if (dpy_) XCloseDisplay(dpy_);
    }

    // The screen saver's state: ScreenSaverOn, Off or Disabled; -1 unread.
    int saver() {
        XScreenSaverInfo *info = XScreenSaverAllocInfo();
        int state = -1;
        if (info && XScreenSaverQueryInfo(dpy_, DefaultRootWindow(dpy_), info)) state = info->state;
        XFree(info);
        return state;
    }

    // One round: turns the screen saver off and restarts its timer (as an
    // input would), then the milliseconds until it turns on (-1: not within
    // within_ms).
    long long round(long long within_ms) {
        const auto t0 = Clock::now();
        XForceScreenSaver(dpy_, ScreenSaverReset);
        XSync(dpy_, False);
        const long long ms = tave2e::wait_ms([&] { return saver() == ScreenSaverOn; }, within_ms);
        return ms < 0 ? -1 : ms_since(t0);
    }

    // Unheld the screen saver turns on after its timeout; held by take not
    // within three timeouts; once end has ended the hold, on time again.
    void expect_on_only_unheld(const std::function<void()> &take, const std::function<void()> &end) {
        const long long generous = kSaverMs + 5000;
        const long long unheld = round(generous);
        tave2e::report("screen saver on, unheld", unheld);
        ASSERT_GE(unheld, kSaverMs - 500) << "not on within " << generous << " ms of the reset, or too early";

        take();
        if (HasFatalFailure()) return;
        EXPECT_EQ(round(3 * kSaverMs), -1) << "the screen saver turned on while held";

        end();
        if (HasFatalFailure()) return;
        const long long after = round(generous);
        tave2e::report("screen saver on, after the hold", after);
        EXPECT_GE(after, kSaverMs - 500) << "not on within " << generous << " ms of the reset, or too early";
    }

    Display *dpy_ = nullptr;
};

// Whether process pid has a library named lib mapped.
bool maps_library(pid_t pid, const char *lib) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(lib) != std::string::npos) return true;
    return false;
}

// The display part's state once the watcher has had its answer.
std::string settled_display(const char *key) {
    tave2e::wait_ms([] { return tave2e::report_field("display", "state") != "pending"; }, 3000);
    return tave2e::report_field("display", key);
}

TEST_F(X11Saver, HostHoldSuspendsItUntilTavOff) {
    expect_on_only_unheld(
        [] {
            ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"x11 e2e"})"), 1) << tav_last_error();
            ASSERT_EQ(settled_display("state"), "held") << tave2e::report_field("display", "reason");
            EXPECT_EQ(tave2e::report_field("display", "interface"), "x11");
        },
        [] { EXPECT_EQ(tav_off(), 1); });
}

TEST_F(X11Saver, TavrinDisplayHoldSuspendsItUntilItEnds) {
    pid_t tavrin = -1;
    expect_on_only_unheld(
        [&] {
            tavrin = tave2e::spawn(TAV_TAVRIN, {"tavrin", "--quiet", "--display", "--name", "x11 e2e"});
            ASSERT_GT(tavrin, 0);
            // tavrin's display part settles on the watcher: give it a moment.
            usleep(500000);
        },
        [&] {
            kill(tavrin, SIGINT);
            const int st = tave2e::reap(tavrin);
            tavrin = -1;
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 130) << "tavrin's status " << st;
        });
    if (tavrin > 0) {
        kill(tavrin, SIGKILL);
        tave2e::reap(tavrin);
    }
}

// The host's death closes its connection, and the server ends the
// suspension with it.  The X libraries are mapped by the display hold only.
TEST_F(X11Saver, HostKilledEndsTheSuspension) {
    pid_t host = -1;
    const auto start_host = [](const char *options) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            execl(TAV_TEST_HELPER, TAV_TEST_HELPER, "pause", options, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char line[16] = {};
        EXPECT_GT(read(out[0], line, 2), 0);
        close(out[0]);
        EXPECT_STREQ(line, "ok");
        return pid;
    };
    const pid_t plain = start_host("{}");
    ASSERT_GT(plain, 0);
    usleep(300000);
    EXPECT_FALSE(maps_library(plain, "libXss.so")) << "a plain hold mapped libXss";
    EXPECT_FALSE(maps_library(plain, "libX11.so")) << "a plain hold mapped libX11";
    kill(plain, SIGKILL);
    waitpid(plain, nullptr, 0);

    expect_on_only_unheld(
        [&] {
            host = start_host(R"({"keep_display":true})");
            ASSERT_GT(host, 0);
            usleep(500000);
            EXPECT_TRUE(maps_library(host, "libXss.so.1")) << "the display hold did not load libXss";
        },
        [&] {
            kill(host, SIGKILL);
            waitpid(host, nullptr, 0);
            host = -1;
        });
    if (host > 0) {
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
    }
}

// An X server of the test's own that goes away during a hold: the host
// lives on (Xlib would exit it on the broken connection), the part reads
// unavailable and is taken again once a server is back on that display.
TEST_F(X11Saver, ServerGoneIsNoticedAndTakenAgain) {
    const std::string outer = tavtest::env_or_empty("DISPLAY");
    const int number = 30000 + std::atoi(outer.c_str() + 1) % 30000;
    const std::string name = ":" + std::to_string(number);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const auto start_server = [&] {
        unlink(("/tmp/.X" + std::to_string(number) + "-lock").c_str());
        const pid_t pid = tave2e::spawn("/usr/bin/Xvfb", {"Xvfb", name, "-nolisten", "tcp", "-noreset"});
        EXPECT_GE(tave2e::wait_ms([&] { return access(socket.c_str(), F_OK) == 0; }, 10000), 0)
            << "Xvfb " << name << " did not come up";
        return pid;
    };
    pid_t server = start_server();
    ASSERT_GT(server, 0);
    setenv("DISPLAY", name.c_str(), 1);  // read by the watcher: set before the hold only
    ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
    EXPECT_EQ(settled_display("state"), "held") << tave2e::report_field("display", "reason");
    EXPECT_EQ(tave2e::report_field("display", "interface"), "x11");

    kill(server, SIGKILL);
    tave2e::reap(server);
    unlink(socket.c_str());
    EXPECT_GE(tave2e::wait_ms([] { return tave2e::report_field("display", "state") == "unavailable"; }, 3000), 0);
    EXPECT_EQ(tave2e::report_field("display", "reason"), "the X server went away");
    EXPECT_EQ(tave2e::report_field("display", "losses"), "1");

    server = start_server();
    const long long back = tave2e::wait_ms([] { return tave2e::report_field("display", "state") == "held"; }, 10000);
    EXPECT_GE(back, 0) << tave2e::report_field("display", "reason");
    tave2e::report("held again after the server came back", back);
    EXPECT_EQ(tav_off(), 1);
    setenv("DISPLAY", outer.c_str(), 1);
    kill(server, SIGKILL);
    tave2e::reap(server);
}

// Where the X server cannot hold, the part is unavailable and says why
// after what the session bus said; the hold goes on.  An X server of the
// test's own for each case, on a display number no other run uses.
TEST_F(X11Saver, UnusableServerIsUnavailableWithItsReason) {
    const std::string outer = tavtest::env_or_empty("DISPLAY");
    const int number = 30000 + std::atoi(outer.c_str() + 1) % 30000;
    const std::string name = ":" + std::to_string(number);
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    struct Case {
        const char *what;
        bool server;  // start Xvfb without MIT-SCREEN-SAVER
        std::string reason;
    };
    const Case cases[] = {
        {"no server on the display", false, "no desktop session service; x11: cannot open the X display " + name},
        {"no MIT-SCREEN-SAVER", true,
         "no desktop session service; x11: the X display " + name + " has no MIT-SCREEN-SAVER 1.1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t server = -1;
        if (c.server) {
            unlink(("/tmp/.X" + std::to_string(number) + "-lock").c_str());
            server = tave2e::spawn("/usr/bin/Xvfb",
                                   {"Xvfb", name, "-nolisten", "tcp", "-noreset", "-extension", "MIT-SCREEN-SAVER"});
            ASSERT_GT(server, 0);
            ASSERT_GE(tave2e::wait_ms([&] { return access(socket.c_str(), F_OK) == 0; }, 10000), 0);
        }
        setenv("DISPLAY", name.c_str(), 1);
        ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
        EXPECT_EQ(settled_display("state"), "unavailable");
        EXPECT_EQ(tave2e::report_field("display", "reason"), c.reason);
        EXPECT_EQ(tave2e::status_field("active"), "1");
        EXPECT_EQ(tav_off(), 1);
        setenv("DISPLAY", outer.c_str(), 1);
        if (server > 0) {
            kill(server, SIGKILL);
            tave2e::reap(server);
            unlink(socket.c_str());
        }
    }
}

}  // namespace
