// SPDX-License-Identifier: MIT
// The battery rules against the real upowerd, its power supplies mocked by
// umockdev (tests/e2e/upower_bed.py), beside the real systemd-logind of
// tests/e2e/with-logind.sh: for the default hold and a handle hold alike,
// an "ac_only" hold's inhibitor leaves logind's list when the mocked
// adapter goes offline and is listed again when it returns, and a
// "battery_floor" hold's only below its floor; without UPower a rule holds
// nothing back.
#include "tav_logind_util.h"
#include "upower_bed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace tave2e;

// How long UPower's news may take to reach the hold and logind's list.
constexpr long long kSeenMs = 5000;

// Inhibitors of logind's list named why.
int listed(const char *why) {
    const Listing l = list_inhibitors();
    int n = 0;
    for (const Inhibitor &i : l.items) n += i.why == why && i.who == "velmora-tavrin";
    return n;
}

// A hold of either kind, read through its own detailed report.
class Power : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!std::getenv("TAV_E2E_LOGIND")) GTEST_SKIP() << "needs tests/e2e/with-logind.sh";
    }
    void TearDown() override {
        if (h_) tav_hold_off(h_);
        h_ = nullptr;
        tav_off();
        bed_.stop();
    }
    // Starts the bed; false (the test skipped, or failed under CI=true)
    // when upowerd or umockdev is missing.
    bool start_bed(bool ac, int percent) {
        if (bed_.start(ac, percent)) return true;
        const char *ci = std::getenv("CI");
        if (bed_.missing && !(ci && std::strcmp(ci, "true") == 0)) {
            skipped_ = true;
            return false;
        }
        ADD_FAILURE() << "the UPower bed did not start: " << bed_.error;
        return false;
    }
    bool take(const char *options) {
        if (!GetParam()) return tav_on(options) == 1;
        h_ = tav_hold_on(options);
        return h_ != nullptr;
    }
    std::string report() const {
        char *r = GetParam() ? tav_hold_report(h_) : tav_report();
        std::string text = r ? r : "<no report>";
        tav_free_string(r);
        return text;
    }
    std::string part(const char *obj, const char *key) const {
        const std::string text = report();
        const size_t at = text.find(std::string("\"") + obj + "\":{");
        if (at == std::string::npos) return "";
        const std::string k = std::string("\"") + key + "\":";
        const size_t i = text.find(k, at);
        if (i == std::string::npos || i > text.find('}', at)) return "";
        const size_t v = i + k.size();
        if (text[v] == '"') return text.substr(v + 1, text.find('"', v + 1) - v - 1);
        return text.substr(v, text.find_first_of(",}", v) - v);
    }
    tavtest::UpowerBed bed_;
    tav_hold *h_ = nullptr;
    bool skipped_ = false;
};

TEST_P(Power, AcOnlyLetsGoOnBatteryAndTakesAgainOnMains) {
    if (!start_bed(true, 80)) {
        if (skipped_) GTEST_SKIP() << bed_.error;
        return;
    }
    ASSERT_TRUE(take(R"({"name":"power-ac","ac_only":true})")) << tav_last_error();
    ASSERT_GE(wait_ms([&] { return part("power", "source") == "ac"; }, kSeenMs), 0) << report();
    ASSERT_GE(wait_ms([] { return listed("power-ac") == 1; }, kSeenMs), 0) << describe(list_inhibitors());

    ASSERT_TRUE(bed_.set_ac(false)) << bed_.error;
    const long long paused = wait_ms([&] { return part("inhibitor", "state") == "paused"; }, kSeenMs);
    ASSERT_GE(paused, 0) << report();
    tave2e::report("paused after the adapter went offline", paused);
    EXPECT_EQ(part("inhibitor", "reason"), "on battery, 80 %");
    EXPECT_EQ(part("power", "source"), "battery");
    EXPECT_GE(wait_ms([] { return listed("power-ac") == 0; }, kSeenMs), 0)
        << "logind still lists it: " << describe(list_inhibitors());

    ASSERT_TRUE(bed_.set_ac(true)) << bed_.error;
    const long long back = wait_ms([] { return listed("power-ac") == 1; }, kSeenMs);
    ASSERT_GE(back, 0) << report() << describe(list_inhibitors());
    tave2e::report("listed again after the adapter came back", back);
    EXPECT_GE(wait_ms([&] { return part("inhibitor", "state") == "held"; }, kSeenMs), 0) << report();
    EXPECT_EQ(part("inhibitor", "losses"), "0");
}

TEST_P(Power, BatteryFloorLetsGoOnlyBelowIt) {
    if (!start_bed(false, 50)) {
        if (skipped_) GTEST_SKIP() << bed_.error;
        return;
    }
    ASSERT_TRUE(take(R"({"name":"power-floor","battery_floor":20})")) << tav_last_error();
    ASSERT_GE(wait_ms([&] { return part("power", "percent") == "50"; }, kSeenMs), 0) << report();
    ASSERT_GE(wait_ms([] { return listed("power-floor") == 1; }, kSeenMs), 0) << describe(list_inhibitors());
    EXPECT_EQ(part("power", "source"), "battery");

    ASSERT_TRUE(bed_.set_percent(25)) << bed_.error;
    ASSERT_GE(wait_ms([&] { return part("power", "percent") == "25"; }, kSeenMs), 0) << report();
    EXPECT_EQ(part("inhibitor", "state"), "held");
    EXPECT_EQ(listed("power-floor"), 1);

    ASSERT_TRUE(bed_.set_percent(10)) << bed_.error;
    ASSERT_GE(wait_ms([&] { return part("inhibitor", "state") == "paused"; }, kSeenMs), 0) << report();
    EXPECT_EQ(part("inhibitor", "reason"), "on battery, 10 %");
    EXPECT_GE(wait_ms([] { return listed("power-floor") == 0; }, kSeenMs), 0) << describe(list_inhibitors());

    // Plugged in below the floor: on mains, taken again.
    ASSERT_TRUE(bed_.set_ac(true)) << bed_.error;
    EXPECT_GE(wait_ms([] { return listed("power-floor") == 1; }, kSeenMs), 0) << report();
}

// UPower leaving the bus leaves the source unknown: the hold acts as on
// mains power, and takes its rule up again once UPower is back.
TEST_P(Power, WithoutUpowerTheRuleHoldsNothingBack) {
    if (!start_bed(false, 60)) {
        if (skipped_) GTEST_SKIP() << bed_.error;
        return;
    }
    ASSERT_TRUE(take(R"({"name":"power-gone","ac_only":true})")) << tav_last_error();
    ASSERT_GE(wait_ms([&] { return part("inhibitor", "state") == "paused"; }, kSeenMs), 0) << report();
    ASSERT_TRUE(bed_.stop_upower()) << bed_.error;
    ASSERT_GE(wait_ms([&] { return part("power", "source") == "unknown"; }, kSeenMs), 0) << report();
    EXPECT_NE(part("power", "reason"), "");
    EXPECT_GE(wait_ms([] { return listed("power-gone") == 1; }, kSeenMs), 0) << report();
    ASSERT_TRUE(bed_.start_upower()) << bed_.error;
    EXPECT_GE(wait_ms([&] { return part("inhibitor", "state") == "paused"; }, kSeenMs), 0) << report();
    EXPECT_GE(wait_ms([] { return listed("power-gone") == 0; }, kSeenMs), 0) << describe(list_inhibitors());
}

INSTANTIATE_TEST_SUITE_P(Holds, Power, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Handle" : "Default"; });

}  // namespace
