#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing (scripts/setup.sh test), then
# configures, builds and runs every test in three builds: plain,
# ThreadSanitizer, and AddressSanitizer+UndefinedBehaviorSanitizer.  Warnings
# are errors.  The Debian package and venv tests run in the plain build only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh test

jobs=$(nproc 2>/dev/null || echo 2)
run_build() {
    local dir=$1
    shift
    # Tests on explicitly: scripts/run.sh may have configured build/ without them.
    cmake -S . -B "$dir" -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_build build
run_build build-tsan -DVELMORA_TAVRIN_SANITIZE=thread
run_build build-asan -DVELMORA_TAVRIN_SANITIZE=address
# A bounded fuzz run of tav_on (clang, libFuzzer+ASan+UBSan) in build-fuzz/.
bash scripts/fuzz.sh 60
echo "all tests passed"
