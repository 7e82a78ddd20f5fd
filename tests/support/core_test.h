/* SPDX-License-Identifier: MIT */
// The preamble of the hold-core test files (tests/core/), written once: the
// fixture and report helpers, the fake platform layer, the library's private
// names, its reasons and the fault seam.
#ifndef TAV_CORE_TEST_H
#define TAV_CORE_TEST_H

#include "core_fixture.h"
#include "fake_platform.h"
#include "tav_internal.h"
#include "tav_reasons.h"
#include "tav_sys_fail.h"

#include <gtest/gtest.h>

using coretest::eventually;
using coretest::kResetReport;
using coretest::kNoPower;
using coretest::mechanism;
using coretest::parse_report;
using coretest::report_text;
using coretest::settle;
using coretest::status_text;
using tavtest::reason;

#endif
