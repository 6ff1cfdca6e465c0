#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Runs the reproduction of Tests/repro/RootThreadAborts.cs (not part of the suite: it ends
# the process) RUNS times, each in a process of its own, and counts how the runs ended and
# how many saw the root thread's catch run in the script domain. It builds the program
# against the Bind cases' stage, which `ctest -R Bind.InstalledCopy` makes in BUILD_DIR.
# Logs are kept in LOGS (default: a new directory under /tmp).
# Usage: root-thread-aborts.sh BUILD_DIR mono|embedding-host RUNS WHAT FORM ROUNDS [OPTIONS]
#   e.g. root-thread-aborts.sh build mono 10 idle root 100
set -euo pipefail
build=$(realpath "$1") host=$2 runs=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
stage=$build/Tests/bind/stage
lib=$(dirname "$(find "$stage/root" -name libqvkhelpers.so.1 | head -n 1)")
logs=${LOGS:-$(mktemp -d /tmp/qvk-repro-logs.XXXXXX)}
mkdir -p "$logs/bin"
logs=$(cd "$logs" && pwd) bin=$logs/bin
cp "$stage/cases/QVKHelpers.dll" "$stage/cases/BindTypes.dll" "$bin/"
mcs -nologo -out:"$bin/RootThreadAborts.exe" -r:"$bin/QVKHelpers.dll" "$here/RootThreadAborts.cs" \
  "$here/../../Bench/managed/ManagedSplitter.cs"
case $host in
  mono) run=(mono) ;;
  embedding-host) run=("$build/Tests/qvk_bind_host") ;;
  *) echo "root-thread-aborts.sh: no host $host" >&2; exit 2 ;;
esac
# The runtime's crash report runs gdb for its native frames unless told not to, which makes a
# crashing run slow: MONO_DEBUG= (set, empty) keeps gdb's frames in the logs.
export LD_LIBRARY_PATH=$lib MONO_DEBUG=${MONO_DEBUG-no-gdb-backtrace}
# A crashed run leaves its script domains' directory (under the temporary directory) behind.
export TMPDIR=$logs/tmp
mkdir -p "$TMPDIR"
passed=0 crashed=0 hung=0 other=0 astray=0
for i in $(seq 1 "$runs"); do
  log=$logs/run-$i.log
  status=0
  # From the logs' directory, where the runtime leaves its crash reports (mono_crash.*).
  (cd "$logs" && timeout 300 "${run[@]}" "$bin/RootThreadAborts.exe" "$@" --library "$lib/libqvkhelpers.so.1") \
    >"$log" 2>&1 || status=$?
  if grep -q "caught in the script domain" "$log"; then astray=$((astray + 1)); fi
  if [ $status = 0 ] && grep -q "rounds done" "$log"; then
    passed=$((passed + 1))
  elif [ $status = 124 ]; then
    hung=$((hung + 1))
  elif grep -q -E "Got a SIG|Stack overflow" "$log"; then
    crashed=$((crashed + 1))
  else
    other=$((other + 1))
  fi
done
echo "$host, $*: of $runs runs $crashed crashed, $hung hung (300 s), $passed ran to their end, $other ended" \
  "otherwise; $astray saw the root thread's catch in the script domain; logs in $logs"
