"""tavorin.distributed.find_many on a LocalCluster, with one-by-one find as
oracle: every image answered once, in input order, as a list or as JSON
lines, also when a worker is killed mid-run; over a catalogue file and over
a sharded catalogue."""

import io
import json

import pytest

import tavorin
from conftest import FIVE, kill_worker, sample, scenes

distributed = pytest.importorskip("distributed")
from tavorin.distributed import ShardedCatalogue, answer_json, find_many  # noqa: E402


@pytest.fixture(scope="module")
def catalogue(tmp_path_factory):
    path = tmp_path_factory.mktemp("find_many") / "objects.db"
    with tavorin.Catalogue(path) as c:
        c.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
        yield c


@pytest.fixture(scope="module")
def forty(catalogue):
    """40 images (arrays and paths) with their answers one by one."""
    arrays = scenes()
    images = (arrays + arrays)[:38] + [sample("scene.pgm"), sample("cat.pgm")]
    return images, [catalogue.find(image) for image in images]


def test_forty_images_are_answered_once_in_order(local_cluster, catalogue, forty):
    client = local_cluster(2)
    images, expected = forty
    assert find_many(client, catalogue.path, images, batch_size=3) == expected
    assert sum(len(a) for a in expected) > 40

    lines = io.StringIO()
    assert find_many(client, catalogue, images, output=lines) == 40
    records = [json.loads(line) for line in lines.getvalue().splitlines()]
    assert [r["index"] for r in records] == list(range(40))
    assert records[38]["image"] == sample("scene.pgm") and records[0]["image"] == "array 1"
    assert [r["answers"] for r in records] == [[answer_json(a) for a in e] for e in expected]

    broken = images[:3] + ["/nonexistent/image.png"]
    kept = find_many(client, catalogue.path, broken, errors="keep")
    assert kept[:3] == expected[:3] and isinstance(kept[3], tavorin.MissingFileError)
    with pytest.raises(tavorin.MissingFileError):
        find_many(client, catalogue.path, broken)
    with pytest.raises(tavorin.UsageError):
        find_many(client, tavorin.Catalogue(), images)


def test_a_worker_killed_mid_run_has_its_images_redone(local_cluster, catalogue, forty):
    client = local_cluster(3)
    images, expected = forty
    victim = sorted(client.scheduler_info()["workers"])[0]
    killed = []

    def progress(done, total):
        if done == 6 and not killed:
            killed.append(victim)
            kill_worker(client, victim)

    assert find_many(client, catalogue.path, images, progress=progress) == expected
    assert killed == [victim]
    assert victim not in client.scheduler_info()["workers"]


def test_a_sharded_catalogue_answers_its_batch_as_one_by_one(local_cluster, catalogue, forty,
                                                             tmp_path):
    client = local_cluster(2)
    images = forty[0][:12]
    with ShardedCatalogue.create(client, catalogue.path, 2, directory=tmp_path) as sharded:
        one_by_one = [sharded.find(image) for image in images]
        assert find_many(client, sharded, images, batch_size=2) == one_by_one
        lines = io.StringIO()
        assert find_many(client, sharded, images, output=lines) == 12
        assert [json.loads(line)["index"] for line in lines.getvalue().splitlines()] == list(range(12))
