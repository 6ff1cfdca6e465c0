#!/usr/bin/env bash
# Installs the Debian packages a task needs, when any is missing (apt-get update first).
# Usage: scripts/setup.sh main|test
set -euo pipefail

main_packages=(build-essential cmake pkg-config mono-runtime libmono-2.0-dev mono-mcs libglib2.0-dev)
test_packages=("${main_packages[@]}" libgtest-dev binutils clang libclang-rt-14-dev valgrind mawk time
               libmonoboehm-2.0-dev libbenchmark-dev)

case "${1:-main}" in
  main) wanted=("${main_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 main|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
