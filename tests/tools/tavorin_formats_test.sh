#!/usr/bin/env bash
# The same pixels give the same keypoints in every input format: plain and raw
# PGM (8 and 16 bits, maximum grey values other than 255 scaled), grey and
# colour PNG; a JPEG gives those of its decoded pixels written
# back as PGM (JPEG is lossy, so the original pixels are not the oracle).
#   tavorin_formats_test.sh TAVORIN IMGCONV SAMPLES_DIR
set -u
TAVORIN=$1
IMGCONV=$2
SAMPLES=$3
. "$(dirname "$0")/testlib.sh"

src=$SAMPLES/camera.pgm
w=$WORK
"$IMGCONV" "$src" "$w/raw.pgm" pgm &&
  "$IMGCONV" "$src" "$w/grey.png" png &&
  "$IMGCONV" "$src" "$w/colour.png" png-rgb &&
  "$IMGCONV" "$src" "$w/photo.jpg" jpeg &&
  "$IMGCONV" "$w/photo.jpg" "$w/photo-decoded.pgm" pgm &&
  "$IMGCONV" "$src" "$w/wide.pgm" pgm16 &&
  "$IMGCONV" "$src" "$w/four.pgm" pgm4 &&
  "$IMGCONV" "$src" "$w/four-as-8.pgm" pgm4-as-8 || fail "making the inputs"
cmp -s "$w/raw.pgm" "$src" && fail "raw PGM is a copy of the plain one"

same_keypoints='
imgs = d["images"]
assert all(i["count"] > 0 for i in imgs), [i["count"] for i in imgs]
first = imgs[0]
for other in imgs[1:]:
    assert (other["width"], other["height"]) == (first["width"], first["height"])
    assert other["keypoints"] == first["keypoints"], "%s differs from %s (%d vs %d keypoints)" % (
        other["image"], first["image"], other["count"], first["count"])
'
if expect 0 --quiet --json keypoints "$src" "$w/raw.pgm" "$w/grey.png" "$w/colour.png" \
    "$w/wide.pgm"; then
  check_json "PGM, raw PGM, grey and colour PNG, 16-bit PGM agree" "$same_keypoints"
fi
# An image can come through a pipe.
if expect 0 --quiet --json keypoints "$src" /dev/stdin <"$w/grey.png"; then
  check_json "a PNG read from standard input" "$same_keypoints"
fi
# A maximum grey value other than 255 is scaled to 0..255.
if expect 0 --quiet --json keypoints "$w/four-as-8.pgm" "$w/four.pgm"; then
  check_json "a 4-bit PGM reads as its values scaled to 8 bits" "$same_keypoints"
fi
if expect 0 --quiet --json keypoints "$w/photo-decoded.pgm" "$w/photo.jpg"; then
  check_json "JPEG agrees with its decoded pixels" "$same_keypoints"
fi

# keypoints --draw writes a picture in either format; the text form counts.
if expect 0 --quiet keypoints "$src" --draw "$w/marks.pgm"; then
  grep -q "keypoints (256 x 256)" "$OUT" || fail "keypoints text: $(cat "$OUT")"
  [ "$(head -c 2 "$w/marks.pgm")" = P5 ] || fail "--draw .pgm wrote no PGM"
fi
if expect 0 --quiet keypoints "$src" "$w/grey.png" --draw "$w/marks.png"; then
  [ -s "$w/marks-1.png" ] && [ -s "$w/marks-2.png" ] || fail "--draw with two images"
fi

# Large photographs: --max-pixels refuses them before decoding, naming the
# size and the option; --resize extracts them smaller and answers in the
# file's pixels. The scene at twice its size, shrunk by exactly one half,
# is the scene again: the answers are the scene's, moved to x' = 2 x + 0.5.
"$IMGCONV" "$SAMPLES/scene.pgm" "$w/scene-up2.pgm" pgm-up2 || fail "making the large scene"
expect 0 --db "$w/objects.db" --quiet learn "$SAMPLES/coffee.pgm" "$SAMPLES/cat.pgm"
if expect 2 --db "$w/objects.db" --quiet --max-pixels 1000000 find "$w/scene-up2.pgm"; then
  grep -q "1280 x 960 (1.2 megapixels) is more than the limit of 1000000 pixels.*--max-pixels" "$ERR" ||
    fail "the refusal names the size and the option: $(cat "$ERR")"
fi
expect 2 --db "$w/objects.db" --quiet --resize 0 find "$SAMPLES/scene.pgm"
expect 0 --db "$w/objects.db" --quiet --json find "$SAMPLES/scene.pgm" && cp "$OUT" "$w/small.json"
if expect 0 --db "$w/objects.db" --quiet --json --resize 307200 find "$w/scene-up2.pgm"; then
  check_json "a shrunk image answers in the file's pixels" '
small = json.load(open(sys.argv[1]))["images"][0]
big = d["images"][0]
assert len(big["matches"]) == len(small["matches"]) == 2, (big["matches"], small["matches"])
back = lambda v: 2 * v + 0.5
for b, s in zip(big["matches"], small["matches"]):
    assert b["objectName"] == s["objectName"]
    assert abs(b["scale"] - 2 * s["scale"]) < 1e-9 and abs(b["orientation"] - s["orientation"]) < 1e-12
    assert abs(b["columnTranslation"] - back(s["columnTranslation"])) < 1e-9
    for (bx, by), (sx, sy) in zip(b["corners"], s["corners"]):
        assert abs(bx - back(sx)) < 1e-9 and abs(by - back(sy)) < 1e-9, (b["corners"], s["corners"])
    H = b["homography"]
    x, y = 100.0, 50.0
    hs = s["homography"]
    ws = hs[6] * x + hs[7] * y + hs[8]
    wb = H[6] * x + H[7] * y + H[8]
    assert abs((H[0] * x + H[1] * y + H[2]) / wb - back((hs[0] * x + hs[1] * y + hs[2]) / ws)) < 1e-6
    assert abs((H[3] * x + H[4] * y + H[5]) / wb - back((hs[3] * x + hs[4] * y + hs[5]) / ws)) < 1e-6
' "$w/small.json"
fi

finish
