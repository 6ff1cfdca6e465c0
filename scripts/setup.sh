#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Installs the Debian packages a task needs, when any is missing (apt-get update first).
# Packages of another architecture (NAME:ARCH, for the cross builds) have that
# architecture added to dpkg first.
# Usage: scripts/setup.sh main|bench|package|test
set -euo pipefail

# Build and run: compilers and make, CMake, pkg-config, the runtime, its headers and C#
# compiler, GLib.
main_packages=(build-essential cmake pkg-config mono-runtime libmono-2.0-dev mono-mcs libglib2.0-dev)
# The benchmark's --callgrind (valgrind's client-request header and callgrind itself), and
# for its streaming comparison mawk and GNU time (peak RSS).
bench_packages=("${main_packages[@]}" valgrind mawk time)
# The Debian package (scripts/package.sh): debhelper and the CLI helpers of cli-common-dev
# (which need mono-devel's sn and mono-utils' monodis), lintian, autopkgtest.
package_packages=("${main_packages[@]}" debhelper cli-common-dev mono-devel mono-utils lintian autopkgtest)
# The test command: GoogleTest (with its source, for the cross builds), binutils for the
# ELF checks, mono-utils' monodis and mono-devel's sn for the install check's look at the
# assembly (its version, its strong name), clang for the clang suite and libFuzzer,
# clang-format and clang-tidy for the lint step, reuse for the licensing check, valgrind,
# the Boehm runtime; the aarch64 and i386 cross toolchains, qemu-user to run their tests,
# and GLib's headers of those architectures (glibconfig.h differs; the runtime's headers
# do not); and the package step's.
test_packages=("${main_packages[@]}" libgtest-dev binutils mono-utils mono-devel clang libclang-rt-14-dev clang-format
               clang-tidy reuse valgrind libmonoboehm-2.0-dev
               g++-aarch64-linux-gnu libglib2.0-dev:arm64 g++-i686-linux-gnu libglib2.0-dev:i386 qemu-user
               debhelper cli-common-dev lintian autopkgtest)

case "${1:-main}" in
  main) wanted=("${main_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 main|bench|package|test" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
for p in "${missing[@]}"; do
  arch=${p#*:}
  if [ "$arch" != "$p" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the $arch architecture to dpkg"
    $sudo dpkg --add-architecture "$arch"
  fi
done
echo "setup: installing ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
