#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the benchmarks (not part of the test run): bash scripts/bench.sh
# Builds a Release tree in $TAV_BENCH_BUILD (default build-bench/), runs
# tav_bench (as root, in a private mount namespace of its own), its logind
# part under tests/e2e/with-logind.sh (and there the handle holds' figures,
# tav_holds_bench, and the power follower's wake-ups, tav_power_bench), its
# portal part under tests/e2e/with-session.sh --portal, and the
# resident-memory probe; then
# prints the result table and redraws bench/find_process.svg; last, the
# Python package's import cost (bench/python_import.py).  Results stay in
# $TAV_BENCH_BUILD/results/.  Extra arguments go to tav_bench (for example
# --benchmark_filter=status).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${TAV_BENCH_BUILD:-build-bench}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_BENCH=ON \
    -DVELMORA_TAVRIN_BUILD_TESTS=OFF -DVELMORA_TAVRIN_BUILD_TOOLS=ON -DVELMORA_TAVRIN_INSTALL=OFF >/dev/null
cmake --build "$build" --target tav_bench tav_grace_bench tav_lookup_bench tav_rss_probe tavrin tav_fake_screensaver tav_fake_inhibit -j"$(nproc 2>/dev/null || echo 2)"

out=$build/results
rm -rf "$out"
mkdir -p "$out"
bench=$build/bench/tav_bench
"$bench" --benchmark_out="$out/main.json" --benchmark_out_format=json "$@"
if ! bash tests/e2e/with-logind.sh "$bench" --benchmark_out="$out/logind.json" --benchmark_out_format=json; then
    echo "bench: the logind part did not run (see above)" >&2
fi
# The handle holds beside a plain sd-bus client of logind's, under the
# logind harness.
cmake --build "$build" --target tav_holds_bench -j"$(nproc 2>/dev/null || echo 2)"
if ! bash tests/e2e/with-logind.sh "$build/bench/tav_holds_bench" --benchmark_out="$out/holds.json" \
    --benchmark_out_format=json | tee "$out/holds.txt"; then
    echo "bench: the handle holds' figures were not made (see above)" >&2
fi
# The power follower's wake-ups while the power source stays as it is: the
# real upowerd over umockdev's supplies, then none, then no system bus.
cmake --build "$build" --target tav_power_bench -j"$(nproc 2>/dev/null || echo 2)"
if ! bash tests/e2e/with-logind.sh "$build/bench/tav_power_bench" | tee "$out/power.txt"; then
    echo "bench: the power follower's figures were not made, or it woke (see above)" >&2
fi
# The portal's figures: this program as its sandboxed caller in a desktop
# session that offers it.
if ! TAV_FAKE_SCREENSAVER=$PWD/$build/tests/standins/tav_fake_screensaver bash tests/e2e/with-session.sh --portal \
    tests/e2e/sandbox.sh "$PWD/$bench" --benchmark_out="$PWD/$out/portal.json" --benchmark_out_format=json; then
    echo "bench: the portal part did not run (see above)" >&2
fi
for _ in 1 2 3 4 5; do "$build/bench/tav_rss_probe" >>"$out/rss.txt"; done
# The grace's wait for a new process, each way against 2,000 and 6,000
# paused children (CPU ms per second of waiting).
"$build/bench/tav_grace_bench" --benchmark_out="$out/grace.json" --benchmark_out_format=json >"$out/grace.txt"
# The lookup by any argument beside the lookup by name, up to 10,000 paused
# children.
"$build/bench/tav_lookup_bench" --benchmark_out="$out/lookup_match.json" --benchmark_out_format=json \
    >"$out/lookup_match.txt"

{
    echo "$(nproc) cores, $(date -u +%Y-%m-%d), $(uname -r)"
    echo
    python3 bench/report.py "$out" --svg bench/find_process.svg
} | tee "$out/table.md"

# The Python package's import cost beside the interpreter's own start
# (Debian's python3 where it is there: the one the package is installed for).
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" bench/python_import.py | tee "$out/python_import.md"

# The tool's start beside systemd-inhibit's, without a login manager (stub)
# and with the real logind.
"$python" bench/tool_start.py --tavrin "$build/tools/tavrin" | tee "$out/tool_start.md"
bash tests/e2e/with-logind.sh "$python" bench/tool_start.py --tavrin "$PWD/$build/tools/tavrin" |
    tee "$out/tool_start_logind.md" || echo "bench: the tool's start under logind did not run (see above)" >&2
