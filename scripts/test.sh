#!/usr/bin/env bash
# The whole test suite: install what is missing, build, run every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh build -DQVK_BUILD_TESTS=ON >/dev/null
ctest --test-dir build --output-on-failure -j "$(nproc)"
