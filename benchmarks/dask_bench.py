#!/usr/bin/python3
"""The cluster benchmark: a sharded catalogue and find_many on LocalClusters.

On one machine (loopback only): a catalogue of N real-photograph crops
(catalogue_crops.py, learned by the tavorin command) split into S shard
files, then LocalClusters of 1, 2 and 4 worker processes (one thread each).
Figures: resident memory per worker with the shards loaded, find latency
against the single-process catalogue, the throughput of find_many over M
images against one process (over the shards, and with every worker holding
the whole catalogue), and the accuracy of the sharded answers against the
single catalogue's on generated scenes (one crop pasted with a known
similarity onto a smoothed-noise background): the same object first, its
pose within 2 % in scale, 2 degrees and 3 pixels; with the exchange of the
shards' nearest distances and without it (each shard's own ratio test and
keypoint count); how often the shards' search finds a nearer or a farther
nearest keypoint than the single catalogue's; the samples in 1 to 5 shards.

    /usr/bin/python3 benchmarks/dask_bench.py --build build/release \\
        [--objects 1000] [--shards 4] [--workers 1,2,4] [--images 400] [--scenes 50]

Everything it makes goes under --data (default build/bench-data); the
crops, the catalogue, the scenes and the shard files are made once and
reused. Every process extracts on one thread. Needs scripts/setup.sh --bench.
"""
import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def crops(data, count):
    out = os.path.join(data, "crops-%d" % count)
    if not os.path.isdir(out) or len(os.listdir(out)) != count:
        subprocess.run([sys.executable, os.path.join(HERE, "catalogue_crops.py"), out, str(count)],
                       check=True)
    return out


def catalogue(tavorin, data, count):
    db = os.path.join(data, "dask-catalogue-%d.db" % count)
    if not os.path.exists(db):
        start = time.monotonic()
        if os.path.exists(db + ".part"):
            os.unlink(db + ".part")
        subprocess.run([tavorin, "--db", db + ".part", "--threads", "4", "--quiet", "learn",
                        crops(data, count), "--allow-duplicate"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(db + ".part", db)
        print("learned %d crops in %.0f s" % (count, time.monotonic() - start), flush=True)
    return db


def scenes(data, db, count, seed=3):
    """Generated scenes: one crop each, scaled by 0.9-1.4, turned by any
    angle and moved, on faint smoothed noise. Returns (paths, truth)."""
    import cv2
    out = os.path.join(data, "dask-scenes-%d-of-%s" % (count, os.path.basename(db)))
    truth_file = os.path.join(out, "truth.json")
    if os.path.exists(truth_file):
        with open(truth_file) as f:
            truth = json.load(f)
        return [os.path.join(out, t["file"]) for t in truth], truth
    import tavorin
    with tavorin.Catalogue(db, create=False) as c:
        objects = [(o.id, o.name) for o in c.objects]
    directory = os.path.join(data, "crops-%d" % len(objects))
    rng = np.random.default_rng(seed)
    os.makedirs(out, exist_ok=True)
    truth = []
    for i in range(count):
        object_id, name = objects[int(rng.integers(len(objects)))]
        crop = cv2.imread(os.path.join(directory, name + ".png"), cv2.IMREAD_GRAYSCALE)
        noise = rng.normal(128, 60, (480, 640)).astype(np.float32)
        background = np.clip(cv2.GaussianBlur(noise, (0, 0), 4), 0, 255).astype(np.uint8)
        scale = rng.uniform(0.9, 1.4)
        angle = rng.uniform(-math.pi, math.pi)
        a, b = scale * math.cos(angle), scale * math.sin(angle)
        h, w = crop.shape
        corners = np.array([[0, 0], [w, 0], [w, h], [0, h]], float)
        mapped = corners @ np.array([[a, b], [-b, a]])
        low, high = mapped.min(0), mapped.max(0)
        tx = rng.uniform(-low[0], 640 - high[0]) if high[0] - low[0] < 640 else -low[0]
        ty = rng.uniform(-low[1], 480 - high[1]) if high[1] - low[1] < 480 else -low[1]
        m = np.array([[a, -b, tx], [b, a, ty]])
        warped = cv2.warpAffine(crop, m, (640, 480), flags=cv2.INTER_LINEAR)
        mask = cv2.warpAffine(np.full_like(crop, 255), m, (640, 480), flags=cv2.INTER_NEAREST)
        scene = np.where(mask > 0, warped, background)
        file = "%04d.png" % i
        cv2.imwrite(os.path.join(out, file), scene)
        truth.append({"file": file, "object": object_id, "scale": scale, "orientation": angle,
                      "x": tx, "y": ty})
    with open(truth_file, "w") as f:
        json.dump(truth, f)
    return [os.path.join(out, t["file"]) for t in truth], truth


def answers_json(answers):
    return [{"object": a.object_id, "model": a.model_id, "scale": a.scale,
             "orientation": a.orientation, "x": a.translation[0], "y": a.translation[1],
             "support": a.support, "probability": a.probability, "error": a.error}
            for a in answers]


def memory():
    from tavorin._shard import memory_bytes
    return memory_bytes()


def timed_finds(catalogue, paths):
    """(seconds per find, answers) over the paths, one after another."""
    latencies, answers = [], []
    for path in paths:
        t = time.monotonic()
        found = catalogue.find(path)
        latencies.append(time.monotonic() - t)
        answers.append(answers_json(found))
    return latencies, answers


def single(args):
    """The single-process figures, in a process of their own (so that its
    memory is its own): load, find latency, answers, throughput."""
    import tavorin
    paths, _ = scenes(args.data, args.db, args.scenes)
    out = {}
    start = time.monotonic()
    c = tavorin.Catalogue(args.db, create=False, threads=1)
    out["stored"] = c.load()
    out["load_s"] = time.monotonic() - start
    out["memory"] = memory()
    out["latency"], out["answers"] = timed_finds(c, paths)
    # Each keypoint's nearest stored keypoint as this catalogue's search finds it.
    out["nearest"] = [c._search(tavorin.extract(path, threads=1)).nearest.tolist() for path in paths]
    images = [paths[i % len(paths)] for i in range(args.images)]
    t = time.monotonic()
    for path in images:
        c.find(path)
    out["throughput_s"] = time.monotonic() - t
    out["memory_after"] = memory()
    c.close()
    json.dump(out, sys.stdout)


def shard_files(data, db, shards):
    from tavorin.distributed import shard_of
    import tavorin
    folder = os.path.join(data, "dask-shards-%s-of-%d" % (os.path.basename(db), shards))
    paths = [os.path.join(folder, "shard-%d.db" % i) for i in range(shards)]
    if not all(os.path.exists(p) for p in paths):
        os.makedirs(folder, exist_ok=True)
        with tavorin.Catalogue(db, create=False) as c:
            ids = [o.id for o in c.objects]
            for i, p in enumerate(paths):
                if os.path.exists(p):
                    os.unlink(p)
                copied = c.copy_objects([o for o in ids if shard_of(o, shards) == i], p)
                print("shard %d: %d objects, %d keypoints, %d links to other shards" %
                      (i, copied.objects, copied.keypoints, copied.outside_links), flush=True)
    return paths


def same_pose(a, b):
    turn = (a["orientation"] - b["orientation"] + math.pi) % (2 * math.pi) - math.pi
    return (abs(a["scale"] / b["scale"] - 1) <= 0.02 and abs(math.degrees(turn)) <= 2
            and math.hypot(a["x"] - b["x"], a["y"] - b["y"]) <= 3)


# A first answer with at least this support counts as a confident one.
CONFIDENT = 20


def accuracy(sharded, reference):
    """Sharded answers against the single catalogue's, scene by scene: the
    scenes the single catalogue answered, those whose first answer names the
    same object (and of those, the same pose within 2 %, 2 degrees and 3
    pixels); the same over the scenes whose single first answer has a
    support of at least CONFIDENT; the support of the agreeing first answers."""
    out = {"scenes": len(reference), "answered": 0, "same_first": 0, "same_pose": 0,
           "confident": 0, "confident_same": 0, "support_single": 0, "support_sharded": 0}
    for got, want in zip(sharded, reference):
        if not want:
            continue
        out["answered"] += 1
        confident = want[0]["support"] >= CONFIDENT
        out["confident"] += confident
        if got and got[0]["object"] == want[0]["object"]:
            out["same_first"] += 1
            out["same_pose"] += same_pose(got[0], want[0])
            out["confident_same"] += confident
            out["support_single"] += want[0]["support"]
            out["support_sharded"] += got[0]["support"]
    return out


def accuracy_text(acc):
    return ("same first object in %d of %d answered scenes (same pose %d), %d of %d confident; "
            "support of those first answers %d sharded / %d single" %
            (acc["same_first"], acc["answered"], acc["same_pose"], acc["confident_same"],
             acc["confident"], acc["support_sharded"], acc["support_single"]))


def without_exchange(sharded, keypoints, token):
    """A find whose shards know nothing of each other: their own ratio tests
    and keypoint counts (what the exchange of nearest distances replaces)."""
    from tavorin.distributed import rank_answers
    sharded._each("search", token, keypoints.positions, keypoints.descriptors)
    parts = sharded._calls([(i, "recognise", (token, None, 0, None, False), {})
                            for i in range(sharded.shards)])
    return rank_answers(a for part in parts for a in part)


def sharding_effects(sharded, paths, reference, single_nearest):
    """What sharding changes, once per shard set: how often the nearest
    stored keypoint the shards find (the least of theirs) differs from the
    single catalogue's search, and the answers without the exchange."""
    import tavorin
    nearer = farther = equal = 0
    naive = []
    for i, path in enumerate(paths):
        keypoints = tavorin.extract(path, threads=1)
        token = "effects-%d" % i
        first = sharded._each("search", token, keypoints.positions, keypoints.descriptors)
        sharded._each("forget_search", token)
        shards = np.min(np.vstack([f[0] for f in first]), axis=0)
        one = np.array(single_nearest[i])
        nearer += int(np.sum(shards < one))
        farther += int(np.sum(shards > one))
        equal += int(np.sum(shards == one))
        naive.append(answers_json(without_exchange(sharded, keypoints, token + "-alone")))
    return {"keypoints": nearer + farther + equal, "nearer": nearer, "farther": farther,
            "accuracy_without_exchange": accuracy(naive, reference), "answers_without_exchange": naive}


def samples_agreement(client, data):
    """The five samples in 1 to 5 shards against the single catalogue, on
    the scene turned by quarter turns and flipped."""
    import tavorin
    from tavorin.distributed import ShardedCatalogue
    folder = os.path.join(data, "dask-samples")
    db = os.path.join(folder, "samples.db")
    if not os.path.exists(db):
        os.makedirs(folder, exist_ok=True)
        with tavorin.Catalogue(db) as c:
            c.learn_many([os.path.join(ROOT, "samples", n + ".pgm")
                          for n in ("coffee", "cat", "astronaut", "rocket", "camera")],
                         progress=False)
    import cv2
    scene = cv2.imread(os.path.join(ROOT, "samples", "scene.pgm"), cv2.IMREAD_GRAYSCALE)
    images = [np.ascontiguousarray(np.rot90(scene, k)) for k in range(4)]
    images += [np.ascontiguousarray(scene[::-1]), np.ascontiguousarray(scene[:, ::-1])]
    with tavorin.Catalogue(db, create=False) as c:
        reference = [answers_json(c.find(image)) for image in images]
    out = {}
    for shards in (1, 2, 3, 5):
        paths = [os.path.join(folder, "shard-%d-of-%d.db" % (i, shards)) for i in range(shards)]
        if not all(os.path.exists(p) for p in paths):
            for p in paths:
                if os.path.exists(p):
                    os.unlink(p)
            ShardedCatalogue.create(client, db, paths).close()
        with ShardedCatalogue(client, paths, threads=1) as sharded:
            got = [answers_json(sharded.find(image)) for image in images]
        same = sum([a["object"] for a in g] == [a["object"] for a in w] and
                   all(same_pose(a, b) for a, b in zip(g, w)) for g, w in zip(got, reference))
        supports = [abs(a["support"] - b["support"]) for g, w in zip(got, reference)
                    for a, b in zip(g, w)]
        out[shards] = {"images": len(images), "same": same, "exact": got == reference,
                       "largest_support_difference": max(supports) if supports else 0}
    return out


def cluster_run(args, workers, paths, reference, single_nearest, images, effects):
    import logging
    from distributed import Client, LocalCluster
    from tavorin.distributed import ShardedCatalogue, find_many
    from tavorin._shard import local_catalogue
    out = {"workers": workers}
    # Quiet: the nannies' complaints about workers slow to exit on close.
    cluster = LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                           host="127.0.0.1", dashboard_address=None, memory_limit=0,
                           silence_logs=logging.CRITICAL)
    client = Client(cluster, direct_to_workers=True)
    try:
        start = time.monotonic()
        sharded = ShardedCatalogue(client, shard_files(args.data, args.db, args.shards), threads=1)
        out["load_s"] = time.monotonic() - start
        out["memory"] = client.run(memory)
        out["client_memory"] = memory()
        out["latency"], out["answers"] = timed_finds(sharded, paths)
        out["accuracy"] = accuracy(out["answers"], reference)
        if effects:
            out["effects"] = sharding_effects(sharded, paths, reference, single_nearest)
            out["samples"] = samples_agreement(client, args.data)
        t = time.monotonic()
        results = find_many(client, sharded, images, threads=1)
        out["throughput_s"] = time.monotonic() - t
        out["answered"] = sum(r is not None for r in results)
        sharded.close()
        # The whole catalogue on every worker, loaded before the clock starts.
        client.run(lambda: local_catalogue(args.db, 1) and None)
        out["memory_whole"] = client.run(memory)
        t = time.monotonic()
        find_many(client, args.db, images, threads=1)
        out["throughput_whole_s"] = time.monotonic() - t
    finally:
        client.close()
        cluster.close()
    return out


def span(values):
    values = sorted(values)
    return "%.3f / %.3f s" % (statistics.median(values), values[int(0.9 * (len(values) - 1))])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="the build whose python/ and tools/tavorin are measured")
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--objects", type=int, default=1000)
    parser.add_argument("--shards", type=int, default=4)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--images", type=int, default=400)
    parser.add_argument("--scenes", type=int, default=50)
    parser.add_argument("--single", help=argparse.SUPPRESS)
    parser.add_argument("--json", help="write every figure to this file")
    args = parser.parse_args()
    args.data = os.path.abspath(args.data)
    # This process, the single-process run and the workers import the build's package.
    package = os.path.join(os.path.abspath(args.build), "python")
    sys.path.insert(0, package)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [package] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    if args.single:
        args.db = args.single
        return single(args)
    os.makedirs(args.data, exist_ok=True)
    args.db = catalogue(os.path.join(os.path.abspath(args.build), "tools", "tavorin"), args.data,
                        args.objects)
    paths, truth = scenes(args.data, args.db, args.scenes)
    images = [paths[i % len(paths)] for i in range(args.images)]
    shard_files(args.data, args.db, args.shards)

    print("single process ...", flush=True)
    command = [sys.executable, os.path.abspath(__file__), "--single", args.db, "--data", args.data,
               "--scenes", str(args.scenes), "--images", str(args.images), "--build", args.build]
    one = json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)
    figures = {"objects": args.objects, "shards": args.shards, "stored": one["stored"],
               "single": one, "clusters": []}
    print("single: %d keypoints, load %.1f s, resident %.0f MiB (peak %.0f), find %s, "
          "%d images in %.1f s (%.2f images/s)" %
          (one["stored"], one["load_s"], one["memory"]["resident"] / 2**20,
           one["memory_after"]["peak"] / 2**20, span(one["latency"]), args.images,
           one["throughput_s"], args.images / one["throughput_s"]), flush=True)

    def pasted(answers):
        return sum(bool(a) and a[0]["object"] == t["object"] for a, t in zip(answers, truth))
    print("single: the first answer is the pasted crop's object in %d of %d answered scenes" %
          (pasted(one["answers"]), sum(bool(a) for a in one["answers"])))
    for n, workers in enumerate(int(w) for w in args.workers.split(",")):
        run = cluster_run(args, workers, paths, one["answers"], one["nearest"], images, n == 0)
        figures["clusters"].append(run)
        resident = sorted(m["resident"] / 2**20 for m in run["memory"].values())
        print("%d workers: load %.1f s, resident per worker %s MiB, client %.0f MiB, find %s; "
              "find_many %d images over the shards in %.1f s (%.2f images/s, %.2f x one process), "
              "with the whole catalogue on every worker (resident %s MiB) in %.1f s "
              "(%.2f x one process); %s" %
              (workers, run["load_s"], " ".join("%.0f" % r for r in resident),
               run["client_memory"]["resident"] / 2**20, span(run["latency"]), args.images,
               run["throughput_s"], args.images / run["throughput_s"],
               one["throughput_s"] / run["throughput_s"],
               " ".join("%.0f" % (m["resident"] / 2**20) for m in run["memory_whole"].values()),
               run["throughput_whole_s"],
               one["throughput_s"] / run["throughput_whole_s"], accuracy_text(run["accuracy"])),
              flush=True)
        if "effects" in run:
            e = run["effects"]
            print("the shards' nearest stored keypoint against the single search: nearer for %d, "
                  "farther for %d of %d test keypoints" % (e["nearer"], e["farther"], e["keypoints"]))
            print("without the exchange of nearest distances: " +
                  accuracy_text(e["accuracy_without_exchange"]))
            print("the first answer is the pasted crop's object: %d sharded, %d without the "
                  "exchange, %d single" % (pasted(run["answers"]), pasted(e["answers_without_exchange"]),
                                           pasted(one["answers"])))
            for shards, r in run["samples"].items():
                print("samples in %d shards: %d of %d images with the same answers and poses%s, "
                      "supports differ by at most %d" %
                      (shards, r["same"], r["images"], " (exactly)" if r["exact"] else "",
                       r["largest_support_difference"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)


if __name__ == "__main__":
    main()
