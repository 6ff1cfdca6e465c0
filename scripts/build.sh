#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Configures and builds into a directory. Usage: scripts/build.sh DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
