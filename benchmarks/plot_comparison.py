"""The comparison figure: korvex against NumPy, symengine and numba, by batch size and tree size.

How the figure is made:

    .venv/bin/python benchmarks/plot_comparison.py [--patterns FILE]

times every contestant in this one process, pinned to one processor so that each has the same
single core (korvex would otherwise use every processor and the others one), writes the numbers
to benchmarks/comparison.json and draws benchmarks/comparison.png from them. It takes one to
three minutes, most of it NumPy at 10^6 points and symengine compiling the 1000-leaf tree.
`--quick` times once instead of best of three; `--from FILE` draws from a JSON written before,
without timing; `--all-processors` does not pin; `--patterns FILE` adds a panel with the lines of
`bench_patterns.py --json FILE` (green where a goal is met).

Contestants, on the same coefficients and the same points (an (N, 3) array):
  korvex     ExpressionTree(c)(points), the tree built from leaves with * and +
  NumPy      numpy.polynomial.polynomial.polyval3d per leaf, combined with NumPy's * and +
             (the columns of the points are split off before timing)
  symengine  symengine.Lambdify(backend='llvm') of the same expression, compiled before timing
             (cse=False: with cse the 1000-leaf tree takes minutes to compile)
  numba      a Horner loop per leaf with fastmath, compiled before timing (bench_evaluation.py's
             loop for the single leaf)

Workloads: one (8,8,8) leaf, and a sum of 5 products of two (4,4,4) leaves (10 leaves), at 1 to
10^6 points; sums of products of (4,4,4) leaves with 10, 100 and 1000 leaves at 10^4 points.
Every panel shows the peer's time over korvex's: above 1, korvex is faster. Each contestant's
values are checked against korvex's at 100 points before any timing; contestants take turns,
best of --repeat repeats (default 3).
"""

import argparse
import json
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_patterns import close, positive_leaf, race, symengine_polynomial  # noqa: E402

BATCHES = [1, 10, 100, 10**3, 10**4, 10**5, 10**6]
TREE_LEAVES = [10, 100, 1000]
TREE_BATCH = 10**4
PEERS = ["NumPy polyval3d", "symengine LLVM", "numba Horner"]
COLOURS = {"NumPy polyval3d": "tab:blue", "symengine LLVM": "tab:orange", "numba Horner": "tab:green"}


# ---- contestants -------------------------------------------------------------------------------

def numba_tree_horner():
    import numba

    @numba.njit(fastmath=True, cache=False, inline="always")
    def horner(c, x, y, z):
        acc0 = 0.0
        for i in range(c.shape[0] - 1, -1, -1):
            acc1 = 0.0
            for j in range(c.shape[1] - 1, -1, -1):
                acc2 = 0.0
                for k in range(c.shape[2] - 1, -1, -1):
                    acc2 = acc2 * z + c[i, j, k]
                acc1 = acc1 * y + acc2
            acc0 = acc0 * x + acc1
        return acc0

    @numba.njit(fastmath=True, cache=False)
    def sum_of_products(stacked, pts, out):
        for p in range(pts.shape[0]):
            x, y, z = pts[p, 0], pts[p, 1], pts[p, 2]
            s = 0.0
            for i in range(0, stacked.shape[0], 2):
                s += horner(stacked[i], x, y, z) * horner(stacked[i + 1], x, y, z)
            out[p] = s

    return sum_of_products


def contestants(stacked, korvex):
    """{name: f(points)} for a sum of products of the leaves in `stacked` (a single leaf if one),
    and the seconds symengine took to compile."""
    from numpy.polynomial import polynomial as P

    E = korvex.ExpressionTree
    leaves = [E(c) for c in stacked]
    if len(leaves) == 1:
        tree = leaves[0]
    else:
        tree = leaves[0] * leaves[1]
        for i in range(2, len(leaves), 2):
            tree = tree + leaves[i] * leaves[i + 1]
    out = {"korvex": tree}

    def numpy_tree(cols):
        values = [P.polyval3d(cols[0], cols[1], cols[2], c) for c in stacked]
        if len(values) == 1:
            return values[0]
        total = values[0] * values[1]
        for i in range(2, len(values), 2):
            total = total + values[i] * values[i + 1]
        return total

    out["NumPy polyval3d"] = numpy_tree
    compile_s = None
    try:
        import symengine as se

        symbols = se.symbols("x y z")
        exprs = [symengine_polynomial(c, symbols) for c in stacked]
        expr = exprs[0] if len(exprs) == 1 else se.Add(*[exprs[i] * exprs[i + 1] for i in range(0, len(exprs), 2)])
        start = time.perf_counter()
        out["symengine LLVM"] = se.Lambdify(list(symbols), expr, backend="llvm", real=True)
        compile_s = time.perf_counter() - start
    except ImportError:
        print("symengine is not installed: left out")
    try:
        if len(stacked) == 1:
            from bench_evaluation import numba_kernels

            kernel, leaf = numba_kernels()[0], stacked[0]
            out["numba Horner"] = lambda pts, buf: kernel(leaf, pts, buf)
        else:
            kernel = numba_tree_horner()
            out["numba Horner"] = lambda pts, buf: kernel(stacked, pts, buf)
    except ImportError:
        print("numba is not installed: left out")
    return out, compile_s


def sweep(stacked, batches, korvex, rng, repeat, label):
    """{contestant: [seconds per call for each batch]}, with the compile time of symengine."""
    functions, compile_s = contestants(stacked, korvex)
    times = {name: [] for name in functions}
    probe = rng.uniform(-1, 1, size=(100, 3))
    for n in batches:
        pts = rng.uniform(-1, 1, size=(n, 3))
        cols = [np.ascontiguousarray(pts[:, k]) for k in range(3)]
        buf = np.empty(n)
        calls = {
            "korvex": lambda: functions["korvex"](pts),
            "NumPy polyval3d": lambda: functions["NumPy polyval3d"](cols),
            "symengine LLVM": lambda: functions["symengine LLVM"](pts),
            "numba Horner": lambda: functions["numba Horner"](pts, buf),
        }
        names = [name for name in calls if name in functions]
        if n == batches[0]:  # values checked once, at 100 points, before any timing
            want = functions["korvex"](probe)
            probe_cols = [np.ascontiguousarray(probe[:, k]) for k in range(3)]
            probe_buf = np.empty(100)
            got = {"NumPy polyval3d": lambda: functions["NumPy polyval3d"](probe_cols),
                   "symengine LLVM": lambda: functions["symengine LLVM"](probe),
                   "numba Horner": lambda: (functions["numba Horner"](probe, probe_buf), probe_buf)[1]}
            for name in names[1:]:
                if not close(got[name](), want):
                    sys.exit(f"{label}: {name} disagrees with korvex")
        for name, seconds in zip(names, race([calls[name] for name in names], repeat)):
            times[name].append(seconds)
        print(f"{label}, {n} points: " + ", ".join(f"{name} {times[name][-1]:.3g} s" for name in names), flush=True)
    return {"batches": batches, "times": times, "symengine_compile_s": compile_s}


def measure(args):
    if not args.all_processors:
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
    import korvex

    rng = np.random.default_rng(args.seed)
    result = {"processors": len(os.sched_getaffinity(0)), "korvex": korvex.__file__, "repeat": args.repeat}
    result["leaf"] = sweep(rng.uniform(-1, 1, size=(1, 8, 8, 8)), BATCHES, korvex, rng, args.repeat,
                           "one (8,8,8) leaf")
    trees = {}
    for count in TREE_LEAVES:
        stacked = np.stack([positive_leaf(rng) for _ in range(count)])
        batches = BATCHES if count == TREE_LEAVES[0] else [TREE_BATCH]
        trees[str(count)] = sweep(stacked, batches, korvex, rng, args.repeat, f"{count}-leaf tree")
    result["trees"] = trees
    return result


# ---- the figure --------------------------------------------------------------------------------

def plot(data, patterns, out):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    if patterns is None:
        fig, axes = plt.subplots(1, 3, figsize=(15.6, 4.6), constrained_layout=True)
    else:
        fig = plt.figure(figsize=(15.6, 4.6 + 0.17 * len(patterns["lines"])), constrained_layout=True)
        grid = fig.add_gridspec(2, 3, height_ratios=[4.6, 0.17 * len(patterns["lines"])])
        axes = [fig.add_subplot(grid[0, i]) for i in range(3)] + [fig.add_subplot(grid[1, :])]
    small = data["trees"][str(TREE_LEAVES[0])]

    def speedups(series, peer):
        return [theirs / ours for theirs, ours in zip(series["times"][peer], series["times"]["korvex"])]

    def frame(ax, title, xlabel):
        ax.set_xscale("log")
        ax.set_yscale("log")
        low, high = ax.get_ylim()
        low, high = min(low, 0.5), max(high, 2.0)
        ax.axhline(1.0, color="black", linewidth=1)
        ax.axhspan(1.0, high, color="tab:green", alpha=0.08)
        ax.set_ylim(low, high)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("peer time / korvex time  (above 1: korvex faster)", fontsize=8)
        ax.grid(True, which="major", alpha=0.3)

    for ax, series, title in ((axes[0], data["leaf"], "one (8,8,8) leaf"),
                              (axes[1], small, f"tree of {TREE_LEAVES[0]} (4,4,4) leaves (sum of products)")):
        for peer in PEERS:
            if peer in series["times"]:
                ax.plot(series["batches"], speedups(series, peer), "o-", color=COLOURS[peer], label=peer)
        frame(ax, title, "points per call")
    axes[0].legend(fontsize=8, loc="best")

    ax = axes[2]
    counts = [int(k) for k in data["trees"]]
    for peer in PEERS:
        values = [speedups(data["trees"][str(c)], peer)[-1] for c in counts if peer in data["trees"][str(c)]["times"]]
        if len(values) == len(counts):
            ax.plot(counts, values, "o-", color=COLOURS[peer], label=peer)
    compile_text = ", ".join(f"{c}: {data['trees'][str(c)]['symengine_compile_s']:.2g} s" for c in counts
                             if data["trees"][str(c)].get("symengine_compile_s") is not None)
    if compile_text:
        ax.text(0.02, 0.02, f"symengine compile time, by leaves: {compile_text}", transform=ax.transAxes, fontsize=7)
    frame(ax, f"trees of (4,4,4) leaves at {TREE_BATCH} points", "leaves in the tree")

    if patterns is not None:
        ax = axes[3]
        lines = patterns["lines"]
        y = np.arange(len(lines))[::-1]
        ax.barh(y, [1 / r["ratio"] for r in lines], color=["tab:green" if r["met"] else "tab:red" for r in lines],
                alpha=0.7)
        ax.scatter([1 / r["goal"] for r in lines], y, marker="|", s=60, linewidths=2, color="black", zorder=3)
        ax.set_yticks(y, [r["name"] for r in lines], fontsize=6)
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=1)
        ax.set_xlabel("peer (or budget) time / korvex time")
        ax.set_title(f"call patterns (bench_patterns.py, {patterns['info']['processors']} processors): "
                     "green: goal met, red: goal missed, |: the goal", fontsize=10)

    where = "one processor" if data["processors"] == 1 else f"{data['processors']} processors"
    fig.suptitle(f"korvex against the alternatives: evaluation on {where}, best of {data['repeat']}", fontsize=11)
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--from", dest="source", metavar="FILE", help="draw from this JSON, without timing")
    parser.add_argument("--json", default=str(HERE / "comparison.json"), help="where the timings are written")
    parser.add_argument("--out", default=str(HERE / "comparison.png"), help="the PNG to write")
    parser.add_argument("--patterns", metavar="FILE", help="add the lines of bench_patterns.py --json FILE")
    parser.add_argument("--repeat", type=int, default=3, help="repeats per timing (default 3)")
    parser.add_argument("--quick", action="store_true", help="one repeat per timing")
    parser.add_argument("--all-processors", action="store_true", help="do not pin to one processor")
    parser.add_argument("--seed", type=int, default=13)
    args = parser.parse_args()
    if args.quick:
        args.repeat = 1
    if args.source:
        data = json.loads(Path(args.source).read_text())
    else:
        data = measure(args)
        Path(args.json).write_text(json.dumps(data, indent=1))
        print(f"wrote {args.json}")
    patterns = json.loads(Path(args.patterns).read_text()) if args.patterns else None
    plot(data, patterns, args.out)


if __name__ == "__main__":
    main()
