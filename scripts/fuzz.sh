#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fuzzes tav_on for a bounded time: scripts/fuzz.sh [SECONDS] (default 60).
# Configures and builds the libFuzzer target with clang in $TAV_FUZZ_BUILD
# (default build-fuzz/), runs it on a copy of fuzz/corpus/ in a temporary
# directory, and fails when it finds a crash; the crashing inputs are kept in
# $TAV_FUZZ_BUILD/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${TAV_FUZZ_BUILD:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_FUZZ=ON \
    -DVELMORA_TAVRIN_BUILD_TESTS=OFF -DVELMORA_TAVRIN_BUILD_TOOLS=OFF -DVELMORA_TAVRIN_INSTALL=OFF >/dev/null
cmake --build "$build" --target tav_fuzz_on -j"$(nproc 2>/dev/null || echo 2)"

work=$(mktemp -d /tmp/tav-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/* "$work/"
mkdir -p "$build/artifacts"
echo "fuzz: running tav_fuzz_on for ${seconds}s"
if ! "$build/fuzz/tav_fuzz_on" "$work" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/" 2>"$build/fuzz.log"; then
    tail -n 60 "$build/fuzz.log" >&2
    echo "fuzz: crash found; inputs in $build/artifacts/" >&2
    exit 1
fi
grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done' "$build/fuzz.log" || true
echo "fuzz: no crash in ${seconds}s"
