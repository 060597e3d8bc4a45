"""tavorin.distributed.ShardedCatalogue on a LocalCluster, with the single
catalogue as oracle: a sharded catalogue of the samples answers as the
single one does (exactly with one shard), changes go to the object's shard,
and a shard whose worker is killed fails clearly, then answers again once
it is restarted from its file."""

import os

import numpy
import pytest

import tavorin
from conftest import FIVE, kill_worker, read_pgm, sample, scenes

distributed = pytest.importorskip("distributed")
from tavorin.distributed import (ShardUnavailableError, ShardedCatalogue,  # noqa: E402
                                 nearest_elsewhere, shard_of)


@pytest.fixture
def single(tmp_path):
    with tavorin.Catalogue(tmp_path / "objects.db") as catalogue:
        catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
        yield catalogue


def same_pose(a, b):
    turn = (a.orientation - b.orientation + numpy.pi) % (2 * numpy.pi) - numpy.pi
    return (abs(a.scale / b.scale - 1) <= 0.02 and abs(numpy.degrees(turn)) <= 2
            and numpy.hypot(*numpy.subtract(a.translation, b.translation)) <= 3)


def test_the_nearest_elsewhere_names_one_shard_per_keypoint():
    inf = numpy.inf
    nearest = numpy.array([[4.0, 9.0, inf, 5.0],
                           [6.0, 1.0, inf, 5.0],
                           [7.0, 3.0, inf, 2.0]])
    got = nearest_elsewhere(nearest)
    # Shard 0 holds the nearest of keypoint 0, shard 1 of 1, shard 2 of 3;
    # ties go to the first shard (keypoint 2: nothing anywhere).
    assert got[0].tolist() == [6.0, 1.0, inf, 2.0]
    assert got[1].tolist() == [4.0, 3.0, -1.0, 2.0]
    assert got[2].tolist() == [4.0, 1.0, -1.0, 5.0]
    for i in range(3):
        owner = got[i] >= nearest[i]
        assert owner.tolist() == (numpy.argmin(nearest, axis=0) == i).tolist()
    assert nearest_elsewhere(nearest[:1])[0].tolist() == [inf] * 4


def test_a_sharded_catalogue_of_the_samples_answers_as_the_single_one(local_cluster, single, tmp_path):
    client = local_cluster(2)
    images = scenes()[:8]
    expected = [single.find(image) for image in images]
    assert [a.object_name for a in expected[0]] == ["cat", "coffee"]
    with ShardedCatalogue.create(client, single.path, 3, directory=tmp_path) as sharded:
        assert sharded.paths == [str(tmp_path / f"objects.shard-{i}-of-3.db") for i in range(3)]
        assert sharded.objects == single.objects
        for shard, path in enumerate(sharded.paths):
            with tavorin.Catalogue(path, create=False) as part:
                assert all(shard_of(o.id, 3) == shard for o in part.objects)
        for image, want in zip(images, expected):
            got = sharded.find(image)
            assert [(a.object_id, a.model_id) for a in got] == [(a.object_id, a.model_id) for a in want]
            assert all(same_pose(a, b) for a, b in zip(got, want))
        assert sharded.find(images[0], "coffee")[0].object_name == "coffee"
        assert sharded.parameters == dict(single.parameters)
    # One shard holds everything: exactly the single catalogue's answers.
    with ShardedCatalogue.create(client, single.path, [tmp_path / "whole.db"]) as whole:
        assert [whole.find(image) for image in images] == expected
    with pytest.raises(tavorin.ConflictError):
        ShardedCatalogue.create(client, single.path, [tmp_path / "whole.db"])


def test_changes_go_to_the_objects_shard(local_cluster, tmp_path):
    client = local_cluster(2)
    with tavorin.Catalogue(tmp_path / "four.db") as catalogue:
        catalogue.learn_many([sample(n + ".pgm") for n in FIVE[:4]], progress=False)
    scene = read_pgm(sample("scene.pgm"))
    with ShardedCatalogue.create(client, tmp_path / "four.db", 3) as sharded:
        camera = sharded.learn(sample("camera.pgm"))
        assert (camera.id, camera.name) == (4, "camera")
        with tavorin.Catalogue(sharded.paths[shard_of(4, 3)], create=False) as part:
            assert [o.id for o in part.objects] == [1, 4]
        # Duplicates and names are checked across every shard.
        with pytest.raises(tavorin.ConflictError, match="already known as object 1"):
            sharded.learn(sample("cat.pgm"))
        with pytest.raises(tavorin.ConflictError, match="already named 'coffee'"):
            sharded.learn(read_pgm(sample("camera.pgm"))[::-1].copy(), "coffee")
        twin = sharded.learn(sample("cat.pgm"), allow_duplicate=True)
        assert (twin.id, twin.name) == (5, "cat-2")
        with pytest.raises(tavorin.ConflictError):
            sharded.rename("cat-2", "rocket")
        sharded.rename("cat-2", "twin")
        sharded.forget("twin")
        sharded.forget(1)
        assert [o.id for o in sharded.objects] == [0, 2, 3, 4]
        assert [a.object_name for a in sharded.find(scene)] == ["coffee"]
        # IDs are never given twice, whichever shard gave them.
        assert sharded.learn(sample("cat.pgm")).id == 6
        with pytest.raises(tavorin.NotFoundError):
            sharded.forget("nothing")
        sharded.set_parameter("error_threshold", 12)
        assert sharded.parameters["error_threshold"] == 12


def test_a_killed_shard_fails_clearly_then_answers_after_its_restart(local_cluster, single):
    client = local_cluster(2)
    scene = read_pgm(sample("scene.pgm"))
    with ShardedCatalogue.create(client, single.path, 2) as sharded:
        expected = sharded.find(scene)
        assert [a.object_name for a in expected] == ["cat", "coffee"]
        lost = sharded.status()[0]["worker"]
        kill_worker(client, lost)
        with pytest.raises(ShardUnavailableError) as failure:
            sharded.find(scene)
        assert failure.value.shards == (0,)
        assert "shard 0 of 2" in str(failure.value) and sharded.paths[0] in str(failure.value)
        assert sharded.find(scene, wait=60) == expected
        status = sharded.status()
        assert status[0]["up"] and status[0]["restarts"] == 1 and status[0]["worker"] != lost
        assert status[1]["restarts"] == 0
        assert os.path.exists(sharded.paths[0])
