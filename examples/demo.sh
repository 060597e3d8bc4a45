#!/usr/bin/env bash
# The demo: a tavorin session on the bundled samples. Learns the five object
# images under their names, finds them in scene.pgm, prints each match beside
# the pose it is known to have (samples/scene-truth.tsv) and writes the match
# picture.
#   demo.sh TAVORIN SAMPLES_DIR OUT_DIR
set -euo pipefail
tavorin=$1 samples=$2 out=$3
mkdir -p "$out"
out=$(cd "$out" && pwd)
db=$out/demo.db
rm -f "$db"

run() {
  echo "\$ tavorin $*" | sed "s|$samples/||g; s|$out/||g"
  "$tavorin" --quiet --db "$db" "$@"
}

echo "== Learning the object images (each object is named after its file)"
run learn "$samples/coffee.pgm" "$samples/cat.pgm" "$samples/astronaut.pgm" \
  "$samples/rocket.pgm" "$samples/camera.pgm"
echo
run list
echo
echo "== Finding them in scene.pgm"
status=0
run find "$samples/scene.pgm" --draw "$out/scene-matches.png" | tee "$out/find.txt" ||
  status=$?
echo
echo "== Found against known poses (samples/scene-truth.tsv)"
# The match lines of find end in: scale, degrees, "/", radians, column, row,
# "(colour)"; the object name is the third field.
awk -F'\t' '
  function pose(s, r, c, w) { return sprintf("%6.3f %7.3f %8.1f %7.1f", s, r, c, w) }
  FNR == NR { if (FNR > 1) { sub(/\.[^.]*$/, "", $1); known[$1] = pose($2, $3, $4, $5) }; next }
  FNR == 1 {
    FS = " "
    printf "%-10s  %-30s  %s\n", "", "------------ found -----------", "------------ known -----------"
    printf "%-10s  %6s %7s %8s %7s  %6s %7s %8s %7s\n", "object", "scale", "angle", "column", "row",
      "scale", "angle", "column", "row"
  }
  /^  [0-9]+ / {
    $0 = $0
    name = $3
    truth = (name in known) ? known[name] : "(not in the scene)"
    printf "%-10s  %-30s  %s\n", name, pose($(NF-6), $(NF-3), $(NF-2), $(NF-1)), truth
    seen[name] = 1
  }
  END {
    for (name in known) if (!(name in seen)) printf "%-10s  %-30s  %s\n", name, "not found", known[name]
    print "(angle in radians; column and row translation in scene pixels)"
  }
' "$samples/scene-truth.tsv" "$out/find.txt"
echo
if [ "$status" -ne 0 ]; then
  echo "No match found (tavorin exited with $status)."
  exit 1
fi
echo "Match picture: $out/scene-matches.png"
echo "Database: $db (try: $tavorin --db $db list)"
