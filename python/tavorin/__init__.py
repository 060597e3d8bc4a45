"""Tavorin for Python: learn objects from images and find them in others.

    import tavorin
    with tavorin.Catalogue("objects.db") as catalogue:
        catalogue.learn("samples/coffee.pgm")
        for answer in catalogue.find(image):    # a numpy array or a path
            print(answer.object_name, answer.corners)

Images are 2-D uint8 numpy arrays (grey), 3-D uint8 arrays with the
channels last (grey, grey and alpha, RGB or RGBA; ``channels="bgr"`` for
OpenCV's BGR and BGRA), or paths of PGM, PNG or JPEG files. See the stubs
(__init__.pyi) for every name.
"""

from __future__ import annotations

import collections.abc
import os
import sys
import time
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence

from . import _tavorin
from ._errors import (BusyError, ConflictError, DamagedError, DatabaseError, Error, ExtractionError,
                      FileError, MissingFileError, NotFoundError, UsageError)
from ._records import (Answer, CopiedObjects, ForgottenView, Keypoints, Model, ModelResult, Object,
                       Pose, ViewResult)

__version__: str = _tavorin.__version__

__all__ = [
    "Answer", "BusyError", "Catalogue", "ConflictError", "CopiedObjects", "DamagedError",
    "DatabaseError", "Error", "ExtractionError", "FileError", "ForgottenView", "Keypoints",
    "MissingFileError", "Model", "ModelResult", "NotFoundError", "Object", "Parameters", "Pose", "UsageError", "ViewResult",
    "export_text", "extract", "import_text", "messages", "verbose",
]

extract = _tavorin.extract
verbose = _tavorin.verbose
messages = _tavorin.messages

# The catalogue's parameter names, by the names Python uses.
_PARAMETERS = {"prob_of_match": "probOfMatch", "error_threshold": "errorThreshold"}


class Parameters(collections.abc.MutableMapping):
    """The catalogue's matching parameters as a live mapping:
    ``prob_of_match`` (0 to 1, default 0.9) and ``error_threshold`` (at
    least 0, default 16). Reading reads the catalogue; setting stores the
    value in it at once. Keys cannot be deleted or added."""

    def __init__(self, catalogue: Catalogue) -> None:
        self._catalogue = catalogue

    def _values(self) -> dict:
        probability, error = self._catalogue._parameters()
        return {"prob_of_match": probability, "error_threshold": error}

    def __getitem__(self, key: str) -> float:
        return self._values()[key]

    def __setitem__(self, key: str, value: float) -> None:
        if key not in _PARAMETERS:
            raise KeyError(key)
        self._catalogue._set_parameter(_PARAMETERS[key], float(value))

    def __delitem__(self, key: str) -> None:
        raise TypeError("the catalogue's parameters cannot be deleted")

    def __iter__(self) -> Iterator[str]:
        return iter(_PARAMETERS)

    def __len__(self) -> int:
        return len(_PARAMETERS)

    def __repr__(self) -> str:
        return f"Parameters({self._values()})"


class _Counter:
    """The progress of learn_many on standard error when tqdm is missing."""

    def __init__(self, total: int) -> None:
        self.total, self.done, self.start = total, 0, time.monotonic()

    def update(self, n: int = 1) -> None:
        self.done += n
        sys.stderr.write(f"\rtavorin: learned {self.done} of {self.total} images "
                         f"({time.monotonic() - self.start:.1f} s)")
        if self.done >= self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()

    def close(self) -> None:
        if self.done < self.total:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _progress_bar(total: int) -> Any:
    try:
        from tqdm import tqdm
    except ImportError:
        return _Counter(total)
    return tqdm(total=total, unit="image", desc="learning")


class Catalogue(_tavorin.Catalogue):
    """A catalogue of learned objects: the SQLite file the tavorin command
    uses (created when missing, unless ``create=False``), or, with no path,
    one in memory. A context manager (closed on leaving). One catalogue may
    be used by many threads at once."""

    def __enter__(self) -> Catalogue:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def parameters(self) -> Parameters:
        return Parameters(self)

    def learn_many(self, images: Iterable[Any], names: Optional[Sequence[str]] = None,
                   progress: bool | Callable[[int, float], None] = True, *,
                   allow_duplicate: bool = False, channels: str = "rgb") -> list[Object]:
        if isinstance(images, (str, bytes, os.PathLike)):
            raise UsageError("learn_many takes a list of images; use learn for one")
        if isinstance(names, (str, bytes)):
            raise UsageError("names is a list of names, one per image")
        images = list(images)
        if callable(progress):
            return self._learn_many(images, names, allow_duplicate, channels, progress)
        bar = _progress_bar(len(images)) if progress else None
        try:
            return self._learn_many(images, names, allow_duplicate, channels,
                                    (lambda index, seconds: bar.update(1)) if bar else None)
        finally:
            if bar is not None:
                bar.close()


def export_text(catalogue: Catalogue, path: str | os.PathLike) -> None:
    catalogue.export_text(path)


def import_text(path: str | os.PathLike, catalogue: Optional[Catalogue] = None) -> Catalogue:
    target = Catalogue() if catalogue is None else catalogue
    target.import_text(path)
    return target
