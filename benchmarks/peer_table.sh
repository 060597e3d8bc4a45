#!/bin/sh
# Peak memory and the time of one extraction, each in a process of its own,
# ours against OpenCV's SIFT, for the peer benchmark's images on 1, 2, 4 and
# all threads; prints a Markdown table. The times are single cold runs (the
# in-process `peer` section gives the steady-state ones).
#   benchmarks/peer_table.sh [BUILD_DIR]   (default build/release)
set -eu
build=${1:-build/release}
run=$build/benchmarks/tavorin-bench-peer-run
[ -x "$run" ] || { echo "no $run: configure a Release build where OpenCV is installed" >&2; exit 2; }
all=$(nproc)
echo "| image | threads | ours ms | ours peak MB | OpenCV ms | OpenCV peak MB | time ours / OpenCV |"
echo "|---|---:|---:|---:|---:|---:|---:|"
for image in scene upscaled photograph; do
  for threads in 1 2 4 $all; do
    ours=$("$run" ours "$image" "$threads")
    theirs=$("$run" opencv "$image" "$threads")
    # "... : 1.985 s, 133022, peak 1015020 kB (32816 kB before)"
    echo "$image $threads $ours | $theirs" | awk '{
      n = split($0, p, "|"); split(p[1], a, " "); split(p[2], b, " ");
      for (i = 1; i <= length(a); i++) { if (a[i] == "s,") ot = a[i-1]; if (a[i] == "peak") op = a[i+1] }
      for (i = 1; i <= length(b); i++) { if (b[i] == "s,") tt = b[i-1]; if (b[i] == "peak") tp = b[i+1] }
      printf "| %s | %s | %.0f | %.0f | %.0f | %.0f | %.2f |\n", a[1], a[2], ot * 1000, op / 1024, tt * 1000, tp / 1024, ot / tt }'
  done
done
