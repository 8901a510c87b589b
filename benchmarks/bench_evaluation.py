"""Evaluation at points: korvex against what users pick today, on the same polynomials and points.

Contestants (benchmark-only dependencies, installed by scripts/bench.sh):
  numpy     numpy.polynomial.polynomial.polyval / polyval2d / polyval3d
  symengine symengine.Lambdify(..., backend='llvm') on the expanded polynomial
  numba     a Horner loop with fastmath=True, single-threaded and with parallel=True
  written   a numba loop of exactly korvex's operation order (no fastmath): the same bits as korvex,
            so the ratio against it shows what the design, not the arithmetic, buys

Every number comes from a fresh interpreter: once pinned to one processor (korvex's pool, numba's
threads and everything else then have one processor), once with every processor this process may
use. Before timing, korvex's values are checked: bit for bit against the written-order loop, and
to rounding against polyval. A disagreement exits with status 1; a missed goal is only reported.

Run: .venv/bin/python benchmarks/bench_evaluation.py [--points N] [--repeat N] [--quick]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

GOALS = {
    "one processor, (8,8,8) F64 at 1e6 points, x faster than polyval3d": 30.0,
    "all processors, (8,8,8) F64 at 1e6 points, x faster than polyval3d": 55.0,
    "x faster than the written-order numba loop (same threads)": 3.0,
    "two threads vs one, x faster": 1.8,
}


# ---- contestants -------------------------------------------------------------------------------

def numba_kernels():
    import numba

    # One Horner loop, compiled twice: prange runs as a plain range unless parallel=True.
    def horner_loop(c, pts, out):
        n0, n1, n2 = c.shape
        for p in numba.prange(pts.shape[0]):
            x, y, z = pts[p, 0], pts[p, 1], pts[p, 2]
            acc0 = 0.0
            for i in range(n0 - 1, -1, -1):
                acc1 = 0.0
                for j in range(n1 - 1, -1, -1):
                    acc2 = 0.0
                    for k in range(n2 - 1, -1, -1):
                        acc2 = acc2 * z + c[i, j, k]
                    acc1 = acc1 * y + acc2
                acc0 = acc0 * x + acc1
            out[p] = acc0

    horner3 = numba.njit(fastmath=True, cache=False)(horner_loop)
    horner3_parallel = numba.njit(fastmath=True, parallel=True, cache=False)(horner_loop)

    @numba.njit(cache=False)
    def power(x, e):
        b = x
        while e % 2 == 0:
            b = b * b
            e //= 2
        r = b
        while e > 1:
            e //= 2
            b = b * b
            if e % 2 == 1:
                r = r * b
        return r

    @numba.njit(cache=False)
    def written3(c, pts, out):
        n0, n1, n2 = c.shape
        for p in range(pts.shape[0]):
            xs = (pts[p, 0], pts[p, 1], pts[p, 2])
            s = 0.0
            first = True
            for i in range(n0):
                for j in range(n1):
                    for k in range(n2):
                        coef = c[i, j, k]
                        if coef == 0.0:
                            continue
                        t = 0.0
                        have = False
                        for axis, e in ((0, i), (1, j), (2, k)):
                            if e == 0:
                                continue
                            f = xs[axis] if e == 1 else power(xs[axis], e)
                            t = t * f if have else f
                            have = True
                        t = t * coef if have else coef
                        s = t if first else s + t
                        first = False
            out[p] = s

    return horner3, horner3_parallel, written3


def symengine_function(c):
    import symengine as se

    x, y, z = se.symbols("x y z")
    expr = se.Integer(0)
    for (i, j, k), v in np.ndenumerate(c):
        if v != 0:
            expr = expr + se.RealDouble(float(v)) * x**i * y**j * z**k
    try:
        return se.Lambdify([x, y, z], [expr], backend="llvm", real=True), "llvm"
    except Exception:  # a symengine without LLVM: its own interpreter
        return se.Lambdify([x, y, z], [expr], real=True), "lambda"


def best_time(f, repeats, best=float("inf")):
    """The best of `best` and the times of `repeats` calls of f."""
    for _ in range(repeats):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def timed(f):
    """(seconds, value) of one call of f: a check's own call is also a timing sample."""
    start = time.perf_counter()
    value = f()
    return time.perf_counter() - start, value


# ---- one interpreter's measurements ----------------------------------------------------------------

def worker(args):
    from numpy.polynomial import polynomial as P

    import korvex

    E = korvex.ExpressionTree
    rng = np.random.default_rng(0)
    n = args.points
    repeats = args.repeat
    # The slow references (seconds per call) are timed fewer times; in a quick run only by the call
    # that checks korvex against them.
    slow_repeats = 0 if args.quick else max(repeats // 2, 1)
    result = {"threads": len(os.sched_getaffinity(0))}

    c3 = rng.uniform(-1, 1, size=(8, 8, 8))
    pts = rng.uniform(-1, 1, size=(n, 3))
    cols = [np.ascontiguousarray(pts[:, k]) for k in range(3)]
    tree = E(c3)

    got = tree(pts)
    polyval3d_seconds, want = timed(lambda: P.polyval3d(cols[0], cols[1], cols[2], c3))
    if not np.allclose(got, want, rtol=1e-10, atol=1e-12):
        result["error"] = "korvex disagrees with polyval3d"
    t = {}
    t["korvex"] = best_time(lambda: tree(pts), repeats)
    t["polyval3d"] = best_time(lambda: P.polyval3d(cols[0], cols[1], cols[2], c3), slow_repeats, polyval3d_seconds)

    try:
        horner, horner_parallel, written = numba_kernels()
        out = np.empty(n)
        written(c3, pts[:10], out[:10])
        horner(c3, pts[:10], out[:10])
        horner_parallel(c3, pts[:10], out[:10])
        written_seconds, _ = timed(lambda: written(c3, pts, out))
        if out.tobytes() != got.tobytes():
            result["error"] = "korvex differs from the written-order loop in some bit"
        t["numba written order"] = best_time(lambda: written(c3, pts, out), slow_repeats, written_seconds)
        t["numba Horner fastmath"] = best_time(lambda: horner(c3, pts, out), repeats)
        t["numba Horner parallel"] = best_time(lambda: horner_parallel(c3, pts, out), repeats)
    except ImportError:
        result["note_numba"] = "numba missing"
    try:
        f, backend = symengine_function(c3)
        f(pts[:10])
        t[f"symengine {backend}"] = best_time(lambda: f(pts), repeats)
    except ImportError:
        result["note_symengine"] = "symengine missing"

    # Other shapes and kinds (not in a quick run).
    c1 = rng.uniform(-1, 1, size=20)
    c2 = rng.uniform(-1, 1, size=(12, 12))
    if not args.quick:
        t["korvex (20,)"] = best_time(lambda: E(c1)(pts[:, :1]), repeats)
        t["polyval (20,)"] = best_time(lambda: P.polyval(cols[0], c1), repeats)
        t["korvex (12,12)"] = best_time(lambda: E(c2)(pts[:, :2]), repeats)
        t["polyval2d (12,12)"] = best_time(lambda: P.polyval2d(cols[0], cols[1], c2), repeats)
        for kind, dtype in (("C64", complex), ("I64", np.int64)):
            ck = c3.astype(dtype) if kind == "C64" else rng.integers(-9, 9, size=(8, 8, 8))
            pk = pts.astype(dtype) if kind == "C64" else rng.integers(-3, 3, size=(n, 3))
            t[f"korvex (8,8,8) {kind}"] = best_time(lambda: E(ck)(pk), repeats)

    # A tree of 20 nodes over (8, 8, 8) leaves (8 leaves, 7 sums and differences, 5 scalings)
    # against evaluating its leaves one by one.
    leaves = [E(rng.uniform(-1, 1, size=(8, 8, 8))) for _ in range(8)]
    big = leaves[0]
    for i in range(1, 8):
        big = big * 0.5 + leaves[i] if i <= 5 else big - leaves[i]
    t["korvex 20-node tree"] = best_time(lambda: big(pts), repeats)
    t["korvex its leaves alone"] = best_time(lambda: [leaf(pts) for leaf in leaves], repeats)

    # A single point of a (4, 4, 4) polynomial.
    small = E(rng.uniform(-1, 1, size=(4, 4, 4)))
    point = rng.uniform(-1, 1, size=3)
    calls = 20000
    start = time.perf_counter()
    for _ in range(calls):
        small(point)
    t["korvex one point (4,4,4)"] = (time.perf_counter() - start) / calls
    c4 = np.asarray(rng.uniform(-1, 1, size=(4, 4, 4)))
    start = time.perf_counter()
    for _ in range(calls // 10):
        P.polyval3d(point[0], point[1], point[2], c4)
    t["polyval3d one point (4,4,4)"] = (time.perf_counter() - start) / (calls // 10)
    try:
        f4, backend = symengine_function(c4)
        start = time.perf_counter()
        for _ in range(calls):
            f4(point)
        t[f"symengine {backend} one point (4,4,4)"] = (time.perf_counter() - start) / calls
    except ImportError:
        pass
    result["times"] = t
    print(json.dumps(result))


def memory_worker(args):
    import korvex

    n = 10**7
    pts = np.random.default_rng(1).uniform(-1, 1, size=(n, 3))
    tree = korvex.ExpressionTree(np.random.default_rng(2).uniform(-1, 1, size=(8, 8, 8)))
    tree(pts[:100000])  # the pool and the code paths warmed up
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    v = tree(pts)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"result_mb": v.nbytes / 2**20, "growth_mb": (peak - base) / 1024}))


# ---- the report --------------------------------------------------------------------------------------

def run(mode, args, pin):
    cmd = [sys.executable, __file__, mode, "--points", str(args.points), "--repeat", str(args.repeat)]
    cmd += ["--quick"] if args.quick else []
    env = dict(os.environ)
    pre = None
    if pin:
        first = sorted(os.sched_getaffinity(0))[0]
        env["NUMBA_NUM_THREADS"] = "1"
        pre = lambda: os.sched_setaffinity(0, {first})  # noqa: E731
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, preexec_fn=pre)
    if out.returncode != 0:
        sys.exit(f"{mode} failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", nargs="?", default="report")
    parser.add_argument("--points", type=int, default=10**6)
    parser.add_argument("--quick", action="store_true",
                        help="the main lines only: the (8,8,8) polynomial against every peer, the 20-node tree and "
                             "the single point; the slow references timed once, no memory run")
    parser.add_argument("--repeat", type=int, default=None, help="repeats per case (default 5; 3 with --quick)")
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 3 if args.quick else 5
    if args.mode == "worker":
        return worker(args)
    if args.mode == "memory":
        return memory_worker(args)

    print(f"timing at {args.points} points in a fresh interpreter pinned to one processor ...", flush=True)
    one = run("worker", args, pin=True)
    print("... and in one on every processor this process may use", flush=True)
    every = run("worker", args, pin=False)
    failed = False
    for r in (one, every):
        if "error" in r:
            print("ERROR:", r["error"])
            failed = True

    print(f"korvex evaluation, {args.points} points; times in ms (single point: microseconds)")
    print(f"{'case':<42} {'1 thread':>10} {str(every['threads']) + ' threads':>10}")
    for name in one["times"]:
        a, b = one["times"][name], every["times"].get(name, float("nan"))
        scale = 1e6 if "one point" in name else 1e3
        print(f"{name:<42} {a * scale:>10.3f} {b * scale:>10.3f}")
    print()
    print(f"{'their time / korvex time':<42} {'1 thread':>10} {str(every['threads']) + ' threads':>10}")
    for name in one["times"]:
        if name.startswith("korvex"):
            continue
        mine = ("korvex one point (4,4,4)" if "one point" in name else
                "korvex (20,)" if "(20,)" in name else "korvex (12,12)" if "(12,12)" in name else "korvex")
        print(f"{name:<42} {one['times'][name] / one['times'][mine]:>9.1f}x "
              f"{every['times'].get(name, float('nan')) / every['times'][mine]:>9.1f}x")

    def ratio(r, other):
        return r["times"][other] / r["times"]["korvex"]

    checks = [
        ("one processor, (8,8,8) F64 at 1e6 points, x faster than polyval3d", ratio(one, "polyval3d")),
        ("all processors, (8,8,8) F64 at 1e6 points, x faster than polyval3d", ratio(every, "polyval3d")),
        ("two threads vs one, x faster", one["times"]["korvex"] / every["times"]["korvex"]),
    ]
    if "numba written order" in one["times"]:
        checks.append(("x faster than the written-order numba loop (same threads)", ratio(one, "numba written order")))
    print()
    for name, value in checks:
        goal = GOALS[name]
        print(f"{name}: {value:.1f} (goal {goal}){'' if value >= goal else '  -- goal missed'}")
    for r, label in ((one, "one processor"), (every, "all processors")):
        for peer in [k for k in r["times"] if k.startswith(("numba Horner", "symengine")) and "one point" not in k]:
            v = ratio(r, peer)
            print(f"{label}: vs {peer}: {v:.2f}x{'' if v >= 1 else '  -- goal missed (slower than a peer)'}")
    tree_ratio = every["times"]["korvex 20-node tree"] / every["times"]["korvex its leaves alone"]
    print(f"20-node tree / its leaves alone: {tree_ratio:.2f} (goal <= 1.3){'' if tree_ratio <= 1.3 else '  -- goal missed'}")
    single = one["times"]["korvex one point (4,4,4)"] * 1e6
    print(f"one point of (4,4,4): {single:.2f} us (goal <= 1.5){'' if single <= 1.5 else '  -- goal missed'}")
    if not args.quick:
        print("measuring the memory of evaluating 1e7 points ...", flush=True)
        mem = run("memory", args, pin=False)
        extra = mem["growth_mb"] - mem["result_mb"]
        print(f"1e7 points: result {mem['result_mb']:.0f} MB, peak growth {mem['growth_mb']:.0f} MB "
              f"(extra {extra:.1f} MB; goal: a few MB){'' if extra <= 16 else '  -- goal missed'}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
