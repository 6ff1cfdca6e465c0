#!/usr/bin/env bash
# Installs a build under a temporary DESTDIR at the prefix it was configured for, checks
# the GNUInstallDirs layout and the pkg-config flags, and builds and runs the consumer
# (consumer.c) four ways against that copy: linked and dlopen'ed, each through pkg-config
# and through find_package. Each must load the library from the installed copy.
# Usage: check.sh BUILD_DIR CONSUMER_DIR CMAKE CC PKG_CONFIG WARNING_FLAGS [EXTRA_FLAGS]
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cc=$4 pkgconfig=$5 warnings=$6 extra=${7:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install check: $*" >&2; exit 1; }

cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cached CMAKE_INSTALL_PREFIX) libdir=$(cached CMAKE_INSTALL_LIBDIR) includedir=$(cached CMAKE_INSTALL_INCLUDEDIR)
case "$libdir$includedir" in /*) fail "absolute CMAKE_INSTALL_LIBDIR or INCLUDEDIR: this check relocates relative ones only" ;; esac
DESTDIR=$tmp/root "$cmake" --install "$build" >/dev/null
root=$tmp/root$prefix
lib=$root/$libdir
echo "install check: prefix $prefix, libdir $libdir, includedir $includedir"

# The layout: the library with its soname and development links, the public header only.
[ -f "$lib/libqvkhelpers.so.1.0.0" ] || fail "no libqvkhelpers.so.1.0.0 in $lib"
[ "$(readlink "$lib/libqvkhelpers.so.1")" = libqvkhelpers.so.1.0.0 ] || fail "libqvkhelpers.so.1 is not a link to the library"
[ "$(readlink "$lib/libqvkhelpers.so")" = libqvkhelpers.so.1 ] || fail "libqvkhelpers.so is not a link to the soname"
soname=$(LC_ALL=C readelf -d "$lib/libqvkhelpers.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqvkhelpers.so.1 ] || fail "soname is '$soname'"
[ -f "$root/$includedir/qvkhelpers.h" ] || fail "no public header"
extras=$(cd "$root" && find . -type f ! -path "./$includedir/qvkhelpers.h" ! -path "./$libdir/libqvkhelpers.so.1.0.0" \
         ! -path "./$libdir/pkgconfig/qvkhelpers.pc" ! -path "./$libdir/cmake/qvkhelpers/*" | sort)
[ -z "$extras" ] || fail "unexpected files installed: $extras"
outside=$(cd "$tmp/root" && find . ! -type d ! -path ".$prefix/*")
[ -z "$outside" ] || fail "files installed outside the prefix: $outside"

# Runs a consumer and checks that the library came from the installed copy, not the build tree.
run() {
  local from
  from=$("$1") || fail "$1 failed"
  case "$(realpath "$from")" in
    "$(realpath "$lib")"/*) ;;
    *) fail "$1 loaded the library from $from, not from $lib" ;;
  esac
}

# The .pc file as installed names the prefix; pkg-config drops the flags for the system's
# own directories (-I/usr/include, -L/usr/lib/<triplet>), so under /usr only the
# runtime's cflags and -lqvkhelpers remain.
export PKG_CONFIG_PATH=$lib/pkgconfig
is_system_dir() { tr ':' '\n' <<<"$("$pkgconfig" --variable="$1" pkg-config)" | grep -qxF "$2"; }
want_cflags=$("$pkgconfig" --cflags mono-2) want_libs=-lqvkhelpers
is_system_dir pc_system_includedirs "$prefix/$includedir" || want_cflags="-I$prefix/$includedir $want_cflags"
is_system_dir pc_system_libdirs "$prefix/$libdir" || want_libs="-L$prefix/$libdir $want_libs"
squeeze() { tr -s ' ' <<<"$1" | sed 's/^ //; s/ $//'; }
got=$("$pkgconfig" --cflags qvkhelpers)
[ "$(squeeze "$got")" = "$(squeeze "$want_cflags")" ] || fail "pkg-config --cflags gives '$got', not '$want_cflags'"
got=$("$pkgconfig" --libs qvkhelpers)
[ "$(squeeze "$got")" = "$want_libs" ] || fail "pkg-config --libs gives '$got', not '$want_libs'"
got=$("$pkgconfig" --variable=library qvkhelpers)
[ "$got" = "$prefix/$libdir/libqvkhelpers.so.1" ] || fail "the library variable is '$got'"

# pkg-config consumers of the copy under DESTDIR, through the installed file with its
# prefix pointed there (--define-variable would move the runtime's prefix as well): the
# .pc file's own flags for the header (they must bring the runtime's), the host's runtime
# and GLib added by the consumer.
mkdir "$tmp/pc"
sed "s|^prefix=.*|prefix=$root|" "$lib/pkgconfig/qvkhelpers.pc" >"$tmp/pc/qvkhelpers.pc"
export PKG_CONFIG_PATH=$tmp/pc
cflags=$("$pkgconfig" --cflags qvkhelpers)
libs=$("$pkgconfig" --libs qvkhelpers)
library=$("$pkgconfig" --variable=library qvkhelpers)
hostlibs="-Wl,--no-as-needed $("$pkgconfig" --libs mono-2 glib-2.0) -Wl,--as-needed -ldl"
# shellcheck disable=SC2086
"$cc" $extra $warnings $cflags "$consumer/consumer.c" -o "$tmp/pc-linked" $libs -Wl,-rpath,"$lib" $hostlibs
LC_ALL=C readelf -d "$tmp/pc-linked" | grep -q 'NEEDED.*\[libqvkhelpers\.so\.1\]' \
  || fail "the linked consumer does not name the soname"
run "$tmp/pc-linked"
# shellcheck disable=SC2086
"$cc" $extra $warnings $cflags -DQVK_LIBRARY_PATH="\"$library\"" "$consumer/consumer.c" -o "$tmp/pc-loaded" $hostlibs
run "$tmp/pc-loaded"

# find_package, from a consumer project configured against the installed copy alone.
unset PKG_CONFIG_PATH
"$cmake" -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$root" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra $warnings" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
"$cmake" --build "$tmp/cmake" >/dev/null
run "$tmp/cmake/linked"
run "$tmp/cmake/loaded"
echo "install check: the installed copy builds and loads four ways"
