"""tavorin.extract against the sift command's key file, and the ways an
image reaches the library: every layout of the same pixels gives the same
keypoints, and colour becomes the grey its PNG file decodes to."""

import subprocess

import numpy
import pytest

import tavorin
from conftest import command, read_pgm, sample, write_png


def test_extract_gives_the_records_of_the_sift_command(copy_of_sample):
    image = copy_of_sample("coffee.pgm")
    subprocess.run([command("TAVORIN_SIFT"), str(image)], check=True, capture_output=True)
    lines = image.with_suffix(".key").read_text().splitlines()
    k = tavorin.extract(str(image), threads=2)
    assert len(k) == len(lines) > 100
    assert k.positions.dtype == numpy.float32 and k.positions.shape == (len(lines), 4)
    assert k.descriptors.dtype == numpy.uint8 and k.descriptors.shape == (len(lines), 128)
    for line, (x, y, sigma, angle), descriptor in zip(lines, k.positions, k.descriptors):
        fields = line.split()
        # The key file writes the single-precision values rounded.
        assert fields[:4] == [f"{x:.2f}", f"{y:.2f}", f"{sigma:.2f}", f"{angle:.3f}"]
        assert [int(v) for v in fields[4:]] == descriptor.tolist()


def test_the_thread_count_changes_nothing():
    image = read_pgm(sample("astronaut.pgm"))
    one = tavorin.extract(image, threads=1)
    assert tavorin.extract(image, threads=3) == one == tavorin.extract(image)


@pytest.fixture(scope="module")
def grey():
    return read_pgm(sample("camera.pgm"))[:200, :240].copy()


@pytest.mark.parametrize("layout", [
    lambda g: g[:, :, None],                                           # one channel
    lambda g: numpy.ascontiguousarray(g.T).T,                          # column-major
    lambda g: numpy.pad(g, ((0, 0), (0, 3)))[:, :g.shape[1]],          # padded rows
    lambda g: numpy.repeat(numpy.repeat(g, 2, 0), 2, 1)[::2, ::2],     # strided
    lambda g: numpy.flipud(numpy.flipud(g)),                           # negative strides
    lambda g: numpy.dstack([g, g, g]),                                 # equal colour channels
    lambda g: numpy.dstack([g, numpy.full_like(g, 7)]),                # grey and alpha
    lambda g: numpy.dstack([g, g, g, numpy.zeros_like(g)])[:, :, :],   # RGBA
])
def test_every_layout_of_the_same_pixels_gives_the_same_keypoints(grey, layout):
    expected = tavorin.extract(grey)
    assert len(expected) > 20
    assert tavorin.extract(layout(grey)) == expected


def test_colour_is_reduced_as_the_decoder_reduces_a_png(tmp_path, grey):
    rng = numpy.random.default_rng(7)
    tint = rng.integers(0, 256, (grey.shape[0], grey.shape[1], 4), dtype=numpy.uint8)
    colour = ((tint.astype(numpy.uint16) + grey[:, :, None]) // 2).astype(numpy.uint8)
    for channels in (3, 4):
        rgb = numpy.ascontiguousarray(colour[:, :, :channels])
        write_png(tmp_path / "colour.png", rgb)
        from_file = tavorin.extract(tmp_path / "colour.png")
        assert len(from_file) > 20
        assert tavorin.extract(rgb) == from_file
        bgr = rgb[:, :, [2, 1, 0, 3][:channels]]
        assert tavorin.extract(bgr, channels="bgr") == from_file
        assert tavorin.extract(bgr, channels="BGR") == from_file
        assert tavorin.extract(bgr) != from_file


def test_files_of_every_format_decode_to_the_same_pixels(tmp_path, grey):
    write_png(tmp_path / "grey.png", grey)
    expected = tavorin.extract(grey)
    for path in (tmp_path / "grey.png", str(tmp_path / "grey.png"), bytes(tmp_path / "grey.png")):
        assert tavorin.extract(path) == expected


def test_an_image_without_keypoints_gives_none():
    k = tavorin.extract(numpy.full((1, 1), 128, numpy.uint8))
    assert len(k) == 0 and k.positions.shape == (0, 4) and k.descriptors.shape == (0, 128)
