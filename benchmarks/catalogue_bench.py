#!/usr/bin/python3
"""The catalogue benchmark: tavorin on catalogues of real-photograph crops.

For each size N it makes N crops (catalogue_crops.py, once, under DATA_DIR),
learns them all in one command into a new catalogue and reports: the time of
that learn beside the time of extracting the same images alone (keypoints),
the catalogue's bytes per keypoint, list, rename and set, a cold find of
samples/scene.pgm (a new process that loads the catalogue), and the peak
resident memory of learn and find. It also times the duplicate check on crops
of distinct photographs (learn with and without --allow-duplicate).

    catalogue_bench.py TAVORIN [--data DATA_DIR] [--sizes 100,1000,10000]
                       [--threads 4] [--runs 3]

Figures go to standard output as a Markdown table. Needs /usr/bin/time and
the photographs of scripts/setup.sh --bench.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def run(command, **kwargs):
    """Runs command under /usr/bin/time -v: (seconds, peak resident MiB, stdout)."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       text=True, errors="replace", **kwargs)
    seconds = time.monotonic() - start
    peak = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    if p.returncode not in (0, 1):
        sys.exit("failed (%d): %s\n%s" % (p.returncode, " ".join(command), p.stderr[-2000:]))
    return seconds, (int(peak.group(1)) / 1024.0 if peak else float("nan")), p.stdout


def best(times):
    return min(times), max(times)


def span(pair, unit="s", digits=3):
    low, high = pair
    if abs(high - low) < 10 ** -digits:
        return "%.*f %s" % (digits, low, unit)
    return "%.*f–%.*f %s" % (digits, low, digits, high, unit)


def crops(data, name, count, extra=()):
    out = os.path.join(data, name)
    if not os.path.isdir(out) or len(os.listdir(out)) != count:
        shutil.rmtree(out, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(HERE, "catalogue_crops.py"), out, str(count)] + list(extra),
                       check=True)
    return out


def files_of(directory):
    return [os.path.join(directory, f) for f in sorted(os.listdir(directory))]


def measure(tavorin, data, n, threads, runs):
    directory = crops(data, "crops-%d" % n, n)
    db = os.path.join(data, "catalogue-%d.db" % n)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            os.remove(db + suffix)
    t = ["--threads", str(threads), "--quiet"]
    extract_s, extract_mb, _ = run([tavorin] + t + ["keypoints"] + files_of(directory))
    learn_s, learn_mb, _ = run([tavorin, "--db", db] + t + ["learn", directory, "--allow-duplicate"])
    _, _, listing = run([tavorin, "--db", db, "--json", "--quiet", "list"])
    keypoints = sum(o["keypoints"] for o in json.loads(listing)["objects"])
    size = os.path.getsize(db)
    figures = {"n": n, "keypoints": keypoints, "bytes": size, "extract": extract_s, "learn": learn_s,
               "learn_mb": learn_mb, "extract_mb": extract_mb}
    figures["list"] = best([run([tavorin, "--db", db, "--quiet", "list"])[0] for _ in range(runs)])
    figures["rename"] = best([run([tavorin, "--db", db, "--quiet", "rename", "#0", "name%d" % i])[0]
                              for i in range(runs)])
    figures["set"] = best([run([tavorin, "--db", db, "--quiet", "set", "probOfMatch", "0.9"])[0]
                           for _ in range(runs)])
    finds = [run([tavorin, "--db", db] + t + ["find", os.path.join(ROOT, "samples", "scene.pgm")])
             for _ in range(runs)]
    figures["find"] = best([f[0] for f in finds])
    figures["find_mb"] = max(f[1] for f in finds)
    return figures


def duplicate_check(tavorin, data, threads):
    directory = crops(data, "crops-distinct", 38, ["--one-per-photograph", "--seed", "7"])
    t = ["--threads", str(threads), "--quiet"]
    times = {}
    for label, extra in (("checked", []), ("unchecked", ["--allow-duplicate"])):
        db = os.path.join(data, "catalogue-distinct-%s.db" % label)
        if os.path.exists(db):
            os.remove(db)
        times[label] = run([tavorin, "--db", db] + t + ["learn", directory] + extra)[0]
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tavorin")
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--sizes", default="100,1000,10000")
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)

    print("| objects | keypoints | learn (one command) | extraction alone | learn / extraction | "
          "bytes per keypoint | list | rename | set | cold find of scene.pgm | peak memory: learn / find |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for n in [int(s) for s in args.sizes.split(",") if s]:
        f = measure(args.tavorin, args.data, n, args.threads, args.runs)
        print("| %d | %d | %.1f s | %.1f s | %.2f | %.0f | %s | %s | %s | %s | %.0f / %.0f MiB |" % (
            n, f["keypoints"], f["learn"], f["extract"], f["learn"] / f["extract"],
            f["bytes"] / max(1, f["keypoints"]), span(f["list"]), span(f["rename"]), span(f["set"]),
            span(f["find"], digits=2), f["learn_mb"], f["find_mb"]))
        sys.stdout.flush()
    d = duplicate_check(args.tavorin, args.data, args.threads)
    print()
    print("Duplicate check: 38 crops of distinct photographs learned in %.2f s with the check, %.2f s without." %
          (d["checked"], d["unchecked"]))


if __name__ == "__main__":
    main()
