"""Tavorin for Python: learn objects from images and find them in others.

Images (``Image`` below) are:
- a 2-D numpy array of uint8, rows by columns, 0 black to 255 white, any
  strides (read in place when C-contiguous, else copied);
- a 3-D numpy array of uint8 with the channels last: 1 (grey), 2 (grey and
  alpha: the grey is taken), 3 or 4 (colour, alpha dropped). Colour is
  reduced to grey as the tavorin command reduces a colour PNG file:
  (77 R + 150 G + 29 B) >> 8. Channels are read as RGB (numpy, PIL,
  scikit-image, matplotlib); pass ``channels="bgr"`` for OpenCV's BGR/BGRA;
- a path (str, bytes or os.PathLike) of a PGM, PNG or JPEG file, decoded as
  the tavorin command decodes it (colour to grey, 16-bit samples scaled, a
  JPEG turned upright by its EXIF orientation).
Any other array (float, int16, bool, 1-D, 4-D, empty, more than 2^28 pixels)
raises UsageError (a ValueError). A missing file raises MissingFileError (a
FileNotFoundError), a file that does not decode FileError (an OSError).

Exceptions: every failure is an ``Error`` with the library's message and
the kind of failure (``kind``). One class per kind:
- UsageError (also ValueError): the request is wrong (image, name,
  reference, parameter, argument; a closed catalogue);
- NotFoundError (also LookupError): no such object or model;
  MissingFileError (also FileNotFoundError): no such file;
- ConflictError: a name taken, an image already known, an import into a
  catalogue that is not empty;
- DatabaseError, as BusyError (another writer held the catalogue past the
  busy timeout) or DamagedError (the file is damaged or not a catalogue);
- ExtractionError: keypoint extraction failed;
- FileError (also OSError): the file system or the memory failed.
A failed call changes nothing in the catalogue.

Threads: extraction and matching run without the GIL, so calls on other
threads go on meanwhile; one Catalogue may be used by many threads at once
(finds run side by side and give the answers they give alone; changes take
turns). Messages: the library's progress and diagnostic text is kept, not
printed (``messages()``), unless ``verbose(True)``.
"""

import os
from typing import (Callable, Iterable, Iterator, Literal, MutableMapping, Optional, Sequence,
                    Tuple, Union)

import numpy
import numpy.typing

Image = Union[numpy.typing.ArrayLike, str, bytes, os.PathLike]
ObjectRef = Union[int, str, "Object"]
ModelRef = Union[int, str, "Model"]
Channels = Literal["rgb", "bgr"]
KeypointsLike = Union["Keypoints", Tuple[numpy.typing.ArrayLike, numpy.typing.ArrayLike]]

__version__: str


class Error(Exception):
    """Base of every exception tavorin raises; ``kind`` is the kind of
    failure in the library's words ("usage", "not found", "conflict",
    "busy", "damaged", "extraction failed", "i/o")."""

    kind: str


class UsageError(Error, ValueError):
    """The request itself is wrong: an array that is not an 8-bit image (or
    an image without keypoints, to learn), a bad name, reference, parameter
    value or argument, a closed catalogue."""


class NotFoundError(Error, LookupError):
    """No such object or model in the catalogue, or an image that was not
    learned into the object (forget_view)."""


class MissingFileError(NotFoundError, FileNotFoundError):
    """A file that does not exist: an image, a catalogue opened with
    ``create=False``, a text database to import; ``filename`` names it."""


class ConflictError(Error):
    """A name already taken, an image the catalogue already knows (learn and
    add_model without ``allow_duplicate``), an import into a catalogue that
    is not empty."""


class DatabaseError(Error):
    """The catalogue file cannot be used: busy or damaged. The file is left
    as it was."""


class BusyError(DatabaseError):
    """Another writer (another process, or another Catalogue on the same
    file) held the catalogue longer than the busy timeout."""


class DamagedError(DatabaseError):
    """The catalogue file, or a text database to import, is damaged or not
    one of ours (a text database opened as a catalogue, an empty or foreign
    file). Nothing was changed."""


class ExtractionError(Error):
    """Keypoint extraction failed on an image (out of memory for it)."""


class FileError(Error, OSError):
    """The file system or the memory failed, or an image file could not be
    read or decoded; ``filename`` names the file when one is concerned."""


class Model:
    """One model (view) of an object. ``image_size`` is the (width, height)
    of the image that set the model's frame, None when not known."""

    id: int
    name: str
    images: int
    keypoints: int
    keygroups: int
    image_size: Optional[Tuple[int, int]]


class Object:
    """A learned object with its models; ``images`` and ``keypoints`` are
    summed over the models."""

    id: int
    name: str
    images: int
    keypoints: int
    models: Tuple[Model, ...]


class Pose:
    """A similarity from a model's frame to an image: a model point (X, Y)
    maps to x = s cos(o) X - s sin(o) Y + tx, y = s sin(o) X + s cos(o) Y + ty
    with s = ``scale``, o = ``orientation`` (radians), (tx, ty) =
    ``translation`` (pixels; X and x the column, Y and y the row)."""

    scale: float
    orientation: float
    translation: Tuple[float, float]


class ViewResult:
    """What add_view did: ``merged`` into the model ``model_id`` (``error``
    the fit error, ``probability`` the probability of match, ``pose`` the
    model's frame to the image), or added as the new model ``model_id``
    (those three None)."""

    object_id: int
    model_id: int
    model_name: str
    merged: bool
    keypoints: int
    image: str
    error: Optional[float]
    probability: Optional[float]
    pose: Optional[Pose]


class ModelResult:
    """The model add_model made from an image."""

    object_id: int
    model_id: int
    model_name: str
    keypoints: int
    image: str


class ForgottenView:
    """What forget_view took out: the image's ``keypoints`` from the model
    ``model_id``; ``error`` and ``pose`` when the view had been merged."""

    object_id: int
    model_id: int
    image: str
    keypoints: int
    merged: bool
    error: Optional[float]
    pose: Optional[Pose]


class Answer:
    """One object instance found in an image; find gives them best first
    (most probable, then most support, then lowest fit error), one per
    instance.

    - ``probability``: model matching's probability of match (0 to 1);
    - ``score``: -log10 of the chance that the support arose by accident
      (above 2: a chance below 1 %);
    - ``error``: the similarity's least-squares fit error, pixels;
    - ``scale``, ``orientation`` (radians), ``translation`` (x, y): the
      similarity from the model's frame to the image (see Pose);
    - ``inliers``: pairs supporting the similarity; ``support``: pairs
      supporting the outline's transform after refinement;
    - ``outline``: "homography" when a plane homography was refined,
      "similarity" when the similarity's outline stands;
    - ``homography``: 3 x 3 float64, row-major, model frame to image:
      (X, Y) -> ((h00 X + h01 Y + h02) / w, (h10 X + h11 Y + h12) / w),
      w = h20 X + h21 Y + h22 (the similarity's matrix for "similarity");
    - ``corners``: 4 x 2 float64 (x, y), ``model_box`` mapped into the
      image: top-left, top-right, bottom-right, bottom-left (clockwise on
      screen); ``corners.round().astype(numpy.int32)`` suits cv2.polylines;
    - ``model_box``: (left, top, right, bottom) in the model's frame: its
      training image, or the box of its keypoints when that is not known;
    - ``image_size``: (width, height) of the model's training image, or None;
    - ``merged``: other matches of this instance merged into this one;
    - ``support_points``: N x 4 float64 (x, y, sigma, orientation) of the
      supporting keypoints when find(support=True), else None.
    Arrays are read-only. Answers are equal when every field is."""

    object_id: int
    object_name: str
    model_id: int
    model_name: str
    probability: float
    score: float
    error: float
    scale: float
    orientation: float
    translation: Tuple[float, float]
    inliers: int
    support: int
    outline: Literal["homography", "similarity"]
    homography: numpy.ndarray
    corners: numpy.ndarray
    model_box: Tuple[float, float, float, float]
    image_size: Optional[Tuple[int, int]]
    merged: int
    support_points: Optional[numpy.ndarray]


class CopiedObjects:
    """What Catalogue.copy_objects wrote into the new catalogue ``path``:
    its objects, models and keypoints, and ``outside_links``, the keygroup
    links (made when a model was added to an object) to objects that were
    not copied, which the copy keeps but passes over when it loads."""

    path: str
    objects: int
    models: int
    keypoints: int
    outside_links: int


class Keypoints:
    """An image's keypoints in extraction order, the records of the sift
    command: ``positions`` N x 4 float32 (x, y, sigma in pixels, orientation
    in radians) and ``descriptors`` N x 128 uint8. len() is N."""

    positions: numpy.ndarray
    descriptors: numpy.ndarray

    def __len__(self) -> int: ...


class Parameters(MutableMapping[str, float]):
    """The catalogue's matching parameters as a live mapping:
    ``prob_of_match`` (0 to 1, default 0.9: the probability a match must
    reach) and ``error_threshold`` (at least 0, default 16: the largest fit
    error). Reading reads the catalogue; setting stores the value at once
    (UsageError when out of range, KeyError for another name)."""

    def __getitem__(self, key: str) -> float: ...
    def __setitem__(self, key: str, value: float) -> None: ...
    def __delitem__(self, key: str) -> None: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...


class Catalogue:
    """A catalogue of learned objects: the SQLite file the tavorin command
    uses, or one in memory (``path=None``).

    ``create=False`` refuses a missing file (MissingFileError) instead of
    creating it. ``threads`` is the threads of each extraction (None: every
    core; results are the same for any count; 1 suits many finds on
    threads of their own). A change waits up to ``busy_timeout`` seconds for
    another writer, then raises BusyError. A damaged file, a text database
    or a foreign file raises DamagedError and is left as it was.

    A context manager: leaving the block closes it. Objects and models are
    named by ID (int), name (str: a name first, then an ID in decimal; "#N"
    always the ID N) or their record."""

    def __init__(self, path: Union[str, bytes, os.PathLike, None] = None, *, create: bool = True,
                 threads: Optional[int] = None, busy_timeout: float = 30.0) -> None: ...
    def __enter__(self) -> "Catalogue": ...
    def __exit__(self, *exc: object) -> None: ...

    @property
    def path(self) -> Optional[str]:
        """The file, None in memory or once closed."""

    @property
    def closed(self) -> bool: ...

    def close(self) -> None:
        """Closes the catalogue; later calls raise UsageError. Calls still
        running on other threads finish first on their own."""

    def learn(self, image: Image, name: Optional[str] = None, allow_duplicate: bool = False, *,
              channels: Channels = "rgb") -> Object:
        """Learns the image as a new object with one model, named ``name``
        or after its file ("cat.png" gives "cat"; an array: "array"), a
        suffix "-2", "-3"... added to a derived name that is taken.
        ConflictError when an object already matches the image (fit error at
        most 3.2) unless ``allow_duplicate``, or when ``name`` is taken;
        UsageError for an image without keypoints."""

    def learn_many(self, images: Iterable[Image], names: Optional[Sequence[str]] = None,
                   progress: Union[bool, Callable[[int, float], None]] = True, *,
                   allow_duplicate: bool = False, channels: Channels = "rgb") -> list[Object]:
        """Learns each image as a new object in one change (all or none;
        arrays are named "array 1", "array 2"... unless ``names`` gives one
        name per image), with the duplicate check of learn, also between
        the images given. The index is rebuilt once, not per image.
        ``progress``: True shows a progress bar on standard error (tqdm when
        installed, else a counter), False none, a callable is called as
        progress(index, seconds) after each image is extracted. An
        exception from it, or Ctrl-C, stops the call and learns nothing."""

    def add_view(self, object: ObjectRef, image: Image, *, channels: Channels = "rgb") -> ViewResult:
        """Merges the image into the object's best-fitting model when it
        fits with an error of at most 3.2, else adds it as a new model."""

    def add_model(self, object: ObjectRef, image: Image, *, allow_duplicate: bool = False,
                  channels: Channels = "rgb") -> ModelResult:
        """Adds the image as a new model of the object (with the duplicate
        check of learn)."""

    def forget(self, object: ObjectRef) -> None:
        """Removes the object with everything learned into it."""

    def forget_model(self, object: ObjectRef, model: ModelRef) -> None:
        """Removes one model of the object."""

    def forget_view(self, object: ObjectRef, image: Image, *, channels: Channels = "rgb") -> ForgottenView:
        """Takes out what the image contributed to the object (the training
        image with the same keypoints). NotFoundError when it was not learned
        into the object."""

    def rename(self, object: ObjectRef, name: str, *, model: Optional[ModelRef] = None) -> None:
        """Names the object, or its model ``model``. Names are unique among
        objects and among an object's models, hold no line end, at most 2047
        bytes, and are not "#" and a number (UsageError, ConflictError)."""

    @property
    def objects(self) -> list[Object]:
        """Every object with its models, in the order learned."""

    @property
    def parameters(self) -> Parameters: ...

    def find(self, image: Image, object: Optional[ObjectRef] = None, *, channels: Channels = "rgb",
             support: bool = False) -> list[Answer]:
        """The objects (or only ``object``) found in the image, best first,
        one answer per instance: the answers of ``tavorin --json find``.
        ``support=True`` fills each answer's ``support_points``."""

    def find_keypoints(self, keypoints: KeypointsLike, object: Optional[ObjectRef] = None, *,
                       support: bool = False) -> list[Answer]:
        """find for keypoints extracted already: a Keypoints record of
        extract (whose answers equal those of find on its image), or a pair
        (positions N x 4, descriptors N x 128) of real numbers. Positions
        and sigma within 2^30 (sigma above 0), orientations within 8
        radians, descriptor values within 2^20, all finite (UsageError
        otherwise)."""

    def load(self) -> int:
        """Loads the knowledge base and builds its index now rather than at
        the first find; the number of keypoints stored."""

    def copy_objects(self, objects: Iterable[ObjectRef], path: Union[str, os.PathLike]) -> CopiedObjects:
        """Copies the objects, with their models and everything learned into
        them, into a new catalogue file, keeping their IDs, with this
        catalogue's parameters and ID counters (the copy never gives an ID
        this one gave). Stored images are not copied. The file appears
        whole or not at all; an existing one is left as it is
        (ConflictError); NotFoundError for an object that is not here."""

    def export_text(self, path: Union[str, os.PathLike]) -> None:
        """Writes the whole catalogue as the service's text database file."""

    def import_text(self, path: Union[str, os.PathLike]) -> None:
        """Reads a text database into this catalogue, which must hold no
        objects (ConflictError); a damaged file is refused whole
        (DamagedError)."""


def extract(image: Image, threads: Optional[int] = None, *, channels: Channels = "rgb") -> Keypoints:
    """The image's keypoints, extracted on ``threads`` threads (None: every
    core; the result is the same for any count) with the settings the
    catalogue uses: the records the sift command writes."""


def export_text(catalogue: Catalogue, path: Union[str, os.PathLike]) -> None:
    """catalogue.export_text(path)."""


def import_text(path: Union[str, os.PathLike], catalogue: Optional[Catalogue] = None) -> Catalogue:
    """Reads a text database into ``catalogue`` (which must be empty) or
    into a new catalogue in memory, and returns it."""


def verbose(on: Optional[bool] = None) -> bool:
    """With ``on``: whether the library's messages are also printed (to
    the process's standard output and error, where the library writes
    them), returning the setting before; without: the setting."""


def messages() -> list[str]:
    """The library's messages since the last call, oldest first (at most
    the last MiB), and forgets them."""
