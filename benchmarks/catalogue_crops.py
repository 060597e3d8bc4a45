#!/usr/bin/python3
"""Crops of real photographs for the catalogue benchmark.

Cuts N grey crops at random places and scales out of the sample photographs
of Debian's opencv-doc and python3-skimage packages (scripts/setup.sh --bench
installs both) and writes them as PNG files under OUT_DIR, named by number so
that `tavorin learn OUT_DIR` takes them in order. The same seed gives the same
crops. Nothing is written inside the repository unless OUT_DIR is there.

    catalogue_crops.py OUT_DIR COUNT [--seed S] [--one-per-photograph]

--one-per-photograph cuts at most one crop of each photograph, so that no two
crops show the same scene (a set the duplicate check lets through whole).
"""
import argparse
import os
import sys

import cv2
import numpy as np

OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data"
# Photographs only: no drawings, charts, chessboards, text or synthetic images.
OPENCV_PHOTOS = [
    "aero1.jpg", "aero3.jpg", "apple.jpg", "baboon.jpg", "basketball1.png", "building.jpg",
    "butterfly.jpg", "chicky_512.png", "fruits.jpg", "graf1.png", "HappyFish.jpg", "home.jpg",
    "leuvenA.jpg", "leuvenB.jpg", "messi5.jpg", "orange.jpg", "rubberwhale1.png", "smarties.png",
    "squirrel_cls.jpg", "stuff.jpg", "box_in_scene.png", "Blender_Suzanne1.jpg", "board.jpg",
    "aloeL.jpg",
]
SKIMAGE_PHOTOS = [
    "astronaut", "brick", "camera", "cell", "chelsea", "coffee", "coins", "grass", "gravel",
    "hubble_deep_field", "immunohistochemistry", "moon", "motorcycle_left", "retina", "rocket",
]


def photographs():
    """(name, grey uint8 array) of every sample photograph that is installed."""
    found = []
    for name in OPENCV_PHOTOS:
        path = os.path.join(OPENCV_DATA, name)
        if os.path.exists(path):
            image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
            if image is not None:
                found.append(("opencv/" + name, image))
    try:
        import skimage.data
        from skimage.color import rgb2gray
        for name in SKIMAGE_PHOTOS:
            loader = getattr(skimage.data, name, None)
            if loader is None:
                continue
            try:
                image = loader()
            except Exception:  # a data file that is not bundled
                continue
            if image.ndim == 3:
                image = (rgb2gray(image[..., :3]) * 255).round().astype(np.uint8)
            elif image.dtype != np.uint8:
                image = cv2.normalize(image, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8)
            found.append(("skimage/" + name, image))
    except ImportError:
        pass
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("count", type=int)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--one-per-photograph", action="store_true")
    args = parser.parse_args()

    photos = photographs()
    if not photos:
        sys.exit("no sample photographs found: run scripts/setup.sh --bench")
    if args.one_per_photograph and args.count > len(photos):
        sys.exit("only %d photographs for --one-per-photograph" % len(photos))
    rng = np.random.default_rng(args.seed)
    os.makedirs(args.out_dir, exist_ok=True)
    digits = max(5, len(str(args.count)))
    for i in range(args.count):
        name, photo = photos[i % len(photos)] if args.one_per_photograph else photos[rng.integers(len(photos))]
        # A scale between a third and the whole photograph, then a crop of
        # 160 to 288 pixels a side (smaller when the scaled photograph is):
        # about 500 keypoints.
        scale = rng.uniform(0.35, 1.0)
        h, w = photo.shape
        scaled = cv2.resize(photo, (max(64, int(w * scale)), max(64, int(h * scale))),
                            interpolation=cv2.INTER_AREA)
        sh, sw = scaled.shape
        cw = min(sw, int(rng.integers(160, 289)))
        ch = min(sh, int(rng.integers(160, 289)))
        x = int(rng.integers(0, sw - cw + 1))
        y = int(rng.integers(0, sh - ch + 1))
        crop = scaled[y:y + ch, x:x + cw]
        path = os.path.join(args.out_dir, "%0*d.png" % (digits, i))
        if not cv2.imwrite(path, crop):
            sys.exit("cannot write " + path)
    print("%d crops of %d photographs in %s" % (args.count, len(photos), args.out_dir))


if __name__ == "__main__":
    main()
