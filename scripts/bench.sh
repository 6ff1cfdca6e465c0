#!/usr/bin/env bash
# The side-by-side benchmark: install what is missing, build into build-bench, run it.
# Usage: scripts/bench.sh [qvk-bench options], e.g. --markdown (the README table),
# --quick (a smoke run), --callgrind d (instruction counts for row d), --help.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake -S . -B build-bench >/dev/null
cmake --build build-bench -j "$(nproc)" --target qvk-bench >/dev/null
exec build-bench/Bench/qvk-bench "$@"
