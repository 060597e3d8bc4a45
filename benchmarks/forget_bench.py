#!/usr/bin/python3
"""The first find after a forget, in `tavorin serve` on the large catalogue.

On a copy of serve_load.py's catalogue (the five samples and 1,000 crops,
made once under DATA) it starts a server and times finds of
samples/scene.pgm (one client, nothing else running): the first (which loads
the catalogue), steady ones, and in each round the first find after learning
an object through the server, after forgetting it through the server, and
after a forget by another process (the tavorin command on the same file,
which makes the server load the catalogue again).

    forget_bench.py TAVORIN [--data DIR] [--crops 1000] [--rounds 3]
                    [--threads N]

Figures go to standard output as a Markdown table (ranges over the rounds).
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_load import SAMPLES, SCENE, Server, catalogue  # noqa: E402


def request(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    start = time.monotonic()
    connection.request(method, path, body=body)
    response = connection.getresponse()
    data = response.read()
    seconds = time.monotonic() - start
    connection.close()
    if response.status >= 300:
        sys.exit("%s %s: %d %s" % (method, path, response.status, data[:500]))
    return seconds, json.loads(data) if data else None


def span(values):
    return "%.3f s" % values[0] if len(values) == 1 else "%.3f–%.3f s" % (min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tavorin")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(SAMPLES), "build", "bench-data"))
    parser.add_argument("--crops", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="the server's workers (default: its own)")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    db = catalogue(args.tavorin, args.data, "crops-%d" % args.crops, args.crops)
    scratch = db + ".forget.db"
    shutil.copyfile(db, scratch)
    scene = open(SCENE, "rb").read()
    learned_image = open(os.path.join(SAMPLES, "rocket.pgm"), "rb").read()
    times = {}

    def note(label, seconds):
        times.setdefault(label, []).append(seconds)

    server = Server(args.tavorin, scratch, args.threads)
    try:
        note("first find (loads the catalogue)", request(server.port, "POST", "/find", scene)[0])
        for _ in range(3):
            note("a find, nothing changed", request(server.port, "POST", "/find", scene)[0])
        for n in range(args.rounds):
            seconds, learned = request(server.port, "POST", "/objects?name=again-%d&allowDuplicate=true" % n,
                                       learned_image)
            note("learn through the server", seconds)
            note("first find after it", request(server.port, "POST", "/find", scene)[0])
            note("forget through the server",
                 request(server.port, "DELETE", "/objects/%%23%d" % learned["objects"][0]["objectID"])[0])
            note("first find after it ", request(server.port, "POST", "/find", scene)[0])
            note("the find after that", request(server.port, "POST", "/find", scene)[0])
            # Another process's change: the server cannot know what changed.
            _, learned = request(server.port, "POST", "/objects?name=other-%d&allowDuplicate=true" % n,
                                 learned_image)
            request(server.port, "POST", "/find", scene)
            subprocess.run([args.tavorin, "--quiet", "--db", scratch, "forget",
                            "#%d" % learned["objects"][0]["objectID"]], check=True, stdout=subprocess.DEVNULL)
            note("first find after a forget by another process",
                 request(server.port, "POST", "/find", scene)[0])
    finally:
        server.stop()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(scratch + suffix):
                os.remove(scratch + suffix)
    print("| `tavorin serve`, five + %d crops, one client | seconds (%d rounds) |" % (args.crops, args.rounds))
    print("|---|---:|")
    for label, values in times.items():
        print("| %s | %s |" % (label.strip(), span(values)))


if __name__ == "__main__":
    main()
