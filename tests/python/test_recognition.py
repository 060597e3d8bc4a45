"""Learning and finding from Python: the sample objects learned from files
and from arrays are found in the scene at their known poses, and the answers
are those of the tavorin command on the same catalogue, field for field."""

import json
import math
import subprocess

import numpy
import pytest

import tavorin
from conftest import FIVE, command, read_pgm, sample, truth


def test_the_objects_are_found_at_their_known_poses(five, scene):
    answers = five.find(scene)
    assert [a.object_name for a in answers] == ["cat", "coffee"]
    known = truth()
    for a in answers:
        scale, orientation, x, y = known[a.object_name]
        assert abs(a.scale / scale - 1) < 0.02, a
        assert abs(math.degrees(a.orientation - orientation)) < 2, a
        assert math.hypot(a.translation[0] - x, a.translation[1] - y) < 3, a
        assert a.probability > 0.9 and a.score > 2 and a.support >= a.inliers // 2 > 0
        # The corners are the training image's rectangle through the pose.
        width, height = a.image_size
        c, s = a.scale * math.cos(a.orientation), a.scale * math.sin(a.orientation)
        for (mx, my), (cx, cy) in zip([(0, 0), (width, 0), (width, height), (0, height)], a.corners):
            assert math.hypot(c * mx - s * my + x - cx, s * mx + c * my + y - cy) < 3
        assert a.homography.shape == (3, 3) and a.corners.shape == (4, 2)
        corner = a.homography @ [width, height, 1]
        assert numpy.allclose(corner[:2] / corner[2], a.corners[2])


def test_arrays_and_files_learn_the_same_catalogue(five, scene):
    arrays = tavorin.Catalogue()
    learned = arrays.learn_many([read_pgm(sample(n + ".pgm")) for n in FIVE], names=FIVE, progress=False)
    assert [o.name for o in learned] == FIVE
    assert [(o.keypoints, o.models[0].image_size) for o in arrays.objects] == \
        [(o.keypoints, o.models[0].image_size) for o in five.objects]
    assert arrays.find(scene) == five.find(scene) == five.find(sample("scene.pgm"))


def test_a_search_restricted_to_an_object_finds_only_it(five, scene):
    for ref in ("cat", 1, five.objects[1]):
        answers = five.find(scene, object=ref)
        assert [a.object_name for a in answers] == ["cat"]
    assert five.find(scene, object="rocket") == []


def test_support_points_are_the_answers_keypoints_in_the_image(five, scene):
    plain = five.find(scene)
    supported = five.find(scene, support=True)
    for a, b in zip(plain, supported):
        assert a.support_points is None
        assert b.support_points.shape == (b.support, 4)
        inside = [cv for cv in b.support_points[:, :2] if inside_outline(cv, b.corners)]
        assert len(inside) == b.support
        assert a.homography.tolist() == b.homography.tolist()


def inside_outline(point, corners):
    # Clockwise on screen (y down): every edge has the point on its right.
    margin = 2.0
    for i in range(4):
        (x0, y0), (x1, y1) = corners[i], corners[(i + 1) % 4]
        cross = (x1 - x0) * (point[1] - y0) - (y1 - y0) * (point[0] - x0)
        if cross < -margin * math.hypot(x1 - x0, y1 - y0):
            return False
    return True


def test_answers_equal_the_command_on_the_same_catalogue(tmp_path, scene):
    tavorin_command = command("TAVORIN_COMMAND")
    db = tmp_path / "objects.db"
    with tavorin.Catalogue(db) as catalogue:
        catalogue.learn_many([sample(n + ".pgm") for n in FIVE], progress=False)
        catalogue.rename("cat", "kitty")
        answers = catalogue.find(scene)
    run = subprocess.run([tavorin_command, "--db", str(db), "--json", "--quiet", "find",
                          sample("scene.pgm")], capture_output=True, text=True, check=True)
    matches = json.loads(run.stdout)["images"][0]["matches"]
    assert len(matches) == len(answers) == 2
    for m, a in zip(matches, answers):
        assert (m["objectID"], m["objectName"], m["modelID"], m["modelName"]) == \
            (a.object_id, a.object_name, a.model_id, a.model_name)
        for key, value in [("probability", a.probability), ("score", a.score), ("error", a.error),
                           ("scale", a.scale), ("orientation", a.orientation),
                           ("columnTranslation", a.translation[0]), ("rowTranslation", a.translation[1]),
                           ("inliers", a.inliers), ("support", a.support), ("outline", a.outline),
                           ("merged", a.merged), ("modelBox", list(a.model_box))]:
            assert m[key] == value, key
        assert m["homography"] == a.homography.ravel().tolist()
        assert m["corners"] == a.corners.tolist()
        assert m["imageSize"] == {"width": a.image_size[0], "height": a.image_size[1]}


def test_records_are_read_only_values(five, scene):
    a = five.find(scene)[0]
    with pytest.raises(ValueError):
        a.homography[0, 0] = 2
    with pytest.raises(AttributeError):
        a.score = 0
    assert a == five.find(scene)[0]
    assert a != five.find(scene)[1]
