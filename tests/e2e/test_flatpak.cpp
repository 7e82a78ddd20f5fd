// SPDX-License-Identifier: MIT
// A real Flatpak app as the library's host: this program, run by `flatpak
// run` through tests/e2e/flatpak.sh in the session of
// tests/e2e/with-session.sh --portal, reaches the session bus only through
// xdg-dbus-proxy, the system's (Flatpak) or one of 0.1.6 or later
// (FlatpakProxy016, TAV_FLATPAK_PROXY from tests/e2e/dbus-proxy-016.sh).
// The inner side (FlatpakInner, TAV_E2E_FLATPAK_INNER=1, inside the app)
// takes a hold with keep_display, prints its report once the portal is the
// way, and ends it on a line from its standard input.  The outer side reads
// that report (the portal, and both parts "unconfirmed": the sandbox cannot
// ask org.gnome.SessionManager) and asks gnome-session on the host's bus:
// IsInhibited(4) and (8) while the app holds, false after its tav_off or
// after the app's whole process tree is killed.  gdbus in the same app shows
// that the sandbox itself reaches the portal.
#define VELMORA_TAVRIN_LOW_LEVEL
#include "tav_logind_util.h"
#include "tav_session_util.h"
#include "tav_test_util.h"

#include <velmora_tavrin.h>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char kFlatpakSh[] = TAV_SOURCE_DIR "/tests/e2e/flatpak.sh";
constexpr char kGdbus[] = "/usr/bin/gdbus";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kReportMark[] = "tav-flatpak-report: ";
constexpr char kOffMark[] = "tav-flatpak-off";
constexpr uint32_t kSuspend = 4, kIdle = 8;

// The value of key in the compact JSON text, inside its object member obj
// when obj is given, without quotes; "" when absent.  The report's nested
// objects hold plain values only.
std::string field(const std::string &text, const char *obj, const char *key) {
    size_t from = 0, to = text.size();
    if (obj) {
        from = text.find(std::string("\"") + obj + "\":{");
        if (from == std::string::npos) return "";
        to = text.find('}', from);
    }
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k, from);
    if (at == std::string::npos || at > to) return "";
    const size_t i = at + k.size();
    if (text[i] == '"') return text.substr(i + 1, text.find('"', i + 1) - i - 1);
    return text.substr(i, text.find_first_of(",}", i) - i);
}

// ---- the inner side, inside the app ---------------------------------------------

// Holds with keep_display until a line comes on standard input; the report
// goes to standard output as one line once the portal is the way and the
// display part has settled (or after 10 s, for the outer side to tell what it
// saw instead).
TEST(FlatpakInner, HoldsUntilTold) {
    if (tavtest::env_or_empty("TAV_E2E_FLATPAK_INNER") != "1") GTEST_SKIP() << "runs inside tests/e2e/flatpak.sh";
    ASSERT_EQ(access("/.flatpak-info", F_OK), 0) << "not in a Flatpak sandbox";
    ASSERT_EQ(tav_on(R"({"keep_display":true,"name":"flatpak probe"})"), 1) << tav_last_error();
    const long long ms = tave2e::wait_ms(
        [] {
            const std::string state = tave2e::report_field("inhibitor", "state");
            return tave2e::status_field("mechanism") == "portal" && (state == "unconfirmed" || state == "held") &&
                   tave2e::report_field("display", "state") != "pending";
        },
        10000);
    char *report = tav_report();
    std::printf("%s%s\n", kReportMark, report ? report : tav_last_error());
    std::fflush(stdout);
    tav_free_string(report);
    EXPECT_GE(ms, 0) << "the portal was not the way, or the display part still pending, after 10 s";
    std::string line;
    std::getline(std::cin, line);
    EXPECT_EQ(tav_off(), 1);
    std::printf("%s\n", kOffMark);
    std::fflush(stdout);
}

// Two handle holds, each its own portal request: their reports (one line)
// once both are the portal's, then each ended on a line of its own.
TEST(FlatpakInner, HandleHoldsUntilTold) {
    if (tavtest::env_or_empty("TAV_E2E_FLATPAK_INNER") != "1") GTEST_SKIP() << "runs inside tests/e2e/flatpak.sh";
    tav_hold *holds[2] = {tav_hold_on(R"({"name":"first"})"), tav_hold_on(R"({"name":"second"})")};
    ASSERT_TRUE(holds[0] && holds[1]) << tav_last_error();
    auto report = [](const tav_hold *h) {
        char *text = tav_hold_report(h);
        std::string out = text ? text : tav_last_error();
        tav_free_string(text);
        return out;
    };
    const long long ms = tave2e::wait_ms(
        [&] {
            for (const tav_hold *h : holds) {
                const std::string r = report(h), state = field(r, "inhibitor", "state");
                if (field(r, nullptr, "mechanism") != "portal" || (state != "unconfirmed" && state != "held"))
                    return false;
            }
            return true;
        },
        10000);
    std::printf("%s%s %s\n", kReportMark, report(holds[0]).c_str(), report(holds[1]).c_str());
    std::fflush(stdout);
    EXPECT_GE(ms, 0) << "the portal was not both holds' way after 10 s";
    for (tav_hold *h : holds) {
        std::string line;
        std::getline(std::cin, line);
        EXPECT_EQ(tav_hold_off(h), 1);
        std::printf("%s\n", kOffMark);
        std::fflush(stdout);
    }
}

// ---- the outer side, on the host --------------------------------------------------

// One run of flatpak.sh with its standard input and output on pipes of ours.
// Its process tree is killed and reaped when it is dropped.
class App {
public:
    explicit App(const std::vector<std::string> &args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        pid_ = tave2e::spawn(kFlatpakSh, args, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~App() {
        kill_tree();
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    bool started() const { return pid_ > 0; }
    // What the app printed so far.
    const std::string &output() const { return seen_; }

    // The rest of the first line that starts with mark, reading for up to
    // ms; nothing when the output ends or the time is up first.
    std::optional<std::string> line_after(const std::string &mark, int ms) {
        const int64_t end = tavtest::mono_ms() + ms;
        for (;;) {
            for (size_t at = 0; (at = seen_.find(mark, at)) != std::string::npos; ++at) {
                if (at != 0 && seen_[at - 1] != '\n') continue;
                const size_t nl = seen_.find('\n', at);
                if (nl != std::string::npos) return seen_.substr(at + mark.size(), nl - at - mark.size());
            }
            const int64_t left = end - tavtest::mono_ms();
            if (left <= 0 || !read_some(static_cast<int>(left))) return std::nullopt;
        }
    }
    // Everything until the output ends, reading for up to ms.
    const std::string &read_all(int ms) {
        const int64_t end = tavtest::mono_ms() + ms;
        for (int64_t left; (left = end - tavtest::mono_ms()) > 0 && read_some(static_cast<int>(left));) {
        }
        return seen_;
    }
    // Sends one line to the app's standard input.
    bool tell(const std::string &line) {
        const std::string text = line + "\n";
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reaps the app; its wait status.
    int finish() {
        const int st = tave2e::reap(pid_, 10000);
        pid_ = -1;
        return st;
    }
    // SIGKILL to flatpak and to everything below it (bwrap, the sandbox's
    // processes, the proxy), then reaps flatpak; its wait status.
    int kill_tree() {
        if (pid_ <= 0) return -1;
        std::vector<pid_t> tree{pid_};
        for (size_t i = 0; i < tree.size(); ++i)
            for (const tave2e::Proc &p : tave2e::children_of(tree[i])) tree.push_back(p.pid);
        kill(-pid_, SIGKILL);
        for (const pid_t p : tree) kill(p, SIGKILL);
        return finish();
    }

private:
    // Appends what comes within ms; false at the end of the output.
    bool read_some(int ms) {
        pollfd p{out_, POLLIN, 0};
        const int r = poll(&p, 1, ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return false;
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        seen_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string seen_;
};

// Whether flatpak.sh ended with its skip status (flatpak, the session or the
// proxy missing; it says why on standard error).
bool skipped(int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 77; }

// This program's own path, as the app's command.
std::string self_path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

class Flatpak : public tavtest::SessionTest {
protected:
    void SetUp() override {
        if (tavtest::env_or_empty("TAV_E2E_PORTAL") != "1")
            TAV_SKIP_OR_FAIL("needs the portal of tests/e2e/with-session.sh --portal");
        proxy_ = proxy();
        if (HasFatalFailure() || IsSkipped()) return;
        SessionTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_owner(kPortal, true, 5000)) << "no portal before the case";
        ASSERT_TRUE(wait_flag(kSuspend, false, 3000)) << "suspend is inhibited before the case";
    }
    // The xdg-dbus-proxy to run, "" for flatpak's own.
    virtual std::string proxy() { return ""; }

    // flatpak.sh's arguments that run command with args in the app, which
    // holds this program, the library and gdbus.
    std::vector<std::string> app_args(const std::string &command, const std::vector<std::string> &args) {
        std::string files = self_path() + " " + TAV_SHARED_LIB;
        if (access(kGdbus, X_OK) == 0) files += std::string(" ") + kGdbus;
        setenv("TAV_FLATPAK_FILES", files.c_str(), 1);
        setenv("TAV_FLATPAK_ENV", "TAV_E2E_FLATPAK_INNER", 1);
        std::vector<std::string> all{kFlatpakSh};
        if (!proxy_.empty()) all.insert(all.end(), {"--proxy", proxy_});
        all.push_back(command);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }


    // The app's report line, in *got; fails, or skips when flatpak.sh did,
    // when none comes.
    void first_report(App &app, std::optional<std::string> *got) {
        ASSERT_TRUE(app.started());
        *got = app.line_after(kReportMark, 60000);
        if (*got) return;
        const int st = app.kill_tree();
        if (skipped(st)) TAV_SKIP_OR_FAIL("tests/e2e/flatpak.sh skipped (the reason is above)");
        FAIL() << "no report from the app (wait status " << st << "):\n" << app.output();
    }

    void gdbus_reaches_the_portal();
    void held_through_the_portal();
    void handle_holds_through_the_portal();

    std::string proxy_;
};

// The proxy of tests/e2e/dbus-proxy-016.sh, which the test's command runs
// first (outside the namespaces: it may fetch).
class FlatpakProxy016 : public Flatpak {
protected:
    std::string proxy() override {
        const std::string path = tavtest::env_or_empty("TAV_FLATPAK_PROXY");
        if (path.empty()) {
            [&] { TAV_SKIP_OR_FAIL("needs TAV_FLATPAK_PROXY (run through tests/e2e/dbus-proxy-016.sh)"); }();
        }
        return path;
    }
};

// gdbus in the app (GDBus's handshake passes every proxy) reads the Inhibit
// portal's version: the sandbox, its filtered bus and the portal work
// without the library.  (An Inhibit call would leave the gtk backend's
// inhibitor behind when gdbus leaves before the backend has it.)
void Flatpak::gdbus_reaches_the_portal() {
    if (access(kGdbus, X_OK) != 0) TAV_SKIP_OR_FAIL(std::string("needs ") + kGdbus + " (libglib2.0-bin)");
    App app(app_args(kGdbus, {"call", "--session", "--dest", kPortal, "--object-path", "/org/freedesktop/portal/desktop",
                              "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.Inhibit",
                              "version"}));
    ASSERT_TRUE(app.started());
    const std::string out = app.read_all(60000);
    const int st = app.finish();
    if (skipped(st)) TAV_SKIP_OR_FAIL("tests/e2e/flatpak.sh skipped (the reason is above)");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    EXPECT_EQ(out.rfind("(<uint32 ", 0), 0u) << out;
}

// The app's hold through the portal: counted by gnome-session while it
// lasts, for suspend and idle, and gone after the app's tav_off or after its
// whole process tree is killed.
void Flatpak::held_through_the_portal() {
    struct Case {
        const char *end;
        bool kill;
    };
    for (const Case &c : {Case{"tav_off in the app", false}, Case{"the app killed", true}}) {
        SCOPED_TRACE(c.end);
        const std::vector<std::string> args = app_args(self_path(), {"--gtest_filter=FlatpakInner.HoldsUntilTold"});
        setenv("TAV_E2E_FLATPAK_INNER", "1", 1);
        const long long t0 = tavtest::mono_ms();
        App app(args);
        unsetenv("TAV_E2E_FLATPAK_INNER");
        std::optional<std::string> got;
        first_report(app, &got);
        if (HasFatalFailure() || IsSkipped()) return;
        const std::string &report = *got;
        tave2e::report("the app's report after", tavtest::mono_ms() - t0);
        std::printf("[ report   ] %s\n", report.c_str());
        // Nothing below can hold without it.
        ASSERT_EQ(field(report, nullptr, "mechanism"), "portal") << report;
        EXPECT_EQ(field(report, "inhibitor", "state"), "unconfirmed") << report;
        EXPECT_EQ(field(report, "inhibitor", "interface"), "org.freedesktop.portal.Inhibit") << report;
        EXPECT_EQ(field(report, "display", "state"), "unconfirmed") << report;
        EXPECT_EQ(field(report, "display", "interface"), "portal") << report;
        EXPECT_TRUE(wait_flag(kSuspend, true, 5000)) << "the app's hold was not counted";
        EXPECT_TRUE(wait_flag(kIdle, true, 2000)) << "the app's display part was not counted";
        if (c.kill) {
            app.kill_tree();
        } else {
            ASSERT_TRUE(app.tell("off"));
            EXPECT_TRUE(app.line_after(kOffMark, 10000)) << app.output();
            const int st = app.finish();
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << app.output();
        }
        EXPECT_TRUE(wait_flag(kSuspend, false, 3000)) << "still inhibited after " << c.end;
        EXPECT_TRUE(wait_flag(kIdle, false, 3000)) << "idle still inhibited after " << c.end;
        tave2e::report("the whole case took", tavtest::mono_ms() - t0);
    }
}

// The app's two handle holds: each its own portal request, so the session
// counts suspend until the second has ended, and not after.
void Flatpak::handle_holds_through_the_portal() {
    const std::vector<std::string> args = app_args(self_path(), {"--gtest_filter=FlatpakInner.HandleHolds*"});
    setenv("TAV_E2E_FLATPAK_INNER", "1", 1);
    App app(args);
    unsetenv("TAV_E2E_FLATPAK_INNER");
    std::optional<std::string> got;
    first_report(app, &got);
    if (HasFatalFailure() || IsSkipped()) return;
    std::printf("[ report   ] %s\n", got->c_str());
    const size_t cut = got->find("} {");
    ASSERT_NE(cut, std::string::npos) << *got;
    const std::string first = got->substr(0, cut + 1), second = got->substr(cut + 2);
    for (const std::string &r : {first, second}) {
        EXPECT_EQ(field(r, nullptr, "mechanism"), "portal") << r;
        EXPECT_EQ(field(r, "inhibitor", "interface"), "org.freedesktop.portal.Inhibit") << r;
    }
    EXPECT_EQ(field(first, nullptr, "name"), "first");
    EXPECT_EQ(field(second, nullptr, "name"), "second");
    EXPECT_TRUE(wait_flag(kSuspend, true, 5000)) << "the app's holds were not counted";
    ASSERT_TRUE(app.tell("off"));
    EXPECT_TRUE(app.line_after(kOffMark, 10000)) << app.output();
    // The second's request still stands.
    usleep(500 * 1000);
    EXPECT_TRUE(wait_flag(kSuspend, true, 100)) << "the first hold's end ended the second's";
    ASSERT_TRUE(app.tell("off"));
    const int st = app.finish();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << app.output();
    EXPECT_TRUE(wait_flag(kSuspend, false, 3000)) << "still inhibited after both holds' ends";
}

TEST_F(Flatpak, GdbusReachesThePortal) { gdbus_reaches_the_portal(); }
TEST_F(Flatpak, HandleHoldsThroughThePortal) { handle_holds_through_the_portal(); }
TEST_F(Flatpak, HeldThroughThePortal) { held_through_the_portal(); }
TEST_F(FlatpakProxy016, GdbusReachesThePortal) { gdbus_reaches_the_portal(); }
TEST_F(FlatpakProxy016, HeldThroughThePortal) { held_through_the_portal(); }

}  // namespace
