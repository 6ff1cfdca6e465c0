#!/usr/bin/env bash
# Fails unless the shared library LIB exports exactly the five entry points.
# Usage: scripts/check-exports.sh LIB [NM]
set -euo pipefail
lib=$1 nm=${2:-nm}
want="GetAffinity GetTid ParseString2List QVKHelperInitialize SetAffinity"
got=$("$nm" -D --defined-only --format=posix "$lib" | cut -d' ' -f1 | sed 's/@.*//' | sort | tr '\n' ' ')
if [ "${got% }" != "$want" ]; then
  echo "check-exports: $lib exports: ${got:-nothing}" >&2
  exit 1
fi
echo "check-exports: $lib exports exactly the five entry points"
