#!/usr/bin/env bash
# A whole tavorin session on a temporary database: learn the sample objects,
# list them, find them in the scene (poses against samples/scene-truth.tsv),
# rename, add views and models, forget, and find again.
#   tavorin_session_test.sh TAVORIN SAMPLES_DIR
set -u
TAVORIN=$1
SAMPLES=$2
. "$(dirname "$0")/testlib.sh"
db=$WORK/objects.db
scene=$SAMPLES/scene.pgm
truth=$SAMPLES/scene-truth.tsv

# Checks the first image's matches: best first (most probable, then most
# support, then lowest fit error), and each named object found
# in the pose scene-truth.tsv gives (scale 2%, angle 2 degrees, 3 pixels).
# Arguments: the truth file, then STEM=NAME for each object (cat=kitty).
pose_check='
import csv
with open(sys.argv[1]) as f:
    truth = {row["object"].rsplit(".", 1)[0]: row for row in csv.DictReader(f, delimiter="\t")}
matches = d["images"][0]["matches"]
keys = [(-m["probability"], -m["support"], m["error"]) for m in matches]
assert keys == sorted(keys), "matches are not best first: %s" % keys
for pair in sys.argv[2:]:
    stem, name = pair.split("=")
    t = truth[stem]
    found = [m for m in matches if m["objectName"] == name]
    assert found, "%s not found among %s" % (name, [m["objectName"] for m in matches])
    m = found[0]
    s, a = float(t["scale"]), float(t["orientation"])
    tx, ty = float(t["columnTranslation"]), float(t["rowTranslation"])
    assert abs(m["scale"] - s) <= 0.02 * s, "%s scale %f, known %f" % (name, m["scale"], s)
    da = math.remainder(m["orientation"] - a, 2 * math.pi)
    assert abs(da) <= math.radians(2), "%s orientation %f, known %f" % (name, m["orientation"], a)
    assert abs(m["orientationDegrees"] - math.degrees(m["orientation"])) < 1e-6
    assert abs(m["columnTranslation"] - tx) <= 3, "%s column %f, known %f" % (name, m["columnTranslation"], tx)
    assert abs(m["rowTranslation"] - ty) <= 3, "%s row %f, known %f" % (name, m["rowTranslation"], ty)
    assert 0 <= m["probability"] <= 1 and m["error"] >= 0
'

# learn: five objects named after their files. Without --quiet any progress
# text goes to standard error, leaving standard output pure JSON.
if expect 0 --db "$db" --json learn "$SAMPLES/coffee.pgm" "$SAMPLES/cat.pgm" \
    "$SAMPLES/astronaut.pgm" "$SAMPLES/rocket.pgm" "$SAMPLES/camera.pgm"; then
  check_json "learn reports five new objects" '
objs = d["objects"]
assert [o["name"] for o in objs] == ["coffee", "cat", "astronaut", "rocket", "camera"], objs
assert len({o["objectID"] for o in objs}) == 5
assert all(o["keypoints"] > 0 for o in objs), objs
'
  stderr_has "image 5 of 5"
fi
[ -f "$db" ] || fail "no database written"

# Progress text goes to standard error, or nowhere with --quiet.
if expect 0 --db "$db" find "$scene"; then
  grep -q "Rebuilding with" "$OUT" && fail "library text on standard output"
  stderr_has "Rebuilding with"
fi
if expect 0 --db "$db" list; then
  grep -q '^object 1 "cat": 1 model' "$OUT" || fail "list text lacks the cat: $(cat "$OUT")"
fi
if expect 0 --quiet --db "$db" list; then
  [ -s "$ERR" ] && fail "--quiet list wrote to standard error: $(cat "$ERR")"
fi

if expect 0 --db "$db" --json --quiet list; then
  check_json "list shows the objects and parameters" '
assert d["exists"] is True
objs = {o["name"]: o for o in d["objects"]}
assert set(objs) == {"coffee", "cat", "astronaut", "rocket", "camera"}
for o in objs.values():
    assert len(o["models"]) == 1 and o["models"][0]["images"] == 1, o
    assert o["keypoints"] == o["models"][0]["keypoints"] > 0, o
assert abs(d["parameters"]["probOfMatch"] - 0.9) < 1e-9
assert abs(d["parameters"]["errorThreshold"] - 16) < 1e-9
assert d["storedImages"] == 0 and d["keepsImages"] is False
'
fi

# find, with the match picture.
if expect 0 --db "$db" --json --quiet find "$scene" --draw "$WORK/matches.png"; then
  check_json "find locates coffee and cat in the scene" "$pose_check" "$truth" coffee=coffee cat=cat
  check_json "find names the picture" 'assert d["images"][0]["picture"] == sys.argv[1]' \
    "$WORK/matches.png"
  python3 - "$WORK/matches.png" <<'PY' || fail "match picture is not a 640 x 480 PNG"
import struct, sys
data = open(sys.argv[1], "rb").read(32)
assert data[:8] == b"\x89PNG\r\n\x1a\n"
assert struct.unpack(">II", data[16:24]) == (640, 480)
PY
fi
# The index is built by the first search after loading: the library's
# rebuild lines go to standard error.
if expect 0 --db "$db" find "$scene"; then
  grep -q "Rebuilding" "$OUT" && fail "library text on standard output"
  stderr_has "Rebuilding with"
  grep -q "best first" "$OUT" || fail "find text lacks its header: $(cat "$OUT")"
  grep -Eq '^  [0-9]+ +[0-9]+ coffee ' "$OUT" || fail "find text lacks coffee: $(cat "$OUT")"
fi

# rename, by name and by ID; a name already taken is refused and changes nothing.
expect 0 --db "$db" --quiet rename cat kitty
expect 0 --db "$db" --quiet rename kitty 0 front
before=$(checksum "$db")
if expect 2 --db "$db" --quiet rename coffee kitty; then
  stderr_has "kitty"
fi
[ "$(checksum "$db")" = "$before" ] || fail "refused rename changed the database"
if expect 0 --db "$db" --json --quiet list; then
  check_json "renamed object and model" '
objs = {o["objectID"]: o for o in d["objects"]}
assert objs[1]["name"] == "kitty" and objs[1]["models"][0]["name"] == "front", objs[1]
assert objs[0]["name"] == "coffee"
'
fi

# add-view: the training image itself fits its model exactly and is merged
# with the identity pose.
if expect 0 --db "$db" --json --quiet add-view kitty "$SAMPLES/cat.pgm"; then
  check_json "add-view merges the same image into model 0" '
v = d["views"][0]
assert v["objectID"] == 1 and v["modelID"] == 0 and v["merged"] is True, v
p = v["pose"]
assert abs(p["scale"] - 1) < 0.01 and abs(p["orientation"]) < 0.01, p
assert abs(p["columnTranslation"]) < 1 and abs(p["rowTranslation"]) < 1, p
'
fi
# add-model: a second model of coffee. The same image again is a duplicate,
# refused unless asked for.
before=$(checksum "$db")
if expect 2 --db "$db" --quiet add-model coffee "$SAMPLES/coffee.pgm"; then
  stderr_has 'is already known as object 0 "coffee"'
fi
[ "$(checksum "$db")" = "$before" ] || fail "a refused duplicate changed the catalogue"
if expect 0 --db "$db" --json --quiet add-model coffee "$SAMPLES/coffee.pgm" --allow-duplicate; then
  check_json "add-model makes model 1" 'assert d["models"][0]["modelID"] == 1, d'
fi
if expect 0 --db "$db" --json --quiet list; then
  check_json "list after adding" '
objs = {o["objectID"]: o for o in d["objects"]}
assert objs[1]["models"][0]["images"] == 2, objs[1]
assert objs[1]["images"] == 2 and objs[0]["images"] == 2, (objs[0], objs[1])
assert [m["modelID"] for m in objs[0]["models"]] == [0, 1], objs[0]
'
fi

# forget, forget-model, forget-view.
if expect 0 --db "$db" --json --quiet forget astronaut --image "$SAMPLES/astronaut.pgm"; then
  check_json "forget names the object" 'assert d["objectID"] == 2 and d["name"] == "astronaut"'
fi
expect 0 --db "$db" --quiet forget-model coffee 1
if expect 0 --db "$db" --json --quiet forget-view kitty "$SAMPLES/cat.pgm"; then
  check_json "forget-view takes the image out of model 0" '
v = d["views"][0]
assert v["removed"] is True and v["modelID"] == 0, v
'
fi
if expect 0 --db "$db" --json --quiet list; then
  check_json "list after forgetting" '
objs = {o["name"]: o for o in d["objects"]}
assert set(objs) == {"coffee", "kitty", "rocket", "camera"}, set(objs)
assert [m["modelID"] for m in objs["coffee"]["models"]] == [0], objs["coffee"]
assert objs["kitty"]["models"][0]["images"] == 1, objs["kitty"]
'
fi

# find again: both objects, under their present names.
if expect 0 --db "$db" --json --quiet find "$scene"; then
  check_json "find after the changes" "$pose_check" "$truth" coffee=coffee cat=kitty
  check_json "forgotten object not found" '
assert all(m["objectName"] != "astronaut" for m in d["images"][0]["matches"])'
fi
if expect 0 --db "$db" --json --quiet find "$scene" --object coffee; then
  check_json "find --object keeps to the object" '
ms = d["images"][0]["matches"]
assert ms and all(m["objectID"] == 0 for m in ms), ms'
fi

# An image without features matches nothing: exit status 1, an empty list.
{ printf 'P2\n32 32\n255\n'; for i in $(seq 1024); do printf '128 '; done; echo; } >"$WORK/blank.pgm"
if expect 1 --db "$db" --json --quiet find "$WORK/blank.pgm"; then
  check_json "no match" 'assert d["images"][0]["matches"] == []'
fi

# The default database is tavorin.db in the current directory, an SQLite file;
# --keep-images stores the images, later changes keep them, --drop-images
# drops them.
mkdir "$WORK/here"
(cd "$WORK/here" && "$TAVORIN" --quiet learn "$SAMPLES/camera.pgm" >/dev/null 2>&1) ||
  fail "learn with the default database"
[ "$(head -c 15 "$WORK/here/tavorin.db")" = "SQLite format 3" ] || fail "no catalogue tavorin.db in the current directory"
db2=$WORK/images.db
keeps() {
  expect 0 --db "$db2" --json --quiet list &&
    check_json "$1" "assert d['keepsImages'] == $2 and d['storedImages'] == $3, d"
}
expect 0 --db "$db2" --quiet --keep-images learn "$SAMPLES/camera.pgm"
keeps "--keep-images stores the image" True 1
expect 0 --db "$db2" --quiet add-model camera "$SAMPLES/camera.pgm" --allow-duplicate
keeps "a catalogue with images keeps the next one" True 2
expect 0 --db "$db2" --quiet --drop-images set errorThreshold 12
keeps "--drop-images drops the images" False 0
if expect 0 --db "$db2" --quiet get errorThreshold; then
  [ "$(cat "$OUT")" = 12 ] || fail "get errorThreshold gave '$(cat "$OUT")'"
fi

# Changes of one catalogue at the same time take turns: twenty learns, half of
# them through a symbolic link to the file, keep twenty objects, and nothing
# is left beside the file.
db3=$WORK/parallel/objects.db
mkdir "$WORK/parallel"
ln -s objects.db "$WORK/parallel/link.db"
for i in $(seq 1 10); do
  "$TAVORIN" --quiet --db "$db3" learn "$SAMPLES/rocket.pgm" --name "rocket$i" --allow-duplicate \
    >/dev/null 2>"$WORK/parallel-rocket$i.err" &
  "$TAVORIN" --quiet --db "$WORK/parallel/link.db" learn "$SAMPLES/camera.pgm" --name "camera$i" \
    --allow-duplicate >/dev/null 2>"$WORK/parallel-camera$i.err" &
done
wait
if expect 0 --db "$db3" --json --quiet list; then
  check_json "twenty learns at once keep twenty objects" '
names = sorted(o["name"] for o in d["objects"])
assert names == sorted(["camera%d" % i for i in range(1, 11)] + ["rocket%d" % i for i in range(1, 11)]), names'
fi
cat "$WORK"/parallel-*.err >&2
left=$(ls "$WORK/parallel" | sort | tr '\n' ' ')
[ "$left" = "link.db objects.db " ] || fail "beside the catalogue after the learns: $left"

finish
