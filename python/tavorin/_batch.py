"""tavorin.distributed's batch recognition: find over many images spread
over a Dask cluster's workers, the answers in input order as a list or as
JSON lines, each image answered exactly once."""

from __future__ import annotations

import concurrent.futures
import io
import json
import math
import os
from typing import Any, Callable, Iterable, Optional, Union

import tavorin

from ._shard import extract_batch, find_batch
from ._sharded import ShardedCatalogue, ShardUnavailableError


def answer_json(answer: tavorin.Answer) -> dict:
    """An answer as the tavorin command's JSON find gives it (field names
    and units as there; the model box and corners as lists)."""
    tx, ty = answer.translation
    return {
        "objectID": answer.object_id, "objectName": answer.object_name,
        "modelID": answer.model_id, "modelName": answer.model_name,
        "probability": answer.probability, "score": answer.score, "error": answer.error,
        "scale": answer.scale, "orientation": answer.orientation,
        "orientationDegrees": math.degrees(answer.orientation),
        "columnTranslation": tx, "rowTranslation": ty,
        "inliers": answer.inliers, "support": answer.support, "outline": answer.outline,
        "corners": answer.corners.tolist(), "homography": answer.homography.ravel().tolist(),
        "modelBox": list(answer.model_box),
        "imageSize": None if answer.image_size is None else
        {"width": answer.image_size[0], "height": answer.image_size[1]},
        "merged": answer.merged,
    }


def _label(image: Any, index: int) -> str:
    if isinstance(image, (str, bytes, os.PathLike)):
        return os.fsdecode(image)
    return f"array {index + 1}"


def _shared(image: Any) -> Any:
    """An image as a worker reads it: a path made absolute."""
    if isinstance(image, (str, bytes, os.PathLike)):
        return os.path.abspath(os.fsdecode(image))
    return image


class _Writer:
    """JSON lines in input order: a line is written once every line before
    it is (lines that come early wait in memory)."""

    def __init__(self, output: Any) -> None:
        self._own = isinstance(output, (str, bytes, os.PathLike))
        self._file = open(output, "w", encoding="utf-8") if self._own else output
        self._waiting: dict = {}
        self.written = 0

    def put(self, index: int, label: str, result: Any) -> None:
        line: dict = {"index": index, "image": label}
        if isinstance(result, BaseException):
            line["error"] = str(result)
            line["kind"] = getattr(result, "kind", "error")
        else:
            line["answers"] = [answer_json(a) for a in result]
        self._waiting[index] = json.dumps(line)
        while self.written in self._waiting:
            self._file.write(self._waiting.pop(self.written) + "\n")
            self.written += 1

    def close(self) -> None:
        if self._own:
            self._file.close()
        else:
            self._file.flush()


def find_many(client: Any, catalogue: Any, images: Iterable[Any], *,
              output: Union[str, os.PathLike, io.TextIOBase, None] = None, batch_size: int = 1,
              threads: Optional[int] = 1, channels: str = "rgb", support: bool = False,
              errors: str = "raise", retries: int = 3, window: Optional[int] = None,
              progress: Optional[Callable[[int, int], None]] = None) -> Any:
    """Finds the objects in every image (paths, read by the workers, or
    arrays, sent to them) on the workers of ``client``'s cluster.

    ``catalogue`` is a catalogue file (a path, or a tavorin.Catalogue on a
    file) that every worker opens and loads once, then keeps for the next
    images; or a ShardedCatalogue, whose shards' actors recognise the
    keypoints the workers extract. Images go out in tasks of ``batch_size``
    images, at most ``window`` tasks at a time (default: four per worker
    thread), so the scheduler carries a bounded number of tasks however
    many images there are. A worker lost mid-run has its tasks redone by
    Dask; a task that raises is retried ``retries`` times. Results are kept
    by their image's index, so no image is answered twice.

    Returns the answers of each image (a list of Answer lists) in input
    order; with ``output`` (a path or a text file), writes them there as
    JSON lines instead, one per image in input order ({"index", "image",
    "answers"} with the tavorin command's answer records) and returns the
    number of lines. An image that cannot be read or extracted raises its
    error (``errors="raise"``) or, with ``errors="keep"``, stands in the
    list as its exception and in the JSON line as "error" and "kind".
    ``progress(done, total)`` is called after each task."""
    if errors not in ("raise", "keep"):
        raise tavorin.UsageError('errors is "raise" or "keep"')
    if batch_size < 1:
        raise tavorin.UsageError("batch_size is at least 1")
    images = list(images)
    keep = errors == "keep"
    labels = [_label(image, i) for i, image in enumerate(images)]
    batches = [[(i, _shared(images[i])) for i in range(start, min(start + batch_size, len(images)))]
               for start in range(0, len(images), batch_size)]
    sharded = isinstance(catalogue, ShardedCatalogue)
    if not sharded:
        path = catalogue.path if isinstance(catalogue, tavorin.Catalogue) else catalogue
        if path is None:
            raise tavorin.UsageError("find_many needs a catalogue file that the workers can read, "
                                     "not one in memory")
        path = os.path.abspath(os.fspath(path))
        if not os.path.exists(path):
            raise tavorin.MissingFileError(f"no catalogue at {path}")
    if window is None:
        window = 4 * max(1, sum(w["nthreads"] for w in client.scheduler_info()["workers"].values()))

    def submit(batch: list) -> Any:
        if sharded:
            return client.submit(extract_batch, threads, batch, channels, keep, retries=retries,
                                 pure=False)
        return client.submit(find_batch, path, threads, batch, channels, support, keep,
                             retries=retries, pure=False)

    results: list = [None] * len(images)
    writer = _Writer(output) if output is not None else None

    def deliver(index: int, result: Any) -> None:
        if isinstance(result, BaseException) and not keep:
            raise result
        if writer is not None:
            writer.put(index, labels[index], result)
        else:
            results[index] = result

    from distributed import as_completed
    running = as_completed()
    submitted: set = set()
    pending = iter(batches)

    def launch() -> None:
        for batch in pending:
            future = submit(batch)
            submitted.add(future)
            running.add(future)
            return

    # Sharded: recognitions on the shards' actors, a few images at a time.
    pool = concurrent.futures.ThreadPoolExecutor(2 * catalogue.shards) if sharded else None
    recognising: dict = {}

    def settle(limit: int) -> None:
        while len(recognising) > limit:
            concurrent.futures.wait(recognising.values(),
                                    return_when=concurrent.futures.FIRST_COMPLETED)
            for index in [i for i, f in recognising.items() if f.done()]:
                deliver(index, _outcome(recognising.pop(index)))

    done = 0
    try:
        for _ in range(window):
            launch()
        for future in running:
            submitted.discard(future)
            for index, result in future.result():
                if sharded and not isinstance(result, BaseException):
                    recognising[index] = pool.submit(_recognise, catalogue, result, support)
                else:
                    deliver(index, result)
            done += 1
            if progress is not None:
                progress(done, len(batches))
            if sharded:
                settle(4 * catalogue.shards)
            launch()
        settle(0)
    finally:
        if submitted:
            client.cancel(list(submitted))
        if pool is not None:
            pool.shutdown(wait=True, cancel_futures=True)
        if writer is not None:
            writer.close()
    return writer.written if writer is not None else results


def _recognise(catalogue: ShardedCatalogue, keypoints: tavorin.Keypoints, support: bool) -> list:
    """A find of extracted keypoints on the shards, waiting for shards that
    are restarted (up to the catalogue's timeout each time, three times)."""
    for attempt in range(3):
        try:
            return catalogue.find_keypoints(keypoints, support=support, wait=catalogue.timeout)
        except ShardUnavailableError:
            if attempt == 2:
                raise
    raise AssertionError("unreachable")


def _outcome(future: concurrent.futures.Future) -> Any:
    try:
        return future.result()
    except tavorin.Error as e:
        return e
