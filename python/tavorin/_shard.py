"""The workers' side of tavorin.distributed: the actor that holds one shard
of a sharded catalogue, and the catalogues a worker opens once for batch
recognition. Runs inside Dask worker processes; needs no Dask itself."""

from __future__ import annotations

import collections
import os
import threading
from typing import Any, Optional

import tavorin

# The searches a shard keeps between a find's two rounds; a find whose
# search was dropped (many finds at once, or a restarted actor) fails.
_KEPT_SEARCHES = 64


def shard_of(object_id: int, shards: int) -> int:
    """The shard that holds an object: its ID modulo the shard count, so an
    object's shard never changes as objects are added."""
    return object_id % shards


def memory_bytes() -> dict:
    """This process's resident memory now and at its peak (bytes), from
    /proc (0 where it is missing)."""
    out = {"resident": 0, "peak": 0}
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    out["resident"] = int(line.split()[1]) * 1024
                elif line.startswith("VmHWM:"):
                    out["peak"] = int(line.split()[1]) * 1024
    except OSError:
        pass
    return out


class SearchLostError(RuntimeError):
    """The shard no longer holds the search of a find's first round (it was
    restarted, or dropped it among many finds at once)."""


class ShardActor:
    """One shard of a sharded catalogue, held by a long-lived Dask actor:
    the shard's catalogue file, opened and loaded (knowledge base and index)
    once, when the actor is made. The coordinator (ShardedCatalogue) calls
    it; its methods run one at a time on the worker's actor thread.

    A find is two rounds: ``search`` gives each test keypoint's nearest
    squared distance here and the keypoints stored here; ``recognise`` then
    recognises the same keypoints knowing the nearest distances in the
    other shards and the keypoints stored in all of them."""

    # The catalogue's operations the coordinator routes to an object's shard.
    _ROUTED = frozenset({"learn", "add_view", "add_model", "forget", "forget_model", "forget_view",
                         "rename"})

    def __init__(self, path: Any, threads: Optional[int] = 1) -> None:
        self.path = os.fspath(path)
        self._catalogue = tavorin.Catalogue(self.path, create=False, threads=threads)
        self.stored = self._catalogue.load()
        self._searches: collections.OrderedDict = collections.OrderedDict()
        self._lock = threading.Lock()

    def ready(self) -> dict:
        """The shard's state: its file, keypoints stored, process ID and memory."""
        return {"path": self.path, "stored": self.stored, "pid": os.getpid(), **memory_bytes()}

    def search(self, token: str, positions: Any, descriptors: Any) -> tuple:
        """The first round: (nearest squared distance per keypoint, keypoints
        stored). The search is kept under ``token`` for recognise."""
        search = self._catalogue._search((positions, descriptors))
        with self._lock:
            self._searches[token] = search
            while len(self._searches) > _KEPT_SEARCHES:
                self._searches.popitem(last=False)
        return search.nearest.copy(), search.stored

    def recognise(self, token: str, nearest_elsewhere: Any, stored_keypoints: int,
                  object_id: Optional[int] = None, support: bool = False) -> list:
        """The second round: the answers of this shard's objects."""
        with self._lock:
            search = self._searches.pop(token, None)
        if search is None:
            raise SearchLostError(f"shard {self.path} no longer holds the search of this find")
        return self._catalogue._recognise(search, nearest_elsewhere, stored_keypoints, object_id,
                                          support)

    def forget_search(self, token: str) -> None:
        with self._lock:
            self._searches.pop(token, None)

    def objects(self) -> list:
        return self._catalogue.objects

    def next_object_id(self) -> int:
        return self._catalogue._next_object_id()

    def raise_next_object_id(self, at_least: int) -> int:
        return self._catalogue._raise_next_object_id(at_least)

    def parameters(self) -> dict:
        return dict(self._catalogue.parameters)

    def set_parameter(self, name: str, value: float) -> dict:
        self._catalogue.parameters[name] = value
        return dict(self._catalogue.parameters)

    def change(self, operation: str, *args: Any, **kwargs: Any) -> Any:
        """One of the catalogue's changes on this shard (learn, add_view,
        add_model, forget, forget_model, forget_view, rename); the stored
        count follows it."""
        if operation not in self._ROUTED:
            raise tavorin.UsageError(f"{operation} is not a change a shard makes")
        result = getattr(self._catalogue, operation)(*args, **kwargs)
        self.stored = self._catalogue.load()
        return result

    def memory(self) -> dict:
        return memory_bytes()

    def close(self) -> None:
        self._catalogue.close()


# Catalogues opened by this worker process for find_many, by path and
# thread count: each is opened and loaded once and kept for the next batch.
_local: dict = {}
_local_lock = threading.Lock()


def local_catalogue(path: str, threads: Optional[int]) -> tavorin.Catalogue:
    key = (path, threads)
    with _local_lock:
        catalogue = _local.get(key)
        if catalogue is None or catalogue.closed:
            catalogue = tavorin.Catalogue(path, create=False, threads=threads)
            catalogue.load()
            _local[key] = catalogue
        return catalogue


def _each_image(batch: list, work: Any, keep_errors: bool) -> list:
    """[(index, work(image) or, with keep_errors, the tavorin error)]."""
    out = []
    for index, image in batch:
        try:
            out.append((index, work(image)))
        except tavorin.Error as e:
            if not keep_errors:
                raise
            out.append((index, e))
    return out


def find_batch(path: str, threads: Optional[int], batch: list, channels: str, support: bool,
               keep_errors: bool) -> list:
    """A batch of find_many on a worker: [(index, answers or the error)]."""
    catalogue = local_catalogue(path, threads)
    return _each_image(batch, lambda image: catalogue.find(image, channels=channels,
                                                           support=support), keep_errors)


def extract_batch(threads: Optional[int], batch: list, channels: str, keep_errors: bool) -> list:
    """A batch of extractions on a worker, for find_many over a sharded
    catalogue: [(index, Keypoints or the error)]."""
    return _each_image(batch, lambda image: tavorin.extract(image, threads=threads,
                                                            channels=channels), keep_errors)
