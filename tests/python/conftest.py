"""Shared by the Python package's tests: where the samples and the built
commands are (CTest passes them in the environment), sample images as numpy
arrays read without tavorin, image files written without tavorin, and a
catalogue of the five sample objects."""

import os
import shutil
import struct
import zlib

import numpy
import pytest

import tavorin

SAMPLES = os.environ.get("TAVORIN_SAMPLES",
                         os.path.join(os.path.dirname(__file__), "..", "..", "samples"))
FIVE = ["coffee", "cat", "astronaut", "rocket", "camera"]


def sample(name):
    return os.path.join(SAMPLES, name)


def command(variable):
    """A built program named by the environment (the tests skip without it)."""
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} names no program (run through CTest)")
    return path


def read_pgm(path):
    """A plain ("P2") or raw ("P5") 8-bit PGM file as a 2-D uint8 array."""
    with open(path, "rb") as f:
        data = f.read()
    tokens, pos = [], 2
    while len(tokens) < 3:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        tokens.append(int(data[pos:end]))
        pos = end
    width, height, maxval = tokens
    assert maxval == 255
    if data[:2] == b"P5":
        pixels = numpy.frombuffer(data, numpy.uint8, width * height, pos + 1)
    else:
        pixels = numpy.array(data[pos:].split()[:width * height], dtype=numpy.uint8)
    return pixels.reshape(height, width).copy()


def write_png(path, array):
    """An 8-bit PNG of a 2-D array or a 3-D one with 1 to 4 channels."""
    array = numpy.ascontiguousarray(array)
    if array.ndim == 2:
        array = array[:, :, None]
    height, width, channels = array.shape
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    raw = b"".join(b"\0" + array[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n"
                + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def truth():
    """samples/scene-truth.tsv: object name to (scale, orientation, x, y)."""
    rows = {}
    with open(sample("scene-truth.tsv")) as f:
        next(f)
        for line in f:
            name, *values = line.split()
            rows[name.rsplit(".", 1)[0]] = tuple(float(v) for v in values)
    return rows


@pytest.fixture(scope="session")
def scene():
    return read_pgm(sample("scene.pgm"))


@pytest.fixture(scope="session")
def five():
    """An in-memory catalogue of the five sample objects, learned from their
    files. Shared: tests must not change it."""
    catalogue = tavorin.Catalogue()
    catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
    yield catalogue
    catalogue.close()


@pytest.fixture
def copy_of_sample(tmp_path):
    def copy(name):
        target = tmp_path / name
        shutil.copy(sample(name), target)
        return target
    return copy


@pytest.fixture
def local_cluster():
    """Starts a Dask LocalCluster of n worker processes on the loopback
    (one thread each, no dashboard) and a client on it: local_cluster(n).
    Each is closed when the test ends; the test is skipped without Dask."""
    distributed = pytest.importorskip("distributed")
    started = []

    def start(n):
        cluster = distributed.LocalCluster(n_workers=n, processes=True, threads_per_worker=1,
                                           host="127.0.0.1", dashboard_address=None)
        client = distributed.Client(cluster)
        started.append((client, cluster))
        # The workers import the package from where this process does.
        assert set(client.run(lambda: __import__("tavorin").__file__).values()) == {tavorin.__file__}
        return client

    yield start
    for client, cluster in started:
        client.close(timeout=30)
        cluster.close(timeout=30)


def kill_worker(client, address, timeout=30.0):
    """Ends the worker process at address at once (its nanny starts a new
    one), and waits until the scheduler no longer lists it."""
    import threading
    import time
    client.run(lambda: threading.Timer(0.05, os._exit, (1,)).start(), workers=[address])
    deadline = time.monotonic() + timeout
    while address in client.scheduler_info()["workers"]:
        assert time.monotonic() < deadline, f"worker {address} still listed"
        time.sleep(0.05)


def scenes():
    """Test images made from the samples: the scene turned by quarter turns
    and flipped, its crops around the pasted objects, and the samples."""
    scene = read_pgm(sample("scene.pgm"))
    out = [numpy.ascontiguousarray(numpy.rot90(scene, k)) for k in range(4)]
    out += [numpy.ascontiguousarray(scene[::-1]), numpy.ascontiguousarray(scene[:, ::-1])]
    for top in (0, 100, 200):
        for left in (0, 150, 300):
            out.append(scene[top:top + 280, left:left + 340].copy())
    out += [read_pgm(sample(n + ".pgm")) for n in FIVE]
    return out
