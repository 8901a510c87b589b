"""Trees shipped to other processes (multiprocessing, concurrent.futures, Dask) evaluate there to
the same bits as in the process that built them."""

import concurrent.futures
import multiprocessing
import operator
import os
import textwrap

import numpy as np
import pytest

from korvex import ExpressionTree as E

EXAMPLE = os.path.join(os.path.dirname(__file__), os.pardir, "examples", "dask_evaluate.py")


def sample_trees():
    """One tree of each kind, each with a shared subtree and a scaling; the float kinds with a
    derivative request and a quotient."""
    rng = np.random.default_rng(7)
    a = E(rng.integers(-9, 9, size=(3, 2, 4)))
    b = E(rng.integers(-9, 9, size=(2, 3, 1)))
    s = a * b + a
    f = E(rng.normal(size=(4, 3, 2)))
    c = E(rng.normal(size=(2, 2, 2)) + 1j * rng.normal(size=(2, 2, 2)))
    return {
        "i64": (s - b) * 3,
        "f64": (s.deriv([1, 0, 2]) + f * f) / (f * f + E(np.full((1, 1, 1), 2.0))) * 0.5,
        "c64": (s * c).integ([0, 1, 0]) * (1 - 2j) + c,
    }


def points(kind, count=30000):
    rng = np.random.default_rng(11)
    if kind == "i64":
        return rng.integers(-20, 20, size=(count, 3))
    return rng.uniform(-1.2, 1.2, size=(count, 3))


@pytest.mark.parametrize("kind", ["i64", "f64", "c64"])
def test_spawned_processes_evaluate_to_the_local_bits(kind):
    tree, pts = sample_trees()[kind], points(kind)
    chunks = np.array_split(pts, 4)
    # The tree itself is the function the workers call: it travels pickled, with every call.
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        remote = pool.map(tree, chunks)
    assert np.concatenate(remote).tobytes() == tree(pts).tobytes()


def test_process_pool_executor_evaluates_to_the_local_bits():
    trees = sample_trees()
    with concurrent.futures.ProcessPoolExecutor(max_workers=2) as executor:
        futures = {kind: executor.submit(tree, points(kind)) for kind, tree in trees.items()}
        # Trees also come back from the workers.
        returned = list(executor.map(operator.mul, trees.values(), [2] * 3))
    for kind, tree in trees.items():
        assert futures[kind].result().tobytes() == tree(points(kind)).tobytes()
    for tree, doubled in zip(trees.values(), returned):
        assert str(doubled) == str(tree * 2)


def test_dask_map_blocks_on_a_local_cluster(run_python):
    pytest.importorskip("dask.array")
    pytest.importorskip("dask.distributed")
    code = textwrap.dedent("""
        import numpy as np
        import dask.array as da
        from dask.distributed import Client, LocalCluster
        from korvex import ExpressionTree as E

        rng = np.random.default_rng(3)
        a = E(rng.normal(size=(6, 5, 4)))
        b = E(rng.normal(size=(3, 3, 3)))
        tree = (a * b + a).deriv([1, 0, 1]) * 0.25 + b
        pts = da.from_array(rng.uniform(-1, 1, size=(10**6, 3)), chunks=(125000, 3))
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                          dashboard_address=None) as cluster, Client(cluster) as client:
            remote = pts.map_blocks(tree, drop_axis=1, dtype=float).compute()
            workers = len(client.scheduler_info()["workers"])
        local = tree(pts.compute())
        print(workers, remote.shape, remote.dtype, remote.tobytes() == local.tobytes())
    """)
    r = run_python(code, timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "2 (1000000,) float64 True"


def test_dask_example_runs_at_a_small_size(run_python):
    pytest.importorskip("dask.distributed")
    code = (f"import runpy, sys; sys.argv = ['dask_evaluate.py', '50000']; "
            f"runpy.run_path({EXAMPLE!r}, run_name='__main__')")
    r = run_python(code, timeout=600)
    assert r.returncode == 0, r.stderr
    assert "bit for bit: True" in r.stdout, r.stdout
