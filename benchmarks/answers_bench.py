#!/usr/bin/python3
"""Benchmark of recognition answers: outlines under perspective, false
positives and the time refinement adds, against OpenCV's SIFT + FLANN +
RANSAC homography pipeline timed on the same scenes (used from outside only).

Run with Debian's Python (needs python3-opencv and numpy, and opencv-doc for
its sample photographs):

    /usr/bin/python3 benchmarks/answers_bench.py --build build/release [--quick]

It writes its generated set under BUILD/answers-bench (never into the
source tree) and prints the figures. Sets:
  generated  views of the six planar objects (the five sample images and
             box.png) under random homographies of up to 60 degrees of tilt,
             pasted on photographs that hold none of them, and those
             photographs alone (for false positives);
  graf       graf1.png -> graf3.png with the ground-truth homography H1to3p;
  box        box.png -> box_in_scene.png (no ground truth: found or not).
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

import cv2
import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(os.path.dirname(HERE), "samples")
DATA = "/usr/share/doc/opencv-doc/examples/data"
OBJECTS = ["coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm", "box.png"]
BACKGROUNDS = ["building.jpg", "fruits.jpg", "home.jpg", "baboon.jpg", "starry_night.jpg",
               "stuff.jpg", "orange.jpg", "apple.jpg", "board.jpg", "aero1.jpg", "leuvenA.jpg",
               "butterfly.jpg", "blox.jpg", "messi5.jpg", "squirrel_cls.jpg", "HappyFish.jpg",
               "pic1.png", "pic3.png", "rubberwhale1.png", "basketball1.png"]
SCENE_W, SCENE_H = 640, 480
MAX_TILT = 60.0
# The share of the outline's diagonal within which the mean corner error must lie.
ACCURATE = 0.05
# Least RANSAC inliers for OpenCV's pipeline to report an object.
PEER_MIN_INLIERS = 10


def read_grey(path):
    image = cv2.imread(path, cv2.IMREAD_GRAYSCALE)
    if image is None:
        sys.exit("cannot read " + path)
    return image


def background(name):
    """A 640 x 480 grey photograph: the central crop at the right aspect, resized."""
    path = os.path.join(SAMPLES, name) if name.endswith(".pgm") else os.path.join(DATA, name)
    image = read_grey(path)
    h, w = image.shape
    if w * SCENE_H > h * SCENE_W:
        cw = h * SCENE_W // SCENE_H
        image = image[:, (w - cw) // 2:(w - cw) // 2 + cw]
    else:
        ch = w * SCENE_H // SCENE_W
        image = image[(h - ch) // 2:(h - ch) // 2 + ch, :]
    return cv2.resize(image, (SCENE_W, SCENE_H), interpolation=cv2.INTER_AREA)


def random_view(rng, width, height):
    """A homography from an object image (width x height) into the scene: the
    object as a plane seen by a pinhole camera (focal length 800 pixels),
    tilted by up to 60 degrees about a random axis, turned in its plane, at a
    distance that makes it 45-75 % of the scene's height, placed so that it
    lies inside the scene. Returns (H, tilt in degrees)."""
    f = 800.0
    for _ in range(1000):
        tilt = math.radians(rng.uniform(0, MAX_TILT))
        axis = rng.uniform(0, 2 * math.pi)
        spin = rng.uniform(0, 2 * math.pi)
        rz = lambda a: np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0],
                                 [0, 0, 1]])
        rx = np.array([[1, 0, 0], [0, math.cos(tilt), -math.sin(tilt)],
                       [0, math.sin(tilt), math.cos(tilt)]])
        r = rz(axis) @ rx @ rz(-axis) @ rz(spin)
        size = rng.uniform(0.45, 0.75) * SCENE_H
        s = size / max(width, height)  # plane units per object pixel, at distance f
        # Model pixel -> plane point, centred on the object.
        to_plane = np.array([[s, 0, -s * width / 2], [0, s, -s * height / 2], [0, 0, 1]])
        t = np.array([rng.uniform(-0.15, 0.15) * SCENE_W, rng.uniform(-0.15, 0.15) * SCENE_H, f])
        k = np.array([[f, 0, SCENE_W / 2], [0, f, SCENE_H / 2], [0, 0, 1]])
        h = k @ np.column_stack([r[:, 0], r[:, 1], t]) @ to_plane
        h /= h[2, 2]
        corners = project(h, box_corners(width, height))
        if corners is None:
            continue
        if (corners[:, 0].min() >= 2 and corners[:, 1].min() >= 2 and
                corners[:, 0].max() <= SCENE_W - 2 and corners[:, 1].max() <= SCENE_H - 2):
            return h, math.degrees(tilt)
    raise RuntimeError("no view fits the scene")


def box_corners(width, height):
    return np.array([[0, 0], [width, 0], [width, height], [0, height]], float)


def project(h, points):
    p = np.column_stack([points, np.ones(len(points))]) @ np.asarray(h, float).T
    if np.any(p[:, 2] <= 0):
        return None
    return p[:, :2] / p[:, 2:]


def paste(scene, image, h):
    """The object warped into the scene as a camera would take it: rendered at
    four times the resolution and reduced by pixel areas, so that compressed
    directions are averaged rather than aliased."""
    k = 4
    up = np.diag([k, k, 1.0]) @ h @ np.diag([1.0, 1.0, 1.0])
    size = (SCENE_W * k, SCENE_H * k)
    # Sample centres: pixel (i, j) of the fine grid covers coarse (i + 0.5) / k - 0.5.
    shift = np.array([[1, 0, (k - 1) / 2.0], [0, 1, (k - 1) / 2.0], [0, 0, 1]])
    up = shift @ up
    warped = cv2.warpPerspective(image, up, size, flags=cv2.INTER_LINEAR).astype(np.float32)
    mask = cv2.warpPerspective(np.full(image.shape, 1.0, np.float32), up, size,
                               flags=cv2.INTER_LINEAR)
    warped = cv2.resize(warped * mask, (SCENE_W, SCENE_H), interpolation=cv2.INTER_AREA)
    mask = cv2.resize(mask, (SCENE_W, SCENE_H), interpolation=cv2.INTER_AREA)
    out = scene.astype(np.float32) * (1 - mask) + warped
    return np.clip(out + 0.5, 0, 255).astype(np.uint8)


def make_set(out, count, seed):
    rng = np.random.default_rng(seed)
    os.makedirs(os.path.join(out, "objects"), exist_ok=True)
    os.makedirs(os.path.join(out, "scenes"), exist_ok=True)
    objects = []
    for name in OBJECTS:
        src = os.path.join(SAMPLES, name) if name.endswith(".pgm") else os.path.join(DATA, name)
        image = read_grey(src)
        path = os.path.join(out, "objects", os.path.splitext(name)[0] + ".png")
        cv2.imwrite(path, image)
        objects.append({"name": os.path.splitext(name)[0], "path": path, "image": image})
    backgrounds = [background(name) for name in BACKGROUNDS]
    scenes = []
    for i in range(count):
        o = objects[i % len(objects)]
        bg = backgrounds[rng.integers(len(backgrounds))]
        h, tilt = random_view(rng, o["image"].shape[1], o["image"].shape[0])
        path = os.path.join(out, "scenes", "view-%03d.png" % i)
        cv2.imwrite(path, paste(bg, o["image"], h))
        scenes.append({"path": path, "object": o["name"], "tilt": tilt, "truth": h.tolist(),
                       "size": [o["image"].shape[1], o["image"].shape[0]]})
    for i, bg in enumerate(backgrounds):
        path = os.path.join(out, "scenes", "empty-%02d.png" % i)
        cv2.imwrite(path, bg)
        scenes.append({"path": path, "object": None})
    return [{"name": o["name"], "path": o["path"]} for o in objects], scenes


def run_ours(build, objects, scenes, extra=None):
    manifest = {"objects": objects, "scenes": [{"path": s["path"]} for s in scenes]}
    manifest.update(extra or {})
    path = os.path.join(build, "answers-bench", "manifest-%d.json" % os.getpid())
    with open(path, "w") as f:
        json.dump(manifest, f)
    program = os.path.join(build, "benchmarks", "tavorin-bench-answers")
    lines = subprocess.run([program, path], check=True, capture_output=True,
                           text=True).stdout.splitlines()
    return [json.loads(line) for line in lines]


class Peer:
    """OpenCV's SIFT (one thread), FLANN k-d tree matching (5 trees, 50
    checks) with the 0.75 ratio test and a RANSAC homography (3 pixels) per
    object; an object is reported with at least PEER_MIN_INLIERS inliers, the
    one with most inliers first. Two forms: "one index" matches the scene's
    descriptors against one index over every object's, built once untimed;
    "per object" matches each object's descriptors against the scene's, one
    object at a time (as for a single object). The objects' features are
    computed once, untimed."""

    def __init__(self, objects, per_object=False):
        cv2.setNumThreads(1)
        self.per_object = per_object
        self.sift = cv2.SIFT_create()
        self.objects = []
        self.flann = cv2.FlannBasedMatcher({"algorithm": 1, "trees": 5}, {"checks": 50})
        for o in objects:
            image = read_grey(o["path"])
            keys, desc = self.sift.detectAndCompute(image, None)
            self.objects.append((o["name"], np.float32([k.pt for k in keys]), desc))
            if not per_object:
                self.flann.add([desc])
        if not per_object:
            self.flann.train()

    def matches(self, desc):
        """Per object index: (object keypoint, scene keypoint) pairs that pass."""
        per_object = {}
        if self.per_object:
            for index, (_, _, odesc) in enumerate(self.objects):
                for pair in self.flann.knnMatch(odesc, desc, k=2):
                    if len(pair) == 2 and pair[0].distance < 0.75 * pair[1].distance:
                        per_object.setdefault(index, []).append((pair[0].queryIdx,
                                                                 pair[0].trainIdx))
        else:
            for pair in self.flann.knnMatch(desc, k=2):
                if len(pair) == 2 and pair[0].distance < 0.75 * pair[1].distance:
                    m = pair[0]
                    per_object.setdefault(m.imgIdx, []).append((m.trainIdx, m.queryIdx))
        return per_object

    def find(self, scene):
        t0 = time.perf_counter()
        keys, desc = self.sift.detectAndCompute(scene, None)
        t1 = time.perf_counter()
        found = []
        if desc is not None and len(keys) >= 2:
            points = np.float32([k.pt for k in keys])
            for index, pairs in self.matches(desc).items():
                if len(pairs) < 4:
                    continue
                name, opoints, _ = self.objects[index]
                src = opoints[[p[0] for p in pairs]]
                dst = points[[p[1] for p in pairs]]
                h, mask = cv2.findHomography(src, dst, cv2.RANSAC, 3.0)
                if h is None or int(mask.sum()) < PEER_MIN_INLIERS:
                    continue
                found.append((int(mask.sum()), name, h))
        t2 = time.perf_counter()
        found.sort(key=lambda f: -f[0])
        return found, t1 - t0, t2 - t1


def corner_error(corners, truth, size):
    """Mean corner distance and the true outline's diagonal (mean of its two)."""
    true = project(truth, box_corners(*size))
    if corners is None or true is None:
        return float("inf"), 1.0
    diagonal = (np.linalg.norm(true[2] - true[0]) + np.linalg.norm(true[3] - true[1])) / 2
    return float(np.linalg.norm(np.asarray(corners) - true, axis=1).mean()), diagonal


def similarity_corners(result, size):
    s, o = result["similarity"][0], result["similarity"][1]
    tx, ty = result["similarity"][2], result["similarity"][3]
    a, b = s * math.cos(o), s * math.sin(o)
    return project(np.array([[a, -b, tx], [b, a, ty], [0, 0, 1]]), box_corners(*size))


def evaluate(scenes, firsts, reported):
    """firsts[i]: (object name, corners) of scene i's first answer or None;
    reported[i]: the object names of all its answers. Returns the accurate
    flags of the views, the answers on empty photographs and the answers of
    wrong objects in views."""
    accurate, empty, wrong = [], 0, 0
    for s, first, names in zip(scenes, firsts, reported):
        if not s["object"]:
            empty += len(names)
            continue
        wrong += sum(1 for n in names if n != s["object"])
        ok = False
        if first is not None and first[0] == s["object"] and first[1] is not None:
            e, d = corner_error(first[1], s["truth"], s["size"])
            ok = e <= ACCURATE * d
        accurate.append(ok)
    return accurate, empty, wrong


def answer_lists(scenes, ours, least_score=None, similarity=False):
    firsts, reported = [], []
    for s, o in zip(scenes, ours):
        results = [r for r in o["results"] if least_score is None or r["score"] > least_score]
        reported.append([r["objectName"] for r in results])
        if not results:
            firsts.append(None)
            continue
        r = results[0]
        size = s.get("size", (1, 1))
        corners = similarity_corners(r, size) if similarity else np.reshape(r["corners"], (4, 2))
        firsts.append((r["objectName"], corners))
    return firsts, reported


def peer_lists(scenes, peer_results):
    firsts, reported = [], []
    for s, (found, _, _) in zip(scenes, peer_results):
        reported.append([f[1] for f in found])
        firsts.append((found[0][1], project(found[0][2], box_corners(*s["size"])))
                      if found and s["object"] else None)
    return firsts, reported


def summarise_generated(scenes, rows):
    views = [s for s in scenes if s["object"]]
    print("generated set: %d views of %d objects (tilt up to %.0f deg, uniform), "
          "%d photographs without them"
          % (len(views), len(OBJECTS), MAX_TILT, len(scenes) - len(views)))
    print("  share of views with the right object first and its outline's mean corner error")
    print("  within %.0f %% of its diagonal, by tilt; false answers (on the empty photographs"
          % (100 * ACCURATE))
    print("  / of other objects in the views):")
    bands = [("0-30", 0, 30), ("30-45", 30, 45), ("45-60", 45, 61)]
    print("    %-44s %7s %7s %7s %7s   false" % ("", "all", *[b[0] for b in bands]))
    for name, (firsts, reported) in rows:
        accurate, empty, wrong = evaluate(scenes, firsts, reported)
        shares = []
        for _, lo, hi in bands:
            picked = [a for a, s in zip(accurate, views) if lo <= s["tilt"] < hi]
            shares.append(100.0 * sum(picked) / max(1, len(picked)))
        print("    %-44s %6.1f%% %6.1f%% %6.1f%% %6.1f%%   %d / %d"
              % (name, 100.0 * sum(accurate) / len(accurate), *shares, empty, wrong))
    print("    (views per band: %s)" % ", ".join(
        "%s: %d" % (b[0], sum(1 for s in views if b[1] <= s["tilt"] < b[2])) for b in bands))


def summarise_times(ours, peers):
    ext = np.array([o["extraction"] for o in ours]) * 1e3
    mat = np.array([o["matching"] for o in ours]) * 1e3
    ans = np.array([o["answers"] for o in ours]) * 1e3
    print("  time per scene (mean ms, one thread each):")
    print("    ours:   extraction %.1f, matching %.2f, answers %.3f (refinement adds %.1f %% "
          "of matching), total %.1f" % (ext.mean(), mat.mean(), ans.mean(),
                                        100 * ans.sum() / mat.sum(), (ext + mat + ans).mean()))
    for name, results in peers:
        pext = np.array([p[1] for p in results]) * 1e3
        pmat = np.array([p[2] for p in results]) * 1e3
        print("    OpenCV, %s: extraction %.1f, matching and RANSAC %.2f, total %.1f; "
              "ours is %.2f x as fast in all, %.2f x after extraction"
              % (name, pext.mean(), pmat.mean(), (pext + pmat).mean(),
                 (pext + pmat).sum() / (ext + mat + ans).sum(), pmat.sum() / (mat + ans).sum()))


def graf(build):
    truth = np.array([[7.6285898e-01, -2.9922929e-01, 2.2567123e+02],
                      [3.3443473e-01, 1.0143901e+00, -7.6999973e+01],
                      [3.4663091e-04, -1.4364524e-05, 1.0]])
    objects = [{"name": "graf1", "path": os.path.join(DATA, "graf1.png")}]
    scenes = [{"path": os.path.join(DATA, "graf3.png")}]
    # graf1 alone makes every model keypoint 1/64 likely by accident, and the
    # similarity's 70-odd inliers among 5000 keypoints score 0.04: accept all.
    ours = run_ours(build, objects, scenes, {"probOfMatch": 0.0})[0]
    peer = Peer(objects)
    found, _, _ = peer.find(read_grey(scenes[0]["path"]))
    print("graf1 -> graf3 (800 x 640, ground truth H1to3p):")
    if ours["results"]:
        r = ours["results"][0]
        e, d = corner_error(np.reshape(r["corners"], (4, 2)), truth, (800, 640))
        es, _ = corner_error(similarity_corners(r, (800, 640)), truth, (800, 640))
        print("  ours: mean corner error %.2f px (%s outline, %d -> %d supporting pairs, "
              "score %.1f, probability %.3f); the similarity's outline %.1f px"
              % (e, r["outline"], r["inliers"], r["support"], r["score"], r["probability"], es))
    else:
        print("  ours: not found")
    if found:
        e, _ = corner_error(project(found[0][2], box_corners(800, 640)), truth, (800, 640))
        print("  OpenCV: mean corner error %.2f px (%d inliers)" % (e, found[0][0]))
    else:
        print("  OpenCV: not found")


def box(build):
    objects = [{"name": "box", "path": os.path.join(DATA, "box.png")}]
    scenes = [{"path": os.path.join(DATA, "box_in_scene.png")}]
    ours = run_ours(build, objects, scenes)[0]
    found, _, _ = Peer(objects).find(read_grey(scenes[0]["path"]))
    print("box -> box_in_scene: ours %s; OpenCV %s" % (
        "%d answer(s), first %s outline with %d -> %d pairs, corners %s" % (
            len(ours["results"]), ours["results"][0]["outline"], ours["results"][0]["inliers"],
            ours["results"][0]["support"],
            np.round(ours["results"][0]["corners"], 1).tolist()) if ours["results"] else "nothing",
        "%d inliers, corners %s" % (found[0][0], np.round(project(found[0][2], box_corners(
            324, 223)), 1).reshape(-1).tolist()) if found else "nothing"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/release",
                        help="build tree with benchmarks/tavorin-bench-answers")
    parser.add_argument("--quick", action="store_true", help="60 views instead of 300")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    out = os.path.join(args.build, "answers-bench")
    objects, scenes = make_set(out, 60 if args.quick else 300, args.seed)
    ours = run_ours(args.build, objects, scenes)
    # Every candidate, kept or dropped by its score alone: a score above 2 is
    # a chance below 1 % that the support is accidental (log-odds above 0 at
    # model matching's prior of 0.01).
    everything = run_ours(args.build, objects, scenes, {"probOfMatch": 0.0})
    peer = Peer(objects)
    peer_results = [peer.find(read_grey(s["path"])) for s in scenes]
    per_object = Peer(objects, per_object=True)
    per_object_results = [per_object.find(read_grey(s["path"])) for s in scenes]
    summarise_generated(scenes, [
        ("ours (answers, defaults)", answer_lists(scenes, ours)),
        ("ours (the similarity's outline)", answer_lists(scenes, ours, similarity=True)),
        ("ours (probOfMatch 0, score above 2)", answer_lists(scenes, everything, 2.0)),
        ("OpenCV (one index)", peer_lists(scenes, peer_results)),
        ("OpenCV (per object)", peer_lists(scenes, per_object_results)),
    ])
    summarise_times(ours, [("one index", peer_results), ("per object", per_object_results)])
    graf(args.build)
    box(args.build)


if __name__ == "__main__":
    main()
