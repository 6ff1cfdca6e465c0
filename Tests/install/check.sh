#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks the layout, and builds and runs the
# consumer (consumer.c) four ways against that copy: linked and dlopen'ed, each through
# pkg-config and through find_package. Each must load the library from the prefix.
# Usage: check.sh BUILD_DIR CONSUMER_DIR CMAKE CC PKG_CONFIG [EXTRA_FLAGS]
set -euo pipefail
build=$1 consumer=$2 cmake=$3 cc=$4 pkgconfig=$5 extra=${6:-}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "install check: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The layout: the library with its soname and development links, the public header only.
lib=$prefix/lib
[ -f "$lib/libqvkhelpers.so.1.0.0" ] || fail "no libqvkhelpers.so.1.0.0 in $lib"
[ "$(readlink "$lib/libqvkhelpers.so.1")" = libqvkhelpers.so.1.0.0 ] || fail "libqvkhelpers.so.1 is not a link to the library"
[ "$(readlink "$lib/libqvkhelpers.so")" = libqvkhelpers.so.1 ] || fail "libqvkhelpers.so is not a link to the soname"
soname=$(LC_ALL=C readelf -d "$lib/libqvkhelpers.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libqvkhelpers.so.1 ] || fail "soname is '$soname'"
[ -f "$prefix/include/qvkhelpers.h" ] || fail "no public header"
extras=$(cd "$prefix" && find . -type f ! -path ./include/qvkhelpers.h ! -path './lib/libqvkhelpers.so.1.0.0' \
         ! -path './lib/pkgconfig/qvkhelpers.pc' ! -path './lib/cmake/qvkhelpers/*' | sort)
[ -z "$extras" ] || fail "unexpected files installed: $extras"

# Runs a consumer and checks that the library came from the prefix, not the build tree.
run() {
  local from
  from=$("$1") || fail "$1 failed"
  case "$(realpath "$from")" in
    "$(realpath "$lib")"/*) ;;
    *) fail "$1 loaded the library from $from, not from $lib" ;;
  esac
}

# pkg-config: the .pc file's own flags for the header (they must bring the runtime's),
# the host's runtime and GLib added by the consumer.
export PKG_CONFIG_PATH=$lib/pkgconfig
cflags=$("$pkgconfig" --cflags qvkhelpers)
libs=$("$pkgconfig" --libs qvkhelpers)
hostlibs="-Wl,--no-as-needed $("$pkgconfig" --libs mono-2 glib-2.0) -Wl,--as-needed -ldl"
library=$("$pkgconfig" --variable=library qvkhelpers)
# shellcheck disable=SC2086
"$cc" $extra -Wall -Wextra -Werror $cflags "$consumer/consumer.c" -o "$tmp/pc-linked" $libs \
  -Wl,-rpath,"$lib" $hostlibs
LC_ALL=C readelf -d "$tmp/pc-linked" | grep -q 'NEEDED.*\[libqvkhelpers\.so\.1\]' \
  || fail "the linked consumer does not name the soname"
run "$tmp/pc-linked"
# shellcheck disable=SC2086
"$cc" $extra -Wall -Wextra -Werror $cflags -DQVK_LIBRARY_PATH="\"$library\"" "$consumer/consumer.c" \
  -o "$tmp/pc-loaded" $hostlibs
run "$tmp/pc-loaded"

# find_package, from a consumer project configured against the prefix alone.
unset PKG_CONFIG_PATH
"$cmake" -S "$consumer" -B "$tmp/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$extra -Wall -Wextra -Werror" -DCMAKE_EXE_LINKER_FLAGS="$extra" >/dev/null
"$cmake" --build "$tmp/cmake" >/dev/null
run "$tmp/cmake/linked"
run "$tmp/cmake/loaded"
echo "install check: the installed copy builds and loads four ways"
