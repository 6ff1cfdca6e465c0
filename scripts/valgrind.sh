#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Valgrind memcheck over a small run of the CLI (Host/qvk-split of a normal build), and
# over a test probe that binds the LSL string type again after the bound one's assembly
# was unloaded with its domain: fails when memcheck reports any error, invalid reads and
# writes above all, with a frame in the library's own code. The runtime is not
# instrumented for memcheck (its collector scans stacks and its own heap conservatively),
# so its own reports are listed in the log but do not fail the run;
# scripts/valgrind-mono.supp silences the known ones.
# Usage: scripts/valgrind.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
cli=$build/Host/qvk-split
out=$build/valgrind
mkdir -p "$out"

# Inputs that reach every path of the splitter: lines long enough for every vector
# kernel, more matches than the first pass records (1,024) and more elements than one
# staging batch (64), non-ASCII and surrogate delimiters, empty pieces kept; and a
# separator list longer than the library's delimiter snapshot (256), which scans the
# lists themselves instead.
awk 'BEGIN {
  line = ""; for (i = 0; i < 400; i++) line = line "ab,c+" (i % 7 == 0 ? ",," : "") "d\xef\xbc\x8c";
  print line; print ""; print ",,,"; print "no delimiter here at all, well, commas";
  s = ""; for (i = 0; i < 40; i++) s = s "\xf0\x9f\x98\x80x+"; print s
}' > "$out/input.txt"
many=()
for i in $(seq 1 300); do many+=(-s "<$i>"); done

runs=(
  "few:-s , -s ， -p + -k --json"
  "drop:-s ,, -s , -p +"
  "many:${many[*]} -s , -p +"
)
# The library's frames, by its files' names.
library_frame='/Engine/|libqvkhelpers|qvkhelpers\.cpp|(runtime|binding|copies|boxpass|domains|pieces|qvkscan|split|hooks)\.h'

# Usage: check NAME LOG: counts the memcheck errors of LOG with a frame in the library,
# prints them, and fails when there is one.
check() {
  local name=$1 log=$2 found errors
  # One memcheck error is a block of "==pid== " lines between empty "==pid== " lines.
  found=$(awk -v lib="$library_frame" '
    /^==[0-9]+== $/ { if (inLib) n++; block = 0; inLib = 0; next }
    /^==[0-9]+== / { if (!block) { block = 1; kind = $0 }
                     if ($0 ~ lib && kind !~ /SUMMARY|Memcheck|Copyright|Using Valgrind|Command:|Parent PID|Process terminating/) inLib = 1 }
    END { if (inLib) n++; print n + 0 }' "$log")
  errors=$(grep -oE "ERROR SUMMARY: [0-9]+ errors" "$log" | grep -oE "[0-9]+" | head -1)
  echo "valgrind $name: $errors memcheck error(s) in all, $found with a frame in the library ($log)"
  if [ "$found" -ne 0 ]; then
    grep -E "Invalid (read|write)|uninitialised|Conditional jump" -A 12 "$log" | grep -B 6 -A 6 -E "$library_frame" | head -60 || true
    return 1
  fi
}

memcheck=(valgrind --tool=memcheck --num-callers=40 --fullpath-after= --error-limit=no
          --suppressions=scripts/valgrind-mono.supp)
status=0
for run in "${runs[@]}"; do
  name=${run%%:*}
  read -r -a args <<< "${run#*:}"
  log=$out/$name.log
  # --fullpath-after= prints full source paths, so the library's frames are recognisable.
  if ! "${memcheck[@]}" --log-file="$log" "$cli" "${args[@]}" < "$out/input.txt" > "$out/$name.out"; then
    echo "valgrind $name: the CLI failed (see $out/$name.out and $log)"
    status=1
  fi
  check "$name" "$log" || status=1
done

# The probe ends in the new type's own assertion (the process aborts, as a host type error
# does); what memcheck sees before that is what counts.
log=$out/reinit.log
probe_status=0
# The subshell's stderr takes the shell's own note of the abort too.
(MONO_DEBUG=no-gdb-backtrace "${memcheck[@]}" --log-file="$log" "$build/Tests/qvk_probe" reinit-after-unload \
  > "$out/reinit.out"; exit $?) 2> "$out/reinit.err" || probe_status=$?
if [ "$probe_status" -ne 134 ] || ! grep -q "assertion failed: (lslStringCtorString != NULL)" "$out/reinit.err"; then
  echo "valgrind reinit: the probe ended with status $probe_status, not in the new type's assertion (see $out/reinit.err)"
  status=1
fi
check reinit "$log" || status=1
exit $status
