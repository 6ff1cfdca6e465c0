#!/usr/bin/env bash
# The whole test suite: install what is missing, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh build -DQVK_BUILD_TESTS=ON >/dev/null
ctest --test-dir build --output-on-failure -j "$(nproc)" | tee build/ctest.log

# Hardening, after the normal suite: the same suite under AddressSanitizer, under
# UndefinedBehaviorSanitizer and against the Boehm-collector runtime; the normal build's
# library loaded into the Boehm host; the bounded fuzz run; valgrind over the CLI. Each
# step prints a header and its time; the first failure ends the script. Build
# directories: build-asan, build-ubsan, build-boehm, build-fuzz. QVK_FUZZ_SECONDS sets
# the fuzz time (default 60).
prefix=build
fuzz_seconds=${QVK_FUZZ_SECONDS:-60}
summary=()
started=$SECONDS

step() {
  local name=$1; shift
  echo
  echo "==================== $name ===================="
  local t0=$SECONDS
  "$@"
  summary+=("$(printf '%-44s %5d s' "$name" $((SECONDS - t0)))")
  echo "==================== $name: passed in $((SECONDS - t0)) s ===================="
}

# Usage: suite DIR [VAR=value...]: the suite of a build, its count line kept for the end.
suite() {
  local dir=$1; shift
  env "$@" ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" | tee "$dir/ctest.log"
}

# The runtime gives a false report at its GC-mode switch unless intrinsics are left to
# it, and fake stacks would hide stack roots from its conservative scan; the runtime's
# never-freed tables are suppressed in scripts/lsan-mono.supp.
asan_env=(ASAN_OPTIONS=replace_intrin=0:detect_stack_use_after_return=0
          LSAN_OPTIONS=suppressions=$PWD/scripts/lsan-mono.supp:print_suppressions=0)

# One library binary for both collectors: the normal build's library, not the Boehm
# build's own, loaded by the Boehm host and by the Boehm suite's splitter tests.
normal_library_in_boehm_host() {
  local lib=$PWD/build/Engine/libqvkhelpers.so got
  ldd "$prefix-boehm/Host/qvk-split" | grep libmono
  got=$(QVK_LIBRARY=$lib "$prefix-boehm/Host/qvk-split" -s , -p + 'a,b+c')
  echo "qvk-split (Boehm) with $lib: $got"
  [ "$got" = '["a", "b", "+", "c"]' ]
  QVK_LIBRARY=$lib MONO_DEBUG=no-gdb-backtrace "$prefix-boehm/Tests/qvk_tests" --gtest_brief=1 \
    --gtest_filter='Bindings/Split.*:Lists/Sweep.*'
}

step "AddressSanitizer: build" scripts/build.sh "$prefix-asan" -DQVK_SANITIZE=address
step "AddressSanitizer: suite" suite "$prefix-asan" "${asan_env[@]}"
step "UndefinedBehaviorSanitizer: build" scripts/build.sh "$prefix-ubsan" -DQVK_SANITIZE=undefined
step "UndefinedBehaviorSanitizer: suite" suite "$prefix-ubsan" UBSAN_OPTIONS=print_stacktrace=1
step "Boehm collector: build" scripts/build.sh "$prefix-boehm" -DQVK_MONO_PKG=monoboehm-2
step "Boehm collector: suite" suite "$prefix-boehm"
step "Boehm collector: the normal build's library" normal_library_in_boehm_host
step "Fuzz: scanning core, $fuzz_seconds s" scripts/fuzz.sh "$prefix-fuzz" "$fuzz_seconds"
step "Valgrind memcheck: the CLI" scripts/valgrind.sh build

echo
echo "==================== Summary ===================="
printf '%s\n' "${summary[@]}"
echo "hardening steps in all: $((SECONDS - started)) s"
for dir in "$prefix-asan" "$prefix-ubsan" "$prefix-boehm" build; do
  echo "$dir: $(grep -E "tests passed" "$dir/ctest.log" | tail -1)"
done
# The normal suite's count line comes last, as ctest printed it.
grep -E "tests passed" build/ctest.log | tail -1
