"""Every failure is the documented exception with the library's message, and
leaves the catalogue as it was: bad arrays, images without keypoints,
missing and undecodable files, damaged and busy catalogues, bad references,
names and parameters."""

import os
import sqlite3

import numpy
import pytest

import tavorin
from conftest import sample


@pytest.fixture
def catalogue():
    c = tavorin.Catalogue()
    c.learn(sample("cat.pgm"))
    yield c
    c.close()


def state(c):
    return c.objects, dict(c.parameters)


BAD_ARRAYS = [
    ("empty", numpy.zeros((0, 5), numpy.uint8), "has no pixels"),
    ("no columns", numpy.zeros((4, 0, 3), numpy.uint8), "has no pixels"),
    ("float", numpy.zeros((20, 20)), "array of float64"),
    ("float 0 to 1", numpy.full((20, 20), 0.5, numpy.float32), "array of float32"),
    ("16-bit", numpy.zeros((20, 20), numpy.uint16), "array of uint16"),
    ("signed", numpy.zeros((20, 20), numpy.int8), "array of int8"),
    ("bool", numpy.zeros((20, 20), bool), "array of bool"),
    ("1-D", numpy.zeros(400, numpy.uint8), r"has shape \(400,\)"),
    ("4-D", numpy.zeros((2, 20, 20, 3), numpy.uint8), r"has shape \(2, 20, 20, 3\)"),
    ("five channels", numpy.zeros((20, 20, 5), numpy.uint8), "1 to 4 channels"),
    ("a list", [[1, 2], [3, 4]], "array of int64"),
    ("None", None, "not None"),
    ("a number", 3.5, "array of float64"),
]


@pytest.mark.parametrize("name,image,why", BAD_ARRAYS, ids=[c[0] for c in BAD_ARRAYS])
def test_a_bad_array_is_a_value_error_and_changes_nothing(catalogue, name, image, why):
    before = state(catalogue)
    for call in (lambda: catalogue.learn(image), lambda: catalogue.find(image),
                 lambda: catalogue.add_view("cat", image), lambda: catalogue.add_model(0, image),
                 lambda: catalogue.forget_view("cat", image), lambda: tavorin.extract(image),
                 lambda: catalogue.learn_many([sample("coffee.pgm"), image], progress=False)):
        with pytest.raises(tavorin.UsageError, match=why) as e:
            call()
        assert isinstance(e.value, ValueError) and e.value.kind == "usage"
    assert state(catalogue) == before


def test_an_image_without_keypoints_is_not_learned(catalogue):
    before = state(catalogue)
    dot = numpy.full((1, 1), 200, numpy.uint8)
    for call in (lambda: catalogue.learn(dot, name="dot"), lambda: catalogue.add_model("cat", dot),
                 lambda: catalogue.add_view("cat", dot),
                 lambda: catalogue.learn_many([sample("coffee.pgm"), dot], progress=False)):
        with pytest.raises(tavorin.UsageError, match="has no keypoints"):
            call()
    assert state(catalogue) == before
    # Nothing to find in it, and nothing wrong with that.
    assert catalogue.find(dot) == []
    assert len(tavorin.extract(dot)) == 0


def test_a_missing_file_is_a_file_not_found_error(catalogue, tmp_path):
    before = state(catalogue)
    missing = str(tmp_path / "missing.png")
    for call in (lambda: catalogue.learn(missing), lambda: catalogue.find(missing),
                 lambda: tavorin.extract(missing), lambda: catalogue.add_view("cat", missing),
                 lambda: catalogue.learn_many([sample("coffee.pgm"), missing], progress=False),
                 lambda: tavorin.Catalogue(tmp_path / "none.db", create=False),
                 lambda: tavorin.import_text(tmp_path / "none.txt")):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert isinstance(e.value, tavorin.MissingFileError) and isinstance(e.value, tavorin.NotFoundError)
        assert e.value.filename is not None and e.value.filename.startswith(str(tmp_path))
    assert str(e.value) == f"no file {tmp_path / 'none.txt'} to import"
    assert state(catalogue) == before
    assert sorted(os.listdir(tmp_path)) == []


def test_a_file_that_does_not_decode_is_an_os_error(catalogue, tmp_path):
    before = state(catalogue)
    junk = tmp_path / "junk.png"
    junk.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    for image in (junk, tmp_path):
        with pytest.raises(OSError) as e:
            catalogue.learn(image)
        assert isinstance(e.value, tavorin.FileError) and not isinstance(e.value, FileNotFoundError)
        assert str(e.value).startswith(f"cannot read image '{image}': ")
    assert state(catalogue) == before


@pytest.fixture
def stored(tmp_path):
    """A catalogue file of one object, closed."""
    path = tmp_path / "objects.db"
    with tavorin.Catalogue(path) as c:
        c.learn(sample("coffee.pgm"))
    return path


def damage_header(path):
    data = bytearray(path.read_bytes())
    data[100:160] = b"X" * 60
    path.write_bytes(bytes(data))


def foreign(path):
    path.write_bytes(b"no catalogue at all\n" * 50)


def text_database(path):
    with tavorin.Catalogue() as c:
        c.learn(sample("coffee.pgm"))
        tavorin.export_text(c, path)


@pytest.mark.parametrize("damage", [damage_header, foreign, text_database])
def test_a_damaged_catalogue_is_a_database_error_and_stays_as_it_was(stored, damage):
    damage(stored)
    before = stored.read_bytes()
    with pytest.raises(tavorin.DatabaseError) as e:
        with tavorin.Catalogue(stored) as c:
            c.objects
    assert isinstance(e.value, tavorin.DamagedError) and e.value.kind == "damaged"
    assert str(stored) in str(e.value)
    assert stored.read_bytes() == before
    assert sorted(os.listdir(stored.parent)) == ["objects.db"]


def test_a_catalogue_held_by_another_writer_is_busy(stored):
    with tavorin.Catalogue(stored, busy_timeout=0.2) as c:
        before = state(c)
        holder = sqlite3.connect(stored, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        try:
            with pytest.raises(tavorin.BusyError) as e:
                c.rename("coffee", "tea")
            assert isinstance(e.value, tavorin.DatabaseError) and e.value.kind == "busy"
        finally:
            holder.execute("ROLLBACK")
            holder.close()
        assert state(c) == before


def test_conflicts_name_the_way_out(catalogue):
    before = state(catalogue)
    with pytest.raises(tavorin.ConflictError, match=r"already known as object 0 \"cat\" "
                                                    r"\(pass allow_duplicate=True to learn it anyway\)"):
        catalogue.learn(sample("cat.pgm"))
    with pytest.raises(tavorin.ConflictError, match="already named 'cat'"):
        catalogue.learn(sample("coffee.pgm"), name="cat")
    assert state(catalogue) == before
    assert catalogue.learn(sample("cat.pgm"), allow_duplicate=True).name == "cat-2"


BAD_REQUESTS = [
    ("unknown object", lambda c: c.forget("dog"), tavorin.NotFoundError, "no object named 'dog'"),
    ("unknown ID", lambda c: c.forget(7), tavorin.NotFoundError, "no object with ID 7"),
    ("unknown model", lambda c: c.forget_model("cat", 3), tavorin.NotFoundError, "has no model with ID 3"),
    ("not learned", lambda c: c.forget_view("cat", sample("coffee.pgm")), tavorin.NotFoundError,
     "coffee.pgm was not learned into object 0"),
    ("empty name", lambda c: c.rename("cat", ""), tavorin.UsageError, "must not be empty"),
    ("line end", lambda c: c.rename("cat", "a\nb"), tavorin.UsageError, "line end"),
    ("ID-like name", lambda c: c.rename("cat", "#3"), tavorin.UsageError, "names an ID"),
    ("bad reference", lambda c: c.forget(2.5), tavorin.UsageError, "named by its ID"),
    ("empty reference", lambda c: c.forget(""), tavorin.UsageError, "empty object reference"),
    ("probability", lambda c: c.parameters.__setitem__("prob_of_match", 1.5), tavorin.UsageError,
     "between 0 and 1"),
    ("threshold", lambda c: c.parameters.__setitem__("error_threshold", float("nan")), tavorin.UsageError,
     "finite"),
    ("channels", lambda c: c.find(sample("cat.pgm"), channels="rbg"), tavorin.UsageError, "'rgb' or 'bgr'"),
    ("threads", lambda c: tavorin.extract(sample("cat.pgm"), threads=0), tavorin.UsageError, "from 1 to 1024"),
    ("threads type", lambda c: tavorin.Catalogue(threads="4"), tavorin.UsageError, "from 1 to 1024"),
    ("busy timeout", lambda c: tavorin.Catalogue(busy_timeout=-1), tavorin.UsageError, "busy_timeout"),
]


@pytest.mark.parametrize("name,call,error,why", BAD_REQUESTS, ids=[c[0] for c in BAD_REQUESTS])
def test_a_bad_request_is_its_documented_error_and_changes_nothing(catalogue, name, call, error, why):
    before = state(catalogue)
    with pytest.raises(error, match=why):
        call(catalogue)
    assert state(catalogue) == before


def test_unknown_parameters_are_key_errors(catalogue):
    with pytest.raises(KeyError):
        catalogue.parameters["probOfMatch"] = 0.5
    with pytest.raises(KeyError):
        catalogue.parameters["nothing"]
    with pytest.raises(TypeError):
        del catalogue.parameters["prob_of_match"]


def test_a_closed_catalogue_says_so(catalogue):
    catalogue.close()
    assert catalogue.closed and catalogue.path is None
    for call in (lambda: catalogue.objects, lambda: catalogue.find(sample("cat.pgm")),
                 lambda: catalogue.learn(sample("cat.pgm"))):
        with pytest.raises(tavorin.UsageError, match="the catalogue is closed"):
            call()
    catalogue.close()


def test_every_kind_has_its_class():
    kinds = {tavorin.UsageError: "usage", tavorin.NotFoundError: "not found", tavorin.ConflictError: "conflict",
             tavorin.BusyError: "busy", tavorin.DamagedError: "damaged",
             tavorin.ExtractionError: "extraction failed", tavorin.FileError: "i/o",
             tavorin.MissingFileError: "not found"}
    for cls, kind in kinds.items():
        assert issubclass(cls, tavorin.Error) and cls.kind == kind
    assert issubclass(tavorin.FileError, OSError) and issubclass(tavorin.MissingFileError, FileNotFoundError)
    assert issubclass(tavorin.UsageError, ValueError) and issubclass(tavorin.NotFoundError, LookupError)
