"""The records tavorin's operations give back: plain, frozen values. Their
numpy arrays are read-only; two records are equal when every field is."""

from __future__ import annotations

import dataclasses
from typing import Optional, Tuple

import numpy


class _Record:
    """Field-wise equality that compares arrays by their values."""

    __slots__ = ()

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        for f in dataclasses.fields(self):
            a, b = getattr(self, f.name), getattr(other, f.name)
            if isinstance(a, numpy.ndarray) or isinstance(b, numpy.ndarray):
                if not (isinstance(a, numpy.ndarray) and isinstance(b, numpy.ndarray)
                        and a.dtype == b.dtype and numpy.array_equal(a, b)):
                    return False
            elif a != b:
                return False
        return True

    __hash__ = None  # type: ignore[assignment]


@dataclasses.dataclass(frozen=True, eq=False)
class Model(_Record):
    """One model (view) of an object. ``image_size`` is the (width, height)
    of the image that set the model's frame, None when not known."""

    id: int
    name: str
    images: int
    keypoints: int
    keygroups: int
    image_size: Optional[Tuple[int, int]]


@dataclasses.dataclass(frozen=True, eq=False)
class Object(_Record):
    """A learned object with its models; ``images`` and ``keypoints`` are
    summed over the models."""

    id: int
    name: str
    images: int
    keypoints: int
    models: Tuple[Model, ...]


@dataclasses.dataclass(frozen=True, eq=False)
class Pose(_Record):
    """A similarity from a model's frame to an image: a model point (X, Y)
    maps to x = s cos(o) X - s sin(o) Y + tx, y = s sin(o) X + s cos(o) Y + ty,
    with s = ``scale``, o = ``orientation`` (radians) and (tx, ty) =
    ``translation`` (pixels; X and x the column, Y and y the row)."""

    scale: float
    orientation: float
    translation: Tuple[float, float]


@dataclasses.dataclass(frozen=True, eq=False)
class ViewResult(_Record):
    """What add_view did with an image: ``merged`` into the model
    ``model_id`` (then ``error`` is the fit error, ``probability`` the
    probability of match and ``pose`` maps the model's frame to the image),
    or added as the new model ``model_id`` (those three None)."""

    object_id: int
    model_id: int
    model_name: str
    merged: bool
    keypoints: int
    image: str
    error: Optional[float]
    probability: Optional[float]
    pose: Optional[Pose]


@dataclasses.dataclass(frozen=True, eq=False)
class ModelResult(_Record):
    """The model add_model made from an image."""

    object_id: int
    model_id: int
    model_name: str
    keypoints: int
    image: str


@dataclasses.dataclass(frozen=True, eq=False)
class ForgottenView(_Record):
    """What forget_view took out: the image's ``keypoints`` from the model
    ``model_id``; when the view had been merged, its fit ``error`` and
    ``pose`` (else None)."""

    object_id: int
    model_id: int
    image: str
    keypoints: int
    merged: bool
    error: Optional[float]
    pose: Optional[Pose]


@dataclasses.dataclass(frozen=True, eq=False)
class Answer(_Record):
    """One object instance found in an image.

    ``probability`` is model matching's probability of match, ``error`` the
    similarity's least-squares fit error (pixels), ``score`` -log10 of the
    chance that the support arose by accident (above 2: a chance below 1 %).
    ``scale``, ``orientation`` (radians) and ``translation`` (x, y) are the
    similarity from the model's frame to the image (see Pose); ``inliers``
    the pairs supporting it, ``support`` the pairs supporting the outline's
    transform after refinement. ``homography`` (3 x 3, row-major, model
    frame to image: (X, Y) -> ((h00 X + h01 Y + h02) / w, (h10 X + h11 Y +
    h12) / w), w = h20 X + h21 Y + h22) is the refined plane homography when
    ``outline`` is "homography", the similarity's matrix when it is
    "similarity". ``corners`` (4 x 2: x, y) is ``model_box`` (left, top,
    right, bottom, model frame) mapped into the image: top-left, top-right,
    bottom-right, bottom-left, clockwise on screen; draw it with
    cv2.polylines. ``image_size`` is the (width, height) of the model's
    training image (None when not known), ``merged`` how many other matches
    of this instance were merged into it, ``support_points`` the supporting
    keypoints (N x 4: x, y, sigma, orientation) when find was asked for
    them, else None."""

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
    outline: str
    homography: numpy.ndarray
    corners: numpy.ndarray
    model_box: Tuple[float, float, float, float]
    image_size: Optional[Tuple[int, int]]
    merged: int
    support_points: Optional[numpy.ndarray]

    def __repr__(self) -> str:
        return (f"Answer(object {self.object_id} {self.object_name!r}, model {self.model_id} "
                f"{self.model_name!r}, probability {self.probability:.6f}, score {self.score:.1f}, "
                f"scale {self.scale:.4f}, orientation {self.orientation:.4f}, translation "
                f"({self.translation[0]:.2f}, {self.translation[1]:.2f}), {self.support} support, "
                f"{self.outline})")


@dataclasses.dataclass(frozen=True, eq=False)
class CopiedObjects(_Record):
    """What Catalogue.copy_objects wrote into the new catalogue ``path``:
    its objects, models and keypoints, and ``outside_links``, the keygroup
    links (made when a model was added to an object) to objects that were
    not copied, which the copy keeps but passes over when it loads."""

    path: str
    objects: int
    models: int
    keypoints: int
    outside_links: int


@dataclasses.dataclass(frozen=True, eq=False)
class Keypoints(_Record):
    """The keypoints of an image in extraction order: ``positions`` (N x 4
    float32: x, y, sigma in pixels, orientation in radians) and
    ``descriptors`` (N x 128 uint8), the records of the sift command."""

    positions: numpy.ndarray
    descriptors: numpy.ndarray

    def __len__(self) -> int:
        return int(self.positions.shape[0])

    def __repr__(self) -> str:
        return f"Keypoints({len(self)} keypoints)"
