#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program against a private D-Bus system bus and systemd-logind.
#
#   tests/e2e/with-logind.sh TEST_PROGRAM [ARGS...]
#
# The script re-runs itself in new mount and pid namespaces (unshare) and
# mounts an empty tmpfs on /run there, so the host's /run, bus and logind are
# hidden and parallel runs never meet.  It then runs the program twice:
#   1. with TAV_E2E_NOLOGIND=1 and GTEST_FILTER='NoLogind*', before any bus
#      exists;
#   2. with TAV_E2E_LOGIND=1 and GTEST_FILTER='-NoLogind*', once
#      dbus-daemon --system and systemd-logind answer; TAV_E2E_LOGIND_PID
#      names logind, for tests that pause or end it (they run last).
# The filters go through the environment, not the arguments, so programs that
# are not gtest ones (a Python suite, a benchmark) run unchanged both times.
# Exit status: that of the first failing run, else 0; 77 (skip) when root,
# the namespaces or the programs are missing, which under CI=true is 1.
set -u

me=with-logind
. "$(dirname "$(readlink -f "$0")")/harness.sh"

if [ "${TAV_E2E_INNER:-}" != 1 ]; then
    [ $# -ge 1 ] || { echo "usage: $0 TEST_PROGRAM [ARGS...]" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "needs root (private mount namespace, own dbus-daemon and systemd-logind)"
    for tool in unshare mount dbus-daemon busctl systemd-inhibit; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
    done
    [ -x /lib/systemd/systemd-logind ] || skip "needs /lib/systemd/systemd-logind"
    # The pid namespace lets the shell below be the reaper of every orphan
    # (a host's systemd-inhibit left behind on purpose), and --kill-child ends
    # the whole tree when unshare itself is killed (ctest timeout).
    ns=(-m --propagation private --pid --fork --kill-child --mount-proc)
    gap=$(ns_gap "${ns[@]}")
    if [ -n "$gap" ]; then
        ns=(-m --propagation private)
        mount_gap=$(ns_gap "${ns[@]}")
        [ -z "$mount_gap" ] || skip "$mount_gap"
        echo "$me: no pid namespace ($gap); orphans go to the host's init" >&2
    fi
    self=$(readlink -f "$0")
    TAV_E2E_INNER=1 exec unshare "${ns[@]}" "$self" "$@"
fi

# ---- inside the namespaces ---------------------------------------------------
unset TAV_E2E_INNER TAV_E2E_LOGIND TAV_E2E_LOGIND_PID TAV_E2E_NOLOGIND GTEST_FILTER
dbus_pid=
logind_pid=
logdir=

stop_all() {
    stop_pids $logind_pid $dbus_pid
    logind_pid=
    dbus_pid=
}

trap 'stop_all' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mount -t tmpfs -o mode=0755 tmpfs /run || give_up "cannot mount a tmpfs on /run"
mkdir -p /run/dbus /run/systemd /run/tav-e2e
logdir=/run/tav-e2e

# 1. No bus at all.
TAV_E2E_NOLOGIND=1 GTEST_FILTER='NoLogind*' "$@"
rc_nologind=$?

# 2. A system bus and logind of our own.  dbus-daemon stays in the
# foreground (our child, reaped by us); ready once its socket exists.
dbus-daemon --system --nofork --nopidfile --nosyslog >"$logdir/dbus.log" 2>&1 &
dbus_pid=$!
wait_for "$dbus_pid" test -S /run/dbus/system_bus_socket || give_up "dbus-daemon --system did not come up within 10 s"

/lib/systemd/systemd-logind >"$logdir/logind.log" 2>&1 &
logind_pid=$!
start=$(date +%s%N)
wait_for "$logind_pid" busctl --system status org.freedesktop.login1 || give_up "systemd-logind did not answer on the bus within 10 s"
echo "$me: systemd-logind answers after $((($(date +%s%N) - start) / 1000000)) ms" >&2

TAV_E2E_LOGIND=1 TAV_E2E_LOGIND_PID=$logind_pid GTEST_FILTER='-NoLogind*' "$@"
rc_logind=$?
[ "$rc_logind" = 0 ] || show_logs

stop_all
if [ "$rc_nologind" != 0 ]; then exit "$rc_nologind"; fi
exit "$rc_logind"
