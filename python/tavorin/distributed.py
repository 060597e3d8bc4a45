"""Tavorin on a Dask cluster: a catalogue sharded over the workers, and
batch recognition across them.

    from distributed import Client, LocalCluster
    from tavorin.distributed import ShardedCatalogue, find_many

    client = Client(LocalCluster(n_workers=4, threads_per_worker=1))
    with ShardedCatalogue.create(client, "objects.db", 4) as sharded:
        answers = sharded.find("photo.jpg")
    answers_per_image = find_many(client, "objects.db", paths)

- ShardedCatalogue: the catalogue split into shard files by object ID
  (object_id % shards), each held by one long-lived actor (ShardActor) that
  loads it once; find merges every shard's answers; changes go to the
  object's shard. A shard whose actor dies is restarted from its file; a
  call meanwhile raises ShardUnavailableError naming it (or waits).
- find_many: many images spread over the workers, each worker opening the
  catalogue once; the answers in input order, as a list or JSON lines.

Sharding keeps the answers of the single catalogue but for the k-d tree's
search, which is approximate (a budget of leaves): each shard searches its
own smaller tree, which finds true nearest neighbours more often. The
ratio test compares with the nearest keypoint of every shard and the
probability and score count every shard's keypoints. Keygroup links between
objects of different shards (made when add_view or add_model gave one
object a model whose features matched another's) are not followed.

Needs Dask's distributed package (Debian: python3-distributed), and the
tavorin package importable in every worker process.
"""

try:
    import distributed as _distributed  # noqa: F401  (its absence is said here, once)
except ImportError as e:  # pragma: no cover
    raise ImportError("tavorin.distributed needs Dask's distributed package "
                      "(apt-get install python3-distributed)") from e

from ._batch import answer_json, find_many
from ._shard import ShardActor, shard_of
from ._sharded import ShardUnavailableError, ShardedCatalogue, nearest_elsewhere, rank_answers

__all__ = ["ShardActor", "ShardUnavailableError", "ShardedCatalogue", "answer_json", "find_many",
           "nearest_elsewhere", "rank_answers", "shard_of"]
