// SPDX-License-Identifier: MIT
// Whole holds on the real platform layer, seen through tav_report: reasons
// made of bytes that are not UTF-8, a retake that fails for want of
// descriptors, the host's SYSTEMD_LOG_* settings, and a host thread cancelled
// while it calls the library.  The runner is in tav_inhibit_util.h.
#include "tav_inhibit_util.h"
#include "tav_reasons.h"

#include <yyjson.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>

namespace {

using namespace tavtest;

// The text member key of the object part ("inhibitor") of tav_report, as
// JSON decodes it; "<no report>" when tav_report failed or gave no such text.
std::string part_text(const char *part, const char *key) {
    char *r = tav_report();
    if (!r) return "<no report: " + std::string(tav_last_error()) + ">";
    std::string out = "<no report>";
    if (yyjson_doc *doc = yyjson_read(r, std::strlen(r), 0)) {
        yyjson_val *v = yyjson_obj_get(yyjson_obj_get(yyjson_doc_get_root(doc), part), key);
        if (yyjson_is_str(v)) out = yyjson_get_str(v);
        else if (yyjson_is_int(v)) out = std::to_string(yyjson_get_sint(v));
        yyjson_doc_free(doc);
    }
    tav_free_string(r);
    return out;
}

// Polls until the report's part member key reads want; false after timeout_ms.
bool wait_part(const char *part, const char *key, const std::string &want, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (part_text(part, key) == want) return true;
        usleep(5000);
    }
    return part_text(part, key) == want;
}

struct reason_case {
    const char *source;
    layout where;
    const char *msg;   // what the stand-in says before it fails (null: not run)
    const char *path;  // PATH, where the program is found (null: unchanged)
    std::string want;  // the reason in the report
};

// Every source of a reason that may hold bytes that are not UTF-8 reaches the
// report escaped, and the report is written.
TEST_F(Inhibit, NonUtf8ReasonsReachTheReport) {
    const std::string latin_dir = kStage + "/d\xe9j\xe0";
    const std::string long_utf8(300, 'x');
    const reason_case cases[] = {
        {"child's words", kFakeAtUsrBin, "Fehler: Zugang \xe4\xf6 verweigert", nullptr,
         "Fehler: Zugang \\xe4\\xf6 verweigert"},
        {"child's refusal", kFakeAtUsrBin, "Failed to inhibit: Access denied \xff", nullptr,
         reason("login_refused", "Access denied \\xff")},
        {"a stray continuation byte and a cut lead byte", kFakeAtUsrBin, "a\x80" "b\xc3", nullptr, "a\\x80b\\xc3"},
        {"a long text is cut whole", kFakeAtUsrBin, long_utf8.c_str(), nullptr, std::string(255, 'x')},
        {"a path", kNoFixedPath, nullptr, latin_dir.c_str(),
         reason("cannot_run", (kStage + "/d\\xe9j\\xe0/systemd-inhibit").c_str(), std::strerror(ENOEXEC))},
    };
    for (const reason_case &c : cases) {
        SCOPED_TRACE(c.source);
        run_isolated(c.where, [&c, &latin_dir] {
            if (c.msg) {
                setenv("TAV_FAKE_MODE", "fail_after", 1);
                setenv("TAV_FAKE_MS", "0", 1);
                setenv("TAV_FAKE_MSG", c.msg, 1);
            }
            if (c.path) {
                make_dirs(latin_dir);
                write_file(latin_dir + "/systemd-inhibit", "", 0755);  // runs as nothing: ENOEXEC
                setenv("PATH", c.path, 1);
            }
            ASSERT_EQ(tav_on(R"({"name":"report"})"), 1) << tav_last_error();
            EXPECT_TRUE(wait_part("inhibitor", "state", "stub", 2000)) << part_text("inhibitor", "state");
            EXPECT_EQ(part_text("inhibitor", "reason"), c.want);
            char *s = tav_status();
            EXPECT_NE(s, nullptr) << tav_last_error();
            tav_free_string(s);
            tav_off();
        });
    }
}

// Fills every free descriptor slot under a low limit; closes them again.
struct descriptor_famine {
    rlimit saved{};
    std::vector<int> fds;
    descriptor_famine() {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        low.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
    }
    void end() {
        for (int fd : fds) close(fd);
        fds.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    ~descriptor_famine() { end(); }
};

// A retake that fails (no descriptors left) keeps the hold's record: stub with
// the failure's reason, what, who and why kept, the error slot untouched; the
// next retake gives logind the hold's name again.  The count of retakes is
// the hold's.
TEST_F(Inhibit, FailedRetakeKeepsTheRecord) {
    run_isolated(kFakeAtUsrBin, [] {
        ASSERT_EQ(tav_on(R"({"name":"nightly backup"})"), 1) << tav_last_error();
        ASSERT_EQ(part_text("inhibitor", "state"), "held");
        const pid_t child = std::atoi(part_text("inhibitor", "pid").c_str());
        ASSERT_GT(child, 0);
        tav_clear_error();
        {
            descriptor_famine famine;
            ASSERT_FALSE(famine.fds.empty());
            kill(child, SIGKILL);
            EXPECT_TRUE(wait_part("inhibitor", "retakes", "1", 3000)) << part_text("inhibitor", "retakes");
            EXPECT_EQ(part_text("inhibitor", "state"), "stub");
            EXPECT_EQ(part_text("inhibitor", "reason"), reason("pipe_failed", std::strerror(EMFILE)));
            EXPECT_EQ(part_text("inhibitor", "what"), "idle:sleep");
            EXPECT_EQ(part_text("inhibitor", "who"), "velmora-tavrin");
            EXPECT_EQ(part_text("inhibitor", "why"), "nightly backup");
            EXPECT_EQ(part_text("inhibitor", "losses"), "1");
            EXPECT_STREQ(tav_last_error(), "");
            famine.end();
        }
        // Retaken on the back-off (1 s, then 2 s) with the hold's name.
        EXPECT_TRUE(wait_part("inhibitor", "state", "held", 5000)) << part_text("inhibitor", "reason");
        const std::vector<fake_run> runs = read_runs();
        ASSERT_GE(runs.size(), 2u);
        ASSERT_GE(runs.back().args.size(), 7u);
        EXPECT_EQ(runs.back().args[6], "nightly backup");
        EXPECT_STREQ(tav_last_error(), "");
        tav_off();
        EXPECT_EQ(part_text("inhibitor", "retakes"), "0");
        ASSERT_EQ(tav_on(nullptr), 1);
        EXPECT_EQ(part_text("inhibitor", "retakes"), "0");
        tav_off();
    });
}

// The host's SYSTEMD_LOG_* settings never reach systemd-inhibit (a debug
// level would turn its one line of refusal, the reason, into a log line).
TEST_F(Inhibit, HostLogSettingsDoNotReachTheChild) {
    run_isolated(kFakeAtUsrBin, [] {
        setenv("TAV_FAKE_MODE", "fail_after", 1);
        setenv("TAV_FAKE_MS", "0", 1);
        setenv("TAV_FAKE_MSG", "the first line of the fake", 1);
        setenv("SYSTEMD_LOG_LEVEL", "debug", 1);
        setenv("SYSTEMD_LOG_TARGET", "console", 1);
        ASSERT_EQ(tav_on(nullptr), 1);
        EXPECT_TRUE(wait_part("inhibitor", "state", "stub", 2000));
        tav_off();
        const std::vector<fake_run> runs = read_runs();
        ASSERT_GE(runs.size(), 1u);
        // The stand-in logs the SYSTEMD_LOG_* variables it was given: none.
        EXPECT_EQ(runs[0].env_log, "");
        EXPECT_EQ(part_text("inhibitor", "reason"), "");  // the hold is over
        ASSERT_EQ(tav_on(nullptr), 1);
        EXPECT_TRUE(wait_part("inhibitor", "state", "stub", 2000));
        EXPECT_EQ(part_text("inhibitor", "reason"), "the first line of the fake");
        tav_off();
    });
}

std::atomic<bool> g_stop_caller{false};

// A host thread that takes and ends holds until it is cancelled.
void *busy_caller(void *) {
    while (!g_stop_caller.load()) {
        tav_on(R"({"mode":"minutes","minutes":5})");
        char *s = tav_report();
        tav_free_string(s);
        tav_off();
        int state = -1;
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);  // the library gave the caller's back
        if (state != PTHREAD_CANCEL_ENABLE) return reinterpret_cast<void *>(1);
        pthread_testcancel();
    }
    return nullptr;
}

// pthread_cancel of a thread that keeps calling the library never wedges it:
// the cancel acts outside, the lock is free, nothing half taken is left.
TEST_F(Inhibit, CancelledCallerLeavesNothingHeld) {
    run_isolated(kFakeAtUsrBin, [] {
        for (int round = 0; round < 20; ++round) {
            pthread_t t;
            ASSERT_EQ(pthread_create(&t, nullptr, busy_caller, nullptr), 0);
            usleep(static_cast<useconds_t>(1000 + round * 7919 % 20000));
            pthread_cancel(t);
            void *rv = nullptr;
            ASSERT_EQ(pthread_join(t, &rv), 0);
            EXPECT_EQ(rv, PTHREAD_CANCELED);
            // Whatever the thread left is ended by the next call, which works.
            EXPECT_EQ(tav_off(), 1);
            EXPECT_EQ(part_text("inhibitor", "state"), "none");
            expect_no_children();
        }
        ASSERT_EQ(tav_on(nullptr), 1) << tav_last_error();
        EXPECT_EQ(part_text("inhibitor", "state"), "held");
        tav_off();
    });
}

}  // namespace
