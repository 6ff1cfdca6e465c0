#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The whole test suite: install what is missing, then build and run every step below,
# each with a header and its time; the first failure ends the script. CI runs exactly
# this through .ci/run. Every build treats warnings as errors (QVK_WERROR).
#
#   normal suite            GCC, RelWithDebInfo (build): every registration
#   public API only         the same build with QVK_PUBLIC_API_ONLY: the library takes every
#                           fallback of what it relies on beyond the runtime's public API;
#                           the suite less what only repeats (build-public-api)
#   lint                    clang-format and clang-tidy over the tree (scripts/lint.sh)
#   licensing               every file's copyright and licence, as the REUSE tool checks
#   Debian package          the source and binary packages built twice and compared,
#                           lintian, the packages installed, their autopkgtests, and
#                           removed again (scripts/package.sh; build-package)
#   GCC Release, clang Debug  the suite again, less what only repeats (see the labels
#                           below; build-gcc-release, build-clang-debug)
#   library alone           GCC and clang, every build type, exports checked (build-alone/*)
#   aarch64, i386           cross builds of the library and the runtime-free tests, those
#                           tests and the fuzz regressions under qemu-user (build-aarch64,
#                           build-i386)
#   hardening               ASan, UBSan, the Boehm runtime, the normal library in the Boehm
#                           host, the bounded fuzz run, valgrind over the CLI (build-asan,
#                           build-ubsan, build-boehm, build-fuzz)
#
# QVK_FUZZ_SECONDS sets the fuzz time (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

fuzz_seconds=${QVK_FUZZ_SECONDS:-60}
werror=-DQVK_WERROR=ON
summary=()
suites=()
started=$SECONDS

step() {
  local name=$1
  shift
  echo
  echo "==================== $name ===================="
  local t0=$SECONDS
  "$@"
  summary+=("$(printf '%-58s %5d s' "$name" $((SECONDS - t0)))")
  echo "==================== $name: passed in $((SECONDS - t0)) s ===================="
}

# Usage: build DIR [cmake options...]: the build's output only on failure.
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  scripts/build.sh "$dir" "$werror" "$@" >"$dir/build.log" 2>&1 || { tail -60 "$dir/build.log"; return 1; }
  echo "built $dir"
}

# Usage: suite DIR [VAR=value...] [ctest options...]: the suite of a build, its count line
# kept for the end.
suite() {
  local dir=$1 vars=()
  shift
  while [ $# -gt 0 ] && [[ $1 == [A-Z]*=* ]]; do
    vars+=("$1")
    shift
  done
  env "${vars[@]}" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@" | tee "$dir/ctest.log"
  suites+=("$dir")
}

# Registrations that another build would only repeat carry a ctest label where they are
# made (Tests/gc.cmake, library_alone.cmake, install.cmake, bind.cmake): "normal-only" runs
# in the normal suite only, "normal-and-asan" in it and AddressSanitizer's. The other
# suites leave out both.
not_in_asan=(-LE normal-only)
not_in_others=(-LE 'normal-only|normal-and-asan')

# The library alone under every build type with both compilers: it builds without a
# warning and exports exactly the five entry points in each.
library_every_build_type() {
  local cxx type dir
  for cxx in g++ clang++; do
    for type in Debug Release RelWithDebInfo MinSizeRel None; do
      dir=build-alone/$cxx-$type
      build "$dir" -DBUILD_TESTING=OFF -DQVK_BUILD_HOST=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$type"
      scripts/check-exports.sh "$dir/Engine/libqvkhelpers.so"
    done
  done
}

# A cross build (cmake/toolchains/TRIPLET.cmake): the library against the runtime's
# headers and the target's GLib, and the runtime-free tests, with GoogleTest from source.
cross_build() {
  build "$1" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$2.cmake" -DQVK_BUILD_HOST=OFF \
    -DQVK_GTEST_SOURCE_DIR=/usr/src/googletest
  echo "$1/Engine/libqvkhelpers.so: $(readelf -h "$1/Engine/libqvkhelpers.so" | grep -E 'Class|Machine' | tr -s ' ' | tr '\n' ' ')"
}

# The runtime gives a false report at its GC-mode switch unless intrinsics are left to
# it, and fake stacks would hide stack roots from its conservative scan; the runtime's
# never-freed tables are suppressed in scripts/lsan-mono.supp.
asan_env=(ASAN_OPTIONS=replace_intrin=0:detect_stack_use_after_return=0
          "LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-mono.supp:print_suppressions=0")

# One library binary for both collectors: the normal build's library, not the Boehm
# build's own, loaded by the Boehm host and by the Boehm suite's splitter tests.
normal_library_in_boehm_host() {
  local lib=$PWD/build/Engine/libqvkhelpers.so got
  ldd build-boehm/Host/qvk-split | grep libmono
  got=$(QVK_LIBRARY=$lib build-boehm/Host/qvk-split -s , -p + 'a,b+c')
  echo "qvk-split (Boehm) with $lib: $got"
  [ "$got" = '["a", "b", "+", "c"]' ]
  QVK_LIBRARY=$lib MONO_DEBUG=no-gdb-backtrace build-boehm/Tests/qvk_tests --gtest_brief=1 \
    --gtest_filter='Bindings/Split.*:Lists/Sweep.*'
}

step "Normal suite (GCC, RelWithDebInfo): build" build build -DQVK_BUILD_TESTS=ON
step "Normal suite (GCC, RelWithDebInfo): suite" suite build
step "Public API only: build" build build-public-api -DQVK_PUBLIC_API_ONLY=ON
step "Public API only: suite" suite build-public-api "${not_in_others[@]}"
step "Lint: clang-format, clang-tidy" scripts/lint.sh build
step "Licensing: reuse lint" reuse lint
step "Debian package: two builds compared, lintian, autopkgtest" scripts/package.sh build-package
step "GCC Release: build" build build-gcc-release -DCMAKE_BUILD_TYPE=Release
step "GCC Release: suite" suite build-gcc-release "${not_in_others[@]}"
step "clang Debug: build" build build-clang-debug -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
step "clang Debug: suite" suite build-clang-debug "${not_in_others[@]}"
step "Library alone: GCC and clang, every build type" library_every_build_type
step "aarch64 cross: library, core tests" cross_build build-aarch64 aarch64-linux-gnu
step "aarch64 under qemu-user: core tests, fuzz regressions" suite build-aarch64
step "i386 cross: library, core tests" cross_build build-i386 i686-linux-gnu
step "i386 under qemu-user: core tests, fuzz regressions" suite build-i386
step "AddressSanitizer: build" build build-asan -DQVK_SANITIZE=address
step "AddressSanitizer: suite" suite build-asan "${asan_env[@]}" "${not_in_asan[@]}"
step "UndefinedBehaviorSanitizer: build" build build-ubsan -DQVK_SANITIZE=undefined
step "UndefinedBehaviorSanitizer: suite" suite build-ubsan UBSAN_OPTIONS=print_stacktrace=1 "${not_in_others[@]}"
step "Boehm collector: build" build build-boehm -DQVK_MONO_PKG=monoboehm-2
step "Boehm collector: suite" suite build-boehm "${not_in_others[@]}"
step "Boehm collector: the normal build's library" normal_library_in_boehm_host
step "Fuzz: scanning core, $fuzz_seconds s" scripts/fuzz.sh build-fuzz "$fuzz_seconds" "$werror"
step "Valgrind memcheck: the CLI" scripts/valgrind.sh build

echo
echo "==================== Summary ===================="
printf '%s\n' "${summary[@]}"
echo "all steps: $((SECONDS - started)) s"
for dir in "${suites[@]}"; do
  [ "$dir" = build ] || echo "$dir: $(grep -E "tests passed" "$dir/ctest.log" | tail -1)"
done
# The normal suite's count line comes last, as ctest printed it.
grep -E "tests passed" build/ctest.log | tail -1
