#!/usr/bin/env bash
# Builds the whole project with AddressSanitizer (LeakSanitizer included) and
# UndefinedBehaviorSanitizer in build/sanitize and runs the test suite there.
# Any report fails the run: leaks, overruns, use after free, undefined
# behaviour. Arguments go to ctest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
build="$root/build/sanitize"
jobs="${JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVORIN_BUILD_TESTS=ON \
  -DTAVORIN_SANITIZE=ON
cmake --build "$build" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="report_objects=1"
cd "$build"
# The soak run is a long benchmark, not a test; it has its own label.
ctest --output-on-failure -j "$jobs" --timeout 1800 -LE soak "$@"
