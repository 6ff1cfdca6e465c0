#!/usr/bin/env bash
# The main job: install what is missing, build, and run the demo host against the library.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh main
scripts/build.sh build -DQVK_BUILD_TESTS=OFF >/dev/null
build/Host/qvk-demo
