#!/usr/bin/env bash
# The tavorin command on its SQLite catalogue, as a new user meets it: text
# databases refused and converted, missing catalogues never made by reading,
# images that are no files, pictures aimed at the catalogue or through a
# planted link, names that are not UTF-8 or are numbers, removing what was
# never learned, a result that cannot be printed after the change, learning
# a directory.
#   tavorin_catalogue_test.sh TAVORIN SAMPLES_DIR
set -u
TAVORIN=$1
SAMPLES=$2
. "$(dirname "$0")/testlib.sh"
db=$WORK/objects.db

expect 0 --db "$db" --quiet learn "$SAMPLES/camera.pgm" "$SAMPLES/rocket.pgm" || { finish; exit 1; }

# export writes the service's text database; it imports into a new catalogue
# and exports again to the same bytes. --db on a text database says what it
# is and leaves it alone.
expect 0 --db "$db" --quiet export "$WORK/objects.txt"
[ "$(head -n 1 "$WORK/objects.txt")" = 0 ] || fail "export wrote no text database"
text_sum=$(checksum "$WORK/objects.txt")
for command in list "learn $SAMPLES/coffee.pgm" "set probOfMatch 0.5"; do
  # shellcheck disable=SC2086
  if expect 2 --quiet --db "$WORK/objects.txt" $command; then
    stderr_has "is a text database"
    stderr_has "tavorin import"
  fi
done
[ "$(checksum "$WORK/objects.txt")" = "$text_sum" ] || fail "a text database given as --db changed"
if expect 0 --db "$WORK/converted.db" --json --quiet import "$WORK/objects.txt"; then
  check_json "import counts the records" 'assert d["objects"] == 2 and d["keypoints"] > 0, d'
fi
expect 0 --db "$WORK/converted.db" --quiet export "$WORK/again.txt"
cmp -s "$WORK/objects.txt" "$WORK/again.txt" || fail "import then export changed the text database"
# A damaged text database is refused whole; a catalogue with objects takes none.
head -c 5000 "$WORK/objects.txt" >"$WORK/cut.txt"
before=$(checksum "$WORK/converted.db")
expect 2 --db "$WORK/converted.db" --quiet import "$WORK/cut.txt"
expect 2 --db "$WORK/converted.db" --quiet import "$WORK/objects.txt" && stderr_has "not empty"
[ "$(checksum "$WORK/converted.db")" = "$before" ] || fail "a refused import changed the catalogue"
if expect 2 --db "$WORK/fresh.db" --quiet import "$WORK/cut.txt"; then
  stderr_has "nothing was changed"
fi

# Reading a catalogue that is not there is an error and makes none.
for command in list get "find $SAMPLES/scene.pgm" "export $WORK/x.txt"; do
  # shellcheck disable=SC2086
  if expect 2 --db "$WORK/missing.db" --quiet $command; then
    stderr_has "no database at $WORK/missing.db"
  fi
  [ -e "$WORK/missing.db" ] && fail "'$command' created the missing catalogue"
done

# A FIFO given as an image is refused at once, before the catalogue is opened.
mkfifo "$WORK/pipe.pgm"
if expect 2 --db "$WORK/fifo.db" --quiet learn "$WORK/pipe.pgm"; then
  stderr_has "not a regular file"
fi
[ -e "$WORK/fifo.db" ] && fail "a refused image created the catalogue"

# --draw never writes over the catalogue, and replaces a planted link
# instead of writing through it.
before=$(checksum "$db")
expect 2 --db "$db" --quiet find "$SAMPLES/scene.pgm" --draw "$db" && stderr_has "is the database"
ln -s "$(basename "$db")" "$WORK/alias.png"
expect 2 --db "$db" --quiet find "$SAMPLES/scene.pgm" --draw "$WORK/alias.png"
[ "$(checksum "$db")" = "$before" ] || fail "--draw changed the catalogue"
echo "precious" >"$WORK/victim.txt"
ln -s victim.txt "$WORK/planted.png"
expect 1 --db "$db" --quiet find "$SAMPLES/gravel.pgm" --draw "$WORK/planted.png"
[ "$(cat "$WORK/victim.txt")" = precious ] || fail "--draw wrote through a planted link"
[ -L "$WORK/planted.png" ] && fail "--draw left the planted link"

# Names that are not UTF-8: every --json command still prints valid JSON.
latin=$(printf 'caf\351')
expect 0 --db "$db" --quiet rename camera "$latin"
if expect 0 --db "$db" --json --quiet list; then
  check_json "list shows the name escaped" 'assert d["objects"][0]["name"] == "caf\\xE9", d'
fi
if expect 0 --db "$db" --json --quiet find "$SAMPLES/camera.pgm"; then
  check_json "find shows the name escaped" 'assert d["images"][0]["matches"][0]["objectName"] == "caf\\xE9", d'
fi
if expect 0 --db "$db" --json --quiet rename '#0' '#0' "$latin"; then
  check_json "rename shows the name escaped" 'assert d["name"] == "caf\\xE9", d'
fi

# Names that are numbers: a name is looked up before an ID, #N is the ID.
cp "$SAMPLES/coffee.pgm" "$WORK/0.pgm"
expect 0 --db "$db" --quiet learn "$WORK/0.pgm"
if expect 0 --db "$db" --json --quiet forget 0; then
  check_json "forget 0 takes the object named 0" 'assert d["name"] == "0" and d["objectID"] == 2, d'
fi
if expect 0 --db "$db" --json --quiet rename '#1' 7; then
  check_json "#1 is the ID 1" 'assert d["objectID"] == 1 and d["name"] == "7", d'
fi
expect 2 --db "$db" --quiet rename 7 '#3'

# forget-view of an image never learned into the object removes nothing.
# (The exact path: the cat's count below is the one of the frozen extraction.)
expect 0 --db "$db" --quiet --exact learn "$SAMPLES/cat.pgm"
if expect 1 --db "$db" --json --quiet forget-view cat "$SAMPLES/scene.pgm"; then
  stderr_has "$SAMPLES/scene.pgm was not learned into cat"
  check_json "nothing removed" 'assert d["views"][0]["removed"] is False, d'
fi
if expect 0 --db "$db" --json --quiet list; then
  check_json "the cat is whole" '
cat = [o for o in d["objects"] if o["name"] == "cat"][0]
assert cat["images"] == 1 and cat["keypoints"] == 979, cat'
fi

# A change that is committed stands even when its result cannot be printed.
"$TAVORIN" --db "$db" --quiet --json learn "$SAMPLES/astronaut.pgm" >/dev/full 2>"$ERR"
status=$?
[ "$status" = 0 ] || fail "learn with a full standard output exited with $status"
stderr_has "cannot write to standard output (the change was saved)"
if expect 0 --db "$db" --json --quiet list; then
  check_json "the astronaut was learned" 'assert "astronaut" in [o["name"] for o in d["objects"]], d'
fi

# learn DIR: its image files, sorted by name.
mkdir "$WORK/photos"
cp "$SAMPLES/rocket.pgm" "$WORK/photos/b-rocket.pgm"
cp "$SAMPLES/coffee.pgm" "$WORK/photos/a-coffee.pgm"
echo "notes" >"$WORK/photos/README"
if expect 0 --db "$WORK/dir.db" --json --quiet learn "$WORK/photos"; then
  check_json "learn DIR takes its images in order" '
assert [o["name"] for o in d["objects"]] == ["a-coffee", "b-rocket"], d'
fi
mkdir "$WORK/nothing"
expect 2 --db "$WORK/dir.db" --quiet learn "$WORK/nothing" && stderr_has "holds no image files"

finish
