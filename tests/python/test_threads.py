"""Finds on several Python threads at once share one catalogue and give the
answers each gives alone."""

import threading

import numpy

import tavorin
from conftest import FIVE, read_pgm, sample


def test_eight_threads_of_ten_finds_give_the_sequential_answers():
    catalogue = tavorin.Catalogue(threads=1)
    catalogue.learn_many([sample(n + ".pgm") for n in FIVE[:2]], progress=False)
    scene = read_pgm(sample("scene.pgm"))
    # Parts of the scene (views into it, some turned), each holding one object or none.
    views = [scene[60:280, 60:300], scene[200:380, 420:600], numpy.rot90(scene[200:380, 420:600]),
             scene[330:, :200], numpy.rot90(scene[60:280, 60:300], 3), scene[::2, ::2]]
    expected = [catalogue.find(v) for v in views]
    assert [[a.object_name for a in e] for e in expected] == \
        [["coffee"], ["cat"], ["cat"], [], ["coffee"], ["cat", "coffee"]]
    results, failures = {}, []

    def work(t):
        try:
            results[t] = [catalogue.find(views[(t + i) % len(views)]) for i in range(10)]
        except BaseException as e:  # reported below, with the thread that raised it
            failures.append((t, e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    for t in range(8):
        assert results[t] == [expected[(t + i) % len(views)] for i in range(10)], t
    catalogue.close()


def test_finds_beside_changes_see_a_whole_state():
    catalogue = tavorin.Catalogue(threads=1)
    catalogue.learn(sample("cat.pgm"))
    scene = read_pgm(sample("scene.pgm"))[::2, ::2]
    alone = catalogue.find(scene)
    seen, failures = [], []

    def find():
        try:
            for _ in range(6):
                seen.append([a.object_name for a in catalogue.find(scene)])
        except BaseException as e:
            failures.append(e)

    finder = threading.Thread(target=find)
    finder.start()
    catalogue.learn(sample("coffee.pgm"))
    catalogue.rename("coffee", "cup")
    finder.join()
    assert failures == []
    assert all(names in (["cat"], ["cat", "coffee"], ["cat", "cup"]) for names in seen), seen
    assert [a.object_name for a in catalogue.find(scene)] == ["cat", "cup"]
    assert alone[0].object_name == "cat"
