#!/usr/bin/env bash
# tavorin find's answers: the record in JSON and text (outline corners against
# samples/scene-truth.tsv, homography, support, training-image size), one
# answer for an object matched by two models, list's image sizes, and --draw
# on colour and grey images.
#   tavorin_answers_test.sh TAVORIN SAMPLES_DIR
set -u
TAVORIN=$1
SAMPLES=$2
. "$(dirname "$0")/testlib.sh"
db=$WORK/objects.db
scene=$SAMPLES/scene.pgm
truth=$SAMPLES/scene-truth.tsv

expect 0 --db "$db" --quiet learn "$SAMPLES/coffee.pgm" "$SAMPLES/cat.pgm"

if expect 0 --db "$db" --json --quiet list; then
  check_json "list gives each model's training-image size" '
sizes = {o["name"]: o["models"][0]["imageSize"] for o in d["objects"]}
assert sizes == {"coffee": {"width": 300, "height": 270}, "cat": {"width": 300, "height": 265}}, sizes
'
fi
if expect 0 --db "$db" list; then
  grep -q 'image 300 x 270' "$OUT" || fail "list text lacks the image size: $(cat "$OUT")"
fi

# The corners are the training image's rectangle through the known similarity.
answer_check='
import csv
with open(sys.argv[1]) as f:
    truth = {row["object"].rsplit(".", 1)[0]: row for row in csv.DictReader(f, delimiter="\t")}
sizes = {"coffee": (300, 270), "cat": (300, 265)}
matches = d["images"][0]["matches"]
assert sorted(m["objectName"] for m in matches) == ["cat", "coffee"], matches
for m in matches:
    t = truth[m["objectName"]]
    s, o = float(t["scale"]), float(t["orientation"])
    tx, ty = float(t["columnTranslation"]), float(t["rowTranslation"])
    w, h = sizes[m["objectName"]]
    assert m["imageSize"] == {"width": w, "height": h}, m["imageSize"]
    assert m["modelBox"] == [0, 0, w, h], m["modelBox"]
    a, b = s * math.cos(o), s * math.sin(o)
    for (x, y), (cx, cy) in zip([(0, 0), (w, 0), (w, h), (0, h)], m["corners"]):
        ex, ey = a * x - b * y + tx, b * x + a * y + ty
        assert math.hypot(cx - ex, cy - ey) < 3, (m["objectName"], (x, y), (cx, cy), (ex, ey))
    assert m["outline"] in ("homography", "similarity"), m["outline"]
    H = m["homography"]
    assert len(H) == 9
    ww = H[6] * w + H[7] * h + H[8]
    assert math.hypot((H[0] * w + H[1] * h + H[2]) / ww - m["corners"][2][0],
                      (H[3] * w + H[4] * h + H[5]) / ww - m["corners"][2][1]) < 1e-6, H
    assert m["inliers"] >= 4 and m["support"] >= 4, m
    assert m["score"] > 2, m["score"]
    assert m["merged"] == int(sys.argv[2]), m["merged"]
'
if expect 0 --db "$db" --json --quiet find "$scene"; then
  check_json "find answers with outlines at the known poses" "$answer_check" "$truth" 0
fi
if expect 0 --db "$db" find "$scene"; then
  grep -q "best first" "$OUT" || fail "find text lacks its header: $(cat "$OUT")"
  grep -Eq '^  [0-9]+ +[0-9]+ coffee .* (homography|similarity)$' "$OUT" ||
    fail "find text lacks coffee's answer: $(cat "$OUT")"
  grep -Eq '^     corners \(' "$OUT" || fail "find text lacks the corners: $(cat "$OUT")"
fi

# A second, identical model of the coffee matches as well: still one answer.
expect 0 --db "$db" --quiet add-model coffee "$SAMPLES/coffee.pgm" --allow-duplicate
if expect 0 --db "$db" --json --quiet find "$scene"; then
  check_json "the coffee's answer merged the other model's match" '
coffee = [m for m in d["images"][0]["matches"] if m["objectName"] == "coffee"]
assert len(coffee) == 1 and coffee[0]["merged"] == 1, coffee
cat = [m for m in d["images"][0]["matches"] if m["objectName"] == "cat"]
assert len(cat) == 1 and cat[0]["merged"] == 0, cat
'
fi

# --draw keeps a colour image's colour and a grey image grey.
python3 - "$scene" "$WORK/tinted.png" <<'PY' || fail "cannot write the tinted scene"
import struct, sys, zlib
lines = [l.split(b"#")[0] for l in open(sys.argv[1], "rb").read().split(b"\n")]
data = b" ".join(lines).split()
assert data[0] == b"P2"
w, h = int(data[1]), int(data[2])
values = [int(v) for v in data[4:4 + w * h]]
rows = b"".join(b"\0" + bytes(c for v in values[y * w:(y + 1) * w] for c in (v, v * 4 // 5, v // 2))
                for y in range(h))
chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
open(sys.argv[2], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                              + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
PY
# The share of pixels whose three channels differ, in an 8-bit RGB PNG.
colour_share() {
  python3 - "$1" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
pos, idat, w, h = 8, b"", 0, 0
while pos < len(data):
    n = struct.unpack(">I", data[pos:pos + 4])[0]
    kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        w, h, depth, ctype = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and ctype == 2, (depth, ctype)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
raw, stride, prev, coloured = zlib.decompress(idat), 3 * w, bytearray(3 * w), 0
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - 3] if i >= 3 else 0
        b, c = prev[i], prev[i - 3] if i >= 3 else 0
        p = a + b - c
        pred = [0, a, b, (a + b) // 2,
                a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][f]
        line[i] = (line[i] + pred) & 255
    coloured += sum(1 for x in range(w) if not line[3 * x] == line[3 * x + 1] == line[3 * x + 2])
    prev = line
print("%.3f" % (coloured / (w * h)))
PY
}
if expect 0 --db "$db" --quiet find "$WORK/tinted.png" --draw "$WORK/tinted-answers.png"; then
  share=$(colour_share "$WORK/tinted-answers.png")
  python3 -c "import sys; sys.exit(0 if float('$share') > 0.9 else 1)" ||
    fail "the drawing of a colour image is not in colour ($share of its pixels)"
fi
if expect 0 --db "$db" --quiet find "$scene" --draw "$WORK/grey-answers.png"; then
  share=$(colour_share "$WORK/grey-answers.png")
  python3 -c "import sys; sys.exit(0 if 0.005 < float('$share') < 0.2 else 1)" ||
    fail "the drawing of a grey image is not grey with coloured marks ($share of its pixels)"
fi

finish
