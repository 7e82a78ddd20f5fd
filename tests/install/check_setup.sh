#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the split of scripts/setup.sh without installing anything: with stand-in
# dpkg-query (nothing installed), apt-get (records its calls) and id (not root)
# first on PATH, "run" must ask for no package of the test tool chain, and
# "test" must name the packaging and test tools that it would install.
#
# Environment: TAV_SOURCE_DIR.
set -euo pipefail
work=$(mktemp -d /tmp/tav-setup.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_setup: $*" >&2; exit 1; }

mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "$*" >>"%s/apt.log"\n' "$work" >"$work/bin/apt-get"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH

rc=0
bash "$TAV_SOURCE_DIR/scripts/setup.sh" run >"$work/run.out" 2>&1 || rc=$?
for p in clang libgtest-dev libbenchmark-dev lintian python3-venv scdoc xvfb libtsan2; do
    ! grep -qw -- "$p" "$work/run.out" || fail "setup.sh run asks for $p: $(cat "$work/run.out")"
done
# Whatever the build itself lacks on this machine, it is all "run" may name.
[ $rc -eq 0 ] || grep -q '^setup: missing:' "$work/run.out" || fail "setup.sh run failed: $(cat "$work/run.out")"

rc=0
bash "$TAV_SOURCE_DIR/scripts/setup.sh" test >"$work/test.out" 2>&1 || rc=$?
[ $rc -eq 1 ] || fail "setup.sh test as non-root with packages missing gave $rc"
for p in lintian dpkg-dev file fakeroot python3-venv python3-setuptools python3-wheel scdoc groff-base \
         libtsan2 libclang-rt-14-dev xvfb dbus gnome-session-bin gnome-settings-daemon mutter dconf-cli xdotool \
         libxss1 x11-xserver-utils; do
    grep -qw -- "$p" "$work/test.out" || fail "setup.sh test does not name $p: $(cat "$work/test.out")"
done
[ ! -e "$work/apt.log" ] || fail "apt-get was run without root: $(cat "$work/apt.log")"
echo "setup split: ok"
