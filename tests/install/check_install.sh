#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a finished build into a temporary prefix and checks what lands
# there: the library with its SONAME links, the header, the tool, the .pc file
# and the CMake package (each with the version of the build and the MIT
# licence named); then builds and runs a C consumer through pkg-config
# and a C++ consumer through find_package, and the installed tavrin, all
# without LD_LIBRARY_PATH.  With "subproject", instead builds a parent project
# that takes the source tree in with add_subdirectory.
#
# Environment: TAV_BUILD_DIR, TAV_SOURCE_DIR, TAV_LIBDIR, TAV_INCLUDEDIR,
# TAV_BINDIR (relative install dirs), TAV_VERSION, TAV_SOVERSION,
# TAV_SANITIZE (empty, thread or address), TAV_HAVE_TOOL (1 or 0), CC, CXX,
# CMAKE.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
what=${1:-install}
: "${CMAKE:=cmake}" "${CC:=cc}" "${CXX:=c++}"
unset LD_LIBRARY_PATH LD_PRELOAD

work=$(mktemp -d /tmp/tav-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() { echo "check_install: $*" >&2; exit 1; }
step() { echo "-- $*"; }

# Succeeds when the dynamic loader resolves the library of program $1 to the
# one installed in the prefix.
loads_installed() {
    local got
    got=$(ldd "$1" | awk -v so="$soname" '$1 == so { print $3 }')
    [ -n "$got" ] && [ "$(realpath "$got")" = "$(realpath "$libdir/$soname")" ]
}

case "${TAV_SANITIZE:-}" in
    thread) san=(-fsanitize=thread) ;;
    address) san=(-fsanitize=address,undefined) ;;
    *) san=() ;;
esac

if [ "$what" = subproject ]; then
    # The parent builds plainly whatever the outer build is: this checks how
    # the tree behaves as a subproject, not the sanitizers.
    step "configure a parent project with add_subdirectory"
    "$CMAKE" -S "$here/subproject" -B "$work/parent" -DTAV_SOURCE_DIR="$TAV_SOURCE_DIR" \
        -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; fail "parent project does not configure"; }
    step "build it"
    "$CMAKE" --build "$work/parent" -j"$(nproc)" >"$work/build.log" 2>&1 ||
        { cat "$work/build.log"; fail "parent project does not build"; }
    [ ! -e "$work/parent/velmora_tavrin/tests" ] || fail "the subproject configured its tests"
    step "run its consumer"
    "$work/parent/parent_consumer" || fail "the parent's consumer failed"
    echo "subproject: ok"
    exit 0
fi

prefix=$work/prefix
libdir=$prefix/$TAV_LIBDIR
step "cmake --install into $prefix"
"$CMAKE" --install "$TAV_BUILD_DIR" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log"; fail "install failed"; }

step "installed files"
real=$libdir/libvelmora_tavrin.so.$TAV_VERSION
soname=libvelmora_tavrin.so.$TAV_SOVERSION
[ -f "$real" ] && [ ! -L "$real" ] || fail "missing $real"
[ "$(readlink "$libdir/$soname")" = "libvelmora_tavrin.so.$TAV_VERSION" ] || fail "$soname does not link to the library"
[ "$(readlink "$libdir/libvelmora_tavrin.so")" = "$soname" ] || fail "libvelmora_tavrin.so does not link to $soname"
readelf -d "$real" | grep -q "Library soname: \[$soname\]" || fail "SONAME is not $soname"
[ -f "$prefix/$TAV_INCLUDEDIR/velmora_tavrin.h" ] || fail "missing header"
[ -f "$libdir/pkgconfig/velmora_tavrin.pc" ] || fail "missing .pc file"
for f in velmora_tavrin-config.cmake velmora_tavrin-config-version.cmake velmora_tavrin-targets.cmake; do
    [ -f "$libdir/cmake/velmora_tavrin/$f" ] || fail "missing CMake package file $f"
done
if [ "${TAV_HAVE_TOOL:-1}" = 1 ]; then
    [ -x "$prefix/$TAV_BINDIR/tavrin" ] || fail "missing tool"
fi
grep -qx "# License: MIT" "$libdir/pkgconfig/velmora_tavrin.pc" || fail "the .pc file does not name the licence"
grep -q "License: MIT" "$libdir/cmake/velmora_tavrin/velmora_tavrin-config.cmake" ||
    fail "the CMake package does not name the licence"

step "C consumer through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion velmora_tavrin)" = "$TAV_VERSION" ] || fail "pkg-config reports another version"
[ "$(realpath "$(pkg-config --variable=libdir velmora_tavrin)")" = "$(realpath "$libdir")" ] ||
    fail "the .pc file does not point into the prefix"
read -r -a cflags <<<"$(pkg-config --cflags velmora_tavrin)"
read -r -a libs <<<"$(pkg-config --libs velmora_tavrin)"
"$CC" -std=c99 -Wall -Wextra -Werror "${san[@]}" "${cflags[@]}" "$here/consumer.c" -o "$work/consumer_c" \
    "${libs[@]}" -Wl,-rpath,"$(pkg-config --variable=libdir velmora_tavrin)"
loads_installed "$work/consumer_c" || fail "C consumer does not load the installed library"
"$work/consumer_c" || fail "C consumer failed"

step "C++ consumer through find_package"
"$CMAKE" -S "$here/consumer_cmake" -B "$work/consumer_cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DTAV_EXPECT_VERSION="$TAV_VERSION" \
    -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_CXX_FLAGS="${san[*]}" \
    -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "find_package consumer does not configure"; }
grep -q "velmora_tavrin found in $libdir/cmake/velmora_tavrin" "$work/cmake.log" ||
    { cat "$work/cmake.log"; fail "find_package took a package from outside the prefix"; }
"$CMAKE" --build "$work/consumer_cmake" >"$work/cmake-build.log" 2>&1 ||
    { cat "$work/cmake-build.log"; fail "find_package consumer does not build"; }
loads_installed "$work/consumer_cmake/consumer_cmake" || fail "C++ consumer does not load the installed library"
"$work/consumer_cmake/consumer_cmake" || fail "C++ consumer failed"

if [ "${TAV_HAVE_TOOL:-1}" = 1 ]; then
    step "installed tavrin"
    tool=$prefix/$TAV_BINDIR/tavrin
    loads_installed "$tool" || { ldd "$tool"; fail "tavrin does not find the installed library by itself"; }
    [ "$("$tool" --version)" = "tavrin $TAV_VERSION" ] || fail "tavrin --version gives: $("$tool" --version)"
fi
echo "install: ok"
