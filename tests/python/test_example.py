"""examples/find_objects.py on colour JPEG files made from the samples: it
finds the two pasted objects and outlines them on the picture it writes."""

import os
import subprocess
import sys

import numpy
import pytest

from conftest import read_pgm, sample

cv2 = pytest.importorskip("cv2")

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "find_objects.py")


def colour_jpeg(path, grey):
    # A warm tint, so that the three channels differ.
    bgr = numpy.dstack([grey * 0.7, grey * 0.9, grey]).astype(numpy.uint8)
    assert cv2.imwrite(str(path), bgr, [cv2.IMWRITE_JPEG_QUALITY, 92])


def test_the_example_outlines_the_objects_it_finds(tmp_path):
    for name in ("scene", "coffee", "cat", "rocket"):
        colour_jpeg(tmp_path / f"{name}.jpg", read_pgm(sample(f"{name}.pgm")))
    out = tmp_path / "found.png"
    run = subprocess.run([sys.executable, EXAMPLE, str(tmp_path / "scene.jpg"), str(tmp_path / "coffee.jpg"),
                          str(tmp_path / "cat.jpg"), str(tmp_path / "rocket.jpg"), "--out", str(out)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "scene.jpg: 2 found" in run.stdout
    assert "  cat: " in run.stdout and "  coffee: " in run.stdout
    picture = cv2.imread(str(out), cv2.IMREAD_COLOR)
    scene = cv2.imread(str(tmp_path / "scene.jpg"), cv2.IMREAD_COLOR)
    assert picture.shape == scene.shape
    # The cat's outline runs through its model origin (505, 400), in the best answer's red.
    near = picture[396:405, 501:510].astype(int)
    assert (abs(near - (60, 60, 255)).max(axis=2) < 30).any()
    assert (picture != scene).any(axis=2).sum() > 1000
