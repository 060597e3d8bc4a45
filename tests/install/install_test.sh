#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs a consumer
# program against the installed tree twice: through find_package(SiftTavorin)
# and through pkg-config.
# Usage: install_test.sh <build dir> <consumer source dir> <cmake> <c++ compiler> [extra flags]
set -euo pipefail
build="$1" consumer="$2" cmake="$3" cxx="$4" extra="${5:-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tavorin-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "== cmake --install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for f in include/sifttavorin/search/KDTree.h include/sifttavorin/knowledge/KnowledgeBase.h; do
  [ -f "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
lib="$(find "$prefix" -name 'libsifttavorin.so' | head -n 1)"
pc="$(find "$prefix" -name 'sifttavorin.pc' | head -n 1)"
[ -n "$lib" ] || { echo "missing libsifttavorin.so"; exit 1; }
[ -n "$pc" ] || { echo "missing sifttavorin.pc"; exit 1; }

echo "== find_package(SiftTavorin)"
"$cmake" -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" \
  || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/cmake-build"
"$work/cmake-build/tavorin-consumer"

echo "== pkg-config --cflags --libs sifttavorin"
flags="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs sifttavorin)"
echo "$flags"
# The flags must point into the prefix, not at the build or source tree.
case "$flags" in *"$prefix"*) ;; *) echo "pkg-config flags do not point into the prefix"; exit 1 ;; esac
# shellcheck disable=SC2086
"$cxx" -std=c++17 $extra -o "$work/pc-consumer" "$consumer/main.cpp" $flags
LD_LIBRARY_PATH="$(dirname "$lib")" "$work/pc-consumer"
echo "install test passed"
