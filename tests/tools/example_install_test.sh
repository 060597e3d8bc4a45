#!/usr/bin/env bash
# Installs the build into a temporary prefix, runs the installed tavorin
# command, and builds and runs the example program of examples/ against the
# installed package through find_package(SiftTavorin).
#   example_install_test.sh BUILD_DIR EXAMPLE_SOURCE_DIR CMAKE CXX SAMPLES_DIR [EXTRA_FLAGS]
set -euo pipefail
build=$1 example=$2 cmake=$3 cxx=$4 samples=$5 extra=${6:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/tavorin-example-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== cmake --install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

echo "== the installed tavorin command"
tavorin=$prefix/bin/tavorin
[ -x "$tavorin" ] || { echo "tavorin is not installed"; exit 1; }
"$tavorin" --help | grep -q "^Usage: tavorin" || { echo "installed tavorin gives no help"; exit 1; }
# Runs without the build tree: the library is found beside it in the prefix.
(cd "$work" && "$tavorin" --quiet keypoints "$samples/camera.pgm") | tee "$work/keypoints.txt"
grep -q "keypoints (256 x 256)" "$work/keypoints.txt"

echo "== examples/ built with find_package(SiftTavorin)"
"$cmake" -S "$example" -B "$work/example-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$extra" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/example-build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }

echo "== the example program"
(cd "$work" && "$work/example-build/recognise" "$samples/scene.pgm" "$samples/coffee.pgm" \
  "$samples/cat.pgm") | tee "$work/example.txt"
grep -q "^learned .*coffee.pgm as object 0" "$work/example.txt"
grep -Eq "^  coffee " "$work/example.txt"
grep -Eq "^  cat " "$work/example.txt"
grep -q "after saving and loading" "$work/example.txt"
echo "example install test passed"
