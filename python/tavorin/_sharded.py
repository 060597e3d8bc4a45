"""tavorin.distributed's coordinator: a catalogue split into shard files,
each held by a Dask actor, with finds merged from every shard, changes
routed to an object's shard, and dead actors restarted from their files."""

from __future__ import annotations

import os
import threading
import time
import uuid
from typing import Any, Iterable, Optional, Sequence

import numpy

import tavorin

from ._shard import SearchLostError, ShardActor, shard_of

# The merge limit of learn's duplicate check, as the catalogue has it.
_MERGE_ERROR_LIMIT = 3.2


class ShardUnavailableError(tavorin.Error):
    """A shard could not answer: its actor's worker was lost, the actor
    failed, or it is being restarted from its file. ``shards`` holds the
    indices of the shards concerned (``shard`` the first), ``paths`` their
    files. The call gave no answer at all, never a partial one; the
    coordinator restarts the actor, and the same call succeeds once it is
    back (``wait`` waits for that)."""

    kind = "unavailable"

    def __init__(self, message: str, shards: Sequence[int] = (), paths: Sequence[str] = ()) -> None:
        super().__init__(message)
        self.shards = tuple(shards)
        self.paths = tuple(paths)
        self.shard = self.shards[0] if self.shards else None

    def __reduce__(self) -> Any:
        return (type(self), (str(self), self.shards, self.paths))


def nearest_elsewhere(nearest: numpy.ndarray) -> list:
    """Per shard, what the other shards hold for each test keypoint, from
    the shards' nearest squared distances (shards x keypoints): for the
    shard with the nearest stored keypoint (the first of equals), the
    nearest distance among the others, which competes in its ratio test;
    for every other shard a distance below its own nearest (so it does not
    match the keypoint), -1 where it is as near as that shard."""
    shards, count = nearest.shape
    if shards == 1:
        return [numpy.full(count, numpy.inf)]
    order = numpy.argsort(nearest, axis=0, kind="stable")
    columns = numpy.arange(count)
    owner = order[0]
    first = nearest[owner, columns]
    second = nearest[order[1], columns]
    out = []
    for i in range(shards):
        e = numpy.where(owner == i, second, first)
        out.append(numpy.where((owner != i) & (nearest[i] <= first), -1.0, e))
    return out


def rank_answers(answers: Iterable[tavorin.Answer]) -> list:
    """Answers of several shards in the catalogue's order: most probable
    first, then most supporting pairs, then lowest fit error; equal ones
    keep their order (a shard's own order, shards in index order). No two
    shards hold one object, so no instance is split between them."""
    return sorted(answers, key=lambda a: (-a.probability, -a.support, a.error))


def name_from_label(label: str) -> str:
    """The name learn gives an image's object: its file's name without the
    extension, line ends as spaces, at most 2000 bytes, "object" when
    empty."""
    name = label.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    if dot > 0:
        name = name[:dot]
    name = name.replace("\n", " ").replace("\r", " ")
    raw = name.encode("utf-8", "surrogateescape")
    if len(raw) > 2000:
        name = raw[:2000].decode("utf-8", "surrogateescape")
    return name or "object"


def _names_an_id(name: str) -> bool:
    return name.startswith("#") and name[1:].lstrip("-").isdigit()


class _Shard:
    """The coordinator's record of one shard."""

    def __init__(self, index: int, path: str) -> None:
        self.index = index
        self.path = path
        self.future: Any = None
        self.actor: Any = None
        self.worker: Optional[str] = None
        self.restarts = 0
        self.error: Optional[BaseException] = None
        self.back = threading.Event()  # set while the actor is up


class ShardedCatalogue:
    """A catalogue split into shard catalogue files, each held by one
    long-lived Dask actor (ShardActor) on a worker of ``client``'s cluster,
    which loads it once. Every object, with all its models, is on exactly
    one shard: the shard of index ``object_id % shards``.

    ``find`` extracts the image's keypoints here once and recognises them
    on every shard in two rounds (the nearest distances of all shards first,
    so that each shard's ratio test and probability count the whole
    catalogue), then merges the answers in the catalogue's order. Changes go
    to the object's shard; learn checks for duplicates and names across
    all shards and gives the next ID of the whole catalogue. Changes are to
    be made through one coordinator at a time.

    Faults: a shard whose actor dies (its worker lost, an exception from
    the actor call) is restarted from its file on a live worker in the
    background. Meanwhile every call that needs it raises
    ShardUnavailableError naming the shard, or, with ``wait`` seconds,
    waits that long for it first; no call returns a partial answer.

    Open one on shard files with ``ShardedCatalogue(client, paths)``, or
    split a catalogue with ``ShardedCatalogue.create``. A context manager;
    ``close`` releases the actors (the files stay)."""

    def __init__(self, client: Any, paths: Sequence[Any], *, threads: Optional[int] = None,
                 timeout: float = 300.0, wait: float = 0.0,
                 workers: Optional[Sequence[str]] = None) -> None:
        if isinstance(paths, (str, bytes, os.PathLike)) or not paths:
            raise tavorin.UsageError("a sharded catalogue is a list of one or more shard files")
        self.client = client
        self.threads = threads
        self.timeout = float(timeout)
        self.wait = float(wait)
        self._shards = [_Shard(i, os.path.abspath(os.fspath(p))) for i, p in enumerate(paths)]
        self._lock = threading.Lock()
        self._change_lock = threading.RLock()
        self._closed = False
        for s in self._shards:
            if not os.path.exists(s.path):
                raise tavorin.MissingFileError(f"no shard file {s.path}")
        live = sorted(workers) if workers else self._live_workers()
        if not live:
            raise tavorin.UsageError("the cluster has no workers")
        # Round robin over the workers, all actors loading at once.
        for s in self._shards:
            s.worker = live[s.index % len(live)]
            s.future = self._submit(s, s.worker)
        try:
            for s in self._shards:
                s.actor = s.future.result(timeout=self.timeout)
                s.back.set()
        except BaseException:
            self.close()
            raise

    @classmethod
    def create(cls, client: Any, source: Any, shards: Any, *, directory: Any = None,
               **options: Any) -> "ShardedCatalogue":
        """Splits the catalogue file ``source`` into shard files and opens
        them. ``shards`` is their number N (files named
        SOURCE-STEM.shard-I-of-N.db in ``directory``, by default beside the
        source) or a list of the N files to write. Object IDs are kept, so
        answers name the same objects as the source. The files must not
        exist; a shared file system, or copies at the same paths on every
        worker, lets the workers read them. ``options`` go to the
        constructor."""
        source = os.fspath(source)
        if isinstance(shards, int):
            if shards < 1:
                raise tavorin.UsageError("a sharded catalogue has at least one shard")
            folder = os.fspath(directory) if directory is not None else os.path.dirname(
                os.path.abspath(source))
            stem = os.path.splitext(os.path.basename(source))[0]
            paths = [os.path.join(folder, f"{stem}.shard-{i}-of-{shards}.db") for i in range(shards)]
        else:
            paths = [os.fspath(p) for p in shards]
            if not paths:
                raise tavorin.UsageError("a sharded catalogue has at least one shard")
        for p in paths:
            if os.path.lexists(p):
                raise tavorin.ConflictError(f"{p} exists already (left as it is)")
        with tavorin.Catalogue(source, create=False) as catalogue:
            ids = [o.id for o in catalogue.objects]
            written = []
            try:
                for i, path in enumerate(paths):
                    catalogue.copy_objects([o for o in ids if shard_of(o, len(paths)) == i], path)
                    written.append(path)
            except BaseException:
                for path in written:
                    os.unlink(path)
                raise
        return cls(client, paths, **options)

    # ------------------------------------------------------------ shards and faults

    @property
    def shards(self) -> int:
        return len(self._shards)

    @property
    def paths(self) -> list:
        return [s.path for s in self._shards]

    def status(self) -> list:
        """Per shard: index, file, worker, whether its actor is up, its
        restarts so far and the last fault (text)."""
        with self._lock:
            return [{"shard": s.index, "path": s.path, "worker": s.worker, "up": s.actor is not None,
                     "restarts": s.restarts, "error": None if s.error is None else repr(s.error)}
                    for s in self._shards]

    def memory(self) -> list:
        """Per shard, its worker process's resident and peak memory (bytes)."""
        return self._each("memory")

    def _live_workers(self) -> list:
        return sorted(self.client.scheduler_info()["workers"])

    def _submit(self, s: _Shard, worker: str) -> Any:
        return self.client.submit(ShardActor, s.path, self.threads, actor=True, workers=[worker],
                                  allow_other_workers=False, pure=False,
                                  key=f"tavorin-shard-{s.index}-{uuid.uuid4().hex}")

    def _unavailable(self, shards: Sequence[_Shard], why: str) -> ShardUnavailableError:
        names = ", ".join(f"shard {s.index} of {len(self._shards)} ({s.path})" for s in shards)
        return ShardUnavailableError(f"{names}: {why}", [s.index for s in shards],
                                     [s.path for s in shards])

    def _actor(self, s: _Shard, wait: Optional[float]) -> tuple:
        """The shard's actor and its task, waiting up to ``wait`` seconds
        (default: the catalogue's) while it is restarted."""
        if self._closed:
            raise tavorin.UsageError("the sharded catalogue is closed")
        deadline = time.monotonic() + (self.wait if wait is None else wait)
        while True:
            with self._lock:
                actor, future = s.actor, s.future
            if actor is not None and future is not None and future.status != "finished":
                # The scheduler told the client the actor's worker is gone.
                self._lost(s, actor, RuntimeError(f"the actor's task is {future.status}"))
                actor = None
            if actor is not None:
                return actor, future
            left = deadline - time.monotonic()
            if left <= 0 or self._closed:
                why = "its actor is being restarted from its file"
                if s.error is not None:
                    why += f" (after: {s.error!r})"
                raise self._unavailable([s], why)
            s.back.wait(left)

    def _result(self, task: Any, call: Any) -> Any:
        """An actor call's result, in slices of a second: a worker lost
        meanwhile ends the wait at once (a call to a lost actor would
        otherwise wait for a task that never runs again)."""
        deadline = time.monotonic() + self.timeout
        while True:
            try:
                return call.result(timeout=min(1.0, max(0.01, deadline - time.monotonic())))
            except TimeoutError:
                if task.status != "finished":
                    raise RuntimeError("the actor's worker was lost during the call") from None
                if time.monotonic() >= deadline:
                    raise

    def _lost(self, s: _Shard, actor: Any, cause: BaseException) -> None:
        """Marks the shard's actor dead and restarts it in the background,
        once however many calls saw it fail."""
        with self._lock:
            if s.actor is not actor or self._closed:
                return
            s.actor = None
            s.error = cause
            s.back.clear()
            old, s.future = s.future, None
        if old is not None:
            try:
                old.release()
            except Exception:
                pass
        threading.Thread(target=self._restart, args=(s, s.worker), daemon=True,
                         name=f"tavorin-shard-{s.index}-restart").start()

    def _restart(self, s: _Shard, lost_worker: Optional[str]) -> None:
        delay = 0.5
        while not self._closed:
            future = None
            try:
                live = [w for w in self._live_workers() if w != lost_worker] or self._live_workers()
                if not live:
                    raise RuntimeError("the cluster has no workers")
                with self._lock:
                    held = [t.worker for t in self._shards if t.actor is not None]
                worker = min(live, key=lambda w: (held.count(w), w))
                future = self._submit(s, worker)
                actor = future.result(timeout=self.timeout)
                actor.ready().result(timeout=self.timeout)
                with self._lock:
                    if self._closed:
                        future.release()
                        return
                    s.future, s.actor, s.worker = future, actor, worker
                    s.restarts += 1
                    s.back.set()
                return
            except Exception as e:  # the worker went too, or none is free yet: again
                with self._lock:
                    s.error = e
                if future is not None:
                    try:
                        future.release()
                    except Exception:
                        pass
                threading.Event().wait(delay)
                delay = min(delay * 2, 10.0)

    def _calls(self, calls: Sequence[tuple], wait: Optional[float] = None) -> list:
        """Runs calls (shard index, method, args, kwargs) on their actors at
        once and gives their results in order. A shard that fails makes the
        whole call fail (ShardUnavailableError naming every such shard) and
        its actor is restarted; tavorin's own errors from a shard pass as
        they are."""
        shards = [self._shards[c[0]] for c in calls]
        held = [self._actor(s, wait) for s in shards]
        actors = [h[0] for h in held]
        futures: list = []
        for (_, method, args, kwargs), actor in zip(calls, actors):
            try:
                futures.append(getattr(actor, method)(*args, **kwargs))
            except Exception as e:  # the actor's worker is known to be lost
                futures.append(e)
        results: list = []
        failed: list = []
        answered: Optional[tavorin.Error] = None
        for future, (actor, task), s in zip(futures, held, shards):
            try:
                if isinstance(future, BaseException):
                    raise future
                results.append(self._result(task, future))
                continue
            except tavorin.Error as e:
                answered = answered or e
            except SearchLostError as e:
                failed.append((s, e))
            except Exception as e:
                failed.append((s, e))
                self._lost(s, actor, e)
            results.append(None)
        if failed:
            raise self._unavailable([f[0] for f in failed], f"its actor failed ({failed[0][1]!r}); "
                                    "it is restarted from its file") from failed[0][1]
        if answered is not None:
            raise answered
        return results

    def _each(self, method: str, *args: Any, wait: Optional[float] = None) -> list:
        return self._calls([(s.index, method, args, {}) for s in self._shards], wait)

    def _one(self, index: int, method: str, *args: Any, **kwargs: Any) -> Any:
        return self._calls([(index, method, args, kwargs)])[0]

    # ------------------------------------------------------------ recognition

    def find(self, image: Any, object: Any = None, *, channels: str = "rgb", support: bool = False,
             wait: Optional[float] = None) -> list:
        """The objects (or only ``object``) found in the image, best first,
        one answer per instance, merged from every shard. The keypoints are
        extracted here, once. Raises ShardUnavailableError naming the shard
        when one cannot answer (or waits ``wait`` seconds for it first;
        default: the catalogue's ``wait``); never a partial answer."""
        keypoints = tavorin.extract(image, threads=self.threads, channels=channels)
        return self.find_keypoints(keypoints, object, support=support, wait=wait)

    def find_keypoints(self, keypoints: Any, object: Any = None, *, support: bool = False,
                       wait: Optional[float] = None) -> list:
        """find for keypoints already extracted (tavorin.extract)."""
        wait = self.wait if wait is None else wait
        deadline = time.monotonic() + wait
        while True:
            try:
                return self._find_keypoints(keypoints, object, support, deadline - time.monotonic())
            except ShardUnavailableError:
                # A shard lost during the call: again, while the wait lasts.
                if time.monotonic() >= deadline:
                    raise

    def _find_keypoints(self, keypoints: Any, object: Any, support: bool, wait: float) -> list:
        object_id = None if object is None else self._resolve(object)
        token = uuid.uuid4().hex
        positions, descriptors = keypoints.positions, keypoints.descriptors
        first = self._each("search", token, positions, descriptors, wait=wait)
        nearest = numpy.vstack([r[0] for r in first]) if len(positions) else numpy.zeros(
            (self.shards, 0))
        stored = sum(int(r[1]) for r in first)
        elsewhere = nearest_elsewhere(nearest)
        wanted = range(self.shards) if object_id is None else [shard_of(object_id, self.shards)]
        calls = [(i, "recognise", (token, elsewhere[i], stored, object_id, support), {})
                 for i in wanted]
        answers = self._calls(calls, wait)
        return rank_answers(a for shard in answers for a in shard)

    # ------------------------------------------------------------ listing and changes

    @property
    def objects(self) -> list:
        """Every object of every shard, by ID."""
        return sorted((o for shard in self._each("objects") for o in shard), key=lambda o: o.id)

    def _resolve(self, ref: Any) -> int:
        """An object's ID from its ID, name ("#N": the ID N; a name first,
        then a decimal ID) or record."""
        if isinstance(ref, tavorin.Object):
            return ref.id
        if isinstance(ref, int) and not isinstance(ref, bool):
            return ref
        if not isinstance(ref, str) or not ref:
            raise tavorin.UsageError("an object is named by its ID (int), its name (str) or its "
                                     "Object record")
        if _names_an_id(ref):
            return int(ref[1:])
        for o in self.objects:
            if o.name == ref:
                return o.id
        if ref.lstrip("-").isdigit():
            return int(ref)
        raise tavorin.NotFoundError(f"no object named '{ref}' in the sharded catalogue")

    def _change(self, ref: Any, operation: str, *args: Any, **kwargs: Any) -> Any:
        object_id = self._resolve(ref)
        return self._one(shard_of(object_id, self.shards), "change", operation, object_id, *args,
                         **kwargs)

    def _check_free(self, name: str) -> None:
        for o in self.objects:
            if o.name == name:
                raise tavorin.ConflictError(f"an object is already named '{name}' (object {o.id})")

    def learn(self, image: Any, name: Optional[str] = None, allow_duplicate: bool = False, *,
              channels: str = "rgb") -> tavorin.Object:
        """Learns the image as a new object on the shard of the next ID of
        the whole catalogue, named ``name`` or after its file (with the
        first free suffix "-2", "-3"... across all shards). ConflictError
        when an object of any shard already matches the image with a fit
        error of at most 3.2 (unless ``allow_duplicate``) or the name is
        taken. A path is read by the shard's worker."""
        if isinstance(image, (str, os.PathLike)):
            image = os.path.abspath(os.fspath(image))
        with self._change_lock:
            if name is not None:
                self._check_free(name)
            else:
                taken = {o.name for o in self.objects}
                base = name_from_label(image if isinstance(image, str) else "array")
                name, k = base, 2
                while name in taken or _names_an_id(name):
                    name, k = f"{base}-{k}", k + 1
            if not allow_duplicate:
                for a in self.find(image, channels=channels):
                    if a.error <= _MERGE_ERROR_LIMIT:
                        label = image if isinstance(image, str) else "the image"
                        raise tavorin.ConflictError(
                            f"{label} is already known as object {a.object_id} \"{a.object_name}\" "
                            "(pass allow_duplicate=True to learn it anyway)")
            object_id = max(self._each("next_object_id"))
            shard = shard_of(object_id, self.shards)
            self._one(shard, "raise_next_object_id", object_id)
            learned = self._one(shard, "change", "learn", image, name, True, channels=channels)
            if learned.id != object_id:
                raise tavorin.DatabaseError(f"shard {shard} gave the new object ID {learned.id}, "
                                            f"not {object_id}: was it changed by another writer?")
            return learned

    def add_view(self, object: Any, image: Any, *, channels: str = "rgb") -> tavorin.ViewResult:
        """Catalogue.add_view on the object's shard (a merge or a new model,
        whose links reach only the models of that shard)."""
        return self._change(object, "add_view", _shared(image), channels=channels)

    def add_model(self, object: Any, image: Any, *, allow_duplicate: bool = False,
                  channels: str = "rgb") -> tavorin.ModelResult:
        """Catalogue.add_model on the object's shard; its duplicate check
        looks at that shard's objects only."""
        return self._change(object, "add_model", _shared(image), allow_duplicate=allow_duplicate,
                            channels=channels)

    def forget(self, object: Any) -> None:
        with self._change_lock:
            self._change(object, "forget")

    def forget_model(self, object: Any, model: Any) -> None:
        self._change(object, "forget_model", model)

    def forget_view(self, object: Any, image: Any, *, channels: str = "rgb") -> tavorin.ForgottenView:
        return self._change(object, "forget_view", _shared(image), channels=channels)

    def rename(self, object: Any, name: str, *, model: Any = None) -> None:
        """Names the object (a name free across all shards) or its model."""
        with self._change_lock:
            if model is None:
                self._check_free(name)
                self._change(object, "rename", name)
            else:
                self._change(object, "rename", name, model=model)

    @property
    def parameters(self) -> dict:
        """The matching parameters (the same on every shard)."""
        return self._one(0, "parameters")

    def set_parameter(self, name: str, value: float) -> None:
        """Sets a matching parameter (prob_of_match, error_threshold) on every shard."""
        with self._change_lock:
            self._each("set_parameter", name, float(value))

    # ------------------------------------------------------------ lifetime

    def close(self) -> None:
        """Releases the actors; the shard files stay as they are."""
        with self._lock:
            self._closed = True
            futures = [s.future for s in self._shards if s.future is not None]
            for s in self._shards:
                s.future = s.actor = None
                s.back.set()
        for f in futures:
            try:
                f.release()
            except Exception:
                pass

    def __enter__(self) -> "ShardedCatalogue":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<tavorin.distributed.ShardedCatalogue of {self.shards} shards>"


def _shared(image: Any) -> Any:
    """An image as a worker reads it: a path made absolute."""
    if isinstance(image, (str, os.PathLike)):
        return os.path.abspath(os.fspath(image))
    return image

