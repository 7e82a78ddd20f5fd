#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tree without the tavrin tool: configures the source with
# VELMORA_TAVRIN_BUILD_TOOLS=OFF into a temporary build, checks that it names
# no tool (no tavrin target, none of the tool's tests), builds the library and
# the test programs that take the tool in when it is there (the portal's, whose
# tool case then skips), and runs the library's export check and the PATH search
# tests in it.
#
# Environment: TAV_SOURCE_DIR, CC, CXX, CMAKE.
set -euo pipefail
: "${CMAKE:=cmake}" "${CC:=cc}" "${CXX:=c++}"
ctest=$(dirname "$CMAKE")/ctest
[ -x "$ctest" ] || ctest=ctest
unset LD_LIBRARY_PATH LD_PRELOAD

work=$(mktemp -d /tmp/tav-notool.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "check_no_tool: $*" >&2; exit 1; }
step() { echo "-- $*"; }

step "configure without the tool"
"$CMAKE" -S "$TAV_SOURCE_DIR" -B "$work/build" -DVELMORA_TAVRIN_BUILD_TOOLS=OFF -DVELMORA_TAVRIN_BUILD_BENCH=OFF \
    -DVELMORA_TAVRIN_BUILD_TESTS=ON -DVELMORA_TAVRIN_WERROR=ON \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; fail "the tree does not configure without the tool"; }

step "it names no tool"
"$CMAKE" --build "$work/build" --target help >"$work/targets.txt"
! grep -Eq '^\.\.\. tavrin( |$)' "$work/targets.txt" || fail "a tavrin target exists"
"$ctest" --test-dir "$work/build" -N >"$work/tests.txt"
! grep -q 'tavrin_tool' "$work/tests.txt" || { cat "$work/tests.txt"; fail "the tool's tests are listed"; }

step "build the library and the tests that take the tool in"
"$CMAKE" --build "$work/build" -j"$(nproc)" --target velmora_tavrin tav_path_tests tav_portal_tests \
    >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "it does not build without the tool"; }
"$work/build/tests/tav_portal_tests" --gtest_list_tests | grep -q TavrinTellsTheGrant ||
    fail "the portal tests lost their tool case"

step "run the export check and the PATH search tests"
"$ctest" --test-dir "$work/build" -R '^(path|exports)$' --output-on-failure ||
    fail "the tests fail without the tool"
echo "no_tool: ok"
