#!/usr/bin/python3
"""Finds objects in a colour photograph and draws their outlines.

    /usr/bin/python3 examples/find_objects.py SCENE OBJECT... [--out found.png] [--db FILE]

Every image is read in colour by OpenCV (cv2.imread: BGR, turned upright by
a JPEG's EXIF orientation) and handed to tavorin as it is, with
channels="bgr". Each OBJECT image is learned as an object named after its
file (in a catalogue in memory, or in FILE with --db, where what is already
known stays), the objects are found in SCENE, and SCENE is written to --out
with each answer's outline (cv2.polylines) and name, best answer in red.
Needs python3-opencv and the tavorin package (PYTHONPATH=BUILD/python, or
installed).
"""

import argparse
import math
import os
import sys

import cv2
import numpy

import tavorin

# BGR, as OpenCV draws.
COLOURS = [(60, 60, 255), (60, 230, 60), (0, 220, 255), (255, 220, 0), (255, 60, 255), (0, 150, 255)]


def read(path):
    image = cv2.imread(path, cv2.IMREAD_COLOR)
    if image is None:
        sys.exit(f"find_objects: cannot read the image {path}")
    return image


def main():
    parser = argparse.ArgumentParser(description="Find objects in a colour photograph.")
    parser.add_argument("scene", help="the photograph to search")
    parser.add_argument("objects", nargs="+", help="one image of each object to learn")
    parser.add_argument("--out", default="found.png", help="the picture to write (default found.png)")
    parser.add_argument("--db", help="a catalogue file to learn into (default: one in memory)")
    args = parser.parse_args()

    with tavorin.Catalogue(args.db) as catalogue:
        known = {o.name for o in catalogue.objects}
        for path in args.objects:
            name = os.path.splitext(os.path.basename(path))[0]
            if name in known:
                continue
            learned = catalogue.learn(read(path), name=name, channels="bgr", allow_duplicate=True)
            print(f"learned {learned.name!r} from {path} ({learned.keypoints} keypoints)")

        scene = read(args.scene)
        answers = catalogue.find(scene, channels="bgr")

    print(f"{args.scene}: {len(answers)} found")
    for i, a in reversed(list(enumerate(answers))):
        colour = COLOURS[i % len(COLOURS)]
        corners = a.corners.round().astype(numpy.int32).reshape(-1, 1, 2)
        cv2.polylines(scene, [corners], isClosed=True, color=colour, thickness=2, lineType=cv2.LINE_AA)
        x, y = corners[corners[:, 0, 1].argmin(), 0]  # the name above the highest corner
        cv2.putText(scene, a.object_name, (int(x) - 20, int(y) - 8), cv2.FONT_HERSHEY_SIMPLEX, 0.6, colour, 2)
    for a in answers:
        print(f"  {a.object_name}: probability {a.probability:.3f}, score {a.score:.1f}, "
              f"scale {a.scale:.3f}, turned {math.degrees(a.orientation):.1f} deg, "
              f"its top-left corner at ({a.corners[0, 0]:.1f}, {a.corners[0, 1]:.1f}), {a.outline} outline")
    if not cv2.imwrite(args.out, scene):
        sys.exit(f"find_objects: cannot write {args.out}")
    print(f"picture: {args.out}")


if __name__ == "__main__":
    main()
