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

# Run as root in someone's clone (sudo the first time, for the installs), the
# build is still the clone owner's: built as that user, so that the owner's
# later runs can write build/.  tavrin itself runs as root, as asked.
as_owner=()
owner=$(stat -c %u "$top")
if [ "$(id -u)" -eq 0 ] && [ "$owner" != 0 ]; then
    as_owner=(setpriv --reuid="$owner" --regid="$(stat -c %g "$top")" --clear-groups --)
    # What an earlier run as root left there goes back to the owner.
    [ ! -e "$top/build" ] || chown -R --no-dereference "$owner:$(stat -c %g "$top")" "$top/build"
elif [ -e "$top/build" ]; then
    # The install step as root writes its manifest there, which no build needs.
    stranger=$(find "$top/build" ! -user "$(id -u)" ! -name 'install_manifest*.txt' -print -quit 2>/dev/null || true)
    if [ -n "$stranger" ]; then
        echo "run: $top/build holds files that are not yours ($stranger, owned by $(stat -c %U "$stranger")):" \
             "a run as another user (sudo?) left them" >&2
        echo "run: give them back (sudo chown -R $(id -un): $top/build) or remove build/, then run again" >&2
        exit 1
    fi
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
# The tests are left out here: their tool chain is not installed for running.
# scripts/test.sh turns them on again in the same tree.
if [ ! -f "$top/build/CMakeCache.txt" ]; then
    "${as_owner[@]}" cmake -S "$top" -B "$top/build" -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=OFF \
        >"$log" 2>&1 ||
        { cat "$log" >&2; echo "run: configuring $top/build failed (above)" >&2; exit 1; }
fi
# What "cmake --install build" installs is built too: the library, the tool
# and its man page.
"${as_owner[@]}" cmake --build "$top/build" -j"$(nproc 2>/dev/null || echo 2)" \
    --target velmora_tavrin tavrin tavrin_man >"$log" 2>&1 ||
    { cat "$log" >&2; echo "run: building tavrin in $top/build failed (above)" >&2; exit 1; }
rm -f "$log"
trap - EXIT
# Only the build happened in the checkout; this shell never left the caller's
# directory, so tavrin and its COMMAND start where the user stands.
exec "$top/build/tools/tavrin" "$@"
