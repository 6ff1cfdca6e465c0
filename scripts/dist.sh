#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Makes the release tarball qvkhelpers-VERSION.tar.gz of a commit with `git archive`: the
# commit's tracked files under qvkhelpers-VERSION/, VERSION being the project's version
# (project(VERSION) in that commit's CMakeLists.txt), all but debian/: the Debian
# packaging travels beside the release (the source package's debian.tar.xz), as a
# distribution's own packaging would. git gives every file the commit's time and gzip no
# name or time of its own, so one commit makes one tarball, byte for byte. What is not
# committed is not in it. Prints the tarball's path.
# Usage: scripts/dist.sh [OUT_DIR [COMMIT]]   (default: the current directory, HEAD)
set -euo pipefail
out=$(realpath "${1:-.}")
commit=${2:-HEAD}
cd "$(dirname "$0")/.."
version=$(git show "$commit:CMakeLists.txt" | sed -n 's/^project(qvkhelpers VERSION \([0-9.]*\).*/\1/p')
[ -n "$version" ] || { echo "dist: no project(qvkhelpers VERSION ...) in $commit:CMakeLists.txt" >&2; exit 1; }
name=qvkhelpers-$version
git archive --format=tar.gz --prefix="$name/" -o "$out/$name.tar.gz" "$commit" -- . ':(exclude)debian'
echo "$out/$name.tar.gz"
