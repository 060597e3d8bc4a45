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

finish
