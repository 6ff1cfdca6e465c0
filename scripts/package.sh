#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# The Debian package, built as a distribution builds it and used as a user installs it:
#   1. the release tarball of COMMIT (scripts/dist.sh) as the orig tarball, and that
#      commit's debian/ beside it; the source package and the binary packages built from
#      them (nocheck: the test command's suites have run already), twice, in two
#      directories of different names and depths; the four binary packages of the two
#      builds must be bit-identical;
#   2. lintian -EvIL +pedantic on the first build's .changes: no error and no warning (what
#      is left, and every override, is in docs/PACKAGING.md);
#   3. the four packages installed with apt-get (which brings what they depend on), the
#      autopkgtests (debian/tests/control) run against them by autopkgtest on this
#      machine (the null virtualisation server), and the packages removed again, whatever
#      happened.
# WORK_DIR is made anew. Runs as root, or with sudo for the install and the removal.
# Usage: scripts/package.sh WORK_DIR [COMMIT]   (default: HEAD)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$1
commit=${2:-HEAD}
fail() { echo "package: $*" >&2; exit 1; }
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(libqvkhelpers1 libqvkhelpers-dev libqvkhelpers-cil qvkhelpers-tools)

rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
tarball=$(scripts/dist.sh "$work" "$commit")
version=$(basename "$tarball" .tar.gz)
version=${version#qvkhelpers-}
revision=$(git show "$commit:debian/changelog" | sed -n '1s/^qvkhelpers (\(.*\)).*/\1/p')
[ "${revision%-*}" = "$version" ] || fail "debian/changelog is for $revision, the project is $version"

# Usage: build DIR [dpkg-buildpackage options]: the orig tarball and the packaging
# unpacked under DIR, then built there; its log in DIR/build.log.
build() {
  local dir=$1 src
  shift
  src=$dir/qvkhelpers-$version
  mkdir -p "$dir"
  cp "$tarball" "$dir/qvkhelpers_$version.orig.tar.gz"
  tar -xzf "$tarball" -C "$dir"
  git archive "$commit" debian | tar -x -C "$src"
  (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc "$@") >"$dir/build.log" 2>&1 \
    || { tail -40 "$dir/build.log"; fail "the build in $dir failed"; }
  echo "package: built in $src"
}
build "$work/a"
build "$work/second/build-b" -b

debs=()
for p in "${packages[@]}"; do
  deb=$(cd "$work/a" && ls "${p}_$revision"_*.deb)
  cmp "$work/a/$deb" "$work/second/build-b/$deb" || fail "$deb differs between the two builds"
  debs+=("$work/a/$deb")
done
echo "package: the four binary packages of the two builds are bit-identical: ${debs[*]##*/}"

changes=$(ls "$work/a/"qvkhelpers_"$revision"_*.changes)
lintian -EvIL +pedantic --fail-on error,warning "$changes" 2>&1 | grep -v '^N: ' | tee "$work/lintian.log" \
  || fail "lintian found errors or warnings"
! grep -q '^[EW]: ' "$work/lintian.log" || fail "lintian found errors or warnings"

remove() { $sudo apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true; }
trap remove EXIT
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log"; fail "the packages do not install"; }
echo "package: installed ${packages[*]}"
status=0
$sudo autopkgtest --no-built-binaries --output-dir "$work/autopkgtest" "$work/a/qvkhelpers-$version" -- null \
  >"$work/autopkgtest.log" 2>&1 || status=$?
sed -n '/@@@@@@@@@@@@@@@@@@@@ summary/,$p' "$work/autopkgtest.log"
[ "$status" -eq 0 ] || { tail -60 "$work/autopkgtest.log"; fail "the autopkgtests failed (status $status)"; }
remove
trap - EXIT
! dpkg-query -W -f '${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null | grep '^installed' || fail "packages left installed"
echo "package: the autopkgtests passed against the installed packages, which are removed again"
