#!/usr/bin/env bash
# Sets up the machine, builds the test configuration and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/test"
jobs="${TAVORIN_JOBS:-$(nproc)}"  # TAVORIN_JOBS caps parallel jobs on a shared machine
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVORIN_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
cd "$build"
# The soak run (label soak) is long; run it with ctest -L soak.
ctest --output-on-failure -j "$jobs" --timeout 900 -LE soak "$@"
