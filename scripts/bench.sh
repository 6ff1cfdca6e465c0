#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The benchmarks: install what is missing, build into build-bench, run.
# Usage: scripts/bench.sh                  the side-by-side benchmark, then the streaming one
#        scripts/bench.sh --readme         the side-by-side benchmark, its tables written
#                                          into docs/PERFORMANCE.md (below)
#        scripts/bench.sh --stream         only the streaming benchmark (below)
#        scripts/bench.sh [qvk-bench options], e.g. --markdown (the tables alone), --quick
#                                          (a smoke run), --runs 1 (one run instead of three),
#                                          --check (status 1 when a target is missed),
#                                          --callgrind d (instruction counts for row d),
#                                          --threads (1 to 12 threads, two nurseries),
#                                          --domains (300 live domains), --help: only
#                                          qvk-bench
#
# --readme replaces what lies between the two "qvk-bench tables" markers of
# docs/PERFORMANCE.md with the machine, the load average before and after, how the figures
# were reduced, and the tables of `qvk-bench --markdown` (three runs, each in a process of
# its own).
# The streaming benchmark times qvk-split against mawk printing the same LSL list literals
# for 1M lines of "alpha,beta,gamma,delta" (23 MB), three runs each, interleaved, and
# prints the medians and their ratio; it fails if the two outputs differ. Then it reports
# qvk-split's peak RSS on a 10 MB line and on 10M empty pieces.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
cmake -S . -B build-bench >/dev/null

# The LSL literal of each line split at "," with empty pieces dropped: what
# `qvk-split -s ,` prints, quotes and backslashes escaped (the input has no control
# characters, the one escape this leaves out).
lsl_awk='BEGIN { FS = "," }
{
    out = "["; n = 0
    for (i = 1; i <= NF; i++) {
        if ($i == "") continue
        f = $i; gsub(/\\/, "\\\\", f); gsub(/"/, "\\\"", f)
        out = out (n++ ? ", \"" : "\"") f "\""
    }
    print out "]"
}'

# Wall-clock seconds of one run of "$@" < $input > $output.
seconds() {
  local input=$1 output=$2; shift 2
  local t0=$EPOCHREALTIME
  "$@" < "$input" > "$output"
  awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'
}

median3() {
  printf '%s\n' "$@" | sort -n | sed -n 2p
}

# Peak resident set of one run of "$@" < $input, in MB.
peak_mb() {
  local input=$1; shift
  /usr/bin/time -f %M "$@" < "$input" 2>&1 >/dev/null | tail -1 | awk '{ printf "%.0f", $1 / 1024 }'
}

stream_benchmark() {
  cmake --build build-bench -j "$(nproc)" --target qvk-split >/dev/null
  local split=build-bench/Host/qvk-split dir=build-bench/stream
  mkdir -p "$dir"
  awk 'BEGIN { for (i = 0; i < 1000000; i++) print "alpha,beta,gamma,delta" }' > "$dir/lines.txt"
  local q=() m=()
  for _ in 1 2 3; do
    q+=("$(seconds "$dir/lines.txt" "$dir/qvk-split.out" "$split" -s ,)")
    m+=("$(seconds "$dir/lines.txt" "$dir/mawk.out" mawk "$lsl_awk")")
  done
  if ! cmp -s "$dir/qvk-split.out" "$dir/mawk.out"; then
    echo "stream: qvk-split and mawk printed different lists ($dir/*.out)" >&2
    exit 1
  fi
  local qm mm
  qm=$(median3 "${q[@]}")
  mm=$(median3 "${m[@]}")
  echo
  echo "Streaming: 1,000,000 lines of alpha,beta,gamma,delta (23 MB), split at ','; identical output"
  printf '  qvk-split -s ,        %6.2f s  (runs: %s)\n' "$qm" "$(printf '%.2f s, ' "${q[@]}" | sed 's/, $//')"
  printf '  mawk, same literals   %6.2f s  (runs: %s)\n' "$mm" "$(printf '%.2f s, ' "${m[@]}" | sed 's/, $//')"
  printf '  qvk-split / mawk      %6.2f    (median of 3, interleaved)\n' "$(awk -v a="$qm" -v b="$mm" 'BEGIN { print a / b }')"

  # Memory: one 10 MB line of the same CSV pattern (1.7M pieces), and 10M empty pieces
  # kept with -k, against the input's size.
  awk 'BEGIN { for (i = 0; i < 434783; i++) printf "alpha,beta,gamma,delta,"; print "" }' > "$dir/line10m.txt"
  awk 'BEGIN { for (i = 0; i < 1000000; i++) printf ",,,,,,,,,,"; print "" }' > "$dir/empty10m.txt"
  echo
  echo "Peak RSS (input 10 MB):"
  printf '  one 10 MB line, -s ,            %5s MB\n' "$(peak_mb "$dir/line10m.txt" "$split" -s ,)"
  printf '  10M empty pieces, -k -s ,       %5s MB\n' "$(peak_mb "$dir/empty10m.txt" "$split" -k -s ,)"
  printf '  the same line, empties dropped  %5s MB\n' "$(peak_mb "$dir/empty10m.txt" "$split" -s ,)"
}

# The markers of docs/PERFORMANCE.md between which --readme writes the tables.
tables_doc=docs/PERFORMANCE.md
tables_begin='<!-- qvk-bench tables: written by scripts/bench.sh --readme, up to the end marker -->'
tables_end='<!-- end of the qvk-bench tables -->'

update_tables_doc() {
  cmake --build build-bench -j 4 --target qvk-bench >/dev/null
  grep -qxF "$tables_begin" "$tables_doc" && grep -qxF "$tables_end" "$tables_doc" || {
    echo "bench.sh: $tables_doc lacks the qvk-bench tables markers" >&2
    exit 1
  }
  local tables=build-bench/doc-tables.md log=build-bench/doc-bench.log block=build-bench/doc-block.md
  local load0 load1
  load0=$(cut -d' ' -f1 /proc/loadavg)
  # The tables to a file; the notes (the machine, the method) both to the log and on screen.
  build-bench/Bench/qvk-bench --markdown 2>&1 > "$tables" | tee "$log" >&2
  load1=$(cut -d' ' -f1 /proc/loadavg)
  {
    echo "$(grep -m1 '^Machine: ' "$log"); load average $load0 at the start, $load1 at the end."
    grep -m1 '^ns per call' "$log"
    echo
    cat "$tables"
  } > "$block"
  awk -v begin="$tables_begin" -v end="$tables_end" -v block="$block" '
    $0 == begin { print; while ((getline line < block) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping' "$tables_doc" > "$tables_doc.new"
  mv "$tables_doc.new" "$tables_doc"
  echo "$tables_doc: benchmark tables written (load average $load0 at the start, $load1 at the end)" >&2
}

case "${1:-}" in
  --readme)
    update_tables_doc
    ;;
  --stream)
    stream_benchmark
    ;;
  "")
    cmake --build build-bench -j "$(nproc)" --target qvk-bench >/dev/null
    build-bench/Bench/qvk-bench
    stream_benchmark
    ;;
  *)
    cmake --build build-bench -j "$(nproc)" --target qvk-bench >/dev/null
    exec build-bench/Bench/qvk-bench "$@"
    ;;
esac
