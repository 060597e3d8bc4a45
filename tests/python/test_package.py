"""The package's operations end to end: changes and what the listing shows of
them, learn_many (one index build, its progress, stopping it), the library's
messages kept unless verbose, text databases, and stubs for every public
name."""

import ast
import inspect
import os
import sys

import numpy
import pytest

import tavorin
from conftest import FIVE, read_pgm, sample


def test_changes_show_in_the_listing(scene):
    with tavorin.Catalogue() as c:
        cat = c.learn(sample("cat.pgm"))
        assert (cat.id, cat.name, cat.images, len(cat.models)) == (0, "cat", 1, 1)
        assert cat.models[0].image_size == (300, 265) and cat.keypoints == cat.models[0].keypoints > 500
        coffee = c.learn(read_pgm(sample("coffee.pgm")))
        assert coffee.name == "array"

        # The cat again, turned: it fits the model, so it is merged.
        view = c.add_view(cat, numpy.rot90(read_pgm(sample("cat.pgm"))))
        assert view.merged and view.model_id == 0 and view.error < 3.2
        assert abs(view.pose.scale - 1) < 0.01 and abs(abs(view.pose.orientation) - numpy.pi / 2) < 0.01
        added = c.add_model("cat", sample("coffee.pgm"), allow_duplicate=True)
        assert (added.object_id, added.model_id) == (0, 1)
        c.rename(0, "kitty")
        c.rename("kitty", "cup view", model=1)
        assert [(m.id, m.name, m.images) for m in c.objects[0].models] == \
            [(0, "model_unnamed", 2), (1, "cup view", 1)]

        taken = c.forget_view("kitty", numpy.rot90(read_pgm(sample("cat.pgm"))))
        assert taken.merged and taken.model_id == 0 and taken.keypoints == view.keypoints
        c.forget_model("kitty", "cup view")
        assert [(o.name, o.images, o.keypoints) for o in c.objects] == \
            [("kitty", 1, cat.keypoints), ("array", 1, coffee.keypoints)]
        c.forget(coffee)
        assert [a.object_name for a in c.find(scene)] == ["kitty"]

        c.parameters["error_threshold"] = 4
        c.parameters.update(prob_of_match=0.5)
        assert dict(c.parameters) == {"prob_of_match": 0.5, "error_threshold": 4.0}
    assert c.closed


def rebuilds():
    return sum(line.startswith("Rebuilding with") for line in tavorin.messages())


def test_learn_many_builds_the_index_once():
    tavorin.messages()
    seen = []
    learned = tavorin.Catalogue().learn_many([sample(n + ".pgm") for n in FIVE],
                                             progress=lambda i, s: seen.append(i))
    assert [o.name for o in learned] == FIVE
    assert seen == [0, 1, 2, 3, 4]
    assert rebuilds() == 1
    # One at a time, each learn searches the index as the one before left it.
    one_by_one = tavorin.Catalogue()
    for n in FIVE:
        one_by_one.learn(sample(n + ".pgm"))
    assert rebuilds() == len(FIVE)


@pytest.mark.parametrize("at", [0, 2, 4])
def test_a_progress_that_raises_stops_learn_many_and_nothing_is_learned(at):
    c = tavorin.Catalogue()
    seen = []

    def stop(index, seconds):
        seen.append(index)
        if index == at:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        c.learn_many([sample(n + ".pgm") for n in FIVE], progress=stop)
    assert seen == list(range(at + 1))
    assert c.objects == []
    assert len(c.learn_many([sample("cat.pgm")], progress=False)) == 1


def test_progress_is_a_counter_without_tqdm(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    tavorin.Catalogue().learn_many([sample("cat.pgm"), sample("coffee.pgm")])
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err.endswith("learned 2 of 2 images (" + captured.err.rsplit("(", 1)[1])
    assert "learned 1 of 2 images" in captured.err


def test_progress_is_a_tqdm_bar_when_tqdm_is_there(capsys):
    pytest.importorskip("tqdm")
    tavorin.Catalogue().learn_many([sample("cat.pgm"), sample("coffee.pgm")])
    captured = capsys.readouterr()
    assert captured.out == "" and "learning" in captured.err and "2/2" in captured.err


def test_the_librarys_messages_are_kept_unless_verbose(capfd):
    tavorin.messages()
    c = tavorin.Catalogue()
    c.learn(sample("cat.pgm"))
    assert capfd.readouterr() == ("", "")
    assert "Rebuilding with 0 keys.." in tavorin.messages()
    assert tavorin.messages() == []
    assert tavorin.verbose(True) is False
    try:
        assert tavorin.verbose() is True
        c.learn(sample("coffee.pgm"))
        out = capfd.readouterr().out
        assert "Rebuilding with 979 keys..\n" in out
        assert "Rebuilding with 979 keys.." in tavorin.messages()
    finally:
        tavorin.verbose(False)


def test_a_text_database_round_trip_keeps_the_answers(tmp_path, five, scene):
    text = tmp_path / "objects.txt"
    tavorin.export_text(five, text)
    copy = tavorin.import_text(text)
    assert copy.path is None
    assert [(o.id, o.name, o.keypoints) for o in copy.objects] == \
        [(o.id, o.name, o.keypoints) for o in five.objects]
    assert [(a.object_name, a.scale, a.support) for a in copy.find(scene)] == \
        [(a.object_name, a.scale, a.support) for a in five.find(scene)]
    with pytest.raises(tavorin.ConflictError):
        copy.import_text(text)
    into = tavorin.Catalogue(tmp_path / "copy.db")
    assert tavorin.import_text(os.fspath(text), into) is into
    assert len(into.objects) == len(FIVE)


def test_a_catalogue_file_is_the_commands(tmp_path):
    path = tmp_path / "objects.db"
    with tavorin.Catalogue(path) as c:
        assert c.path == str(path) and repr(c) == f"<tavorin.Catalogue {str(path)!r}>"
        c.learn(sample("cat.pgm"))
    with tavorin.Catalogue(str(path), create=False) as again:
        assert [o.name for o in again.objects] == ["cat"]
    assert repr(tavorin.Catalogue()) == "<tavorin.Catalogue in memory>"


def test_the_stubs_cover_every_public_name():
    with open(os.path.join(os.path.dirname(tavorin.__file__), "__init__.pyi")) as f:
        tree = ast.parse(f.read())
    stubs = {n.name: n for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    ours = {n for n in dir(tavorin) if not n.startswith("_")
            and getattr(getattr(tavorin, n), "__module__", "").startswith("tavorin")}
    assert ours == set(tavorin.__all__)
    for name in tavorin.__all__:
        assert ast.get_docstring(stubs[name]) or name == "Catalogue" and ast.get_docstring(tree), name
        value = getattr(tavorin, name)
        if not inspect.isclass(value):
            continue
        members = {m.name for m in stubs[name].body if isinstance(m, ast.FunctionDef)}
        members |= {m.target.id for m in stubs[name].body if isinstance(m, ast.AnnAssign)}
        public = set(getattr(value, "__dataclass_fields__", ()))
        for cls in value.__mro__:
            if cls.__module__.startswith("tavorin"):
                public |= {m for m in vars(cls) if not m.startswith("_")}
        assert public - {"kind"} <= members, (name, public - members)
