#!/usr/bin/env bash
# Builds the fuzz configuration (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer over the whole library) in build/fuzz and runs
# every fuzz target, all in parallel, for the given number of seconds each,
# starting from its committed seed corpus under fuzz/corpus/<target>.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 30 seconds, all targets)
#
# New inputs go to build/fuzz/work/<target> (kept between runs, never into the
# committed seeds); findings (crash-, leak-, timeout-, oom- files; slow-unit-
# files are only reported inputs that took long) to
# build/fuzz/findings/<target>, and each target's log to build/fuzz/logs.
# Prints executions and findings per target; fails if any target has a finding.
# Reproduce a finding with: build/fuzz/fuzz/<target> build/fuzz/findings/<target>/<file>
# FUZZ_BUILD=DIR builds and runs elsewhere (for a long run beside a short one).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-30}"
shift $(( $# > 0 ? 1 : 0 ))

"$root/scripts/setup.sh"
need=()
command -v clang++ >/dev/null 2>&1 || need+=(clang)
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1; then
  need+=(libclang-rt-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi

build="${FUZZ_BUILD:-$root/build/fuzz}"
jobs="${JOBS:-$(nproc)}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVORIN_FUZZ=ON -DTAVORIN_BUILD_TESTS=OFF -DTAVORIN_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target tavorin-fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$build"/fuzz/fuzz_*; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi

mkdir -p "$build/logs"
# Targets go through temporary files for every input: keep them in memory.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
pids=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "no fuzz target '$t'" >&2; exit 2; }
  work="$build/work/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings" "$root/fuzz/corpus/$t"
  args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -close_fd_mask=1
        -print_final_stats=1 -artifact_prefix="$findings/")
  [ -f "$root/fuzz/$t.dict" ] && args+=(-dict="$root/fuzz/$t.dict")
  # Each target runs in its own scratch directory, as some readers write files.
  scratch="$build/scratch/$t"
  mkdir -p "$scratch"
  ( cd "$scratch" && exec "$bin" "${args[@]}" "$work" "$root/fuzz/corpus/$t" ) \
    >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=()
for i in "${!targets[@]}"; do
  if wait "${pids[$i]}"; then status+=(ok); else status+=(FAILED); fi
done

failed=0
printf '%-14s %8s %14s %10s %8s %9s  %s\n' target seconds executions "exec/s" corpus findings status
for i in "${!targets[@]}"; do
  t="${targets[$i]}"
  log="$build/logs/$t.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  corpus="$(find "$build/work/$t" -type f | wc -l)"
  found="$(find "$build/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' -o -name 'death-*' \) | wc -l)"
  if [ "${status[$i]}" != ok ] || [ "$found" -gt 0 ]; then failed=1; fi
  printf '%-14s %8s %14s %10s %8s %9s  %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" \
    "$corpus" "$found" "${status[$i]}"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found faults: see $build/logs and $build/findings" >&2
  exit 1
fi
