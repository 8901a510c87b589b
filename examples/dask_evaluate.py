"""Evaluating an ExpressionTree on a Dask cluster.

Trees pickle, so a tree can be handed to Dask like any function: every chunk of a Dask array of
points is sent to a worker process together with the tree, which evaluates it there to exactly the
bits the local call gives.

    python examples/dask_evaluate.py            # 10^8 points (about 2.4 GB of points)
    python examples/dask_evaluate.py 1000000    # a smaller run

The script starts a LocalCluster of two worker processes, generates the points on the workers,
evaluates them there, checks every chunk against the local call bit for bit (through a digest per
chunk, so that only a few bytes travel back) and prints both throughputs.
"""

import hashlib
import sys
import time

import numpy as np
import dask.array as da
from dask.distributed import Client, LocalCluster, wait

from korvex import ExpressionTree


def digest(values):
    """The first 8 bytes of the SHA-1 of a chunk of values, as a one-element array."""
    return np.frombuffer(hashlib.sha1(np.ascontiguousarray(values).tobytes()).digest()[:8], dtype=np.uint64)


def main():
    count = int(float(sys.argv[1])) if len(sys.argv) > 1 else 10**8
    chunk = min(count, 2_000_000)

    # A surrogate-model sized tree: a dense (8, 8, 8) polynomial, scaled and summed with a product.
    rng = np.random.default_rng(0)
    p = ExpressionTree(rng.normal(size=(8, 8, 8)))
    q = ExpressionTree(rng.normal(size=(3, 3, 3)))
    tree = p * 0.5 + q * q

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster):
        # The points are made on the workers and kept there, so the timing below is evaluation.
        points = da.random.default_rng(1).uniform(-1.0, 1.0, size=(count, 3), chunks=(chunk, 3)).persist()
        wait(points)

        start = time.perf_counter()
        values = points.map_blocks(tree, drop_axis=1, dtype=float)
        remote = values.map_blocks(digest, chunks=(1,), dtype=np.uint64).compute()
        remote_seconds = time.perf_counter() - start

        local_points = points.compute()

    start = time.perf_counter()
    local_values = tree(local_points)
    local_seconds = time.perf_counter() - start
    local = np.concatenate([digest(local_values[i:i + chunk]) for i in range(0, count, chunk)])

    print(f"points: {count} in chunks of {chunk}, tree of shape {tree.shape.tolist()}")
    print(f"dask, 2 worker processes: {count / remote_seconds:,.0f} points/s ({remote_seconds:.3f} s)")
    print(f"local call:               {count / local_seconds:,.0f} points/s ({local_seconds:.3f} s)")
    print(f"dask / local throughput:  {local_seconds / remote_seconds:.2f}")
    print(f"bit for bit: {bool(np.array_equal(remote, local))}")


if __name__ == "__main__":
    main()
