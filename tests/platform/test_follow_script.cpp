// SPDX-License-Identifier: MIT
// "while_process" holds against real processes and the real platform layer,
// for the default hold and a handle hold alike: "match":"args" finds a
// script run by an interpreter (python3 backup.py, bash nightly.sh) by its
// script's name, which the plain match does not; "wait_s" takes a hold
// whose process has not started, follows the first one that does, and ends
// with "process did not start" when none comes.  Stub mode (no
// systemd-inhibit on PATH, no system bus needed): only the lookups and the
// watch are under test.
#include "tav_internal.h"
#include "tav_process_util.h"
#include "tav_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// A script in a directory of its own, run by an interpreter that blocks on
// its standard input (a pipe kept open here) without a child of its own;
// killed and reaped when dropped.
struct Script {
    std::string dir, path;
    pid_t pid = -1;
    int feed = -1;
    Script(const char *interpreter, const std::string &name, const char *body) {
        char tmpl[] = "/tmp/tavscriptXXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "";
        path = dir + "/" + name;
        std::ofstream(path) << body;
        int in[2];
        if (dir.empty() || pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        const char *argv[] = {interpreter, path.c_str(), nullptr};
        if (posix_spawn(&pid, interpreter, &fa, nullptr, const_cast<char *const *>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        feed = in[1];
        // Running once its command line names the script.
        for (int i = 0; i < 1000 && pid > 0; ++i) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
            std::string line((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            if (line.find(path) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~Script() { end(); }
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (feed >= 0) close(feed);
        feed = -1;
        if (!path.empty()) unlink(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
        path.clear();
        dir.clear();
    }
};

using tavtest::named_child;

// A value of the report text, numbers and texts alike ("" when absent).
std::string value(const std::string &text, const char *key) {
    const std::string k = std::string("\"") + key + "\":";
    const size_t at = text.find(k);
    if (at == std::string::npos) return "";
    const size_t v = at + k.size();
    if (text[v] == '"') return text.substr(v + 1, text.find('"', v + 1) - v - 1);
    return text.substr(v, text.find_first_of(",}", v) - v);
}

std::string own_name(const char *tag, const char *ext) {
    return std::string("tav") + tag + std::to_string(getpid() % 100000) + ext;
}

class Script_ : public tavtest::NoInhibitorOnPath, public ::testing::WithParamInterface<bool> {
protected:
    bool handle() const { return GetParam(); }
    void TearDown() override {
        if (h_) tav_hold_off(h_);
        h_ = nullptr;
        tavtest::NoInhibitorOnPath::TearDown();
    }
    bool take(const std::string &options) {
        if (!handle()) return tav_on(options.c_str()) == 1;
        if (h_) tav_hold_off(h_);
        h_ = tav_hold_on(options.c_str());
        return h_ != nullptr;
    }
    std::string report() const {
        char *r = handle() ? tav_hold_report(h_) : tav_status();
        std::string text = r ? r : "<no report>";
        tav_free_string(r);
        return text;
    }
    // Milliseconds until key reads want, or -1 after timeout_ms.
    long long until(const char *key, const std::string &want, long long timeout_ms) {
        const auto t0 = Clock::now();
        while (value(report(), key) != want) {
            if (ms_since(t0) > timeout_ms) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ms_since(t0);
    }
    tav_hold *h_ = nullptr;
};

TEST_P(Script_, ArgsMatchFindsAScriptByItsName) {
    struct row {
        const char *interpreter, *ext, *body;
    };
    const row rows[] = {
        {"/usr/bin/python3", ".py", "import sys\nsys.stdin.read()\n"},
        {"/bin/bash", ".sh", "read -r line\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.interpreter);
        if (access(r.interpreter, X_OK) != 0) {
            ADD_FAILURE() << r.interpreter << " is missing";
            continue;
        }
        const std::string name = own_name("s", r.ext);
        Script s(r.interpreter, name, r.body);
        ASSERT_GT(s.pid, 0);
        const std::string plain = R"({"mode":"while_process","name":")" + name + "\"";
        ASSERT_FALSE(take(plain + "}")) << "found by its interpreter's name: " << report();
        EXPECT_EQ(std::string(tav_last_error()), "process not found: " + name);
        ASSERT_TRUE(take(plain + R"(,"match":"args"})")) << tav_last_error();
        const pid_t pid = s.pid;
        EXPECT_EQ(value(report(), "pid"), std::to_string(pid));
        s.end();
        EXPECT_GE(until("active", "0", 5000), 0) << "the hold outlived its script: " << report();
        if (handle()) {
            EXPECT_EQ(value(report(), "ended"), "process " + std::to_string(pid) + " ended") << report();
        }
    }
}

TEST_P(Script_, WaitTakesTheHoldBeforeTheProcessStarts) {
    const std::string name = own_name("w", "");
    ASSERT_TRUE(take(R"({"mode":"while_process","any":true,"wait_s":20,"name":")" + name + "\"}"))
        << tav_last_error();
    EXPECT_EQ(value(report(), "active"), "1");
    EXPECT_EQ(value(report(), "pid"), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(value(report(), "active"), "1") << "the wait ended early";
    const pid_t child = named_child(name);
    ASSERT_GT(child, 0);
    const long long found = until("pid", std::to_string(child), 5000);
    EXPECT_GE(found, 0) << "the first process was not followed: " << report();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_GE(until("active", "0", 5000), 0) << report();
    if (handle()) {
        EXPECT_EQ(value(report(), "ended"), "no process named " + name + " is left");
    }
}

TEST_P(Script_, AProcessThatNeverStartsEndsTheHold) {
    const std::string name = own_name("n", "");
    const auto t0 = Clock::now();
    ASSERT_TRUE(take(R"({"mode":"while_process","any":true,"wait_s":0.4,"name":")" + name + "\"}"))
        << tav_last_error();
    EXPECT_GE(until("active", "0", 10000), 0) << report();
    EXPECT_GE(ms_since(t0), 350) << "ended before its wait was over";
    if (handle()) {
        EXPECT_EQ(value(report(), "ended"), "process did not start");
    }
}

INSTANTIATE_TEST_SUITE_P(Holds, Script_, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Handle" : "Default"; });

}  // namespace
