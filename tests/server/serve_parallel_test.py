#!/usr/bin/python3
"""Recognitions on many connections at once give, byte for byte, the answers
they give one at a time; a learn or a forget in between makes each answer
that of the catalogue before or after the change, never a mixture."""
import threading
import unittest

from servelib import Server, ServerTest, read, sample

CLIENTS = 8
REQUESTS = 10  # per client and round
QUERIES = [("/find", "scene.pgm"), ("/find?object=cat", "scene.pgm"), ("/find", "rocket.pgm"), ("/find", "cat.pgm")]


class Parallel(ServerTest):
    def sequential(self, server):
        """Each query's answer, asked alone."""
        answers = []
        for path, image in QUERIES:
            status, _, body = server.request("POST", path, read(sample(image)))
            self.assertEqual(status, 200, body)
            answers.append(body)
        return answers

    def parallel(self, server, change):
        """Every client's (query, status, body), with change() run once they are under way."""
        bodies = {image: read(sample(image)) for _, image in QUERIES}
        results = [[] for _ in range(CLIENTS)]
        started = threading.Barrier(CLIENTS + 1)

        def client(k):
            connection = server.connection()
            started.wait()
            try:
                for r in range(REQUESTS):
                    q = (k + r) % len(QUERIES)
                    path, image = QUERIES[q]
                    connection.request("POST", path, body=bodies[image])
                    response = connection.getresponse()
                    results[k].append((q, response.status, response.read()))
            finally:
                connection.close()

        threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
        for t in threads:
            t.start()
        started.wait()
        change()
        for t in threads:
            t.join(300)
        self.assertFalse(any(t.is_alive() for t in threads), "clients still waiting after 300 s")
        return [entry for per_client in results for entry in per_client]

    def assert_each_is_one_of(self, results, *references):
        self.assertEqual(len(results), CLIENTS * REQUESTS)
        for q, status, body in results:
            self.assertEqual(status, 200, body)
            self.assertIn(body, [ref[q] for ref in references], "query %d gave an answer of no state" % q)

    def test_parallel_answers_equal_sequential_ones_across_a_learn_and_a_forget(self):
        self.learn_samples("coffee.pgm", "cat.pgm")
        with Server(self.db, "--threads", "4") as server:
            before = self.sequential(server)
            learned = {}

            def learn():
                learned.update(server.json("POST", "/objects?name=rocket", read(sample("rocket.pgm")),
                                           expect=201))

            self.assert_each_is_one_of(self.parallel(server, learn), before, self.sequential(server))
            with_rocket = self.sequential(server)
            self.assertNotEqual(with_rocket[2], before[2], "learning the rocket changes its own answer")
            self.assertIn(b'"objectName": "rocket"', with_rocket[2])

            def forget():
                server.json("DELETE", "/objects/rocket")

            results = self.parallel(server, forget)
            after = self.sequential(server)
            self.assert_each_is_one_of(results, with_rocket, after)
            self.assertNotIn(b"rocket", after[2])


if __name__ == "__main__":
    unittest.main()
