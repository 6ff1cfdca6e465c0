#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Bind gives what the C host gives: BindCases' split case, bound from managed code under
# the `mono` launcher through both modes and through the installed soname, and inside an
# embedding host, must print exactly what it prints when that host bound the library
# natively with qvkbind (both modes), and none of them the library's listing on stdout.
# Usage: same-results.sh MONO HOST BINDCASES LIBRARY [LAUNCHER_ENV]
#   LAUNCHER_ENV: VAR=value for the launcher alone (a sanitizer's runtime to preload)
set -euo pipefail
mono=$1 host=$2 cases=$3 library=$4 launcher_env=${5:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "same results: $*" >&2; exit 1; }

# Usage: run NAME COMMAND...: its stdout kept as NAME.out; a failure shows its stderr.
run() {
  local name=$1 status=0
  shift
  "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || status=$?
  [ "$status" -eq 0 ] || { cat "$tmp/$name.err" >&2; fail "$name ended with status $status"; }
  ! grep -q QVKHelperInitialize "$tmp/$name.out" || fail "$name printed the library's listing on stdout"
}
launcher() { env $launcher_env "$mono" "$@"; }  # word splitting of the VAR=value is meant

run c-host-public "$host" --qvkbind public "$library" "$cases" split host -
run c-host-raw "$host" --qvkbind raw "$library" "$cases" split host -
run launcher-public launcher "$cases" split public "$library"
run launcher-raw launcher "$cases" split raw "$library"
LD_LIBRARY_PATH=$(dirname "$library") run launcher-soname launcher "$cases" split public default
run embedded-public "$host" "$cases" split public "$library"
run embedded-raw "$host" "$cases" split raw "$library"

grep -q 'second domain: a,b+c -> \["a", "b", "+", "c"\]' "$tmp/c-host-public.out" \
  || fail "the C host's output lacks the second domain's split: $(cat "$tmp/c-host-public.out")"
for name in c-host-raw launcher-public launcher-raw launcher-soname embedded-public embedded-raw; do
  diff -u "$tmp/c-host-public.out" "$tmp/$name.out" >&2 || fail "$name differs from the C host"
done
echo "same results: $(wc -l <"$tmp/c-host-public.out") lines, identical in 7 runs:"
cat "$tmp/c-host-public.out"
