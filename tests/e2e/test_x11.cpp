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

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/un.h>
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
        conn_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(conn_), 0) << "cannot open the X display";
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(conn_, &xcb_screensaver_id);
        ASSERT_TRUE(ext && ext->present) << "no MIT-SCREEN-SAVER";
        root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    }
    void TearDown() override {
        tav_off();
        if (conn_) xcb_disconnect(conn_);
    }

    // The screen saver's state: XCB_SCREENSAVER_STATE_ON, _OFF or _DISABLED;
    // -1 unread.
    int saver() {
        xcb_screensaver_query_info_reply_t *info =
            xcb_screensaver_query_info_reply(conn_, xcb_screensaver_query_info(conn_, root_), nullptr);
        const int state = info ? info->state : -1;
        std::free(info);
        return state;
    }

    // One round: turns the screen saver off and restarts its timer (as an
    // input would), then the milliseconds until it turns on (-1: not within
    // within_ms).
    long long round(long long within_ms) {
        const auto t0 = Clock::now();
        xcb_force_screen_saver(conn_, XCB_SCREEN_SAVER_RESET);
        std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // a round trip
        const long long ms = tave2e::wait_ms([&] { return saver() == XCB_SCREENSAVER_STATE_ON; }, within_ms);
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

    xcb_connection_t *conn_ = nullptr;
    xcb_window_t root_ = 0;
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
    EXPECT_FALSE(maps_library(plain, "libxcb-screensaver.so")) << "a plain hold mapped libxcb-screensaver";
    EXPECT_FALSE(maps_library(plain, "libxcb.so")) << "a plain hold mapped libxcb";
    kill(plain, SIGKILL);
    waitpid(plain, nullptr, 0);

    expect_on_only_unheld(
        [&] {
            host = start_host(R"({"keep_display":true})");
            ASSERT_GT(host, 0);
            usleep(500000);
            EXPECT_TRUE(maps_library(host, "libxcb-screensaver.so.0")) << "the display hold did not load it";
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

// The display number of an X server of the test's own: never the session's
// (with-session.sh picks that from 1000 to 30999).
int own_display_number(const std::string &outer) {
    const int n = std::atoi(outer.c_str() + 1);
    return n < 30000 ? n + 30000 : n - 29000;
}

// An X server of the test's own that goes away during a hold: the host
// lives on, the part reads
// unavailable and is taken again once a server is back on that display.
TEST_F(X11Saver, ServerGoneIsNoticedAndTakenAgain) {
    const std::string outer = tavtest::env_or_empty("DISPLAY");
    const int number = own_display_number(outer);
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
    const int number = own_display_number(outer);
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

// A display number of the test's own beside the session's, its socket, and
// the X servers that misbehave on it: a real Xvfb (that may be frozen, or
// want a cookie) or tests/standins/fake_xserver.cpp.
struct OwnDisplay {
    std::string outer = tavtest::env_or_empty("DISPLAY");
    int number = own_display_number(outer);
    std::string name = ":" + std::to_string(number);
    std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);

    // Starts args[0] (Xvfb or the stand-in) and waits until its socket
    // takes connections (the file appears before the server listens: one
    // frozen in between would refuse, not be silent).
    pid_t start(const char *path, const std::vector<std::string> &args) const {
        unlink(("/tmp/.X" + std::to_string(number) + "-lock").c_str());
        const pid_t pid = tave2e::spawn(path, args);
        EXPECT_GE(tave2e::wait_ms([&] { return listening(); }, 10000), 0)
            << args[0] << " on " << name << " did not come up";
        return pid;
    }
    bool listening() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    void stop(pid_t pid) const {
        if (pid <= 0) return;
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
        tave2e::reap(pid);
        unlink(socket.c_str());
    }
};

// Writes an Xauthority file with one MIT cookie for this host's display number.
void write_xauthority(const std::string &path, int number, const std::string &cookie) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string out;
    const auto field = [&out](const std::string &f) {
        out += static_cast<char>(f.size() >> 8);
        out += static_cast<char>(f.size() & 0xff);
        out += f;
    };
    out += std::string("\x01\x00", 2);  // FamilyLocal
    field(host);
    field(std::to_string(number));
    field("MIT-MAGIC-COOKIE-1");
    field(cookie);
    std::ofstream(path, std::ios::binary) << out;
}

// Milliseconds that call takes.
template <typename F> long long timed(F call) {
    const auto t0 = Clock::now();
    call();
    return ms_since(t0);
}

// Reads what a descriptor-2 redirection caught, the redirection undone.
class StderrCatcher {
public:
    StderrCatcher() {
        saved_ = dup(2);
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    std::string end() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
        const std::string text = tavtest::read_file(path_);
        unlink(path_.c_str());
        return text;
    }
    ~StderrCatcher() { end(); }

private:
    std::string path_ = "/tmp/tav-x11-stderr-" + std::to_string(getpid());
    int saved_ = -1;
};

// X servers that misbehave: each costs tav_status and tav_off little, leaves
// the host alive (Xlib's error handler would exit it) and silent on stderr
// (Xlib and libxcb both print a refused setup's text), and the display part
// says what went wrong.  A frozen one is a real Xvfb under SIGSTOP.
TEST_F(X11Saver, MisbehavingServerCostsLittleAndIsReported) {
    const OwnDisplay d;
    const std::string server_auth = "/tmp/tav-x11-server-auth-" + std::to_string(getpid());
    const std::string client_auth = "/tmp/tav-x11-client-auth-" + std::to_string(getpid());
    write_xauthority(server_auth, d.number, "0123456789abcdef");
    write_xauthority(client_auth, d.number, "fedcba9876543210");
    const std::vector<std::string> xvfb = {"Xvfb", d.name, "-nolisten", "tcp", "-noreset"};
    std::vector<std::string> xvfb_auth = xvfb;
    xvfb_auth.insert(xvfb_auth.end(), {"-auth", server_auth});
    enum Freeze { kNever, kBeforeHold, kWhileHeld };
    struct Case {
        const char *what;
        const char *path;
        std::vector<std::string> args;
        Freeze freeze;
        const char *options;
        const char *state;   // the display part's, once settled
        std::string reason;  // its reason's end
    };
    const std::string fake = TAV_FAKE_XSERVER;
    const Case cases[] = {
        {"frozen before the hold", "/usr/bin/Xvfb", xvfb, kBeforeHold, R"({"keep_display":true})", "unavailable",
         "x11: the X display " + d.name + " did not answer within 250 ms"},
        {"frozen while held", "/usr/bin/Xvfb", xvfb, kWhileHeld, R"({"keep_display":true})", "held", ""},
        {"frozen as the hold expires", "/usr/bin/Xvfb", xvfb, kWhileHeld,
         R"({"keep_display":true,"mode":"minutes","seconds":1})", "none", ""},
        {"silent", fake.c_str(), {"fake_xserver", "silent", d.socket}, kNever, R"({"keep_display":true})",
         "unavailable", "x11: the X display " + d.name + " did not answer within 250 ms"},
        {"erring", fake.c_str(), {"fake_xserver", "erring", d.socket}, kNever, R"({"keep_display":true})",
         "unavailable", "x11: the X display " + d.name + " refused the suspension (X error 10)"},
        {"wrong cookie", "/usr/bin/Xvfb", xvfb_auth, kNever, R"({"keep_display":true})", "unavailable",
         "x11: the X display " + d.name + " refused the connection: Invalid MIT-MAGIC-COOKIE-1 key"},
    };
    setenv("XAUTHORITY", client_auth.c_str(), 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t server = d.start(c.path, c.args);
        ASSERT_GT(server, 0);
        if (c.freeze == kBeforeHold) kill(server, SIGSTOP);
        setenv("DISPLAY", d.name.c_str(), 1);
        StderrCatcher err;
        ASSERT_EQ(tav_on(c.options), 1) << tav_last_error();
        if (c.freeze == kWhileHeld) {
            EXPECT_EQ(settled_display("state"), "held") << tave2e::report_field("display", "reason");
            kill(server, SIGSTOP);
        }
        const std::string state = settled_display("state");
        // One retry at least (the first comes 1 s after a failure) on a server
        // that stays as it is, or the hold's expiry.
        usleep(1500000);
        long long status_ms = 0, off_ms = 0;
        std::string reason;
        status_ms = timed([] { tav_free_string(tav_status()); });
        reason = tave2e::report_field("display", "reason");
        const std::string later = tave2e::report_field("display", "state");
        off_ms = timed([] { tav_off(); });
        const std::string printed = err.end();
        tave2e::report((std::string(c.what) + ": tav_status ms").c_str(), status_ms);
        tave2e::report((std::string(c.what) + ": tav_off ms").c_str(), off_ms);
        EXPECT_LT(status_ms, 2000);
        EXPECT_LT(off_ms, 2000);
        EXPECT_EQ(c.state == std::string("none") ? later : state, c.state) << reason;
        EXPECT_TRUE(reason.size() >= c.reason.size() &&
                    reason.compare(reason.size() - c.reason.size(), c.reason.size(), c.reason) == 0)
            << "reason: " << reason;
        EXPECT_EQ(printed, "") << "the host's stderr";
        setenv("DISPLAY", d.outer.c_str(), 1);
        d.stop(server);
    }
    unsetenv("XAUTHORITY");
    unlink(server_auth.c_str());
    unlink(client_auth.c_str());
}

// Bytes the allocator has handed out and not had back (the sanitizer's own
// count under it, whose allocator mallinfo2 does not see).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
long long heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes) return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
    return static_cast<long long>(mallinfo2().uordblks);
}

// Lost servers keep nothing: holds on a server that drops each connection
// once the suspension is in (each a loss), and on one that never answers
// (each connection abandoned), leave the heap as it was.
TEST_F(X11Saver, LostServersKeepNoMemory) {
    const OwnDisplay d;
    struct Loop {
        const char *mode;
        int rounds;
        const char *until;  // the display part's field that ends a round...
        const char *value;  // ...once it reads this
    };
    const Loop loops[] = {{"dropping", 100, "losses", "1"}, {"silent", 20, "state", "unavailable"}};
    for (const Loop &l : loops) {
        SCOPED_TRACE(l.mode);
        const pid_t server = d.start(TAV_FAKE_XSERVER, {"fake_xserver", l.mode, d.socket});
        ASSERT_GT(server, 0);
        setenv("DISPLAY", d.name.c_str(), 1);
        const auto round = [&] {
            ASSERT_EQ(tav_on(R"({"keep_display":true})"), 1) << tav_last_error();
            ASSERT_GE(tave2e::wait_ms([&] { return tave2e::report_field("display", l.until) == l.value; }, 3000), 0)
                << tave2e::report_field("display", "reason");
            EXPECT_EQ(tav_off(), 1);
        };
        for (int i = 0; i < 5; ++i) round();  // the libraries loaded, caches warm
        usleep(100000);                       // abandoned workers have ended
        const long long before = heap_in_use();
        const auto t0 = Clock::now();
        for (int i = 0; i < l.rounds && !HasFatalFailure(); ++i) round();
        const long long per_round = ms_since(t0) / l.rounds;
        usleep(100000);
        const long long grown = heap_in_use() - before;
        std::printf("[ measured ] %s: %d rounds, heap grew by %lld bytes, %lld ms a round\n", l.mode, l.rounds, grown,
                    per_round);
        EXPECT_LT(grown, 16 * 1024) << "over " << l.rounds << " lost servers";
        setenv("DISPLAY", d.outer.c_str(), 1);
        d.stop(server);
    }
}

}  // namespace
