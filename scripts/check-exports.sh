#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Fails unless the shared library LIB exports exactly the entry points that the build wrote
# next to it (entry-points.txt, from the list in Engine/CMakeLists.txt).
# Usage: scripts/check-exports.sh LIB [NM]
set -euo pipefail
lib=$1 nm=${2:-nm}
list=$(dirname "$lib")/entry-points.txt
want=$(sort "$list" | tr '\n' ' ')
got=$("$nm" -D --defined-only --format=posix "$lib" | cut -d' ' -f1 | sed 's/@.*//' | sort | tr '\n' ' ')
if [ -z "${want// /}" ] || [ "$got" != "$want" ]; then
  echo "check-exports: $lib exports: ${got:-nothing}; $list lists: ${want:-nothing}" >&2
  exit 1
fi
echo "check-exports: $lib exports exactly the entry points of $list: $want"
