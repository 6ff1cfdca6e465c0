#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The bounded fuzz run of the scanning core (Tests/fuzz): builds the target with clang,
# replays the kept regression inputs and the seed corpus, then fuzzes for a fixed time.
# A crash, sanitizer report or mismatch with the model fails the run; the input is kept
# in ARTIFACTS (default fuzz-artifacts/ at the top of the tree, outside every build
# directory) and printed in base64, so that it survives the CI log alone.
# Usage: scripts/fuzz.sh BUILD_DIR [SECONDS [cmake options...]]
#        (ARTIFACTS=dir to keep inputs elsewhere)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
artifacts=${ARTIFACTS:-$PWD/fuzz-artifacts}
mkdir -p "$artifacts"

cmake -S Tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
fuzzer=$build/qvkscan_fuzz

# The working corpus grows in the build directory; the checked-in seeds stay as they are.
mkdir -p "$build/corpus"
status=0
"$fuzzer" -runs=0 Tests/fuzz/regressions Tests/fuzz/corpus > "$build/replay.log" 2>&1 || status=$?
if [ $status -eq 0 ]; then
  "$fuzzer" -max_total_time="$seconds" -max_len=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$build/corpus" Tests/fuzz/regressions Tests/fuzz/corpus \
    > "$build/fuzz.log" 2>&1 || status=$?
  grep -E "^stat::number_of_executed_units|^stat::peak_rss|^Done" "$build/fuzz.log" || true
  grep -E "^#[0-9]+.*(INITED|DONE)" "$build/fuzz.log" | tail -2 || true
else
  cat "$build/replay.log"
  echo "fuzz: a kept input fails (see above)"
fi
if [ $status -ne 0 ]; then
  tail -40 "$build/fuzz.log" 2>/dev/null || true
  for f in "$artifacts"/*; do
    [ -f "$f" ] || continue
    echo "fuzz: kept input $f (base64):"
    base64 -w 0 "$f"; echo
  done
  echo "fuzz: FAILED; add the input to Tests/fuzz/regressions/ once understood (see docs/TESTING.md, Fuzzing)"
fi
exit $status
