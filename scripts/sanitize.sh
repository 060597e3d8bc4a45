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
asan="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="report_objects=1"
cd "$build"
status=0
# Everything but the Java and Python tests, with leak checking. The soak run is a long
# benchmark, not a test; it has its own label.
ASAN_OPTIONS="$asan" ctest --output-on-failure -j "$jobs" --timeout 1800 -LE soak -E '^(java|python)\.' "$@" ||
  status=1
runtime="$(grep -m1 '^CMAKE_CXX_COMPILER:' CMakeCache.txt | cut -d= -f2)"
preload="$("${runtime:-c++}" -print-file-name=libasan.so)"
# The Java tests load the library into a virtual machine, which must load the
# sanitizer runtime first. The virtual machine handles its own segmentation
# faults, and LeakSanitizer cannot run inside it (it crashes), so leaks are
# checked by the native tests only.
# grep reads all of the listing: with -q it would stop early, and the
# listing, cut off, would fail the pipeline and skip the Java tests.
if ctest -N -R '^java\.' | grep 'Test *#' > /dev/null; then
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:use_sigaltstack=0" \
    ctest --output-on-failure -j "$jobs" --timeout 1800 -R '^java\.' "$@" || status=1
fi
# The Python tests load the module into Debian's interpreter, which is not
# built with the sanitizers, so the runtime is preloaded there too, and the
# C++ runtime after it: the interpreter is a C program, which loads the C++
# runtime only with the module, too late for the sanitizer to find its
# exception functions (every C++ throw would then stop the process). The
# interpreter leaves its own objects to the end of the process by design
# (thousands of reports, none ours), so leaks are checked by the native tests
# only; every other check stays on.
if ctest -N -R '^python\.' | grep 'Test *#' > /dev/null; then
  cxxruntime="$("${runtime:-c++}" -print-file-name=libstdc++.so)"
  LD_PRELOAD="$preload $cxxruntime" ASAN_OPTIONS="${asan/detect_leaks=1/detect_leaks=0}" \
    ctest --output-on-failure -j "$jobs" --timeout 1800 -R '^python\.' "$@" || status=1
fi
exit "$status"
