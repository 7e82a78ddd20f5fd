#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run command: installs what building and running needs and is missing
# (scripts/setup.sh run), builds the tavrin tool in build/
# (configuring only when build/ has not been configured yet), then runs it
# with the given arguments, e.g.  bash scripts/run.sh -t 45m
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh run >&2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The tests are left out here: their tool chain is not installed for running.
# scripts/test.sh turns them on again in the same tree.
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=OFF >"$log" 2>&1 ||
        { cat "$log" >&2; exit 1; }
fi
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target tavrin >"$log" 2>&1 || { cat "$log" >&2; exit 1; }
rm -f "$log"
trap - EXIT
exec build/tools/tavrin "$@"
