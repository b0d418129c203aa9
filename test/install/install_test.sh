#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds a small C program against that
# copy twice: through pkg-config and through the CMake package (shared and static). Each
# program must run and read back what it wrote.
set -euo pipefail
build=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/ | head -1)
libdir=${libdir%/}
[ -L "$libdir/libtavrin3.so" ] || { echo "no libtavrin3.so link"; exit 1; }
[ -e "$libdir/libtavrin3.so.3" ] || { echo "no soname libtavrin3.so.3"; exit 1; }
[ -e "$libdir/libtavrin3.a" ] || { echo "no static library"; exit 1; }
[ -e "$prefix/include/tavrin3.h" ] || { echo "no header"; exit 1; }
[ -x "$prefix/bin/tavrin" ] || { echo "no shell"; exit 1; }
soname=$(objdump -p "$libdir/libtavrin3.so" | awk '/SONAME/ {print $2}')
[ "$soname" = libtavrin3.so.3 ] || { echo "soname is $soname"; exit 1; }

# pkg-config
export PKG_CONFIG_PATH=$libdir/pkgconfig
cc -std=c99 -Wall -Werror -o "$work/pc_consumer" "$source/test/install/consumer.c" \
  $(pkg-config --cflags --libs tavrin3)
LD_LIBRARY_PATH=$libdir "$work/pc_consumer" "$work/pc.db"

# CMake package
cmake -S "$source/test/install" -B "$work/cmake_build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_build" >/dev/null
LD_LIBRARY_PATH=$libdir "$work/cmake_build/consumer_shared" "$work/shared.db"
"$work/cmake_build/consumer_static" "$work/static.db"
echo "installed copy works through pkg-config and find_package"
