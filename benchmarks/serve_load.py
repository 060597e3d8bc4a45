#!/usr/bin/python3
"""The load benchmark of `tavorin serve`: concurrent clients asking it to find
the objects of samples/scene.pgm, on loopback only.

For each catalogue (the five sample objects; the five and 1,000 crops of real
photographs, made once with catalogue_crops.py and learned with the command)
it starts a server on a free loopback port and, for each number of clients,
runs that many keep-alive connections sending `POST /find` with the scene for
a bounded number of requests and seconds. It reports throughput, latency
percentiles, errors and the server's resident memory before and after; then,
optionally, a soak of many requests with the memory sampled along the way,
and a run on the largest catalogue during which objects are learned and
forgotten.

    serve_load.py TAVORIN [--data DIR] [--clients 1,4,16,64] [--seconds 20]
                  [--requests 2000] [--crops 1000] [--soak 10000] [--learn]
                  [--threads N]

Figures go to standard output as Markdown tables. Standard library only;
the crops need the photographs and modules of scripts/setup.sh --bench.
"""
import argparse
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SAMPLES = os.path.join(ROOT, "samples")
FIVE = ["coffee.pgm", "cat.pgm", "astronaut.pgm", "rocket.pgm", "camera.pgm"]
SCENE = os.path.join(SAMPLES, "scene.pgm")


def command(tavorin, db, *args):
    subprocess.run([tavorin, "--quiet", "--db", db] + list(args), check=True, stdout=subprocess.DEVNULL)


def catalogue(tavorin, data, name, crops):
    """A catalogue of the five samples and `crops` crops, learned once and kept under data."""
    db = os.path.join(data, "serve-%s.db" % name)
    if os.path.exists(db):
        return db
    partial = db + ".making"
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(partial + suffix):
            os.remove(partial + suffix)
    command(tavorin, partial, "learn", *[os.path.join(SAMPLES, f) for f in FIVE])
    if crops:
        directory = os.path.join(data, "serve-crops-%d" % crops)
        if not os.path.isdir(directory) or len(os.listdir(directory)) != crops:
            shutil.rmtree(directory, ignore_errors=True)
            subprocess.run([sys.executable, os.path.join(HERE, "catalogue_crops.py"), directory, str(crops)],
                           check=True)
        command(tavorin, partial, "learn", directory, "--allow-duplicate")
    os.rename(partial, db)
    return db


class Server:
    def __init__(self, tavorin, db, threads):
        args = [tavorin, "--quiet", "--db", db, "serve", "--listen", "127.0.0.1:0", "--queue", "256"]
        if threads:
            args += ["--threads", str(threads)]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        self.port = None
        deadline = time.monotonic() + 600
        for raw in self.process.stderr:
            found = re.search(rb"listening on http://127\.0\.0\.1:(\d+) with (\d+) workers of (\d+)", raw)
            if found:
                self.port, self.workers, self.extraction = (int(g) for g in found.groups())
                break
            if time.monotonic() > deadline:
                break
        if self.port is None:
            self.process.kill()
            sys.exit("the server did not start")
        # The request log is not needed: keep the pipe from filling.
        threading.Thread(target=lambda: [None for _ in self.process.stderr], daemon=True).start()

    def rss_mib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def stop(self):
        self.process.terminate()
        try:
            return self.process.wait(60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return None


def load(server, clients, max_requests, max_seconds, body, path="/find", during=None):
    """Runs `clients` connections until max_requests are answered or max_seconds pass.
    Returns (seconds, latencies of the answered requests, errors)."""
    lock = threading.Lock()
    latencies, errors, issued = [], [], [0]
    stop_at = time.monotonic() + max_seconds

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
        while True:
            with lock:
                if issued[0] >= max_requests or time.monotonic() > stop_at:
                    break
                issued[0] += 1
            start = time.monotonic()
            try:
                connection.request("POST", path, body=body)
                response = connection.getresponse()
                data = response.read()
                ok = response.status == 200
            except (OSError, http.client.HTTPException) as e:
                ok, data = False, str(e).encode()
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
            elapsed = time.monotonic() - start
            with lock:
                (latencies if ok else errors).append(elapsed if ok else data[:200])
        connection.close()

    threads = [threading.Thread(target=client) for _ in range(clients)]
    begin = time.monotonic()
    for t in threads:
        t.start()
    if during:
        during()
    for t in threads:
        t.join()
    return time.monotonic() - begin, latencies, errors


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tavorin")
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "bench-data"))
    parser.add_argument("--clients", default="1,4,16,64")
    parser.add_argument("--seconds", type=float, default=20.0, help="longest run per number of clients")
    parser.add_argument("--requests", type=int, default=2000, help="most requests per number of clients")
    parser.add_argument("--crops", type=int, default=1000, help="crops in the large catalogue (0: none)")
    parser.add_argument("--soak", type=int, default=0, help="requests of the soak run (16 clients)")
    parser.add_argument("--learn", action="store_true", help="a run with learning and forgetting in between")
    parser.add_argument("--threads", type=int, default=0, help="the server's workers (default: its own)")
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    body = open(SCENE, "rb").read()
    cores = os.cpu_count()
    levels = [int(c) for c in args.clients.split(",") if c]

    catalogues = [("five", catalogue(args.tavorin, args.data, "five", 0))]
    if args.crops:
        catalogues.append(("five + %d crops" % args.crops,
                           catalogue(args.tavorin, args.data, "crops-%d" % args.crops, args.crops)))

    print("| catalogue | clients | requests | throughput | p50 | p99 | errors | resident memory before / after |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    summary = {}
    for name, db in catalogues:
        server = Server(args.tavorin, db, args.threads)
        try:
            load(server, 2, 4, 60, body)  # first touches of every worker's buffers
            for clients in levels:
                before = server.rss_mib()
                seconds, latencies, errors = load(server, clients, args.requests, args.seconds, body)
                after = server.rss_mib()
                rate = len(latencies) / seconds
                summary[(name, clients)] = (rate, percentile(latencies, 50))
                print("| %s | %d | %d | %.2f /s | %.0f ms | %.0f ms | %d | %.0f / %.0f MiB |" % (
                    name, clients, len(latencies) + len(errors), rate, 1000 * percentile(latencies, 50),
                    1000 * percentile(latencies, 99), len(errors), before, after))
                if errors:
                    print("    first error: %r" % errors[0])
                sys.stdout.flush()
        finally:
            server.stop()
    print()
    print("Server: %d workers of %d extraction threads on %d cores." % (server.workers, server.extraction, cores))
    for name, _ in catalogues:
        if (name, 1) in summary and (name, 16) in summary:
            one, sixteen = summary[(name, 1)][0], summary[(name, 16)][0]
            print("%s: 16 clients give %.2f x the single-client rate (target %.1f x = 0.7 x %d cores)." % (
                name, sixteen / one, 0.7 * cores, cores))
    if len(catalogues) > 1:
        for clients in levels:
            small, large = summary.get((catalogues[0][0], clients)), summary.get((catalogues[1][0], clients))
            if small and large:
                print("%d clients: p50 with the large catalogue is %.2f x the five-object p50 (target 1.5 x)." % (
                    clients, large[1] / small[1]))

    if args.soak:
        db = catalogues[0][1]
        server = Server(args.tavorin, db, args.threads)
        try:
            load(server, 2, 4, 60, body)
            print()
            print("Soak: %d requests, 16 clients, five objects; resident memory every %d requests:" % (
                args.soak, args.soak // 10))
            samples, errors = [server.rss_mib()], 0
            for _ in range(10):
                _, _, e = load(server, 16, args.soak // 10, 3600, body)
                errors += len(e)
                samples.append(server.rss_mib())
            print("    " + ", ".join("%.0f" % s for s in samples) + " MiB; %d errors" % errors)
        finally:
            server.stop()

    if args.learn:
        name, db = catalogues[-1]
        scratch = db + ".learn.db"
        shutil.copyfile(db, scratch)
        server = Server(args.tavorin, scratch, args.threads)
        try:
            load(server, 2, 4, 60, body)
            quiet = load(server, 16, args.requests // 2, args.seconds, body)
            changes = []

            def learn_and_forget():
                for image in ("rocket.pgm", "camera.pgm", "astronaut.pgm"):
                    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
                    start = time.monotonic()
                    connection.request("POST", "/objects?name=again-%s&allowDuplicate=true" % image,
                                       body=open(os.path.join(SAMPLES, image), "rb").read())
                    learned = connection.getresponse()
                    learned_body = json.loads(learned.read())
                    connection.request("DELETE", "/objects/%%23%d" % learned_body["objects"][0]["objectID"])
                    forgot = connection.getresponse()
                    forgot.read()
                    changes.append((learned.status, forgot.status, time.monotonic() - start))
                    connection.close()

            busy = load(server, 16, args.requests // 2, args.seconds, body, during=learn_and_forget)
            print()
            print("Learning during load (16 clients, %s; three learns and forgets in between):" % name)
            for label, (seconds, latencies, errors) in (("without", quiet), ("with", busy)):
                print("    %s: %.2f /s, p50 %.0f ms, p99 %.0f ms, %d errors" % (
                    label, len(latencies) / seconds, 1000 * percentile(latencies, 50),
                    1000 * percentile(latencies, 99), len(errors)))
            print("    changes (learn, forget status, seconds): %s" % ", ".join(
                "%d/%d %.2f s" % c for c in changes))
        finally:
            server.stop()
            for suffix in ("", "-wal", "-shm"):
                if os.path.exists(scratch + suffix):
                    os.remove(scratch + suffix)


if __name__ == "__main__":
    main()
