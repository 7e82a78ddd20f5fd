#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first steps, for real, in a copy of the checkout owned by an
# ordinary user (nobody):
#   1. "sudo bash scripts/run.sh --version" (root in the user's clone), then
#      the README's "cmake --install build" into a prefix: it installs, and
#      the installed tavrin runs with its library;
#   2. the user's own later run rebuilds in the same build/ (nothing in it is
#      root's);
#   3. a build/ that a root run of an older run.sh left root-owned: the user
#      is told what to do, not "Permission denied".
#
# Environment: TAV_SOURCE_DIR.  Needs root and setpriv (exit 77 without them,
# unless CI=true).
set -euo pipefail
fail() { echo "check_run_install: $*" >&2; exit 1; }
skip() {
    [ "${CI:-}" = true ] && fail "required under CI=true: $*"
    echo "check_run_install: skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (runs run.sh as root and as another user)"
command -v setpriv >/dev/null || skip "needs setpriv (util-linux)"
user=nobody
uid=$(id -u "$user") gid=$(id -g "$user") || skip "no user $user"
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- env HOME=/tmp "$@"; }

work=$(mktemp -d /tmp/tav-runinst.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
co=$work/checkout
mkdir "$co"
(cd "$TAV_SOURCE_DIR" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
    tar -C "$co" -xf - || fail "cannot copy the checkout"
chown -R "$uid:$gid" "$co"

# 1. As root in the user's clone, then the install step.
version=$(cd /tmp && bash "$co/scripts/run.sh" --version 2>&1) || fail "run.sh as root failed: $version"
grep -q '^tavrin ' <<<"$version" || fail "run.sh as root did not run tavrin: $version"
root_owned=$(find "$co/build" ! -user "$uid" -print -quit)
[ -z "$root_owned" ] || fail "a root run left $root_owned to root"
out=$(cmake --install "$co/build" --prefix "$work/prefix" 2>&1) || fail "cmake --install after run.sh failed: $out"
inst=$(env -u LD_LIBRARY_PATH "$work/prefix/bin/tavrin" --version 2>&1) || fail "the installed tavrin does not run: $inst"
[ "$inst" = "$(grep '^tavrin ' <<<"$version")" ] || fail "installed: $inst; built: $version"
[ -e "$work/prefix/share/man/man1/tavrin.1.gz" ] || fail "no man page installed"
[ -e "$work/prefix/share/man/man3/velmora_tavrin.3.gz" ] || fail "no velmora_tavrin(3) installed"

# 2. The user's own run, in the same build/.
touch "$co/tools/tavrin.cpp"
out=$(cd /tmp && as_user bash "$co/scripts/run.sh" --version 2>&1) || fail "the user's run after root's failed: $out"
grep -q '^tavrin ' <<<"$out" || fail "the user's run did not run tavrin: $out"

# 3. A root-owned file in build/, as an older run.sh left them.
touch "$co/build/left-by-root"
rc=0
out=$(cd /tmp && as_user bash "$co/scripts/run.sh" --version 2>&1) || rc=$?
[ $rc -eq 1 ] || fail "root-owned build/: exit $rc: $out"
grep -q "holds files that are not yours" <<<"$out" && grep -q "chown -R" <<<"$out" ||
    fail "root-owned build/: the user is not told what to do: $out"
! grep -q "Permission denied" <<<"$out" || fail "root-owned build/: a bare Permission denied: $out"
# And root's next run gives them back.
(cd /tmp && bash "$co/scripts/run.sh" --version >/dev/null 2>&1) || fail "run.sh as root failed the second time"
[ -z "$(find "$co/build" ! -user "$uid" -print -quit)" ] || fail "root's run did not give build/ back"
echo "run.sh, then install; root, then the user: ok"
