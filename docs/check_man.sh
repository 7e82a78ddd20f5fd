#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The C interface's man page, velmora_tavrin(3):
#   1. the roff copy kept in the tree renders without warnings and shows no
#      scdoc markup;
#   2. it is what scdoc makes of docs/velmora_tavrin.3.scd (compared as
#      rendered text, undated: scdoc dates the page the day it runs, and its
#      releases write the same page in other roff);
#   3. every function the header exports is in its synopsis and has an entry
#      of its own, the low-level ones after VELMORA_TAVRIN_LOW_LEVEL.
#
# Environment: TAV_SOURCE_DIR.  Needs scdoc and groff (exit 77 without them,
# unless CI=true).
set -euo pipefail
fail() { echo "check_man: $*" >&2; exit 1; }
docs=$TAV_SOURCE_DIR/docs
page=$docs/velmora_tavrin.3
header=$TAV_SOURCE_DIR/include/velmora_tavrin.h
if ! command -v scdoc >/dev/null || ! command -v groff >/dev/null; then
    [ "${CI:-}" = true ] && fail "required under CI=true: needs scdoc and groff"
    echo "check_man: skipped: needs scdoc and groff"
    exit 77
fi
work=$(mktemp -d /tmp/tav-man3.XXXXXX)
trap 'rm -rf "$work"' EXIT

# 1. Renders cleanly.
warn=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed: $warn"
[ -z "$warn" ] || fail "groff warns: $warn"
groff -man -Tutf8 -P-cbou "$page" >"$work/shipped.txt"
! grep -nE '(^|[^[:alnum:]\\])_[A-Za-z]+_|\*[a-z_]+\*' "$work/shipped.txt" || fail "scdoc markup left in the page"

# 2. Matches its source.
undated() { sed -E 's/^(\.TH "velmora_tavrin" "3") "[^"]*"/\1/' "$1"; }
scdoc <"$docs/velmora_tavrin.3.scd" >"$work/built.3"
[ "$(undated "$page")" != "$(cat "$page")" ] || fail "no dated .TH line in the page"
# Blank lines aside: scdoc 1.11.3 (Debian 13) ends a list with a paragraph
# break that 1.11.2 leaves out.
rendered() { undated "$1" | groff -man -Tutf8 -P-c | sed '/^[[:space:]]*$/d'; }
rendered "$page" >"$work/a.txt"
rendered "$work/built.3" >"$work/b.txt"
cmp -s "$work/a.txt" "$work/b.txt" ||
    fail "docs/velmora_tavrin.3 is stale: regenerate it with scdoc < docs/velmora_tavrin.3.scd > docs/velmora_tavrin.3"

# 3. Every exported function, in its part of the synopsis and with an entry.
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' "$work/shipped.txt")
everyday=$(sed -n '1,/#define VELMORA_TAVRIN_LOW_LEVEL/p' <<<"$synopsis")
low=$(sed -n '/#define VELMORA_TAVRIN_LOW_LEVEL/,$p' <<<"$synopsis")
names=$(grep -oE '^TAV_API [^(]*[ *](tav_[a-z_]+)\(' "$header" | grep -oE 'tav_[a-z_]+\($' | tr -d '(')
[ "$(wc -l <<<"$names")" -ge 16 ] || fail "found fewer functions in the header than expected: $names"
in_low=$(sed -n '/^#ifdef VELMORA_TAVRIN_LOW_LEVEL/,/^#endif/p' "$header" | grep -E '^TAV_API' |
         grep -oE 'tav_[a-z_]+\(' | tr -d '(' | sort -u)
for name in $names; do
    if grep -qx "$name" <<<"$in_low"; then part=$low; else part=$everyday; fi
    grep -qE "[ *]$name\(" <<<"$part" || fail "$name is not in its part of the synopsis"
    grep -qE "^       $name\(" "$work/shipped.txt" || fail "$name has no entry of its own"
done
echo "man3: $(wc -l <<<"$names") functions, page current"
