// SPDX-License-Identifier: MIT
// The Inhibit portal as the sleep inhibitor's way inside a sandbox, against
// the real xdg-desktop-portal and its gtk backend, which forwards to
// gnome-session (tests/e2e/with-session.sh --portal), with this program run
// as the sandboxed caller (tests/e2e/sandbox.sh: no inhibitor program, a
// /.flatpak-info).  Held means gnome-session counts it: IsInhibited(4), and
// (8) for a display kept on, true while held and false after tav_off or the
// host's SIGKILL; a backend that refuses (the gtk one started without
// org.gnome.ScreenSaver) leaves it stub with the portal's answer; the portal
// killed is a loss, told on the notification descriptor, and the inhibitor
// is taken again when it is back (the backend keeps the inhibitor it took for
// the killed portal, so gnome-session's count cannot show that loss).  Under sandbox.sh --bare (no
// /.flatpak-info) the portal says yes to a caller without an app id while
// gnome-session refuses: that must never read "held".
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tav_logind_util.h"
#include "tav_session_util.h"
#include "tav_test_util.h"

#include <velmora_tavrin.h>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kBackend[] = "org.freedesktop.impl.portal.desktop.gtk";
constexpr char kGnomeScreenSaver[] = "org.gnome.ScreenSaver";
constexpr uint32_t kSuspend = 4, kIdle = 8;

// The pids of the portal's programs, as the harness started them and as the
// cases start them again (this program is their parent then).
pid_t g_portal = -1, g_backend = -1, g_screensaver = -1;

pid_t env_pid(const char *name) { return static_cast<pid_t>(std::atoi(tavtest::env_or_empty(name).c_str())); }

// Starts program with its output thrown away; returns its pid.
pid_t start(const std::string &program) {
    return tave2e::spawn(program.c_str(), {program});
}

// Ends pid with sig and reaps it when it is ours (a harness's pid is not).
void end(pid_t pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    kill(pid, sig);
    waitpid(pid, nullptr, 0);
}

class Portal : public tavtest::SessionTest {
protected:
    void SetUp() override {
        if (tavtest::env_or_empty("TAV_E2E_PORTAL") != "1")
            TAV_SKIP_OR_FAIL("needs the portal of tests/e2e/with-session.sh --portal");
        if (tavtest::env_or_empty("TAV_E2E_SANDBOX") != want_sandbox())
            TAV_SKIP_OR_FAIL(std::string("needs tests/e2e/sandbox.sh") + (want_sandbox() == "bare" ? " --bare" : ""));
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        if (g_portal < 0) g_portal = env_pid("TAV_E2E_PORTAL_PID");
        if (g_backend < 0) g_backend = env_pid("TAV_E2E_PORTAL_GTK_PID");
        if (g_screensaver < 0) g_screensaver = env_pid("TAV_E2E_SCREENSAVER_PID");
        ASSERT_TRUE(wait_owner(kPortal, true, 5000)) << "no portal before the case";
        ASSERT_TRUE(wait_flag(kSuspend, false, 3000)) << "suspend is inhibited before the case";
    }
    void TearDown() override {
        tav_off();
        SessionTest::TearDown();
    }
    virtual std::string want_sandbox() const { return "flatpak"; }


    // Starts the portal anew (it was ended) and waits for its name.
    void restart_portal() {
        g_portal = start(tavtest::env_or_empty("TAV_E2E_PORTAL_BIN"));
        ASSERT_TRUE(wait_owner(kPortal, true, 5000)) << "the portal did not come back";
    }
    // Starts the gtk backend anew, with or without org.gnome.ScreenSaver
    // owned as it starts (it only forwards suspend with one).
    void restart_backend(bool with_screensaver) {
        end(g_backend);
        // Generous: a loaded machine (sanitizers, parallel tests) has been
        // seen to take over 3 s to end the backend and free its name.
        ASSERT_TRUE(wait_owner(kBackend, false, 10000));
        if (with_screensaver && g_screensaver <= 0) {
            g_screensaver = start(TAV_FAKE_SCREENSAVER);
            ASSERT_TRUE(wait_owner(kGnomeScreenSaver, true, 5000));
        } else if (!with_screensaver && g_screensaver > 0) {
            end(g_screensaver);
            g_screensaver = -1;
            ASSERT_TRUE(wait_owner(kGnomeScreenSaver, false, 3000));
        }
        g_backend = start(tavtest::env_or_empty("TAV_E2E_PORTAL_GTK"));
        ASSERT_TRUE(wait_owner(kBackend, true, 5000));
    }
};

// The inhibitor's state once the portal has answered (or 3 s passed).
std::string settled_state() {
    tave2e::wait_ms([] { return tave2e::report_field("inhibitor", "state") != "pending"; }, 3000);
    return tave2e::report_field("inhibitor", "state");
}

// Everything fd gives until its end.
std::string read_all(int fd) {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) all.append(buf, static_cast<size_t>(n));
    return all;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Empties fd of what it has now.
void drain(int fd) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Another thread that reads tav_status and tav_report without pause from its
// start (once it has read one of each) until stop(), which gives the first
// text that showed a hold active ("" when none did).
class Onlooker {
public:
    Onlooker() : thread_([this] { run(); }) {
        while (reads_.load() == 0) usleep(1000);
    }
    ~Onlooker() { stop(); }
    Onlooker(const Onlooker &) = delete;
    Onlooker &operator=(const Onlooker &) = delete;
    std::string stop() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        return first_active_;
    }

private:
    void run() {
        while (!done_.load()) {
            for (char *text : {tav_status(), tav_report()}) {
                if (text && first_active_.empty() && std::strstr(text, "\"active\":1")) first_active_ = text;
                tav_free_string(text);
            }
            reads_.fetch_add(1);
        }
    }
    std::atomic<bool> done_{false};
    std::atomic<int> reads_{0};
    std::string first_active_;
    std::thread thread_;
};

// Suspend alone, and suspend with idle for a display kept on: held as
// gnome-session counts them, and let go of by tav_off.
TEST_F(Portal, GrantedWhileHeldUntilOff) {
    struct Case {
        const char *options, *what;
        bool idle;
    };
    for (const Case &c : {Case{R"({"name":"portal e2e"})", "suspend", false},
                          Case{R"({"name":"portal e2e","keep_display":true})", "suspend:idle", true}}) {
        SCOPED_TRACE(c.options);
        ASSERT_EQ(tav_on(c.options), 1) << tav_last_error();
        ASSERT_EQ(settled_state(), "held") << tave2e::report_field("inhibitor", "reason");
        EXPECT_EQ(tave2e::status_field("mechanism"), "portal");
        EXPECT_EQ(tave2e::report_field("inhibitor", "interface"), "org.freedesktop.portal.Inhibit");
        EXPECT_EQ(tave2e::report_field("inhibitor", "what"), c.what);
        EXPECT_EQ(tave2e::report_field("inhibitor", "why"), "portal e2e");
        EXPECT_EQ(inhibited(kSuspend), 1);
        EXPECT_EQ(inhibited(kIdle), c.idle ? 1 : 0);
        ASSERT_EQ(tav_off(), 1);
        EXPECT_TRUE(wait_flag(kSuspend, false, 3000)) << "still inhibited after tav_off";
        EXPECT_TRUE(wait_flag(kIdle, false, 3000));
    }
}

// A strict hold waits in tav_on for the portal's answer: held on return,
// seen by another thread only as held, and not announced on the
// notification descriptor (the host's own call).
TEST_F(Portal, StrictHoldWaitsForTheAnswer) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    drain(fd);
    Onlooker onlooker;
    ASSERT_EQ(tav_on(R"({"strict":true,"name":"strict"})"), 1) << tav_last_error();
    const std::string first_active = onlooker.stop();
    EXPECT_NE(first_active.find("\"mechanism\":\"portal\""), std::string::npos) << first_active;
    // The watcher's first pass comes at once; it has nothing new to tell.
    EXPECT_FALSE(readable(fd, 500));
    EXPECT_EQ(tave2e::report_field("inhibitor", "state"), "held");
    EXPECT_EQ(tave2e::status_field("mechanism"), "portal");
    EXPECT_EQ(inhibited(kSuspend), 1);
}

// The gtk backend started without org.gnome.ScreenSaver refuses suspend
// (Response 2): stub with the portal's answer, nothing inhibited.
TEST_F(Portal, RefusedByTheBackendIsStub) {
    restart_backend(false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(tav_on(R"({"name":"refused"})"), 1) << tav_last_error();
    EXPECT_EQ(settled_state(), "stub");
    // Inside the sandbox the portal is the way, not a fallback: its answer alone.
    EXPECT_EQ(tave2e::report_field("inhibitor", "reason"), "the portal refused the inhibitor (response 2)");
    EXPECT_EQ(tave2e::status_field("mechanism"), "stub");
    EXPECT_EQ(inhibited(kSuspend), 0);
    ASSERT_EQ(tav_off(), 1);
    // The strict take is refused before anyone could see it: no report of
    // another thread shows it, and tav_on marks no notification.
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    drain(fd);
    {
        Onlooker onlooker;
        EXPECT_EQ(tav_on(R"({"strict":true})"), 0);
        EXPECT_EQ(onlooker.stop(), "");
    }
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_STREQ(tav_last_error(), "sleep inhibitor not taken: the portal refused the inhibitor (response 2)");
    EXPECT_EQ(tave2e::status_field("active"), "0");
    restart_backend(true);
}

// The portal killed: a loss (stub, counted, told on the notification
// descriptor); once it is back, taken again at once and counted again by
// gnome-session.
TEST_F(Portal, GoneAndBack) {
    const int fd = tav_notify_fd();
    ASSERT_GE(fd, 0) << tav_last_error();
    ASSERT_EQ(tav_on(R"({"name":"portal lost"})"), 1) << tav_last_error();
    ASSERT_EQ(settled_state(), "held") << tave2e::report_field("inhibitor", "reason");
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
    end(g_portal, SIGKILL);
    g_portal = -1;
    EXPECT_TRUE(readable(fd, 3000)) << "the loss was not told";
    EXPECT_GE(tave2e::wait_ms([] { return tave2e::report_field("inhibitor", "state") == "stub"; }, 3000), 0);
    EXPECT_EQ(tave2e::report_field("inhibitor", "losses"), "1");
    EXPECT_EQ(tave2e::status_field("mechanism"), "stub");
    EXPECT_EQ(tave2e::status_field("active"), "1");
    restart_portal();
    if (HasFatalFailure()) return;
    // Taken again as it appears, not on the back-off's next step (1 s, 2 s...).
    const long long back_ms =
        tave2e::wait_ms([] { return tave2e::report_field("inhibitor", "state") == "held"; }, 5000);
    tave2e::report("held again after the portal came back", back_ms);
    ASSERT_GE(back_ms, 0) << tave2e::report_field("inhibitor", "reason");
    EXPECT_NE(tave2e::report_field("inhibitor", "retakes"), "0");
    EXPECT_EQ(tave2e::status_field("mechanism"), "portal");
    EXPECT_TRUE(wait_flag(kSuspend, true, 2000));
    ASSERT_EQ(tav_off(), 1);
    // The gtk backend keeps the inhibitor it took for the killed portal
    // (nothing closes that request): gnome-session drops it with the backend.
    restart_backend(true);
    EXPECT_TRUE(wait_flag(kSuspend, false, 3000));
}

// A host killed by SIGKILL holds nothing: its connection goes, and the
// portal closes the request with it.
TEST_F(Portal, HostSigkillReleases) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t host = tave2e::spawn(TAV_TEST_HELPER, {"tav_test_helper", "pause", R"({"keep_display":true})"}, -1,
                                     out[1]);
    close(out[1]);
    ASSERT_GT(host, 0);
    EXPECT_TRUE(wait_flag(kSuspend, true, 5000)) << "the host's hold was not counted";
    EXPECT_TRUE(wait_flag(kIdle, true, 2000));
    kill(host, SIGKILL);
    const int st = tave2e::reap(host);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    close(out[0]);
    EXPECT_TRUE(wait_flag(kSuspend, false, 3000)) << "still inhibited after the host's SIGKILL";
    EXPECT_TRUE(wait_flag(kIdle, false, 3000));
}

// The tool's path, "" in a build without the tool.
#ifdef TAV_TAVRIN
constexpr char kTavrin[] = TAV_TAVRIN;
#else
constexpr char kTavrin[] = "";
#endif

// The tool over a portal hold: the grant told once, the hold named "portal"
// in its records, and nothing inhibited after it ends.
TEST_F(Portal, TavrinTellsTheGrant) {
    if (!*kTavrin) GTEST_SKIP() << "the tavrin tool is not built (VELMORA_TAVRIN_BUILD_TOOLS=OFF)";
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t tavrin = fork();
    ASSERT_GE(tavrin, 0);
    if (tavrin == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execl(kTavrin, "tavrin", "--json", "-t", "2", "-d", "-n", "tool", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    EXPECT_TRUE(wait_flag(kSuspend, true, 3000));
    EXPECT_TRUE(wait_flag(kIdle, true, 2000));
    const std::string records = read_all(out[0]), told = read_all(err[0]);
    close(out[0]);
    close(err[0]);
    const int st = tave2e::reap(tavrin);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << told;
    EXPECT_NE(records.find(R"({"event":"inhibitor_held","granted_ms":)"), std::string::npos) << records;
    EXPECT_NE(told.find("tavrin: sleep inhibitor taken after "), std::string::npos) << told;
    EXPECT_EQ(told.find("lost"), std::string::npos) << told;
    EXPECT_TRUE(wait_flag(kSuspend, false, 3000));
}

// Without /.flatpak-info the portal answers 0 for a caller with no app id,
// and gnome-session refuses it: the hold must never read "held".
class PortalUnsandboxed : public Portal {
protected:
    std::string want_sandbox() const override { return "bare"; }
};

TEST_F(PortalUnsandboxed, NeverReadsHeld) {
    ASSERT_EQ(tav_on(R"({"name":"no app id"})"), 1) << tav_last_error();
    bool ever_held = false;
    for (const long long end_ms = tav_now_ms() + 2500; tav_now_ms() < end_ms; usleep(10000)) {
        const std::string state = tave2e::report_field("inhibitor", "state");
        ever_held |= state == "held" || state == "unconfirmed";
        ever_held |= tave2e::status_field("mechanism") == "portal";
    }
    EXPECT_FALSE(ever_held);
    EXPECT_EQ(settled_state(), "stub");
    EXPECT_EQ(tave2e::report_field("inhibitor", "reason"),
              "systemd-inhibit not found; the portal said yes, but org.gnome.SessionManager does not count the "
              "inhibitor");
    EXPECT_EQ(inhibited(kSuspend), 0);
    ASSERT_EQ(tav_off(), 1);
    EXPECT_EQ(tav_on(R"({"strict":true})"), 0);
    EXPECT_STREQ(tav_last_error(), "sleep inhibitor not taken: systemd-inhibit not found; the portal said yes, but "
                                   "org.gnome.SessionManager does not count the inhibitor");
}

}  // namespace
