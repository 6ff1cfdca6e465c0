#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The main job: install what is missing, build, run the demo host (method listing, a
# split, thread placement), then split a short sample with qvk-split.
# QVK_BUILD_DIR picks another build directory than build/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QVK_BUILD_DIR:-build}
scripts/setup.sh main
scripts/build.sh "$build" -DQVK_BUILD_TESTS=OFF >/dev/null
"$build"/Host/qvk-demo

# Shows each command as one would type it, then runs it.
split() {
  local shown="qvk-split" arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9,+=._/-]+$ ]]; then
      shown+=" $arg"
    else
      shown+=" '${arg//\'/\'\\\'\'}'"
    fi
  done
  printf '\n$ %s\n' "$shown"
  "$build"/Host/qvk-split "$@"
}
split -s , -p + 'a,b+c'
# A settings message as a script might receive it on a chat channel: ';' separates the
# settings, '=' is kept so that names and values stay told apart.
split -s ';' -p = 'set;color=<1.0, 0.5, 0.0>;alpha=0.75;label=Lantern "North"'
split --json -k -s '|' 'give|Avatar Resident||Red Hat, size 2|'
