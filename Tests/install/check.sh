#!/usr/bin/env bash
# SPDX-FileCopyrightText: The qvkhelpers developers
# SPDX-License-Identifier: MIT

# Installs a build under a temporary DESTDIR at the prefix it was configured for, checks
# the GNUInstallDirs layout, the integration kit, the assembly and qvk-split (when the
# build has them) and the pkg-config flags, builds and runs the consumer (consumer.c) four
# ways against that copy: linked and dlopen'ed, each through pkg-config and through
# find_package, each loading the library from the installed copy by its soname; then
# builds and runs the documents' code from the installed kit, once with the engine built
# against the assembly and once with the kit's source compiled in (only the latter when
# the build has no assembly) (routes.sh): the README's first split, which must print what
# the README shows; docs/INTEGRATING.md's three integration routes, with the files of
# examples/, which must all print the same lines; and the engine with a directory per
# script, which must print what docs/INTEGRATING.md shows.
# Usage: check.sh BUILD_DIR CONSUMER_DIR VERSION CMAKE CC PKG_CONFIG WARNING_FLAGS [EXTRA_FLAGS [RUN_ENV]]
#   VERSION: the project's version (project(VERSION)), from which the library's file
#   name and soname follow
#   RUN_ENV: VAR=value words for the programs the routes run (a sanitizer's runtime to
#   preload into the `mono` launcher)
set -euo pipefail
build=$1 consumer=$2 version=$3 cmake=$4 cc=$5 pkgconfig=$6 warnings=$7 extra=${8:-} run_env=${9:-}
real=libqvkhelpers.so.$version
soname_file=libqvkhelpers.so.${version%%.*}
source_dir=$(cd "$consumer/../.." && pwd)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cached CMAKE_INSTALL_PREFIX) libdir=$(cached CMAKE_INSTALL_LIBDIR) includedir=$(cached CMAKE_INSTALL_INCLUDEDIR)
# GNUInstallDirs caches an empty DATADIR and MANDIR that stand for DATAROOTDIR and
# DATAROOTDIR/man.
datadir=$(cached CMAKE_INSTALL_DATADIR)
[ -n "$datadir" ] || datadir=$(cached CMAKE_INSTALL_DATAROOTDIR)
mandir=$(cached CMAKE_INSTALL_MANDIR)
[ -n "$mandir" ] || mandir=$(cached CMAKE_INSTALL_DATAROOTDIR)/man
assemblydir=$(cached QVK_ASSEMBLY_INSTALL_DIR)
case "$libdir$includedir$datadir$mandir$assemblydir" in
  /*) fail "absolute CMAKE_INSTALL_LIBDIR, INCLUDEDIR or DATADIR: this check relocates relative ones only" ;;
esac
# One install of a build at a time (Tests/bind/stage.sh installs it too): the .pc files are
# written into the build tree as they are installed.
DESTDIR=$tmp/root flock "$build/.qvk-install.lock" "$cmake" --install "$build" >/dev/null
root=$tmp/root$prefix
lib=$root/$libdir
kit=$root/$datadir/qvkhelpers
echo "install check: prefix $prefix, libdir $libdir, includedir $includedir, datadir $datadir"

# The layout: the library with its soname and development links, the public header, the
# integration kit as it is in the source tree.
[ -f "$lib/$real" ] || fail "no $real in $lib"
[ "$(readlink "$lib/$soname_file")" = "$real" ] || fail "$soname_file is not a link to the library"
[ "$(readlink "$lib/libqvkhelpers.so")" = "$soname_file" ] || fail "libqvkhelpers.so is not a link to the soname"
soname=$(LC_ALL=C readelf -d "$lib/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$soname_file" ] || fail "soname is '$soname'"
[ -f "$root/$includedir/qvkhelpers.h" ] || fail "no public header"
for f in kit/QVKNative.cs kit/qvkbind.c kit/qvkbind.h; do
  cmp -s "$source_dir/$f" "$kit/$(basename "$f")" || fail "the kit's $(basename "$f") is not $f"
done
cmp -s "$build/kit/qvkentrypoints.h" "$kit/qvkentrypoints.h" || fail "the kit's qvkentrypoints.h is not the build's"
entries=$(grep -c . "$build/Engine/entry-points.txt")
grep -q "^#define QVK_ENTRY_POINT_COUNT $entries$" "$kit/qvkentrypoints.h" \
  || fail "qvkentrypoints.h, for the $entries entry points of entry-points.txt: $(cat "$kit/qvkentrypoints.h")"
# The assembly where the build says (under /usr Debian's CLI policy's directory for a GAC
# library, lib/cli/QVKHelpers-X.Y; elsewhere the package's private lib/qvkhelpers), its doc
# comments (QVKHelpers.xml) beside it, where IDEs read them, and its .pc file in
# share/pkgconfig, all free of the architecture, when the build makes it;
# qvk-split, its managed half and its manual with the host stand-in.
assembly=$(cached QVK_BUILD_ASSEMBLY)
host=$(cached QVK_BUILD_HOST)
major=${version%%.*} minor=${version#*.}
minor=${minor%%.*}
if [ "$prefix" = /usr ]; then
  [ "$assemblydir" = "lib/cli/QVKHelpers-$major.$minor" ] || fail "under /usr the assembly goes to $assemblydir"
else
  [ "$assemblydir" = lib/qvkhelpers ] || fail "under $prefix the assembly goes to $assemblydir"
fi
optional=()
if [ "$assembly" = ON ]; then
  optional+=("$assemblydir/QVKHelpers.dll" "$assemblydir/QVKHelpers.xml" "$datadir/pkgconfig/qvkhelpers-sharp.pc")
fi
if [ "$host" = ON ]; then
  optional+=(bin/qvk-split lib/qvkhelpers/QVKHost.dll "$mandir/man1/qvk-split.1")
fi
for f in "${optional[@]}"; do
  [ -f "$root/$f" ] || fail "no $f installed"
done
extras=$(cd "$root" && find . -type f ! -path "./$includedir/qvkhelpers.h" ! -path "./$libdir/$real" \
         ! -path "./$libdir/pkgconfig/qvkhelpers.pc" ! -path "./$libdir/cmake/qvkhelpers/*" \
         ! -path "./$datadir/qvkhelpers/QVKNative.cs" ! -path "./$datadir/qvkhelpers/qvkbind.[ch]" \
         ! -path "./$datadir/qvkhelpers/qvkentrypoints.h" | sort)
for f in "${optional[@]}"; do
  extras=$(grep -vxF "./$f" <<<"$extras" || true)
done
[ -z "$extras" ] || fail "unexpected files installed: $extras"
outside=$(cd "$tmp/root" && find . ! -type d ! -path ".$prefix/*")
[ -z "$outside" ] || fail "files installed outside the prefix: $outside"
# No installed file names the build or the source tree (a program's default library, a
# source file's path in its debug information): a package's files would differ with the
# directory it was built in.
for tree in "$(realpath "$build")" "$source_dir"; do
  holding=$(grep -rlaF "$tree" "$root" || true)
  [ -z "$holding" ] || fail "installed files hold the path $tree: $holding"
done

# Runs a consumer and checks that it loaded the library from the installed copy, not the
# build tree, by the soname (a patch release replaces the file behind it).
run() {
  local from
  from=$("$1") || fail "$1 failed"
  case "$(realpath "$from")" in
    "$(realpath "$lib")"/*) ;;
    *) fail "$1 loaded the library from $from, not from $lib" ;;
  esac
  [ "$(basename "$from")" = "$soname_file" ] || fail "$1 loaded $from, not the soname"
}
needs() {
  LC_ALL=C readelf -d "$1" | grep -q "NEEDED.*\[$2\]" || fail "$1 does not name $2: $(readelf -d "$1" | grep NEEDED)"
}

# The .pc file as installed names the prefix; pkg-config drops the flags for the system's
# own directories (-I/usr/include, -L/usr/lib/<triplet>), so under /usr only the
# runtime's and GLib's flags and ours remain. Its libraries link a host with the library
# alone: the runtime, and GLib kept under --as-needed.
export PKG_CONFIG_PATH=$lib/pkgconfig
is_system_dir() { tr ':' '\n' <<<"$("$pkgconfig" --variable="$1" pkg-config)" | grep -qxF "$2"; }
want_cflags=$("$pkgconfig" --cflags mono-2 glib-2.0)
want_libs="-lqvkhelpers -Wl,--push-state,--no-as-needed,-lglib-2.0,--pop-state $("$pkgconfig" --libs mono-2 glib-2.0)"
is_system_dir pc_system_includedirs "$prefix/$includedir" || want_cflags="-I$prefix/$includedir $want_cflags"
is_system_dir pc_system_libdirs "$prefix/$libdir" || want_libs="-L$prefix/$libdir $want_libs"
squeeze() { tr -s ' ' <<<"$1" | sed 's/^ //; s/ $//'; }
got=$("$pkgconfig" --cflags qvkhelpers)
[ "$(squeeze "$got")" = "$(squeeze "$want_cflags")" ] || fail "pkg-config --cflags gives '$got', not '$want_cflags'"
got=$("$pkgconfig" --libs qvkhelpers)
[ "$(squeeze "$got")" = "$(squeeze "$want_libs")" ] || fail "pkg-config --libs gives '$got', not '$want_libs'"
got=$("$pkgconfig" --variable=library qvkhelpers)
[ "$got" = "$prefix/$libdir/$soname_file" ] || fail "the library variable is '$got'"
got=$("$pkgconfig" --variable=kitdir qvkhelpers)
[ "$got" = "$prefix/$datadir/qvkhelpers" ] || fail "the kitdir variable is '$got'"
# The runtime's floor, QVK_MONO_FLOOR, as the installed files require it, and as the Debian
# package's build and development dependencies do: debian/control is not written from it.
floor=$(cached QVK_MONO_FLOOR)
[ -n "$floor" ] || fail "the build has no QVK_MONO_FLOOR"
got=$("$pkgconfig" --print-requires qvkhelpers | tr '\n' ' ')
[ "$(squeeze "$got")" = "mono-2 >= $floor glib-2.0" ] || fail "the .pc file requires '$got', not mono-2 >= $floor"
grep -qF "mono-2>=$floor)" "$lib/cmake/qvkhelpers/qvkhelpersConfig.cmake" \
  || fail "the CMake package does not require mono-2>=$floor"
got=$(grep -o 'libmono-2\.0-dev[^,]*' "$source_dir/debian/control" | sort -u)
[ "$got" = "libmono-2.0-dev (>= $floor)" ] || fail "debian/control depends on $got, not libmono-2.0-dev (>= $floor)"
if [ "$assembly" = ON ]; then
  export PKG_CONFIG_PATH=$root/$datadir/pkgconfig
  got=$("$pkgconfig" --libs qvkhelpers-sharp)
  [ "$(squeeze "$got")" = "-r:$prefix/$assemblydir/QVKHelpers.dll" ] \
    || fail "pkg-config --libs qvkhelpers-sharp gives '$got'"
  got=$("$pkgconfig" --variable=assembly qvkhelpers-sharp)
  [ "$got" = "$prefix/$assemblydir/QVKHelpers.dll" ] || fail "the assembly variable is '$got'"
  # The assembly is strong-named, with the project's major and minor version.
  name=$(monodis --assembly "$root/$assemblydir/QVKHelpers.dll" | sed -n 's/^Version: *//p')
  [ "$name" = "$major.$minor.0.0" ] || fail "the assembly's version is '$name'"
  sn -q -v "$root/$assemblydir/QVKHelpers.dll" >/dev/null || fail "the assembly is not strong-named"
  # Its doc comments, the build's, for this assembly (an IDE pairs them by the name).
  cmp -s "$build/kit/QVKHelpers.xml" "$root/$assemblydir/QVKHelpers.xml" || fail "QVKHelpers.xml is not the build's"
  grep -q '<name>QVKHelpers</name>' "$root/$assemblydir/QVKHelpers.xml" || fail "QVKHelpers.xml names another assembly"
fi

# qvk-split as installed finds its managed half from its own place (here, in the stage,
# not at the prefix it was configured for) and the library by its soname, which the
# loader finds in the stage's libdir through LD_LIBRARY_PATH, as with any prefix that is
# not a system one.
if [ "$host" = ON ]; then
  got=$(env LD_LIBRARY_PATH="$lib" $run_env "$root/bin/qvk-split" -s , -p + 'a,b+c') \
    || fail "the installed qvk-split failed"
  [ "$got" = '["a", "b", "+", "c"]' ] || fail "the installed qvk-split printed $got"
  echo "install check: the installed qvk-split splits: $got"
fi

# pkg-config consumers of the copy under DESTDIR, through the installed file with its
# prefix pointed there (--define-variable would move the runtime's prefix as well, and
# PKG_CONFIG_SYSROOT_DIR would prefix the runtime's include directory too). --as-needed
# first: GLib must stay all the same.
mkdir "$tmp/pc"
sed "s|^prefix=.*|prefix=$root|" "$lib/pkgconfig/qvkhelpers.pc" >"$tmp/pc/qvkhelpers.pc"
if [ "$assembly" = ON ]; then
  sed "s|^prefix=.*|prefix=$root|" "$root/$datadir/pkgconfig/qvkhelpers-sharp.pc" >"$tmp/pc/qvkhelpers-sharp.pc"
fi
export PKG_CONFIG_PATH=$tmp/pc
cflags=$("$pkgconfig" --cflags qvkhelpers)
libs=$("$pkgconfig" --libs qvkhelpers)
library=$("$pkgconfig" --variable=library qvkhelpers)
# shellcheck disable=SC2086
"$cc" $extra $warnings $cflags "$consumer/consumer.c" -o "$tmp/pc-linked" -Wl,--as-needed $libs -Wl,-rpath,"$lib"
needs "$tmp/pc-linked" 'libqvkhelpers\.so\.1'
needs "$tmp/pc-linked" 'libglib-2\.0\.so\.0'
run "$tmp/pc-linked"
# The dlopen'ed consumer calls nothing of the runtime or GLib (a real host starts the
# runtime), so it keeps both.
hostlibs="-Wl,--no-as-needed $("$pkgconfig" --libs mono-2 glib-2.0) -Wl,--as-needed -ldl"
# shellcheck disable=SC2086
"$cc" $extra $warnings $cflags -DQVK_LIBRARY_PATH="\"$library\"" "$consumer/consumer.c" -o "$tmp/pc-loaded" $hostlibs
run "$tmp/pc-loaded"

# find_package, from a consumer project configured against the installed copy alone.
unset PKG_CONFIG_PATH
"$cmake" -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra $warnings" -DCMAKE_EXE_LINKER_FLAGS="$extra -Wl,--as-needed" >/dev/null
"$cmake" --build "$tmp/cmake" >/dev/null
needs "$tmp/cmake/linked" 'libglib-2\.0\.so\.0'
run "$tmp/cmake/linked"
run "$tmp/cmake/loaded"
echo "install check: the installed copy builds and loads four ways"

# The documents' routes (routes.sh), once for each way of building the engine, found as a
# user's shell would find a package installed under another prefix: the builds through
# PKG_CONFIG_PATH and CMAKE_PREFIX_PATH, the runs through LD_LIBRARY_PATH and, for the
# assembly, MONO_PATH, as the README's Installing says. `cc` is the suite's compiler with its warnings
# (errors in a warning-free build) and sanitizer.
ways=(source)
[ "$assembly" = ON ] && ways=(assembly source)
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexec %s %s %s "$@"\n' "$cc" "$extra" "$warnings" >"$tmp/bin/cc"
chmod +x "$tmp/bin/cc"
ln -s "$cmake" "$tmp/bin/cmake"
ln -s "$pkgconfig" "$tmp/bin/pkg-config"
for way in "${ways[@]}"; do
  # shellcheck disable=SC2086
  PATH=$tmp/bin:$PATH CC=$tmp/bin/cc PKG_CONFIG_PATH=$tmp/pc CMAKE_PREFIX_PATH=$root \
    bash "$source_dir/Tests/install/routes.sh" "$source_dir" "$tmp/routes-$way" "$way" \
    LD_LIBRARY_PATH="$lib" MONO_PATH="$root/$assemblydir" $run_env >"$tmp/routes-$way.log" 2>&1 \
    || fail "the documents' routes: $(cat "$tmp/routes-$way.log")"
  cmp -s "$tmp/routes-${ways[0]}/run1.out" "$tmp/routes-$way/run1.out" \
    || fail "the routes built the $way way printed $(cat "$tmp/routes-$way/run1.out")"
done
echo "install check: the documents' routes build from the installed kit (${ways[*]}); the integration routes' runs all print:"
cat "$tmp/routes-${ways[0]}/run1.out"
