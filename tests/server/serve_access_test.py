#!/usr/bin/python3
"""Who may talk to `tavorin serve`, and how it ends: the bearer token (its
file readable by the owner only, every request checked, the token never
logged), the refusal to listen off loopback without one, and SIGTERM and
SIGINT, which let a running request finish and end with status 0."""
import json
import os
import signal
import socket
import sqlite3
import subprocess
import threading
import time
import unittest

from servelib import TAVORIN, Server, ServerTest, read, sample, tavorin_json

TOKEN = "s3cret-t0ken-for-the-test"


class Access(ServerTest):
    def token_file(self, mode, content=TOKEN + "\n"):
        path = os.path.join(self.dir, "token-%o" % mode)
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, mode)
        return path

    def refused_start(self, *options):
        """The exit status and message of a server that must not start."""
        p = subprocess.run([TAVORIN, "--quiet", "--db", self.db, "serve"] + list(options), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        return p.returncode, p.stderr.decode()

    def test_the_token(self):
        with Server(self.db, "--token-file", self.token_file(0o600)) as server:
            for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "Bearer " + TOKEN + "x"},
                            {"Authorization": "Basic " + TOKEN}, {"Authorization": "Bearer " + TOKEN[:-1]}):
                with self.subTest(headers=headers):
                    status, reply_headers, body = server.request("GET", "/health", headers=headers)
                    self.assertEqual(status, 401)
                    self.assertEqual(reply_headers["www-authenticate"], "Bearer")
                    self.assertEqual(json.loads(body)["kind"], "unauthorized")
            # Refused before its body is read; nothing learned.
            status, _, _ = server.request("POST", "/objects?name=cat", read(sample("cat.pgm")))
            self.assertEqual(status, 401)
            for scheme in ("Bearer ", "bearer "):
                self.assertEqual(server.request("GET", "/health", headers={"Authorization": scheme + TOKEN})[0], 200)
            self.assertEqual(server.json("GET", "/objects", headers={"Authorization": "Bearer " + TOKEN})["objects"], [])
            # A second server cannot take the port (and so a share of its connections).
            status, stderr = self.refused_start("--listen", "127.0.0.1:%d" % server.port)
            self.assertEqual(status, 2, stderr)
            self.assertIn("cannot listen", stderr)
        self.assertNotIn(TOKEN, server.log())
        self.assertNotIn(TOKEN[:8], server.log())

    def test_refusals_to_start(self):
        cases = [
            ("a token file others may read", ["--token-file", self.token_file(0o644)], "readable by others"),
            ("a token file its group may read", ["--token-file", self.token_file(0o640)], "readable by others"),
            ("an empty token file", ["--token-file", self.token_file(0o600, "\n")], "holds no token"),
            ("a missing token file", ["--token-file", os.path.join(self.dir, "none")], "cannot open"),
            ("every address without a token", ["--listen", "0.0.0.0:0"], "not a loopback address"),
            ("a named address without a token", ["--listen", "[::]:0"], "not a loopback address"),
            ("a bad address", ["--listen", "localhost"], "HOST:PORT"),
            ("a bad body limit", ["--max-body", "lots"], "--max-body"),
            ("a bad queue", ["--queue", "-1"], "--queue"),
            ("an argument", ["extra"], "takes 0 arguments"),
        ]
        for what, options, message in cases:
            with self.subTest(what):
                status, stderr = self.refused_start(*options)
                self.assertEqual(status, 2, stderr)
                self.assertIn(message, stderr)
        self.assertFalse(os.path.exists(self.db), "a refused start created the database")

    def test_signals_let_the_running_request_finish(self):
        self.learn_samples("coffee.pgm")
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                server = Server(self.db)
                try:
                    # A learn that holds on until another process's write lock goes.
                    lock = sqlite3.connect(self.db, timeout=0, isolation_level=None)
                    lock.execute("BEGIN IMMEDIATE")
                    name = "cat-%d" % sig
                    done = {}
                    learner = threading.Thread(target=lambda: done.update(status=server.request(
                        "POST", "/objects?name=" + name + "&allowDuplicate=true", read(sample("cat.pgm")))[0]))
                    learner.start()
                    deadline = time.monotonic() + 30
                    while b"tavorin_workers_busy 1" not in server.request("GET", "/metrics")[2]:
                        self.assertLess(time.monotonic(), deadline, "the learn never started")
                        time.sleep(0.05)
                    server.process.send_signal(sig)
                    time.sleep(0.5)
                    # No longer accepting, still finishing.
                    self.assertIsNone(server.process.poll())
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", server.port), timeout=5).close()
                    lock.rollback()
                    lock.close()
                    learner.join(60)
                    self.assertEqual(done.get("status"), 201)
                    self.assertEqual(server.stop(), 0)
                    self.assertIn("the database is closed", server.log())
                finally:
                    server.kill()
                self.assertIn(name, [o["name"] for o in tavorin_json(self.db, "list")["objects"]])


if __name__ == "__main__":
    unittest.main()
