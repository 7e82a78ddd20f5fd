#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test command: installs what is missing (scripts/setup.sh test), then
# configures, builds and runs every test in three builds: plain,
# ThreadSanitizer, and AddressSanitizer+UndefinedBehaviorSanitizer.  Warnings
# are errors.  The Debian package and venv tests run in the plain build only.
# Then, as root, the plain build and its tests (every harness among them) run
# again from nothing in a fresh minimal root of each other current Debian
# release (scripts/fresh-root.sh): on Debian 12 that is Debian 13, and the
# other way round.  TAV_FRESH_RELEASES names others ("" for none).
#
#   bash scripts/test.sh [--plain]     --plain: the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."
plain_only=0
case ${1:-} in
    --plain) plain_only=1 ;;
    "") ;;
    *) echo "test: usage: test.sh [--plain]" >&2; exit 2 ;;
esac
bash scripts/setup.sh test

jobs=$(nproc 2>/dev/null || echo 2)
run_build() {
    local dir=$1
    shift
    # Tests on explicitly: scripts/run.sh may have configured build/ without them.
    cmake -S . -B "$dir" -DVELMORA_TAVRIN_WERROR=ON -DVELMORA_TAVRIN_BUILD_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

run_build build
if [ $plain_only -eq 1 ]; then
    echo "all tests of the plain build passed"
    exit 0
fi
run_build build-tsan -DVELMORA_TAVRIN_SANITIZE=thread
run_build build-asan -DVELMORA_TAVRIN_SANITIZE=address
# A bounded fuzz run of tav_on (clang, libFuzzer+ASan+UBSan) in build-fuzz/.
bash scripts/fuzz.sh 60

# The other releases, from nothing.
this=""
[ -r /etc/os-release ] && this=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
others=""
for rel in bookworm trixie; do [ "$rel" = "$this" ] || others="$others $rel"; done
others=${TAV_FRESH_RELEASES-$others}
if [ -n "${others// /}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        [ "${CI:-}" = true ] && { echo "test: CI=true: the fresh roots ($others) need root" >&2; exit 1; }
        echo "test: skipped the fresh roots ($others): they need root (TAV_FRESH_RELEASES= to say none)" >&2
    else
        if ! command -v mmdebstrap >/dev/null; then
            apt-get install -y -qq --no-install-recommends mmdebstrap >&2 ||
                { echo "test: installing mmdebstrap failed (see above): check the network and the apt sources" >&2
                  exit 1; }
        fi
        for rel in $others; do
            bash scripts/fresh-root.sh "$rel" env CI="${CI:-}" bash scripts/test.sh --plain ||
                { echo "test: the plain build's tests failed in a fresh $rel root (above)" >&2; exit 1; }
        done
    fi
fi
echo "all tests passed"
