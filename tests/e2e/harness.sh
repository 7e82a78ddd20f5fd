#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shared parts of the harnesses in this directory (sourced, not run).  The
# sourcing script sets $me (its name for messages) and, inside the
# namespaces, $logdir and a function stop_all that ends its daemons.

# Outside the namespaces: skip with a reason (exit 77), or fail under CI=true.
skip() {
    echo "$me: skipped: $*" >&2
    if [ "${CI:-}" = true ]; then
        echo "$me: required under CI=true" >&2
        exit 1
    fi
    exit 77
}

# Prints why "unshare ARGS... true" fails, naming the real cause, or nothing
# when it works.  In a plain chroot "/" is not a mount point, so unshare
# cannot make it private although root may make namespaces.
ns_gap() {
    local err
    err=$(unshare "$@" true 2>&1) && return 0
    if ! unshare -m --propagation unchanged true 2>/dev/null; then
        echo "unshare of a mount namespace failed (needs root with CAP_SYS_ADMIN): $err"
    elif ! awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo 2>/dev/null; then
        echo "/ is not a mount point (a plain chroot?), so unshare cannot make it private;" \
             "bind-mount the root onto itself first ($err)"
    elif ! unshare -m --propagation private true 2>/dev/null; then
        echo "unshare cannot make / private: $err"
    else
        echo "unshare $* failed (a pid namespace with a fresh /proc, or a net namespace): $err"
    fi
}

# Ends the given pids: SIGTERM to all, then each is waited for about 2 s
# before SIGKILL, and reaped.
stop_pids() {
    local p
    for p in "$@"; do
        kill -TERM "$p" 2>/dev/null
    done
    for p in "$@"; do
        for _ in $(seq 40); do
            kill -0 "$p" 2>/dev/null || break
            sleep 0.05
        done
        kill -KILL "$p" 2>/dev/null
        wait "$p" 2>/dev/null
    done
}

# Prints the last lines of every non-empty log of the daemons.
show_logs() {
    local f
    for f in "$logdir"/*.log; do
        [ -s "$f" ] || continue
        echo "---- $(basename "$f")" >&2
        tail -n 40 "$f" >&2
    done
}

# Environment faults after the namespaces exist: skip, or fail under CI=true.
give_up() {
    echo "$me: $*" >&2
    show_logs
    stop_all
    if [ "${CI:-}" = true ]; then exit 1; fi
    exit 77
}

# Waits up to 10 s for the command to succeed while pid $1 lives.
wait_for() {
    local pid=$1
    shift
    for _ in $(seq 200); do
        "$@" >/dev/null 2>&1 && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}
