#!/usr/bin/python3
"""`tavorin serve` end to end over HTTP: learn, find (the answers equal those of
`tavorin --json find` on the same database), add a view and a model, rename,
parameters, forget; then a restart that keeps everything, and find again."""
import unittest

from servelib import Server, ServerTest, read, sample, tavorin, tavorin_json


def without_label(entry):
    """An image's entry of find without how the image was named."""
    return {k: v for k, v in entry.items() if k != "image"}


class Session(ServerTest):
    def command_find(self, image, *args):
        return without_label(tavorin_json(self.db, "find", sample(image), *args)["images"][0])

    def assert_same_as_command(self, server, image, query="", *args):
        answer = server.json("POST", "/find" + query, read(sample(image)))
        self.assertEqual(without_label(answer), self.command_find(image, *args))
        return answer

    def test_session(self):
        with Server(self.db) as server:
            coffee = server.json("POST", "/objects?name=coffee&image=coffee.pgm", read(sample("coffee.pgm")),
                                 expect=201)
            self.assertEqual(coffee["objects"][0]["name"], "coffee")
            self.assertEqual(coffee["objects"][0]["image"], "coffee.pgm")
            status, headers, _ = server.request("POST", "/objects?name=cat", read(sample("cat.pgm")))
            self.assertEqual(status, 201)
            self.assertEqual(headers["location"], "/objects/%231")
            # Seen at once by a command in another process.
            self.assertEqual([o["name"] for o in tavorin_json(self.db, "list")["objects"]], ["coffee", "cat"])

            answer = self.assert_same_as_command(server, "scene.pgm", "?image=scene.pgm")
            self.assertEqual(answer["image"], "scene.pgm")
            self.assertEqual(sorted(m["objectName"] for m in answer["matches"]), ["cat", "coffee"])
            only_cat = self.assert_same_as_command(server, "scene.pgm", "?object=cat", "--object", "cat")
            self.assertEqual({m["objectName"] for m in only_cat["matches"]}, {"cat"})

            view = server.json("POST", "/objects/coffee/views", read(sample("coffee.pgm")))
            self.assertTrue(view["views"][0]["merged"])
            model = server.json("POST", "/objects/cat/models?allowDuplicate=true", read(sample("astronaut.pgm")))
            self.assertEqual(model["models"][0]["modelID"], 1)
            self.assertEqual(server.json("PATCH", "/objects/cat/models/1", b'{"name": "astronaut view"}')["name"],
                             "astronaut view")
            self.assertEqual(server.json("PATCH", "/objects/cat", b'{"name": "kitty"}')["name"], "kitty")
            kitty = server.json("GET", "/objects/kitty")
            self.assertEqual([m["name"] for m in kitty["models"]], ["model_unnamed", "astronaut view"])
            self.assertEqual(server.json("DELETE", "/objects/kitty/models/astronaut%20view")["modelID"], 1)

            self.assertEqual(server.json("PUT", "/parameters/errorThreshold", b'{"value": 12}')["value"], 12)
            self.assertEqual(server.json("PUT", "/parameters/probOfMatch", b"0.85")["value"], 0.85)
            self.assertEqual(server.json("GET", "/parameters"), tavorin_json(self.db, "get"))
            self.assert_same_as_command(server, "scene.pgm")

            self.assertEqual(server.json("DELETE", "/objects/coffee")["name"], "coffee")
            listing = server.json("GET", "/objects")
            self.assertEqual(listing, tavorin_json(self.db, "list"))
            after_forget = self.assert_same_as_command(server, "scene.pgm")
            self.assertEqual({m["objectName"] for m in after_forget["matches"]}, {"kitty"})
            health = server.json("GET", "/health")
            self.assertEqual((health["ready"], health["objects"]), (True, 1))
            self.assertEqual(health["keypoints"], listing["objects"][0]["keypoints"])

        # A restart loses nothing, and answers as before.
        with Server(self.db) as server:
            self.assertEqual(server.json("GET", "/objects"), listing)
            again = self.assert_same_as_command(server, "scene.pgm")
            self.assertEqual(without_label(again), without_label(after_forget))
            metrics = server.request("GET", "/metrics")[2].decode()
            self.assertIn('tavorin_requests_total{endpoint="POST /find",status="200"} 1', metrics)
            self.assertIn("tavorin_catalogue_objects 1", metrics)

    def test_answers_equal_the_command_on_a_catalogue_it_did_not_learn(self):
        self.learn_samples("coffee.pgm", "cat.pgm", "rocket.pgm")
        with Server(self.db) as server:
            for image in ("scene.pgm", "cat.pgm", "gravel.pgm"):
                self.assert_same_as_command(server, image)
            # Learned by another process while the server runs: its next find sees it.
            tavorin(self.db, "learn", sample("astronaut.pgm"))
            found = self.assert_same_as_command(server, "astronaut.pgm")
            self.assertEqual(found["matches"][0]["objectName"], "astronaut")


if __name__ == "__main__":
    unittest.main()
