#!/usr/bin/env bash
# Sets up the machine, builds the optimised library and tools, and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVORIN_BUILD_TESTS=OFF
cmake --build "$build" -j "${TAVORIN_JOBS:-$(nproc)}"
"$root/examples/demo.sh" "$build/tools/tavorin" "$root/samples" "$build/demo"
