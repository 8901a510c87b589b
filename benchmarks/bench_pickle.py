"""Pickling trees, and evaluating them on a Dask cluster.

- pickle.dumps and pickle.loads of a leaf of 10^6 coefficients against the same for its NumPy array,
  with pickle's default protocol and with protocol 5, contestants taking turns, the best of several
  repeats each: korvex's time over NumPy's (goal: at most 1.3 for each, "goal met" or "goal missed";
  the script fails only if the round trip is not exact);
- for information, size and time of pickle.dumps / pickle.loads for a chain of 10^6 nodes, a leaf of
  10^7 coefficients, and a DAG standing for 2^60 leaves (its size grows with its distinct nodes only);
- the throughput of examples/dask_evaluate.py (a LocalCluster of two worker processes) against the
  local call, at --dask-points points (default 10^7; 0 skips it).

Run: .venv/bin/python benchmarks/bench_pickle.py [--dask-points N] [--repeat N] [--quick]
"""

import argparse
import pickle
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from korvex import ExpressionTree as E


def timed(f, repeats=3):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = f()
        best = min(best, time.perf_counter() - start)
    return best, value


def best_of(contestants, repeats, calls):
    """The best time per call of each contestant over `repeats` rounds, taking turns in each round."""
    best = [float("inf")] * len(contestants)
    for _ in range(repeats):
        for i, f in enumerate(contestants):
            start = time.perf_counter()
            for _ in range(calls):
                f()
            best[i] = min(best[i], (time.perf_counter() - start) / calls)
    return best


def leaf_against_numpy(repeats):
    """korvex / NumPy for dumps and loads of a leaf of 10^6 coefficients; False if a goal is missed."""
    goal = 1.3
    array = np.random.default_rng(1).normal(size=(100, 100, 100))
    tree = E(array)
    met = True
    print(f"leaf of 10^6 coefficients against its NumPy array (korvex / NumPy, goal at most {goal}):")
    for protocol in sorted({pickle.DEFAULT_PROTOCOL, 5}):
        tree_blob, array_blob = pickle.dumps(tree, protocol), pickle.dumps(array, protocol)
        back = pickle.loads(tree_blob)
        if pickle.dumps(back, protocol) != tree_blob or back.coefficients().tobytes() != array.tobytes():
            sys.exit(f"protocol {protocol}: the leaf does not come back exactly")
        dumps = best_of([lambda: pickle.dumps(tree, protocol), lambda: pickle.dumps(array, protocol)], repeats, 10)
        loads = best_of([lambda: pickle.loads(tree_blob), lambda: pickle.loads(array_blob)], repeats, 10)
        for name, (mine, theirs) in (("dumps", dumps), ("loads", loads)):
            ratio = mine / theirs
            met &= ratio <= goal
            print(f"  protocol {protocol} {name}: {ratio:5.2f}x ({mine * 1e3:.2f} ms against {theirs * 1e3:.2f} ms)"
                  f"  goal {'met' if ratio <= goal else 'missed'}")
    return met


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dask-points", type=float, default=None, help="default 1e7; 1e6 with --quick")
    parser.add_argument("--repeat", type=int, default=None, help="timings per case, the best kept (default 3; 1 with --quick)")
    parser.add_argument("--quick", action="store_true", help="one timing per case and 10^6 points on Dask")
    args = parser.parse_args()
    if args.dask_points is None:
        args.dask_points = 1e6 if args.quick else 1e7
    repeats = args.repeat or (1 if args.quick else 3)

    leaf_against_numpy(max(repeats, 3) * 3)
    print()

    u = E(np.array([1.0, 0.5]))
    chain = u
    for _ in range(10**6 - 1):
        chain = chain + u
    dag = u
    for _ in range(60):
        dag = dag + dag
    cases = {
        "chain of 10^6 nodes": chain,
        "leaf of 10^7 coefficients": E(np.random.default_rng(0).normal(size=(100, 100, 1000))),
        "DAG of 2^60 leaves": dag,
    }
    print(f"{'tree':<28} {'bytes':>14} {'dumps ms':>10} {'loads ms':>10}")
    for name, tree in cases.items():
        t_dump, blob = timed(lambda: pickle.dumps(tree, protocol=5), repeats)
        t_load, back = timed(lambda: pickle.loads(blob), repeats)
        assert pickle.dumps(back, protocol=5) == blob
        print(f"{name:<28} {len(blob):>14,} {t_dump * 1e3:>10.1f} {t_load * 1e3:>10.1f}")

    if args.dask_points > 0:
        example = Path(__file__).resolve().parent.parent / "examples" / "dask_evaluate.py"
        print(f"\nexamples/dask_evaluate.py {int(args.dask_points)}:")
        out = subprocess.run([sys.executable, str(example), str(int(args.dask_points))], capture_output=True, text=True)
        print(out.stdout.rstrip() or out.stderr.rstrip())
        if out.returncode != 0:
            sys.exit(1)


if __name__ == "__main__":
    main()
