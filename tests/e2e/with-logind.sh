#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program against a private D-Bus system bus and systemd-logind.
#
#   tests/e2e/with-logind.sh [--idle-suspend STANDIN] TEST_PROGRAM [ARGS...]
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
# The bus never starts UPower itself: a test that wants it runs the real
# upowerd over mocked power supplies with tests/e2e/upower_bed.py
# (tests/support/upower_bed.h from gtest).
#
# With --idle-suspend, the world is one where sleeping can be seen: logind is
# configured IdleAction=suspend, IdleActionSec=4, and asks for
# suspend.target that long after it starts and again after every such period
# without an idle inhibitor (there are no sessions).  STANDIN
# (tests/standins/fake_systemd.cpp) answers on the bus as systemd's manager and as
# polkit, authorizing "org.freedesktop.login1.suspend" only, and logs what it
# was asked to TAV_E2E_IDLE_LOG; a file reading "freeze mem" lies over
# /sys/power/state, since logind refuses to suspend where the kernel offers no
# sleep state.  Only the second run is made (TAV_E2E_LOGIND=1 as well), with
# TAV_E2E_IDLE_SEC set.  logind's idle timer runs with up to 30 s of slack
# unless something wakes its event loop: the test program does, by asking it
# for a property every 0.25 s.
# Exit status: that of the first failing run, else 0; 77 (skip) when root,
# the namespaces or the programs are missing, which under CI=true is 1.
set -u

me=with-logind
idle_sec=4
. "$(dirname "$(readlink -f "$0")")/harness.sh"

if [ "${TAV_E2E_INNER:-}" != 1 ]; then
    standin=
    if [ "${1:-}" = --idle-suspend ]; then
        [ $# -ge 2 ] && standin=$(readlink -f "$2") && [ -x "$standin" ] ||
            { echo "$me: --idle-suspend needs the stand-in program" >&2; exit 2; }
        shift 2
    fi
    [ $# -ge 1 ] || { echo "usage: $0 [--idle-suspend STANDIN] TEST_PROGRAM [ARGS...]" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "needs root (private mount namespace, own dbus-daemon and systemd-logind)"
    tools=(unshare mount dbus-daemon busctl systemd-inhibit)
    # The idle world's other user calls logind through setpriv.
    [ -z "$standin" ] || tools+=(setpriv)
    for tool in "${tools[@]}"; do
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
    TAV_E2E_STANDIN=$standin TAV_E2E_INNER=1 exec unshare "${ns[@]}" "$self" "$@"
fi

# ---- inside the namespaces ---------------------------------------------------
standin=${TAV_E2E_STANDIN:-}
unset TAV_E2E_INNER TAV_E2E_STANDIN TAV_E2E_LOGIND TAV_E2E_LOGIND_PID TAV_E2E_NOLOGIND GTEST_FILTER
unset TAV_E2E_IDLE_LOG TAV_E2E_IDLE_SEC
dbus_pid=
logind_pid=
standin_pid=
logdir=

stop_all() {
    stop_pids $logind_pid $standin_pid $dbus_pid
    logind_pid=
    standin_pid=
    dbus_pid=
}

trap 'stop_all' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mount -t tmpfs -o mode=0755 tmpfs /run || give_up "cannot mount a tmpfs on /run"
mkdir -p /run/dbus /run/systemd /run/tav-e2e
logdir=/run/tav-e2e
# UPower runs here only as tests/e2e/upower_bed.py starts it, over umockdev's
# supplies: its activation file is hidden, so that a call that may start a
# service (busctl's, even with --auto-start=no) cannot have the bus start the
# real upowerd on the machine's own /sys instead.
upower_service=/usr/share/dbus-1/system-services/org.freedesktop.UPower.service
if [ -e "$upower_service" ]; then
    mount --bind /dev/null "$upower_service" || give_up "cannot hide $upower_service"
fi

# 1. No bus at all.
rc_nologind=0
if [ -z "$standin" ]; then
    TAV_E2E_NOLOGIND=1 GTEST_FILTER='NoLogind*' "$@"
    rc_nologind=$?
fi

# 2. A system bus and logind of our own.  dbus-daemon stays in the
# foreground (our child, reaped by us); ready once its socket exists.
busconf=()
if [ -n "$standin" ]; then
    # The stand-in runs as root, which the system bus lets own systemd's
    # name but not polkit's.
    cat >"$logdir/system-bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/system.conf</include>
  <policy user="root"><allow own="org.freedesktop.PolicyKit1"/></policy>
</busconfig>
CONF
    busconf=(--config-file="$logdir/system-bus.conf")
else
    busconf=(--system)
fi
dbus-daemon "${busconf[@]}" --nofork --nopidfile --nosyslog >"$logdir/dbus.log" 2>&1 &
dbus_pid=$!
wait_for "$dbus_pid" test -S /run/dbus/system_bus_socket || give_up "dbus-daemon --system did not come up within 10 s"

if [ -n "$standin" ]; then
    mkdir -p /run/systemd/logind.conf.d
    printf '[Login]\nIdleAction=suspend\nIdleActionSec=%s\n' "$idle_sec" >/run/systemd/logind.conf.d/tav-idle.conf
    printf 'freeze mem\n' >"$logdir/power-state"
    mount --bind "$logdir/power-state" /sys/power/state || give_up "cannot lay a file over /sys/power/state"
    export TAV_E2E_IDLE_LOG=$logdir/standin-calls TAV_E2E_IDLE_SEC=$idle_sec
    : >"$TAV_E2E_IDLE_LOG"
    "$standin" "$TAV_E2E_IDLE_LOG" org.freedesktop.login1.suspend >"$logdir/standin.log" 2>&1 &
    standin_pid=$!
    wait_for "$standin_pid" busctl --system status org.freedesktop.PolicyKit1 ||
        give_up "the stand-in for systemd and polkit did not come up within 10 s"
fi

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
