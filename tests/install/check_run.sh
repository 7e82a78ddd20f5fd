#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/run.sh started from another directory: the build happens in the
# checkout, tavrin and its COMMAND run where the caller stands (a relative
# --json-file lands there too).  The checkout is a copy holding run.sh with a
# stand-in setup.sh; a stand-in cmake records its calls and "builds" by
# linking the real tavrin of this build tree into the copy's build/.
#
# Environment: TAV_SOURCE_DIR, TAVRIN (the built tool).
set -euo pipefail
fail() { echo "check_run: $*" >&2; exit 1; }
work=$(mktemp -d /tmp/tav-run.XXXXXX)
trap "rm -rf \"$work\"" EXIT
co=$work/checkout
mkdir -p "$co/scripts" "$work/bin" "$work/here/sub"
cp "$TAV_SOURCE_DIR/scripts/run.sh" "$co/scripts/"
printf '#!/bin/sh\necho "$*" >>"%s/setup.log"\n' "$work" >"$co/scripts/setup.sh"
cat >"$work/bin/cmake" <<EOF
#!/bin/sh
echo "\$PWD: \$*" >>"$work/cmake.log"
[ -z "\${FAKE_BUILD_FAILS:-}" ] || { echo "make: *** [tavrin] Error 1"; exit 2; }
case \$1 in
    -S) mkdir -p "$co/build" && : >"$co/build/CMakeCache.txt" ;;
    --build) mkdir -p "$co/build/tools" && ln -sf "$TAVRIN" "$co/build/tools/tavrin" ;;
esac
EOF
chmod +x "$work/bin/cmake"
export PATH=$work/bin:$PATH

# 1. A COMMAND and a relative --json-file, from a directory outside the checkout.
cd "$work/here/sub"
bash ../../checkout/scripts/run.sh --json-file hold.json -- sh -c 'pwd >where; exit 3' 2>"$work/err" &&
    fail "the command's status 3 was lost"
[ "$(cat where 2>/dev/null)" = "$work/here/sub" ] || fail "COMMAND ran in $(cat where 2>/dev/null || echo '?'), not here"
[ -s hold.json ] || fail "the relative --json-file did not land here: $(ls -R "$work" | head -40)"
grep -q '"ended":"command_exited"' hold.json || fail "hold.json: $(cat hold.json)"
grep -qx "$work/here/sub: -S $co -B $co/build -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=OFF" \
    "$work/cmake.log" || fail "not configured in the checkout: $(cat "$work/cmake.log")"
grep -q "^$work/here/sub: --build $co/build " "$work/cmake.log" || fail "not built in the checkout: $(cat "$work/cmake.log")"
grep -qx run "$work/setup.log" || fail "setup.sh run was not called"
[ ! -e "$co/where" ] && [ ! -e "$co/hold.json" ] || fail "something landed in the checkout"

# 2. Configured once only; run.sh's help says where things run, then tavrin's.
: >"$work/cmake.log"
cd "$work/here"
out=$(bash "$co/scripts/run.sh" --help 2>&1) || fail "--help: $out"
! grep -q -- " -S " "$work/cmake.log" || fail "configured again: $(cat "$work/cmake.log")"
grep -q "in the directory run.sh was started from" <<<"$out" || fail "run.sh's help does not say where it runs: $out"
grep -q "^usage: tavrin" <<<"$out" || fail "no tavrin help after run.sh's: $out"

# 3. A failed build says so and runs nothing.
rc=0
out=$(FAKE_BUILD_FAILS=1 bash "$co/scripts/run.sh" -- touch ran 2>&1) || rc=$?
[ $rc -eq 1 ] || fail "a failed build gave $rc"
grep -q "Error 1" <<<"$out" && grep -q "^run: building tavrin in $co/build failed" <<<"$out" ||
    fail "a failed build does not say so: $out"
[ ! -e ran ] || fail "the command ran after a failed build"
echo "run.sh from elsewhere: ok"
