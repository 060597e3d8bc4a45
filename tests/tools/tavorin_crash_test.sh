#!/usr/bin/env bash
# kill -9 at random moments of learn and forget: the catalogue opens
# afterwards and equals the state before or the state after the command, and
# nothing is left beside it once it has been opened again.
#   tavorin_crash_test.sh TAVORIN SAMPLES_DIR [TRIALS]   (trials per command, default 4)
set -u
TAVORIN=$1
SAMPLES=$2
TRIALS=${3:-4}
. "$(dirname "$0")/testlib.sh"

base=$WORK/base.db
expect 0 --db "$base" --quiet learn "$SAMPLES/camera.pgm" "$SAMPLES/rocket.pgm" || { finish; exit 1; }

# The catalogue's state as list shows it, one line.
state() {
  "$TAVORIN" --db "$1" --quiet --json list 2>>"$WORK/list.err" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(json.dumps([d["objects"], d["parameters"]]))'
}

commands=("learn $SAMPLES/coffee.pgm $SAMPLES/cat.pgm $SAMPLES/astronaut.pgm" "forget rocket")
for command in "${commands[@]}"; do
  mkdir -p "$WORK/run"
  cp "$base" "$WORK/run/after.db"
  start=$(date +%s%N)
  # shellcheck disable=SC2086
  "$TAVORIN" --db "$WORK/run/after.db" --quiet $command >/dev/null 2>&1 || fail "'$command' failed"
  took_ms=$(( ($(date +%s%N) - start) / 1000000 + 1 ))
  before=$(state "$base")
  after=$(state "$WORK/run/after.db")
  [ "$before" != "$after" ] || fail "'$command' changed nothing"
  seen_before=0 seen_after=0
  for trial in $(seq 1 "$TRIALS"); do
    dir=$WORK/trial
    rm -rf "$dir"
    mkdir "$dir"
    cp "$base" "$dir/objects.db"
    # shellcheck disable=SC2086
    "$TAVORIN" --db "$dir/objects.db" --quiet $command >/dev/null 2>&1 &
    pid=$!
    delay_ms=$(( RANDOM % (took_ms + took_ms / 4 + 1) ))
    sleep "$(printf '%d.%03d' $((delay_ms / 1000)) $((delay_ms % 1000)))"
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    now=$(state "$dir/objects.db")
    if [ "$now" = "$before" ]; then
      seen_before=$((seen_before + 1))
    elif [ "$now" = "$after" ]; then
      seen_after=$((seen_after + 1))
    else
      fail "'$command' killed after $delay_ms ms left neither the state before nor after: $now"
      sed 's/^/    list: /' "$WORK/list.err" >&2
    fi
    left=$(ls -A "$dir")
    [ "$left" = objects.db ] || fail "'$command' killed after $delay_ms ms left beside the catalogue: $left"
    # The catalogue still answers a recognition.
    "$TAVORIN" --db "$dir/objects.db" --quiet find "$SAMPLES/scene.pgm" >/dev/null 2>"$WORK/find.err"
    [ $? -le 1 ] || fail "find after a killed '$command': $(cat "$WORK/find.err")"
  done
  echo "'$command' ($took_ms ms): $TRIALS kills, $seen_before left the state before, $seen_after the state after"
done

finish
