#!/usr/bin/python3
"""Benchmark of the Python package: what the Python layer adds to a find,
and finds on several Python threads against one.

    /usr/bin/python3 benchmarks/python_bench.py --build build/release [--quick]

overhead  The five samples are learned into a catalogue in memory; the scene
          is found again and again, as a grey array, a path and a BGR colour
          array. Each call is timed whole from Python, and the module times
          the catalogue's find (C++) inside the same call, and the conversion
          of the array to grey within it: the overhead is what the call took
          beyond the catalogue's find (arguments, the GIL, the answers made
          into records) plus the conversion (decoding a path is the
          command's work too), as a median over the calls, against the
          median C++ time without the conversion.
threads   A catalogue with one extraction thread per find; the same number of
          finds of the scene on 1 Python thread and on 2, 4 and 8, each
          thread with its share. The speed-up is the time on 1 over the time
          on n; the target for 8 is 0.7 x min(8, cores).
"""

import argparse
import os
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIVE = ["coffee", "cat", "astronaut", "rocket", "camera"]


def sample(name):
    return os.path.join(ROOT, "samples", name)


def read_pgm(path):
    sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
    from conftest import read_pgm as read
    return read(path)


def overhead(tavorin, numpy, rounds):
    catalogue = tavorin.Catalogue()
    catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
    grey = read_pgm(sample("scene.pgm"))
    images = [("grey array", grey, "rgb"), ("path", sample("scene.pgm"), "rgb"),
              ("BGR array", numpy.dstack([grey, grey, grey]), "bgr")]
    print("overhead of the Python layer on find (scene 640 x 480, five objects, every core)")
    print(f"  {'image':<12} {'Python find':>12} {'C++ find':>10} {'overhead':>14}")
    for name, image, channels in images:
        catalogue.find(image, channels=channels)  # loads and builds the index
        python, native, differences = [], [], []
        for _ in range(rounds):
            start = time.perf_counter()
            catalogue.find(image, channels=channels)
            p = time.perf_counter() - start
            n = tavorin._tavorin._last_find_seconds() - tavorin._tavorin._last_conversion_seconds()
            python.append(p)
            native.append(n)
            differences.append(p - n)
        c = statistics.median(native)
        d = statistics.median(differences)
        print(f"  {name:<12} {statistics.median(python) * 1e3:>9.1f} ms {c * 1e3:>7.1f} ms "
              f"{d * 1e3:>6.3f} ms {100 * d / c:>5.2f} %")
    catalogue.close()


def threads(tavorin, per_thread):
    catalogue = tavorin.Catalogue(threads=1)
    catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
    scene = read_pgm(sample("scene.pgm"))
    expected = catalogue.find(scene)
    cores = len(os.sched_getaffinity(0))
    total = 8 * per_thread
    print(f"\nfinds on Python threads (scene, five objects, one extraction thread each; {total} finds, "
          f"{cores} cores)")

    def run(n):
        failures = []

        def work(count):
            for _ in range(count):
                if catalogue.find(scene) != expected:
                    failures.append("answers differ")

        workers = [threading.Thread(target=work, args=(total // n,)) for _ in range(n)]
        start, cpu = time.perf_counter(), time.process_time()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        assert not failures, failures
        return time.perf_counter() - start, (time.process_time() - cpu) / total

    # The processor time a find takes stays the same on any number of
    # threads when nothing serialises them; then the speed-up is bound by
    # the cores that other work leaves free.
    one, cpu = run(1)
    print(f"  {1:>2} thread : {one:6.2f} s, {one / total * 1e3:6.1f} ms a find, processor {cpu * 1e3:6.1f} ms a find")
    for n in (2, 4, 8):
        t, cpu = run(n)
        line = f"  {n:>2} threads: {t:6.2f} s, speed-up {one / t:4.2f}, processor {cpu * 1e3:6.1f} ms a find"
        if n == 8:
            line += f" (target {0.7 * min(8, cores):.1f})"
        print(line)
    catalogue.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="the build whose python/ holds the package (default build/release)")
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("sections", nargs="*", default=["overhead", "threads"])
    args = parser.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    import numpy
    import tavorin
    print(f"tavorin {tavorin.__version__} from {os.path.dirname(tavorin.__file__)}")
    if "overhead" in args.sections:
        overhead(tavorin, numpy, 5 if args.quick else 25)
    if "threads" in args.sections:
        threads(tavorin, 2 if args.quick else 5)


if __name__ == "__main__":
    main()
