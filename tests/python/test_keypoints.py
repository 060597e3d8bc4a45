"""Recognition from keypoints extracted already, the shards' two rounds
and copies of objects, with the catalogue's find as oracle: the records
tavorin.extract gives answer exactly as their image does, and a shard of
every object beside an empty one answers as the catalogue."""

import os

import numpy
import pytest

import tavorin
from conftest import FIVE, read_pgm, sample


@pytest.fixture(scope="module")
def images():
    return {n: read_pgm(sample(n + ".pgm")) for n in ["scene", "cat", "rocket", "camera"]}


@pytest.mark.parametrize("name", ["scene", "cat", "rocket", "camera"])
def test_extracted_records_answer_as_their_image_does(five, images, name):
    keypoints = tavorin.extract(images[name], threads=2)
    for options in [{}, {"support": True}, {"object": "cat"}]:
        expected = five.find(images[name], **options)
        assert five.find_keypoints(keypoints, **options) == expected
        as_pair = (keypoints.positions.astype(numpy.float64), keypoints.descriptors.astype(numpy.float32))
        assert five.find_keypoints(as_pair, **options) == expected
    assert five.find_keypoints(keypoints) != [] or name != "scene"


def test_a_shard_of_every_object_beside_an_empty_one_answers_as_the_catalogue(tmp_path, images):
    with tavorin.Catalogue(tmp_path / "all.db") as catalogue:
        learned = catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
        full = catalogue.copy_objects(learned, tmp_path / "full.db")
        assert (full.objects, full.models, full.outside_links) == (5, 5, 0)
        assert full.keypoints == sum(o.keypoints for o in learned) == catalogue.load()
        catalogue.copy_objects([], tmp_path / "empty.db")
        expected = catalogue.find(images["scene"])
    keypoints = tavorin.extract(images["scene"])
    with tavorin.Catalogue(tmp_path / "full.db", create=False) as a, \
            tavorin.Catalogue(tmp_path / "empty.db", create=False) as b:
        assert a.objects == learned and b.objects == []
        first, second = a._search(keypoints), b._search(keypoints)
        assert len(first) == len(keypoints) and second.stored == 0
        assert numpy.all(numpy.isinf(second.nearest)) and numpy.all(first.nearest >= 0)
        assert a._recognise(first, second.nearest, first.stored + second.stored) == expected
        assert b._recognise(second, first.nearest, first.stored) == []
        # Nearer keypoints elsewhere leave nothing here.
        assert a._recognise(first, numpy.full(len(keypoints), -1.0), first.stored) == []
        with pytest.raises(tavorin.UsageError):
            a._recognise(second, None, 0)
        with pytest.raises(tavorin.UsageError):
            a._recognise(first, numpy.zeros(3), 0)


def test_copies_keep_ids_and_refuse_what_they_must(five, tmp_path):
    copied = five.copy_objects(["rocket", 1], tmp_path / "two.db")
    assert (copied.path, copied.objects) == (str(tmp_path / "two.db"), 2)
    with tavorin.Catalogue(tmp_path / "two.db", create=False) as two:
        by_id = {o.id: o for o in five.objects}
        assert two.objects == [by_id[1], by_id[3]]
        assert two._next_object_id() == five._next_object_id()
    before = (tmp_path / "two.db").read_bytes()
    with pytest.raises(tavorin.ConflictError):
        five.copy_objects([0], tmp_path / "two.db")
    assert (tmp_path / "two.db").read_bytes() == before
    with pytest.raises(tavorin.NotFoundError):
        five.copy_objects([0, 99], tmp_path / "none.db")
    assert sorted(os.listdir(tmp_path)) == ["two.db"]


@pytest.mark.parametrize("bad", [
    lambda p, d: (p[:, :3], d),                                  # three columns
    lambda p, d: (p, d[:, :127]),                                # short descriptors
    lambda p, d: (p[:-1], d),                                    # lengths differ
    lambda p, d: (numpy.where(p == p[0, 0], numpy.nan, p), d),   # not a number
    lambda p, d: (p * numpy.array([1, 1, 0, 1], numpy.float32), d),  # sigma 0
    lambda p, d: (p.astype(str), d),                             # not numbers
    lambda p, d: p,                                              # not a pair
])
def test_keypoints_that_are_not_extraction_records_are_refused(five, images, bad):
    k = tavorin.extract(images["cat"])
    with pytest.raises(tavorin.UsageError):
        five.find_keypoints(bad(k.positions, k.descriptors))
