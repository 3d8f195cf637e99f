#!/usr/bin/env bash
# Installs a built tree into a fresh prefix and builds examples/parley_hello.c
# against it twice: with pkg-config and with find_package.
#   install_and_build_example.sh <build-dir> <work-dir>
# Leaves <work-dir>/prefix, <work-dir>/hello-pkgconfig, <work-dir>/hello-cmake.
set -euo pipefail
build=$1
work=$2
src=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$work/prefix
mkdir -p "$work"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"

pcdir=$(dirname "$(find "$prefix" -name parley-krb.pc | head -n1)")
export PKG_CONFIG_PATH=$pcdir
cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$src/examples/parley_hello.c" \
  $(pkg-config --cflags parley-krb) -o "$work/hello-pkgconfig" \
  $(pkg-config --libs parley-krb)

cmake -S "$src/examples" -B "$work/example-build" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
  >"$work/example-configure.log"
cmake --build "$work/example-build" >"$work/example-build.log"
cp "$work/example-build/parley_hello" "$work/hello-cmake"
