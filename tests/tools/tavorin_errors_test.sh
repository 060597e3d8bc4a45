#!/usr/bin/env bash
# Failures of the tavorin command: a damaged database and an unreadable image
# give exit status 2 and a message naming the file, and leave the database
# file as it was; usage errors give 2; every command has --help.
#   tavorin_errors_test.sh TAVORIN SAMPLES_DIR
set -u
TAVORIN=$1
SAMPLES=$2
. "$(dirname "$0")/testlib.sh"
db=$WORK/objects.db

expect 0 --db "$db" --quiet learn "$SAMPLES/camera.pgm" || { finish; exit 1; }
good=$(checksum "$db")

# Damaged databases: cut short, cut in the middle of the knowledge base,
# garbage, an empty file, a directory.
size=$(stat -c %s "$db")
head -c $((size / 2)) "$db" >"$WORK/half.db"
head -n 12 "$db" >"$WORK/head.db"
echo "this is not a database" >"$WORK/text.db"
: >"$WORK/empty.db"
mkdir "$WORK/dir.db"
for bad in half head text empty dir; do
  file=$WORK/$bad.db
  [ -f "$file" ] && sum=$(checksum "$file")
  for command in "list" "learn $SAMPLES/rocket.pgm" "find $SAMPLES/scene.pgm" \
      "set probOfMatch 0.5" "rename 0 other"; do
    # shellcheck disable=SC2086
    if expect 2 --quiet --db "$file" $command; then
      stderr_has "$file"
    fi
    [ -s "$OUT" ] && fail "$bad database: '$command' printed a result: $(cat "$OUT")"
    if [ -f "$file" ] && [ "$(checksum "$file")" != "$sum" ]; then
      fail "$bad database changed by '$command'"
    fi
  done
done

# Unreadable images: missing, not an image, truncated PGM, a directory, an
# image naming an impossible size. Nothing is trained, also when a good image
# comes first, and the database stays as it was. find reports the images it
# could read and names the others.
printf 'P2\n4 4\n255\n1 2 3\n' >"$WORK/short.pgm"
printf 'P5\n4 4\n255\nabc' >"$WORK/short-raw.pgm"
printf 'P2\n4 4\n15\n1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n' >"$WORK/over.pgm"
printf 'P2\n0 4\n255\n' >"$WORK/zero.pgm"
printf 'P5\n1099511627775 1099511627775\n255\n' >"$WORK/huge.pgm"
echo "not an image" >"$WORK/text.png"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR' >"$WORK/cut.png"
mkdir "$WORK/dir.pgm"
for bad in "$WORK/missing.pgm" "$WORK/short.pgm" "$WORK/short-raw.pgm" "$WORK/over.pgm" \
    "$WORK/zero.pgm" "$WORK/huge.pgm" "$WORK/text.png" "$WORK/cut.png" "$WORK/dir.pgm"; do
  for command in learn "add-view 0" "add-model 0" "forget-view 0" keypoints; do
    # shellcheck disable=SC2086
    if expect 2 --quiet --db "$db" $command "$SAMPLES/rocket.pgm" "$bad"; then
      stderr_has "'$bad'"
    fi
    [ -s "$OUT" ] && fail "'$command' with $bad printed a result: $(cat "$OUT")"
  done
  expect 2 --quiet --db "$db" forget 0 --image "$bad"
  if expect 0 --quiet --db "$db" --json find "$SAMPLES/camera.pgm" "$bad" "$SAMPLES/rocket.pgm"; then
    stderr_has "'$bad'"
    check_json "find names $bad and reports the others" '
imgs = d["images"]
assert [i["image"] for i in imgs] == sys.argv[1:], imgs
assert imgs[0]["matches"] and imgs[0]["matches"][0]["objectName"] == "camera", imgs[0]
assert imgs[1]["matches"] == [] and sys.argv[2] in imgs[1]["error"], imgs[1]
assert "error" not in imgs[0] and "error" not in imgs[2], imgs
' "$SAMPLES/camera.pgm" "$bad" "$SAMPLES/rocket.pgm"
  fi
  if expect 2 --quiet --db "$db" find "$bad"; then
    stderr_has "'$bad'"
  fi
  [ -s "$OUT" ] && fail "find of $bad alone printed a result: $(cat "$OUT")"
done
[ "$(checksum "$db")" = "$good" ] || fail "an unreadable image changed the database"

# Usage errors, each with exit status 2 and nothing on standard output.
while IFS= read -r line; do
  # shellcheck disable=SC2086
  if expect 2 --quiet --db "$db" $line; then
    [ -s "$OUT" ] && fail "'$line' printed a result"
    [ -s "$ERR" ] || fail "'$line' said nothing"
  fi
done <<'CASES'
frobnicate
learn
find
add-view 0
learn a.pgm b.pgm --name two
learn --name
list extra
list --name x
find --bogus x.pgm
set probOfMatch 2
set errorThreshold -1
set speed 3
set probOfMatch many
get speed
rename 0
rename 7 x
rename 0 0 x y
add-view 7 x.pgm
add-model nosuchname x.pgm
forget 7
forget-model 0 7
find x.pgm --object 7
--keep-images --drop-images list
--threads 0 list
--threads many list
list --allow-duplicate
help frobnicate
CASES
[ "$(checksum "$db")" = "$good" ] || fail "a usage error changed the database"

# Help for the tool and for every command, on standard output with status 0.
expect 0 --help && grep -q "^Usage: tavorin" "$OUT" || fail "tavorin --help"
expect 0 help && grep -q "Exit status" "$OUT" || fail "tavorin help"
for command in learn add-view add-model find forget forget-model forget-view list rename \
    set get keypoints help; do
  expect 0 "$command" --help && grep -q "^Usage: tavorin $command" "$OUT" ||
    fail "$command --help: $(head -n 1 "$OUT")"
  expect 0 help "$command" && grep -q "^Usage: tavorin $command" "$OUT" ||
    fail "help $command"
done

finish
