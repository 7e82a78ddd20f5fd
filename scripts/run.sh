#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The run command: installs what building and running needs and is missing
# (scripts/setup.sh run), builds the tavrin tool in the checkout's build/
# (configuring only when build/ has not been configured yet), then runs it
# with the given arguments in the directory it was started from, e.g.
#   bash scripts/run.sh -t 45m
#   bash ~/src/velmora_tavrin/scripts/run.sh -- make -j8   # make runs here
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

# run.sh's own part of the help comes first, then tavrin's.
case ${1:-} in
    -h | --help)
        cat <<EOF
scripts/run.sh: installs what building tavrin needs and is missing
(scripts/setup.sh run, as root), builds it in $top/build,
then runs it with the options given, in the directory run.sh was started from:
a COMMAND runs there and relative paths (a --json-file) are the caller's.
usage: bash scripts/run.sh [tavrin options] [-- COMMAND [ARG...]]

EOF
        ;;
esac

bash "$top/scripts/setup.sh" run >&2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The tests are left out here: their tool chain is not installed for running.
# scripts/test.sh turns them on again in the same tree.
if [ ! -f "$top/build/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$top/build" -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=OFF >"$log" 2>&1 ||
        { cat "$log" >&2; echo "run: configuring $top/build failed (above)" >&2; exit 1; }
fi
cmake --build "$top/build" -j"$(nproc 2>/dev/null || echo 2)" --target tavrin >"$log" 2>&1 ||
    { cat "$log" >&2; echo "run: building tavrin in $top/build failed (above)" >&2; exit 1; }
rm -f "$log"
trap - EXIT
# Only the build happened in the checkout; this shell never left the caller's
# directory, so tavrin and its COMMAND start where the user stands.
exec "$top/build/tools/tavrin" "$@"
