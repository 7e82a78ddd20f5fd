#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shipped polkit rule (data/polkit-1/rules.d/50-velmora-tavrin.rules),
# judged by the real polkitd and systemd-logind, for processes outside any
# session as on a server (an SSH login, cron, a User= unit):
#
#   tests/e2e/polkit_rule.sh RULE [TAVRIN]
#
# The script re-runs itself in new mount and pid namespaces (as
# with-logind.sh does) and lays there, and only there: an empty tmpfs on
# /run (a private system bus, no sessions); copies of /etc/passwd and
# /etc/group with two users of their own, "tavsrv" in the group
# "velmora-tavrin" and "tavother" in no such group; polkit's rule directories
# holding the distribution's rules and RULE, as a package installs it, and
# none of the host's local ones.  It starts dbus-daemon --system, polkitd and
# systemd-logind, then checks a table of cases as the two users:
#   - pkcheck: each of the four inhibitor actions is granted to tavsrv, the
#     refused ones stay refused for tavother, and other actions are not
#     granted to tavsrv;
#   - systemd-inhibit --mode=block, with sleep and shutdown alone (logind
#     asks about one action each) and with the least and the most a hold
#     takes (idle:sleep, idle:sleep:handle-lid-switch:shutdown): holds for
#     tavsrv, refused by logind for tavother;
#   - with TAVRIN, "tavrin --strict -- true": holds for tavsrv, fails with
#     logind's refusal for tavother.
# Exit status: 0 when every case holds, 1 otherwise; 77 (skip) when root, the
# namespaces or the programs are missing, which under CI=true is 1.
set -u

me=polkit_rule
. "$(dirname "$(readlink -f "$0")")/harness.sh"

polkitd=/usr/lib/polkit-1/polkitd
logind=/lib/systemd/systemd-logind

if [ "${TAV_POLKIT_INNER:-}" != 1 ]; then
    [ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 RULE [TAVRIN]" >&2; exit 2; }
    [ -r "$1" ] || { echo "$me: no rule file $1" >&2; exit 2; }
    [ $# -lt 2 ] || [ -x "$2" ] || { echo "$me: $2 is not an executable" >&2; exit 2; }
    [ "$(id -u)" = 0 ] || skip "needs root (private mount namespace, users of its own, polkitd and systemd-logind)"
    for tool in unshare mount dbus-daemon busctl systemd-inhibit setpriv pkcheck; do
        command -v "$tool" >/dev/null 2>&1 || skip "needs $tool (bash scripts/setup.sh test installs it)"
    done
    [ -x "$polkitd" ] || skip "needs $polkitd (Debian package polkitd)"
    [ -x "$logind" ] || skip "needs $logind"
    getent passwd polkitd >/dev/null || skip "needs the system user polkitd (Debian package polkitd)"
    ns=(-m --propagation private --pid --fork --kill-child --mount-proc)
    gap=$(ns_gap "${ns[@]}")
    [ -z "$gap" ] || skip "$gap"
    args=("$(readlink -f "$1")")
    [ $# -lt 2 ] || args+=("$(readlink -f "$2")")
    TAV_POLKIT_INNER=1 exec unshare "${ns[@]}" "$(readlink -f "$0")" "${args[@]}"
fi

# ---- inside the namespaces ---------------------------------------------------
unset TAV_POLKIT_INNER DBUS_SYSTEM_BUS_ADDRESS
rule=$1
tavrin=${2:-}
dbus_pid=
polkit_pid=
logind_pid=
idle_pids=()
logdir=

stop_all() {
    stop_pids "${idle_pids[@]}" $logind_pid $polkit_pid $dbus_pid
    idle_pids=()
    logind_pid=
    polkit_pid=
    dbus_pid=
}

trap 'stop_all' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

mount -t tmpfs -o mode=0755 tmpfs /run || give_up "cannot mount a tmpfs on /run"
mkdir -p /run/dbus /run/systemd /run/tav-polkit
logdir=/run/tav-polkit

# Two users and the group, in copies of the databases that hide the real
# ones in this namespace only.  Any group already named velmora-tavrin on
# the host is left out of the copy, so that the membership is the test's own.
free_id() {
    local id=$1
    while cut -d: -f3 /etc/passwd /etc/group | grep -qx "$id"; do id=$((id + 1)); done
    echo "$id"
}
srv_id=$(free_id 61000)
other_id=$(free_id $((srv_id + 1)))
group_id=$(free_id $((other_id + 1)))
cp /etc/passwd "$logdir/passwd"
grep -v '^velmora-tavrin:' /etc/group >"$logdir/group"
cat >>"$logdir/passwd" <<EOF
tavsrv:x:$srv_id:$srv_id::/nonexistent:/usr/sbin/nologin
tavother:x:$other_id:$other_id::/nonexistent:/usr/sbin/nologin
EOF
cat >>"$logdir/group" <<EOF
tavsrv:x:$srv_id:
tavother:x:$other_id:
velmora-tavrin:x:$group_id:tavsrv
EOF
chmod 0644 "$logdir/passwd" "$logdir/group"
mount --bind "$logdir/passwd" /etc/passwd && mount --bind "$logdir/group" /etc/group ||
    give_up "cannot lay private copies over /etc/passwd and /etc/group"
[ "$(id -nG tavsrv)" = "tavsrv velmora-tavrin" ] && [ "$(id -nG tavother)" = tavother ] ||
    give_up "the private users do not resolve (nsswitch?): tavsrv: $(id -nG tavsrv 2>&1), tavother: $(id -nG tavother 2>&1)"

# polkitd reads /etc/polkit-1/rules.d and /usr/share/polkit-1/rules.d: the
# first empty, the second the distribution's rules and ours beside them.
rules=/usr/share/polkit-1/rules.d
[ -d "$rules" ] || give_up "no $rules (polkitd's own rules directory)"
mkdir "$logdir/rules"
cp -p "$rules"/. "$logdir/rules/" -r || give_up "cannot copy the rules of $rules"
cp "$rule" "$logdir/rules/50-velmora-tavrin.rules" && chmod -R a+rX "$logdir/rules" &&
    mount --bind "$logdir/rules" "$rules" || give_up "cannot lay the rules over $rules"
if [ -d /etc/polkit-1/rules.d ]; then
    mount -t tmpfs -o mode=0755 tmpfs /etc/polkit-1/rules.d || give_up "cannot hide /etc/polkit-1/rules.d"
fi

dbus-daemon --system --nofork --nopidfile --nosyslog >"$logdir/dbus.log" 2>&1 &
dbus_pid=$!
wait_for "$dbus_pid" test -S /run/dbus/system_bus_socket || give_up "dbus-daemon --system did not come up within 10 s"
# logind first, so that polkitd finds its session directories to watch.
"$logind" >"$logdir/logind.log" 2>&1 &
logind_pid=$!
wait_for "$logind_pid" busctl --system status org.freedesktop.login1 ||
    give_up "systemd-logind did not answer on the bus within 10 s"
# polkitd drops to its own user and owns its name on the bus, as under
# systemd.  Left in debug mode it logs to stderr which rules it loaded and
# which it could not compile; it takes the name only once they are loaded.
"$polkitd" >"$logdir/polkitd.log" 2>&1 &
polkit_pid=$!
wait_for "$polkit_pid" busctl --system status org.freedesktop.PolicyKit1 ||
    give_up "polkitd did not answer on the bus within 10 s"

# Becomes "$@" run as user $1 with that user's groups and a bare
# environment: it execs, so call it in a subshell, whose pid then is the
# program's.
as_user() {
    local user=$1
    shift
    exec setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/ LANG=C.UTF-8 "$@"
}

failed=0
bad() {
    echo "$me: FAIL: $*" >&2
    failed=1
}

# polkit's own engine parses and runs the rule: it must load without error.
if grep -F "50-velmora-tavrin.rules" "$logdir/polkitd.log" | grep -qi error; then
    bad "polkitd does not take the rule: $(grep -F "50-velmora-tavrin.rules" "$logdir/polkitd.log")"
else
    echo "ok   polkitd loads the rule"
fi

# pkcheck: the user, the action, and whether it is granted without anyone's
# authentication (exit 0); not granted is 1 (refused) or 2 (only with an
# administrator's authentication): which of the two depends on the defaults
# that logind's release ships (252: "no" for inhibitors, 257: auth_admin).
# The subject is a process of the user's own, as logind's caller would be.
pkcheck_cases=(
    "tavsrv   org.freedesktop.login1.inhibit-block-sleep        yes"
    "tavsrv   org.freedesktop.login1.inhibit-block-idle         yes"
    "tavsrv   org.freedesktop.login1.inhibit-handle-lid-switch  yes"
    "tavsrv   org.freedesktop.login1.inhibit-block-shutdown     yes"
    "tavother org.freedesktop.login1.inhibit-block-sleep        no"
    "tavother org.freedesktop.login1.inhibit-handle-lid-switch  no"
    "tavother org.freedesktop.login1.inhibit-block-shutdown     no"
    "tavsrv   org.freedesktop.login1.inhibit-handle-power-key   no"
    "tavsrv   org.freedesktop.login1.suspend                    no"
    "tavsrv   org.freedesktop.login1.power-off-ignore-inhibit   no"
)
declare -A subject
for user in tavsrv tavother; do
    (as_user "$user" sleep 600) &
    subject[$user]=$!
    idle_pids+=("$!")
    # Asked about before setpriv has become the user, polkit would judge root.
    wait_for "$!" grep -qx sleep "/proc/$!/comm" || give_up "the $user process did not start"
done
for c in "${pkcheck_cases[@]}"; do
    read -r user action want <<<"$c"
    got=0
    out=$(pkcheck --action-id "$action" --process "${subject[$user]}" 2>&1) || got=$?
    granted=no
    [ "$got" = 0 ] && granted=yes
    if [ "$granted" = "$want" ] && [ "$got" -le 2 ]; then
        echo "ok   pkcheck $user $action: granted=$want ($got)"
    else
        bad "pkcheck $user $action: exit $got, expected granted=$want: $out"
    fi
done

# systemd-inhibit through logind: the user, --what, and whether logind grants
# the inhibitor.  A refusal must be logind's "access denied", not some other
# failure (252 says "Access denied", 257 "Interactive authentication required").
inhibit_cases=(
    "tavsrv   sleep                                   yes"
    "tavsrv   shutdown                                yes"
    "tavsrv   idle:sleep                              yes"
    "tavsrv   idle:sleep:handle-lid-switch:shutdown   yes"
    "tavother sleep                                   no"
    "tavother shutdown                                no"
    "tavother idle:sleep                              no"
    "tavother idle:sleep:handle-lid-switch:shutdown   no"
)
for c in "${inhibit_cases[@]}"; do
    read -r user what want <<<"$c"
    rc=0
    out=$(as_user "$user" systemd-inhibit --what="$what" --mode=block --who=polkit-rule --why=test true 2>&1) ||
        rc=$?
    if [ "$want" = yes ] && [ $rc -eq 0 ]; then
        echo "ok   systemd-inhibit $user --what=$what: held"
    elif [ "$want" = no ] && [ $rc -ne 0 ] && grep -qE 'Access denied|Interactive authentication required' <<<"$out"; then
        echo "ok   systemd-inhibit $user --what=$what: refused ($out)"
    else
        bad "systemd-inhibit $user --what=$what: exit $rc, expected held=$want: $out"
    fi
done

# The tool itself: a strict hold is an error unless logind grants it.  The
# tool and its library run from copies here, since the users may not be able
# to reach the build tree (a checkout under /root).
if [ -n "$tavrin" ]; then
    lib=$(ldd "$tavrin" | awk '$1 == "libvelmora_tavrin.so.0" { print $3 }')
    [ -n "$lib" ] && [ -r "$lib" ] || give_up "$tavrin does not resolve libvelmora_tavrin.so.0: $(ldd "$tavrin" 2>&1)"
    mkdir -p "$logdir/tool"
    cp "$tavrin" "$lib" "$logdir/tool/" || give_up "cannot copy the tool and its library"
    chmod -R a+rX "$logdir/tool"
    # The user, and whether the hold is taken.  The command (true) exits 0,
    # so any other status is tavrin's own failure, which must then be
    # logind's refusal.
    # A verdict that comes after the tool's 100 ms start check (polkitd is
    # slow on a loaded machine) is no verdict of the rule's: asked again, a
    # few times.
    for c in "tavsrv yes" "tavother no"; do
        read -r user want <<<"$c"
        for attempt in 1 2 3; do
            rc=0
            out=$(as_user "$user" LD_LIBRARY_PATH="$logdir/tool" "$logdir/tool/$(basename "$tavrin")" \
                  --strict -n polkit-rule -- true 2>&1) || rc=$?
            grep -q 'did not answer within' <<<"$out" || break
        done
        if [ "$want" = yes ] && [ $rc -eq 0 ]; then
            echo "ok   tavrin --strict as $user: held"
        elif [ "$want" = no ] && [ $rc -ne 0 ] && grep -qE 'Access denied|Interactive authentication required' <<<"$out"; then
            echo "ok   tavrin --strict as $user: refused (exit $rc: $out)"
        else
            bad "tavrin --strict as $user: exit $rc, expected held=$want: $out"
        fi
    done
else
    echo "$me: no TAVRIN given: the tool's own case is left out" >&2
fi

if [ $failed -ne 0 ]; then
    show_logs
    exit 1
fi
echo "$me: all cases hold"
