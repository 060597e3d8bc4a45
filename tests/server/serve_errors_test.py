#!/usr/bin/python3
"""Bad requests to `tavorin serve`: each gets its status with a JSON error and
changes nothing in the database; a full queue is answered 503 with
Retry-After; a client that stops halfway through its body holds up no one."""
import json
import socket
import sqlite3
import struct
import threading
import time
import unittest
import zlib

from servelib import Server, ServerTest, raw_exchange, read, sample, status_of, tavorin_json


def png_header_only(width, height):
    """A PNG that declares width x height grey pixels and holds almost none."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"\0" * 64)) + chunk(b"IEND", b""))


class Errors(ServerTest):
    def state(self):
        """What a change would alter: the listing and an answer."""
        return tavorin_json(self.db, "list"), tavorin_json(self.db, "find", sample("scene.pgm"))["images"][0]["matches"]

    def assert_error(self, server, method, path, body, status, kind=None):
        got, headers, data = server.request(method, path, body)
        self.assertEqual(got, status, "%s %s: %s" % (method, path, data[:300]))
        self.assertEqual(headers["content-type"], "application/json")
        error = json.loads(data)
        self.assertEqual(error["status"], status)
        self.assertTrue(error["error"])
        if kind:
            self.assertEqual(error["kind"], kind, error["error"])
        return headers, error

    def test_each_error_changes_nothing(self):
        self.learn_samples("coffee.pgm", "cat.pgm")
        before = self.state()
        cat, scene = read(sample("cat.pgm")), read(sample("scene.pgm"))
        cases = [
            # An image that does not decode, none, and decompression bombs refused by their declared size.
            ("POST", "/find", b"not an image at all", 400, "bad image"),
            ("POST", "/objects?name=junk", b"P5\n3 3\n255\nab", 400, "bad image"),
            ("POST", "/find", b"", 400, "usage"),
            ("POST", "/objects?name=huge", b"P5\n20000 20000\n255\n" + b"\0" * 100, 400, "bad image"),
            ("POST", "/find", png_header_only(30000, 30000), 400, "bad image"),
            # Unknown objects, models, endpoints and parameters.
            ("GET", "/objects/nothing", None, 404, "not found"),
            ("DELETE", "/objects/%2399", None, 404, "not found"),
            ("POST", "/objects/nothing/views", cat, 404, "not found"),
            ("POST", "/find?object=nothing", scene, 404, "not found"),
            ("DELETE", "/objects/cat/models/7", None, 404, "not found"),
            ("PATCH", "/objects/cat/models/7", b'{"name": "x"}', 404, "not found"),
            ("GET", "/no/such/endpoint", None, 404, "not found"),
            ("PUT", "/parameters/speed", b'{"value": 1}', 404, "not found"),
            # Taken names and a known image.
            ("PATCH", "/objects/cat", b'{"name": "coffee"}', 409, "conflict"),
            ("POST", "/objects?name=cat", read(sample("rocket.pgm")), 409, "conflict"),
            ("POST", "/objects", cat, 409, "conflict"),
            ("POST", "/objects/coffee/models", cat, 409, "conflict"),
            # Requests that are wrong in themselves.
            ("PATCH", "/objects/cat", b'{"name": ', 400, "usage"),
            ("PATCH", "/objects/cat", b'{"title": "x"}', 400, "usage"),
            ("PATCH", "/objects/cat", b'{"name": "#12"}', 400, "usage"),
            ("PUT", "/parameters/probOfMatch", b'{"value": 2}', 400, "usage"),
            ("PUT", "/parameters/errorThreshold", b'"high"', 400, "usage"),
            ("POST", "/find?objects=cat", scene, 400, "usage"),
            ("POST", "/objects?allowDuplicate=yes", cat, 400, "usage"),
            ("POST", "/objects?name=a&name=b", cat, 400, "usage"),
            ("PUT", "/objects", b"x", 405, "usage"),
        ]
        with Server(self.db) as server:
            for method, path, body, status, kind in cases:
                with self.subTest(method=method, path=path):
                    headers, error = self.assert_error(server, method, path, body, status, kind)
                    if status == 405:
                        self.assertEqual(headers["allow"], "GET, POST")
            _, duplicate = self.assert_error(server, "POST", "/objects", cat, 409)
            self.assertIn("allowDuplicate=true", duplicate["error"])
            # Under the hard limit but over the command's pixel limit: refused by the header.
            _, bomb = self.assert_error(server, "POST", "/find", png_header_only(8000, 8000), 400, "bad image")
            self.assertIn("8000 x 8000 (64.0 megapixels) is more than the limit of 50000000 pixels", bomb["error"])
            self.assertEqual(self.state(), before)
            self.assertIn("tavorin_request_errors_total", server.request("GET", "/metrics")[2].decode())

    def test_bodies_over_the_limit_are_refused_before_they_are_read(self):
        with Server(self.db, "--max-body", "1k") as server:
            # Declared too long: answered at once, without waiting for the body.
            reply = raw_exchange(server.port, b"POST /find HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n")
            self.assertEqual(status_of(reply), 400)
            self.assertIn(b'"kind": "too large"', reply)
            self.assertIn(b"Connection: close", reply)
            # Announced with Expect: 100-continue, as curl does for large bodies: refused before it is sent.
            reply = raw_exchange(server.port, b"POST /find HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n"
                                              b"Expect: 100-continue\r\n\r\n")
            self.assertEqual(status_of(reply), 400)
            self.assertNotIn(b"100 Continue", reply)
            # Sent in chunks that pass the limit.
            chunked = (b"POST /objects HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       b"800\r\n" + b"P" * 0x800 + b"\r\n0\r\n\r\n")
            reply = raw_exchange(server.port, chunked)
            self.assertEqual(status_of(reply), 400)
            self.assertIn(b'"kind": "too large"', reply)
            # A form instead of the image itself.
            status, _, _ = server.request("POST", "/find", b"--b\r\n\r\n--b--\r\n",
                                          {"Content-Type": "multipart/form-data; boundary=b"})
            self.assertEqual(status, 400)
        self.assertEqual(tavorin_json(self.db, "list")["objects"], [])

    def test_a_full_queue_is_answered_busy_and_a_stalled_client_holds_no_worker(self):
        self.learn_samples("coffee.pgm", "cat.pgm")
        before = self.state()
        scene = read(sample("scene.pgm"))
        with Server(self.db, "--threads", "1", "--queue", "0", "--read-timeout", "2") as server:
            # A client that sends half its body and stops: the one worker stays free.
            stalled = socket.create_connection(("127.0.0.1", server.port), timeout=20)
            stalled.sendall(b"POST /find HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + scene[:1000])
            self.assertEqual(server.request("POST", "/find", scene)[0], 200)
            reply = stalled.recv(65536)
            stalled.close()
            self.assertIn(status_of(reply), (400, 408))

            # The one worker held by a learn that waits for another process's write lock.
            lock = sqlite3.connect(self.db, timeout=0, isolation_level=None)
            lock.execute("BEGIN IMMEDIATE")
            waiting = {}
            learner = threading.Thread(target=lambda: waiting.update(
                zip(("status", "headers", "body"), server.request("POST", "/objects?name=cat", read(sample("rocket.pgm"))))))
            learner.start()
            try:
                deadline = time.monotonic() + 30
                while b"tavorin_workers_busy 1" not in server.request("GET", "/metrics")[2]:
                    self.assertLess(time.monotonic(), deadline, "the learn never took the worker")
                    time.sleep(0.05)
                status, headers, body = server.request("POST", "/find", scene)
                self.assertEqual(status, 503, body)
                self.assertEqual(headers["retry-after"], "1")
                self.assertEqual(json.loads(body)["kind"], "busy")
            finally:
                lock.rollback()
                lock.close()
            learner.join(60)
            self.assertEqual(waiting["status"], 409)  # the name is taken: nothing learned
            self.assertEqual(server.request("POST", "/find", scene)[0], 200)

            # Connections beyond every connection thread (1 worker + 0 queued + 16) and as many
            # waiting for one: the next is answered busy at once, by a thread of its own.
            idle = [socket.create_connection(("127.0.0.1", server.port), timeout=20) for _ in range(34)]
            try:
                reply = raw_exchange(server.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(status_of(reply), 503, reply)
                self.assertIn(b"Retry-After: 1", reply)
            finally:
                for c in idle:
                    c.close()
        self.assertEqual(self.state(), before)


if __name__ == "__main__":
    unittest.main()
