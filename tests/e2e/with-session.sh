#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program against a desktop session of its own: Xvfb, a private
# D-Bus session bus and gnome-session with an empty session.
#
#   tests/e2e/with-session.sh [--idle-delay SECONDS] [--portal] TEST_PROGRAM [ARGS...]
#   tests/e2e/with-session.sh --plain-x TEST_PROGRAM [ARGS...]
#
# The script re-runs itself in new mount, pid and net namespaces (unshare) and
# mounts empty tmpfs on /tmp/.X11-unix and /tmp/.ICE-unix (the sockets),
# /run/user and /run/dbus, so the host's displays and buses are hidden and
# parallel runs never meet.  /tmp itself stays the host's: the program may live
# there.  Xvfb's lock file does live there, so each run takes a display number
# of its own, from the pid of its outer shell, which no other live run has (gnome-session also needs a system bus: an empty
# one is started).  It then runs the program twice:
#   1. with TAV_E2E_NOSESSION=1 and GTEST_FILTER='NoSession*', with no session
#      bus to be found (no DBUS_SESSION_BUS_ADDRESS, an empty XDG_RUNTIME_DIR);
#   2. with TAV_E2E_SESSION=1 and GTEST_FILTER='-NoSession*', once
#      org.gnome.SessionManager answers on the session bus named by
#      DBUS_SESSION_BUS_ADDRESS.  TAV_E2E_PROXY names the program that offers
#      org.freedesktop.ScreenSaver (gsd-screensaver-proxy); the test program
#      starts and stops it itself, so that it can also test without it.
# The filters go through the environment, not the arguments, so programs that
# are not gtest ones run unchanged both times.
#
# With --idle-delay, the session can go idle: org.gnome.desktop.session
# idle-delay is set to SECONDS (through dconf, before gnome-session starts)
# and `mutter --x11` runs as the window manager, for its
# org.gnome.Mutter.IdleMonitor, the only source of idle time gnome-session
# has.  Its presence then turns idle SECONDS after the last input (xdotool
# gives one) unless something inhibits idle.  Only the second run is made,
# with TAV_E2E_IDLE_DELAY=SECONDS as well.
#
# With --plain-x, the session is a plain X one, as under a bare window
# manager: Xvfb and an empty session bus, no gnome-session and nothing that
# offers a session service.  The X server's screen saver is set to turn on
# after 2 s without input (`xset s 2`).  Only the second run is made, with
# TAV_E2E_PLAIN_X=1 instead of TAV_E2E_SESSION.
#
# With --portal, the session offers the Inhibit portal as a GNOME one does:
# a stand-in org.gnome.ScreenSaver (TAV_FAKE_SCREENSAVER names its program),
# then xdg-desktop-portal-gtk, which forwards inhibitors to gnome-session only
# when that name has an owner as it starts, then xdg-desktop-portal.  Only the
# second run is made, with TAV_E2E_PORTAL=1 and the pids of the three in
# TAV_E2E_SCREENSAVER_PID, TAV_E2E_PORTAL_GTK_PID and TAV_E2E_PORTAL_PID
# (the program may end and start them again: TAV_E2E_PORTAL_GTK and
# TAV_E2E_PORTAL_BIN name the portal programs).  Run the program through
# tests/e2e/sandbox.sh to be the portal's sandboxed caller.
# Exit status: that of the first failing run, else 0; 77 (skip) when root,
# the namespaces or the programs are missing, which under CI=true is 1.
set -u

me=with-session
proxy=/usr/libexec/gsd-screensaver-proxy
portal_bin=/usr/libexec/xdg-desktop-portal
portal_gtk=/usr/libexec/xdg-desktop-portal-gtk
. "$(dirname "$(readlink -f "$0")")/harness.sh"

if [ "${TAV_E2E_INNER:-}" != 1 ]; then
    idle_delay=
    plain_x=
    portal=
    tools=(unshare mount dbus-daemon busctl Xvfb gnome-session)
    if [ "${1:-}" = --plain-x ]; then
        plain_x=1
        tools=(unshare mount dbus-daemon Xvfb xset)
        shift
    fi
    if [ -z "$plain_x" ] && [ "${1:-}" = --idle-delay ]; then
        [ $# -ge 2 ] && [ "$2" -gt 0 ] 2>/dev/null ||
            { echo "$me: --idle-delay needs a number of seconds" >&2; exit 2; }
        idle_delay=$2
        tools+=(mutter dconf xdotool)
        shift 2
    fi
    if [ -z "$plain_x" ] && [ "${1:-}" = --portal ]; then
        portal=1
        tools+=(chroot "$portal_bin" "$portal_gtk")
        [ -x "${TAV_FAKE_SCREENSAVER:-}" ] || skip "needs TAV_FAKE_SCREENSAVER (tests/standins/fake_screensaver.cpp)"
        shift
    fi
    [ $# -ge 1 ] || { echo "usage: $0 [--idle-delay SECONDS] [--portal] | --plain-x TEST_PROGRAM [ARGS...]" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "needs root (private mount, pid and net namespaces)"
    for tool in "${tools[@]}"; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool"
    done
    [ -n "$plain_x" ] || [ -x "$proxy" ] || skip "needs $proxy (gnome-settings-daemon)"
    # The pid namespace reaps what gnome-session starts, and --kill-child ends
    # the whole tree when unshare itself is killed (ctest timeout).  The net
    # namespace keeps abstract sockets (X, ICE, D-Bus) of parallel runs apart.
    ns=(-m --propagation private --pid --fork --kill-child --mount-proc --net)
    gap=$(ns_gap "${ns[@]}")
    [ -z "$gap" ] || skip "$gap"
    self=$(readlink -f "$0")
    TAV_E2E_WANT_IDLE=$idle_delay TAV_E2E_WANT_PLAIN_X=$plain_x TAV_E2E_WANT_PORTAL=$portal TAV_E2E_DISPLAY=$((1000 + $$ % 30000)) TAV_E2E_INNER=1 \
        exec unshare "${ns[@]}" "$self" "$@"
fi

# ---- inside the namespaces ---------------------------------------------------
display=${TAV_E2E_DISPLAY:-9}
idle_delay=${TAV_E2E_WANT_IDLE:-}
plain_x=${TAV_E2E_WANT_PLAIN_X:-}
portal=${TAV_E2E_WANT_PORTAL:-}
unset TAV_E2E_INNER TAV_E2E_DISPLAY TAV_E2E_WANT_IDLE TAV_E2E_IDLE_DELAY TAV_E2E_WANT_PLAIN_X TAV_E2E_WANT_PORTAL
unset TAV_E2E_PORTAL TAV_E2E_SCREENSAVER_PID TAV_E2E_PORTAL_GTK_PID TAV_E2E_PORTAL_PID TAV_E2E_SANDBOX
unset TAV_E2E_SESSION TAV_E2E_NOSESSION TAV_E2E_PROXY TAV_E2E_PLAIN_X GTEST_FILTER
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE
pids=
logdir=

stop_all() {
    # shellcheck disable=SC2086 # a list of pids
    stop_pids $pids
    pids=
}

trap 'stop_all' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

ip link set lo up 2>/dev/null
for d in /tmp/.X11-unix /tmp/.ICE-unix /run/user /run/dbus; do
    mkdir -p "$d" && mount -t tmpfs -o mode=1777 tmpfs "$d" || give_up "cannot mount a tmpfs on $d"
done
rt=/run/user/$(id -u)
mkdir -m 0700 -p "$rt" "$rt/home" "$rt/config" "$rt/xdg" "$rt/data/gnome-session/sessions" "$rt/logs"
logdir=$rt/logs
export XDG_RUNTIME_DIR=$rt HOME=$rt/home XDG_CONFIG_HOME=$rt/config XDG_CONFIG_DIRS=$rt/xdg
export XDG_DATA_DIRS=$rt/data:/usr/share
# An empty session: no required components, no autostart directories.
cat >"$rt/data/gnome-session/sessions/tav-empty.session" <<'SESSION'
[GNOME Session]
Name=velmora-tavrin test session
RequiredComponents=
SESSION

# 1. No session bus at all.
rc_nosession=0
if [ -z "$idle_delay" ] && [ -z "$plain_x" ] && [ -z "$portal" ]; then
    TAV_E2E_NOSESSION=1 GTEST_FILTER='NoSession*' "$@"
    rc_nosession=$?
fi

# 2. A display, a session bus and a session of our own.  Each daemon stays in
# the foreground as our child, so that we can end it by pid.
# A lock file of this number can only be left over from an ended run.
rm -f "/tmp/.X$display-lock"
Xvfb ":$display" -nolisten tcp -noreset >"$logdir/xvfb.log" 2>&1 &
xvfb_pid=$!
pids="$xvfb_pid"
wait_for "$xvfb_pid" test -S "/tmp/.X11-unix/X$display" || give_up "Xvfb did not come up within 10 s"
export DISPLAY=":$display"

# gnome-session wants a system bus too; an empty one of our own does (a
# plain X session has one too).
dbus-daemon --system --nofork --nopidfile --nosyslog >"$logdir/dbus-system.log" 2>&1 &
sysbus_pid=$!
pids="$sysbus_pid $pids"
wait_for "$sysbus_pid" test -S /run/dbus/system_bus_socket ||
    give_up "dbus-daemon --system did not come up within 10 s"

dbus-daemon --session --nofork --nopidfile --nosyslog --address="unix:path=$rt/bus" \
    >"$logdir/dbus.log" 2>&1 &
dbus_pid=$!
pids="$dbus_pid $pids"
wait_for "$dbus_pid" test -S "$rt/bus" || give_up "dbus-daemon --session did not come up within 10 s"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$rt/bus"

if [ -n "$plain_x" ]; then
    xset s 2 >"$logdir/xset.log" 2>&1 || give_up "xset s 2 failed"
    TAV_E2E_PLAIN_X=1 "$@"
    rc=$?
    [ "$rc" = 0 ] || show_logs
    stop_all
    exit "$rc"
fi

if [ -n "$idle_delay" ]; then
    # dconf's service is started by the bus; its database lies under
    # $XDG_CONFIG_HOME, ours.
    dconf write /org/gnome/desktop/session/idle-delay "uint32 $idle_delay" >"$logdir/dconf.log" 2>&1 ||
        give_up "cannot set idle-delay through dconf"
    # No session management: mutter is not one of the session's clients.
    mutter --x11 --sm-disable >"$logdir/mutter.log" 2>&1 &
    mutter_pid=$!
    pids="$mutter_pid $pids"
    wait_for "$mutter_pid" busctl --user status org.gnome.Mutter.IdleMonitor ||
        give_up "mutter did not offer org.gnome.Mutter.IdleMonitor within 10 s"
    export TAV_E2E_IDLE_DELAY=$idle_delay
fi

start=$(date +%s%N)
# Without systemd's user manager the session starts its parts itself: with
# --builtin up to gnome-session 47; 48 and later have no such option and do
# so unless told --systemd-service.
session_opts=(--session=tav-empty)
session_help=$(gnome-session --help-all 2>/dev/null || true)
[[ $session_help == *--builtin* ]] && session_opts=(--builtin "${session_opts[@]}")
XDG_SESSION_TYPE=x11 gnome-session "${session_opts[@]}" >"$logdir/gnome-session.log" 2>&1 &
session_pid=$!
pids="$session_pid $pids"
wait_for "$session_pid" busctl --user status org.gnome.SessionManager ||
    give_up "gnome-session did not answer on the session bus within 10 s"
echo "$me: gnome-session answers after $((($(date +%s%N) - start) / 1000000)) ms" >&2

if [ -n "$portal" ]; then
    # The portal picks its backend by the desktop's name (gtk.portal: UseIn=gnome).
    export XDG_CURRENT_DESKTOP=GNOME
    "$TAV_FAKE_SCREENSAVER" >"$logdir/screensaver.log" 2>&1 &
    screensaver_pid=$!
    pids="$screensaver_pid $pids"
    wait_for "$screensaver_pid" busctl --user status org.gnome.ScreenSaver ||
        give_up "the stand-in org.gnome.ScreenSaver did not come up within 10 s"
    "$portal_gtk" >"$logdir/portal-gtk.log" 2>&1 &
    portal_gtk_pid=$!
    pids="$portal_gtk_pid $pids"
    wait_for "$portal_gtk_pid" busctl --user status org.freedesktop.impl.portal.desktop.gtk ||
        give_up "xdg-desktop-portal-gtk did not come up within 10 s"
    "$portal_bin" >"$logdir/portal.log" 2>&1 &
    portal_pid=$!
    pids="$portal_pid $pids"
    wait_for "$portal_pid" busctl --user status org.freedesktop.portal.Desktop ||
        give_up "xdg-desktop-portal did not come up within 10 s"
    export TAV_E2E_PORTAL=1 TAV_E2E_SCREENSAVER_PID=$screensaver_pid TAV_E2E_PORTAL_GTK_PID=$portal_gtk_pid
    export TAV_E2E_PORTAL_PID=$portal_pid TAV_E2E_PORTAL_GTK=$portal_gtk TAV_E2E_PORTAL_BIN=$portal_bin
fi

TAV_E2E_SESSION=1 TAV_E2E_PROXY="$proxy" GTEST_FILTER='-NoSession*' "$@"
rc_session=$?
[ "$rc_session" = 0 ] || show_logs

stop_all
if [ "$rc_nosession" != 0 ]; then exit "$rc_nosession"; fi
exit "$rc_session"
