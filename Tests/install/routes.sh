#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The README's integration routes, built and run in DIR on copies of the files of
# examples/ (Engine.cs, engine-host.c, CMakeLists.txt): the README's "<!-- route build -->"
# blocks one script, in order, and each line of a "<!-- route run -->" block a program run
# from DIR. A build block tagged "assembly" or "source" belongs to that way of building the
# engine (WAY) only. Every run must succeed, print nothing of the library's listing and
# print the same lines as the first, the engine's splits in the root domain and in a
# script domain among them; DIR/run1.out keeps them. The build finds the package through
# the caller's environment (PATH, CC, PKG_CONFIG_PATH, CMAKE_PREFIX_PATH), the runs with
# RUN_ENV too. The install check (check.sh) runs the routes against a staged install, the
# Debian package's autopkgtest (debian/tests/control) against the installed packages.
# Usage: routes.sh SOURCE_DIR DIR assembly|source [RUN_ENV...]   (RUN_ENV: VAR=value words)
set -euo pipefail
src=$1 dir=$2 way=$3
shift 3
fail() { echo "routes ($way): $*" >&2; exit 1; }

mkdir -p "$dir"
for f in Engine.cs engine-host.c CMakeLists.txt; do
  [ -s "$src/examples/$f" ] || fail "examples/ has no $f"
  cp "$src/examples/$f" "$dir/$f"
done
rm -f "$dir/build.sh" "$dir/run.list"
awk -v dir="$dir" -v way="$way" '
  /^<!-- route (build|run)( [a-z]+)? -->$/ { what = $3; tag = NF == 5 ? $4 : ""; pending = 1; next }
  pending && /^```/ { pending = 0; open = 1; next }
  open && /^```$/ { open = 0; next }
  open && what == "build" && (tag == "" || tag == way) { print > (dir "/build.sh") }
  open && what == "run" { print > (dir "/run.list") }
' "$src/README.md"
for f in build.sh run.list; do
  [ -s "$dir/$f" ] || fail "the README has no route blocks for $f"
done
# Each route runs: the engine under mono, the loading host and the linked host, each built
# by hand and through CMake.
for program in "mono engine.exe" ./engine-host ./engine-linked build/engine-host build/engine-linked; do
  grep -q "^$program" "$dir/run.list" || fail "the README's route runs lack $program: $(cat "$dir/run.list")"
done
(cd "$dir" && bash -euo pipefail build.sh >build.log 2>&1) || fail "the build failed: $(cat "$dir/build.log")"

n=0
first=
while IFS= read -r line; do
  n=$((n + 1))
  (cd "$dir" && env "$@" bash -c "$line") >"$dir/run$n.out" 2>"$dir/run$n.err" \
    || fail "'$line' failed: $(cat "$dir/run$n.err")"
  ! grep -q QVKHelperInitialize "$dir/run$n.out" "$dir/run$n.err" || fail "'$line' printed the library's listing"
  first=${first:-$line}
  cmp -s "$dir/run1.out" "$dir/run$n.out" \
    || fail "'$line' printed $(cat "$dir/run$n.out"), not what '$first' printed: $(cat "$dir/run1.out")"
done <"$dir/run.list"
for domain in root scripts; do
  grep -qxF "$domain domain: [\"a\", \"b\", \"+\", \"c\"], + the spacer itself" "$dir/run1.out" \
    || fail "the routes printed $(cat "$dir/run1.out")"
done
echo "routes ($way): the README's routes build examples/; $n runs print the same:"
cat "$dir/run1.out"
