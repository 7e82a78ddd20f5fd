#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shipped unit example (data/examples/tavrin-job.service) through
# "systemd-analyze verify", as shipped and with its User= line taken in.
# verify also checks that ExecStart's program exists, and /usr/bin/tavrin
# need not be installed here: the copies run TAVRIN (or true) in its place.
# Any word from verify about the unit fails the check, since it only warns of
# an unknown or unparsable setting and exits 0.
#
#   tests/install/check_service_example.sh UNIT [TAVRIN]
#
# Exits 77 (skipped) without systemd-analyze, unless CI=true.
set -euo pipefail
fail() { echo "check_service_example: $*" >&2; exit 1; }
[ $# -ge 1 ] || { echo "usage: $0 UNIT [TAVRIN]" >&2; exit 2; }
unit=$1
stand_in=$(readlink -f "${2:-$(type -P true)}")
if ! command -v systemd-analyze >/dev/null; then
    [ "${CI:-}" = true ] && fail "systemd-analyze is missing (bash scripts/setup.sh test installs systemd)"
    echo "check_service_example: systemd-analyze is missing; skipped"
    exit 77
fi
grep -q '^ExecStart=/usr/bin/tavrin ' "$unit" || fail "$unit does not start /usr/bin/tavrin: $(grep -n ExecStart "$unit")"
grep -q '^#User=' "$unit" || fail "$unit has no commented User= line to take in"

work=$(mktemp -d /tmp/tav-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
name=$(basename "$unit")
# The case, and the sed script that makes its copy.
cases=(
    "as-shipped    s|^ExecStart=/usr/bin/tavrin |ExecStart=$stand_in |"
    "with-user     s|^ExecStart=/usr/bin/tavrin |ExecStart=$stand_in |;s|^#User=|User=|"
)
for c in "${cases[@]}"; do
    read -r case script <<<"$c"
    mkdir "$work/$case"
    sed "$script" "$unit" >"$work/$case/$name"
    out=$(cd "$work/$case" && systemd-analyze verify --man=no "$name" 2>&1) ||
        fail "$case: systemd-analyze verify failed: $out"
    # Only what it says of this unit: a host's own units may draw warnings.
    ! grep -F "$name" <<<"$out" || fail "$case: systemd-analyze verify warns (above)"
    echo "ok   $case"
done
echo "service example: ok"
