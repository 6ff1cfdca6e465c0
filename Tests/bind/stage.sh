#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Installs a build under a DESTDIR stage at the prefix it was configured for, and builds the
# Bind cases against the installed assembly there, as an engine is built: mcs
# -pkg:qvkhelpers-sharp, through a copy of the installed .pc file whose prefix points into
# the stage (the other .pc lines follow it), with QVKHelpers.dll copied beside the program,
# and beside both the cases' types assembly, BindTypes.dll, built from TYPES first.
# Usage: stage.sh BUILD_DIR STAGE CMAKE PKG_CONFIG MCS MCS_FLAGS TYPES SOURCES...
set -euo pipefail
build=$1 stage=$2 cmake=$3 pkgconfig=$4 mcs=$5 flags=$6 types=$7
shift 7

rm -rf "$stage"
# One install of a build at a time (Tests/install/check.sh installs it too): the .pc files
# are written into the build tree as they are installed.
DESTDIR=$stage/root flock "$build/.qvk-install.lock" "$cmake" --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir -p "$stage/pc" "$stage/cases"
sed "s|^prefix=.*|prefix=$stage/root$prefix|" "$stage/root$prefix/share/pkgconfig/qvkhelpers-sharp.pc" \
  >"$stage/pc/qvkhelpers-sharp.pc"
export PKG_CONFIG_PATH=$stage/pc
# mcs runs pkg-config by that name.
mkdir -p "$stage/bin"
ln -s "$pkgconfig" "$stage/bin/pkg-config"
# shellcheck disable=SC2086
"$mcs" -nologo $flags -target:library -out:"$stage/cases/BindTypes.dll" "$types"
# C# 7.2 for a ref struct, one of the types Initialize must refuse.
# shellcheck disable=SC2086
PATH=$stage/bin:$PATH "$mcs" -nologo $flags -langversion:7.2 -target:exe -pkg:qvkhelpers-sharp \
  -r:"$stage/cases/BindTypes.dll" -out:"$stage/cases/BindCases.exe" "$@"
cp "$("$pkgconfig" --variable=assembly qvkhelpers-sharp)" "$stage/cases/"
echo "stage: $stage/root$prefix, the cases built against $(ls "$stage/cases")"
