#!/bin/sh
# SPDX-License-Identifier: MIT
# The layers' links: the platform layer's objects need no symbol that only the
# hold core defines (the core calls the platform, never the other way), and
# the common pieces need neither.  Arguments: the platform's objects, "--",
# the core's objects, "--", the common archive.
set -eu
platform=""
core=""
while [ "$1" != "--" ]; do platform="$platform $1"; shift; done
shift
while [ "$1" != "--" ]; do core="$core $1"; shift; done
shift
common=$1
defined() { nm --defined-only "$@" 2>/dev/null | awk 'NF == 3 && $2 ~ /[TDBRVW]/ { print $3 }' | sort -u; }
undefined() { nm --undefined-only "$@" 2>/dev/null | awk '{ print $NF }' | sort -u; }
# shellcheck disable=SC2086  # the lists are word-split on purpose
defined $core > core.defs
# shellcheck disable=SC2086
undefined $platform > platform.needs
undefined "$common" > common.needs
# shellcheck disable=SC2086
defined $platform > platform.defs
status=0
up=$(comm -12 platform.needs core.defs)
if [ -n "$up" ]; then
    echo "the platform layer needs what only the core defines:"
    echo "$up"
    status=1
fi
common_up=$(cat core.defs platform.defs | sort -u | comm -12 common.needs -)
if [ -n "$common_up" ]; then
    echo "the common pieces need what the core or the platform defines:"
    echo "$common_up"
    status=1
fi
[ "$(wc -l < core.defs)" -gt 0 ] && [ "$(wc -l < platform.needs)" -gt 0 ] || { echo "no symbols read"; exit 1; }
exit $status
