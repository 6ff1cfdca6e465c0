#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The library built alone (-DBUILD_TESTING=OFF -DQVK_BUILD_HOST=OFF) as a packager
# would, for /usr: twice, in two directories of different names and depths, with nothing
# on the search path but make, binutils and pkg-config and CMake's own system paths off,
# so that neither mcs nor GTest can be found. The two libraries must be byte-identical,
# hold no path of the source or build tree, export exactly the five entry points, and
# the install directory must be Debian's multiarch one. WORK_DIR/a stays for the install
# check (check.sh) that runs after this.
# Usage: library-alone.sh SOURCE_DIR WORK_DIR VERSION CMAKE CXX BUILD_TYPE MULTIARCH [cmake options...]
set -euo pipefail
src=$1 work=$2 version=$3 cmake=$4 cxx=$5 type=$6 multiarch=$7
shift 7
fail() { echo "library alone: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/bin"
for tool in make pkg-config as ld ar ranlib nm objcopy objdump readelf strip; do
  ln -s "$(command -v "$tool")" "$work/bin/$tool"
done
sandboxed() { env PATH="$work/bin" "$@"; }
configure() {
  local dir=$1
  shift
  sandboxed "$cmake" -S "$src" -B "$dir" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE="$type" -DCMAKE_INSTALL_PREFIX=/usr "$@" >"$dir.log" 2>&1
}

# The sandbox really hides them: with the host stand-in on, configuration fails for want
# of mcs; with the core tests on, for want of GTest.
configure "$work/with-host" -DBUILD_TESTING=OFF && fail "the host stand-in configured without mcs"
grep -q "MCS" "$work/with-host.log" || fail "the host stand-in failed, but not for mcs: $(cat "$work/with-host.log")"
configure "$work/with-tests" -DQVK_BUILD_HOST=OFF && fail "the tests configured without GTest"
grep -q "GTest" "$work/with-tests.log" || fail "the tests failed, but not for GTest: $(cat "$work/with-tests.log")"

libs=()
for dir in "$work/a" "$work/second/build-b"; do
  mkdir -p "$(dirname "$dir")"
  configure "$dir" -DBUILD_TESTING=OFF -DQVK_BUILD_HOST=OFF "$@" || fail "configure failed: $(cat "$dir.log")"
  sandboxed "$cmake" --build "$dir" >"$dir.build.log" 2>&1 || fail "build failed: $(cat "$dir.build.log")"
  libs+=("$dir/Engine/libqvkhelpers.so.$version")
done

cmp "${libs[@]}" || fail "two builds of one tree in different directories differ"
for path in "$src" "$work"; do
  ! grep -qaF "$path" "${libs[0]}" || fail "the library holds the path $path"
done
bash "$src/scripts/check-exports.sh" "${libs[0]}"
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$work/a/CMakeCache.txt")
if [ -f /etc/debian_version ] && [ -n "$multiarch" ] && [ "$libdir" != "lib/$multiarch" ]; then
  fail "CMAKE_INSTALL_LIBDIR under /usr is $libdir, not lib/$multiarch"
fi
echo "library alone: two builds without mcs or GTest are identical ($(stat -c %s "${libs[0]}") bytes), libdir $libdir"
