// SPDX-License-Identifier: MIT
// The hold record and its lock, against the fake platform layer: many threads
// at once (tav_on in every mode, tav_off and tav_status at random, while the
// watched fake processes come and go and the watcher ends holds by itself;
// meant to be run under ThreadSanitizer too), and the display part taken and
// released with the hold.  The error slot is not read under the threads: it
// is shared and unguarded, meaningful only to a caller with no other call
// running.
#include "core_test.h"
#include "velmora_tavrin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 6;
constexpr int kProcs = 8;
constexpr int kFirstPid = 5001;
constexpr auto kRunFor = std::chrono::seconds(3);

std::vector<std::string> option_texts() {
    std::vector<std::string> v = {
        "",
        "{}",
        R"({"keep_display":true,"name":"n1"})",
        R"({"mode":"minutes","seconds":0})",
        R"({"mode":"minutes","seconds":0,"name":"job"})",
        R"({"mode":"minutes","seconds":1,"name":"job"})",
        R"({"mode":"minutes","minutes":0.001})",
        R"({"mode":"minutes","minutes":30,"keep_display":1})",
        // Requests that fail in the options reader.
        R"({"mode":"bogus"})",
        R"({"mode":"while_pid","pid":-1})",
        "[",
        R"({"mode":"while_process","name":"nosuch"})",
    };
    for (int i = 0; i < kProcs; ++i) {
        v.push_back(R"({"mode":"while_pid","pid":)" + std::to_string(kFirstPid + i) + "}");
        v.push_back(R"({"mode":"while_process","name":"proc)" + std::to_string(i) + "\"}");
    }
    return v;
}

// Empty when the report is well formed and its members agree with each other;
// otherwise what is wrong with it.
std::string check_report(const std::string &text) {
    const coretest::Report r = coretest::parse_report(text);
    if (!r.ok) return "unparsable report: " + text;
    if (r.platform != "linux") return "platform: " + text;
    if (r.active == 0) {
        if (text != coretest::kResetReport) return "inactive but not reset: " + text;
        return "";
    }
    if (r.active != 1) return "active not 0/1: " + text;
    if (r.mechanism != "systemd-inhibit") return "mechanism: " + text;
    if (r.keep_display != 0 && r.keep_display != 1) return "keep_display: " + text;
    const bool bound = r.mode == "while_pid" || r.mode == "while_process";
    if (bound) {
        if (r.pid < kFirstPid || r.pid >= kFirstPid + kProcs) return "pid of a bound hold: " + text;
        if (r.remaining_s != 0) return "remaining_s of a bound hold: " + text;
        if (r.mode == "while_process" && r.name != "proc" + std::to_string(r.pid - kFirstPid))
            return "name of while_process: " + text;
    } else if (r.mode == "minutes") {
        if (r.pid != 0 || r.remaining_s < 0 || r.remaining_s > 1800) return "minutes: " + text;
    } else if (r.mode == "indefinite") {
        if (r.pid != 0 || r.remaining_s != 0) return "indefinite: " + text;
    } else {
        return "mode: " + text;
    }
    if (r.mode != "while_process" && r.name != "" && r.name != "n1" && r.name != "job") return "name: " + text;
    return "";
}

// check_report for a detailed report: its status members, and an inhibitor
// part that names the same hold (a copy mixing two holds would not).
std::string check_detailed(const std::string &text) {
    const size_t at = text.find(R"(,"inhibitor":{)");
    if (at == std::string::npos) return "no inhibitor part: " + text;
    const std::string status = text.substr(0, at) + "}";
    if (std::string bad = check_report(status); !bad.empty()) return bad;
    const coretest::Report r = coretest::parse_report(status);
    const std::string why = r.active ? (r.name.empty() ? "keep-awake" : r.name) : "";
    if (text.find(R"("why":")" + why + "\"", at) == std::string::npos) return "inhibitor of another hold: " + text;
    return "";
}

struct WorkerResult {
    long ons = 0, ons_ok = 0, offs = 0, reports = 0;
    std::string bad;  // the first bad report, if any
};

// One worker: tav_on, tav_off, tav_status and tav_report at random until
// stop, checking every report it gets.
void run_worker(const std::vector<std::string> &options, unsigned seed, const std::atomic<bool> &stop,
                WorkerResult &res) {
    std::mt19937 rng(seed);
    while (!stop.load()) {
        const unsigned pick = rng() % 100;
        if (pick < 45) {
            const std::string &o = options[rng() % options.size()];
            ++res.ons;
            // The empty text stands for NULL half of the time.
            res.ons_ok += tav_on(o.empty() && (rng() & 1) ? nullptr : o.c_str());
        } else if (pick < 60) {
            tav_off();
            ++res.offs;
        } else if (pick < 80) {
            const std::string text = coretest::status_text();
            ++res.reports;
            if (res.bad.empty()) res.bad = check_report(text);
        } else {
            const std::string text = coretest::report_text();
            ++res.reports;
            if (res.bad.empty()) res.bad = check_detailed(text);
        }
        if (rng() % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    }
}

// The watched processes come and go until stop.
void churn_processes(const std::atomic<bool> &stop) {
    std::mt19937 rng(7);
    while (!stop.load()) {
        fake::set_alive(kFirstPid + static_cast<int>(rng() % kProcs), rng() % 2 == 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 4000));
    }
}

// Waits until count threads have finished; a deadlock would otherwise hang
// the test run, so after 60 s it aborts.
void await_finished(const std::atomic<int> &finished, int count) {
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (finished.load() < count) {
        if (Clock::now() > give_up) {
            std::fprintf(stderr, "threads still inside the library after 60 s: deadlock\n");
            std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The workers' results against the fake's counters: at most one hold at a
// time, every successful tav_on one successful take, all released.
void expect_consistent(const std::vector<WorkerResult> &results) {
    long ons = 0, ons_ok = 0, offs = 0, reports = 0;
    for (const WorkerResult &r : results) {
        EXPECT_EQ(r.bad, "");
        ons += r.ons;
        ons_ok += r.ons_ok;
        offs += r.offs;
        reports += r.reports;
    }
    const fake::Counts c = fake::counts();
    EXPECT_LE(c.max_held, 1);
    EXPECT_EQ(c.overlaps, 0) << "inhibitor calls ran at the same time";
    EXPECT_EQ(c.held, 0);
    EXPECT_EQ(c.takes - c.failed_takes, c.effective_releases);
    EXPECT_EQ(ons_ok, c.takes - c.failed_takes) << "a successful tav_on is exactly a successful take";
    EXPECT_GT(ons_ok, 0);
    EXPECT_GT(c.failed_takes, 0);
    std::printf("tav_on %ld (%ld held), tav_off %ld, tav_status %ld, takes %d, releases %d\n", ons, ons_ok, offs,
                reports, c.takes, c.effective_releases);
}

TEST(Concurrency, ManyThreadsKeepAtMostOneHoldAndConsistentReports) {
    tav_off();
    fake::reset();
    fake::use_real_clock();
    fake::set_fail_every(13);  // some takes fail, through the error slot
    for (int i = 0; i < kProcs; ++i) fake::add_process("proc" + std::to_string(i), kFirstPid + i, i % 2 == 0);
    const std::vector<std::string> options = option_texts();
    const int baseline = coretest::thread_count();

    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::vector<WorkerResult> results(kWorkers);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            run_worker(options, 1000 + static_cast<unsigned>(w), stop, results[w]);
            finished.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        churn_processes(stop);
        finished.fetch_add(1);
    });

    std::this_thread::sleep_for(kRunFor);
    stop.store(true);
    await_finished(finished, kWorkers + 1);
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(tav_off(), 1);
    EXPECT_EQ(coretest::status_text(), coretest::kResetReport);
    expect_consistent(results);
    EXPECT_EQ(coretest::wait_thread_count(baseline, 2000), baseline);
}

// ---- the display part, taken and released with the hold ----------------------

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
