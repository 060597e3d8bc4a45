"""Shared by the tests of `tavorin serve`: a server on a free loopback port
(started and stopped by each test, with bounded waits), HTTP requests
through http.client, and the command run on the same database.

The tests read TAVORIN (the command) and SAMPLES (the sample images) from
the environment, which CTest sets.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

TAVORIN = os.environ.get("TAVORIN", "tavorin")
SAMPLES = os.environ.get("SAMPLES", os.path.join(os.path.dirname(__file__), "..", "..", "samples"))
START_SECONDS = 60
STOP_SECONDS = 40
REQUEST_SECONDS = 120


def sample(name):
    return os.path.join(SAMPLES, name)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Server:
    """A `tavorin serve` process on 127.0.0.1 and a port of its choosing."""

    def __init__(self, db, *options, env=None):
        command = [TAVORIN, "--quiet", "--db", db, "serve", "--listen", "127.0.0.1:0"] + list(options)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env)
        self.lines = []
        self._ready = threading.Event()
        self.port = None
        self._readers = [threading.Thread(target=self._collect, args=(self.process.stderr,), daemon=True),
                         threading.Thread(target=self._drain, args=(self.process.stdout,), daemon=True)]
        for t in self._readers:
            t.start()
        if not self._ready.wait(START_SECONDS) or self.port is None:
            self.kill()
            raise AssertionError("the server did not start:\n" + self.log())

    def _collect(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            if found and self.port is None:
                self.port = int(found.group(1))
                self._ready.set()
        self._ready.set()

    def _drain(self, stream):
        self.stdout = stream.read()

    def log(self):
        return "\n".join(self.lines)

    def connection(self, timeout=REQUEST_SECONDS):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=REQUEST_SECONDS):
        """(status, headers as a dict of lower-case names, body bytes)."""
        c = self.connection(timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            c.close()

    def json(self, method, path, body=None, headers=None, expect=200):
        status, _, data = self.request(method, path, body, headers)
        if status != expect:
            raise AssertionError("%s %s: %d, expected %d: %s" % (method, path, status, expect, data[:500]))
        return json.loads(data)

    def stop(self, sig=signal.SIGTERM):
        """Sends the signal and returns the exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            status = self.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("the server did not stop within %d s:\n%s" % (STOP_SECONDS, self.log()))
        self._close()
        return status

    def _close(self):
        for t in self._readers:
            t.join(5)
        self.process.stdout.close()
        self.process.stderr.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self._close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            status = self.stop()
            if exc[0] is None and status != 0:
                raise AssertionError("the server ended with status %d:\n%s" % (status, self.log()))


def tavorin(db, *args, check=True):
    """Runs the command on the database: (exit status, stdout text)."""
    p = subprocess.run([TAVORIN, "--quiet", "--db", db] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=REQUEST_SECONDS)
    if check and p.returncode not in (0, 1):
        raise AssertionError("tavorin %s: %d\n%s" % (" ".join(args), p.returncode, p.stderr.decode()))
    return p.returncode, p.stdout.decode("utf-8", "replace")


def tavorin_json(db, *args):
    return json.loads(tavorin(db, "--json", *args)[1])


def raw_exchange(port, data, timeout=10):
    """Sends bytes on a new connection and returns what comes back until it closes or goes quiet."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
            if b"\r\n\r\n" in out:
                head, _, body = out.partition(b"\r\n\r\n")
                length = re.search(rb"(?i)content-length: *(\d+)", head)
                if length and len(body) >= int(length.group(1)):
                    break
        return out
    finally:
        s.close()


def status_of(response):
    found = re.match(rb"HTTP/1\.1 (\d+)", response)
    return int(found.group(1)) if found else None


class ServerTest(unittest.TestCase):
    """A test with a temporary directory for its databases."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tavorin-serve-test-")
        self.db = os.path.join(self.dir, "catalogue.db")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def learn_samples(self, *names):
        tavorin(self.db, "learn", *[sample(n) for n in names])
