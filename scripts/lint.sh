#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The checked-in style: every C and C++ file of the tree as .clang-format has it, and
# clang-tidy (.clang-tidy) quiet on every source of a build's compile commands. Either kind
# of finding fails. Usage: scripts/lint.sh BUILD_DIR (a configured build, for its
# compile_commands.json).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "lint: ${#sources[@]} files formatted as .clang-format says"
# The install consumers and the integration examples compile against an installed copy
# (Tests/install/check.sh), not with the build's flags, so the compile commands do not
# have them.
mapfile -t units < <(git ls-files '*.c' '*.cpp' | grep -v -e '^Tests/install/' -e '^examples/')
log=$build/clang-tidy.log
status=0
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$build" --quiet >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  grep -v -E '^[0-9]+ warnings? generated\.$' "$log" || true
  echo "lint: clang-tidy found the above (status $status)" >&2
  exit 1
fi
echo "lint: clang-tidy quiet on ${#units[@]} sources"
