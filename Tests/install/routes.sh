#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The documents' code, built and run in DIR against the package. First the README's first
# split, in DIR/first-split: its "<!-- first file NAME -->" block written to NAME there, its
# build blocks one script, each line of its run block a program whose output must be
# exactly the output block. Then docs/INTEGRATING.md's integration routes, in DIR, on
# copies of the files of examples/ (Engine.cs, engine-host.c, CMakeLists.txt): the
# "<!-- route build -->" blocks one script, in order, and each line of a "<!-- route run -->"
# block a program run from DIR. Every run must succeed, print nothing of the library's
# listing and print the same lines as the first, the engine's splits in the root domain and
# in a script domain among them; DIR/run1.out keeps them. Then the engine with a directory
# per script (ScriptEngine.cs, LSLTypes.cs, Script.cs), in DIR/script-domains, from the
# "<!-- scripts build|run|output -->" blocks of docs/INTEGRATING.md, where every run must
# print exactly the output block. A build block tagged "assembly" or "source" belongs to
# that way of building the engine (WAY) only. The build finds the package through the
# caller's environment (PATH, CC, PKG_CONFIG_PATH, CMAKE_PREFIX_PATH), the runs with
# RUN_ENV too. The install check (check.sh) runs them against a staged install, the Debian
# package's autopkgtest (debian/tests/control) against the installed packages.
# Usage: routes.sh SOURCE_DIR DIR assembly|source [RUN_ENV...]   (RUN_ENV: VAR=value words)
set -euo pipefail
src=$1 dir=$2 way=$3
shift 3
run_env=("$@")
fail() { echo "routes ($way): $*" >&2; exit 1; }

# Copies the files of examples/ named after DIR into DIR, and writes there the blocks of
# DOC marked "<!-- KIND build|run|output [WAY] -->": build.sh (this way's and the untagged
# build blocks, in order), run.list and output.txt; and each block marked
# "<!-- KIND file NAME -->" to DIR/NAME.
# Usage: blocks KIND DOC DIR FILE...
blocks() {
  local kind=$1 doc=$2 to=$3 f
  shift 3
  mkdir -p "$to"
  for f in "$@"; do
    [ -s "$src/examples/$f" ] || fail "examples/ has no $f"
    cp "$src/examples/$f" "$to/$f"
  done
  rm -f "$to/build.sh" "$to/run.list" "$to/output.txt"
  awk -v to="$to" -v way="$way" -v kind="$kind" '
    $0 ~ "^<!-- " kind " (build|run|output)( [a-z]+)? -->$" { what = $3; tag = NF == 5 ? $4 : ""; pending = 1; next }
    $0 ~ "^<!-- " kind " file [A-Za-z][A-Za-z0-9.-]* -->$" { what = "file"; tag = $4; printf "" > (to "/" tag); pending = 1; next }
    pending && /^```/ { pending = 0; open = 1; next }
    open && /^```$/ { open = 0; next }
    open && what == "build" && (tag == "" || tag == way) { print > (to "/build.sh") }
    open && what == "run" { print > (to "/run.list") }
    open && what == "output" { print > (to "/output.txt") }
    open && what == "file" { print > (to "/" tag) }
  ' "$src/$doc"
  for f in build.sh run.list; do
    [ -s "$to/$f" ] || fail "$doc has no $kind blocks for $f"
  done
}

# Builds DIR's build.sh, then runs each line of its run.list from DIR, each of which must
# print exactly its output.txt.
# Usage: shown DOC DIR WHAT
shown() {
  local doc=$1 to=$2 what=$3 line n=0
  [ -s "$to/output.txt" ] || fail "$doc has no output block for $what"
  (cd "$to" && bash -euo pipefail build.sh >build.log 2>&1) || fail "$what: the build failed: $(cat "$to/build.log")"
  while IFS= read -r line; do
    n=$((n + 1))
    (cd "$to" && env "${run_env[@]}" bash -c "$line") >"$to/run$n.out" 2>"$to/run$n.err" \
      || fail "$what: '$line' failed: $(cat "$to/run$n.err")"
    cmp -s "$to/output.txt" "$to/run$n.out" \
      || fail "$what: '$line' printed $(cat "$to/run$n.out"), not what $doc shows: $(cat "$to/output.txt")"
  done <"$to/run.list"
  echo "routes ($way): $what builds, and prints what $doc shows (runs: $n)"
}

blocks first README.md "$dir/first-split"
[ -s "$dir/first-split/split.cs" ] || fail "the README's first split has no split.cs"
shown README.md "$dir/first-split" "the README's first split"

blocks route docs/INTEGRATING.md "$dir" Engine.cs engine-host.c CMakeLists.txt
# Each route runs: the engine under mono, the loading host and the linked host, each built
# by hand and through CMake.
for program in "mono engine.exe" ./engine-host ./engine-linked build/engine-host build/engine-linked; do
  grep -q "^$program" "$dir/run.list" || fail "the routes' runs lack $program: $(cat "$dir/run.list")"
done
(cd "$dir" && bash -euo pipefail build.sh >build.log 2>&1) || fail "the build failed: $(cat "$dir/build.log")"

n=0
first=
while IFS= read -r line; do
  n=$((n + 1))
  (cd "$dir" && env "${run_env[@]}" bash -c "$line") >"$dir/run$n.out" 2>"$dir/run$n.err" \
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
echo "routes ($way): the integration routes build examples/; $n runs print the same:"
cat "$dir/run1.out"

# The engine whose scripts have directories of their own: each run prints what the
# document shows.
blocks scripts docs/INTEGRATING.md "$dir/script-domains" ScriptEngine.cs LSLTypes.cs Script.cs
shown docs/INTEGRATING.md "$dir/script-domains" "the script engine of examples/"
