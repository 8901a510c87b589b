"""korvex in the ways users call it, each against what they would use instead.

One line per call pattern, each with its goal; every line is korvex's time over the peer's, so
below 1 means korvex is faster (the goal says which way it must go):

  trees of 100 (4,4,4) leaves   a product, a sum of quotients and the x-derivative of a sum of
                                products, called again and again at 1 and at 100 points, against
                                symengine.Lambdify(backend='llvm', cse=True) compiled once from the
                                same coefficients (the derivative by symengine's diff)
  fixed cost of a call          time at 1 point minus the per-point time of a 10^4-point call, on
                                sums of 100 and 1000 (4,4,4) leaves, against a budget of
                                3 us + 0.1 us per distinct node of the tree
  one (16,16,16) leaf           at 1 point, against a numba Horner loop
  1 to 10 points                one (4,4,4) leaf, against np.add(p, p) on the same points array
                                (the floor of any NumPy call); the worst of the ten counts
  products                      expand() of (10,10,10)^2, (16,16,16)^2, (40,40,40)^2 against a
                                plain numba direct-convolution loop (no fastmath)
  sums                          expand() of t = t + leaf over 100 and 1000 (8,8,8) leaves and 10^4
                                (4,4) leaves, against np.sum(stacked, axis=0)
  calculus                      deriv / integ then expand() of a (1000,1000) and a (100,100,100)
                                leaf, against the NumPy one-liner
  partial                       partial() along each axis of an f64 and a c128 (100,100,100) leaf,
                                against numpy.polynomial.polynomial.polyval along that axis
  two threads                   one (8,8,8) leaf at 10^4 points, in a fresh interpreter on two
                                processors against one pinned to a single processor

Whether evaluating large batches has become slower is bench_evaluation.py's line (the (8,8,8)
leaf at 10^6 points against symengine and numba), not repeated here.

Every korvex result is checked before it is timed: bit for bit where the peer performs the same
operations in the same order (products, sums, derivatives, antiderivatives), to rounding where it
does not (evaluation, partial evaluation). A disagreement is reported and makes the script exit
with status 1; a missed goal is only reported. Contestants take turns within each repeat, the
best repeat of each counts, and calls that take microseconds are timed many to a sample. Compare
ratios, not times: the machines are shared. numba and symengine are optional (the `bench` extra);
the lines of a missing one are skipped with a message.

Run: .venv/bin/python benchmarks/bench_patterns.py [--quick] [--repeat N] [--json FILE] [--only GROUP]
--quick (about a minute on two cores) takes fewer repeats and shrinks the largest cases: the
(40,40,40) product to (24,24,24), the 1000-leaf sum of the fixed-cost line to 300 leaves.
--json FILE writes every measured time and ratio (plot_comparison.py reads it).
--only GROUP runs one group of lines (e.g. --only products); it may be given more than once.
"""

import argparse
import gc
import hashlib
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

korvex = None  # imported in main(): the two-thread workers set their processors first


# ---- timing ------------------------------------------------------------------------------------

def race(contestants, repeat, target=0.05):
    """Best seconds per call of each zero-argument function, taking turns within every repeat.

    Each function is called once first (warm-up, and to size its samples): a sample is as many
    calls as fill about `target` seconds. The cyclic collector is off while timing.
    """
    calls = []
    for fn in contestants:
        start = time.perf_counter()
        fn()
        calls.append(max(1, int(target / max(time.perf_counter() - start, 1e-7))))
    best = [float("inf")] * len(contestants)
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            for i, (fn, n) in enumerate(zip(contestants, calls)):
                start = time.perf_counter()
                for _ in range(n):
                    fn()
                best[i] = min(best[i], (time.perf_counter() - start) / n)
    finally:
        if gc_was_on:
            gc.enable()
    return best


def format_seconds(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


# ---- reading results back ----------------------------------------------------------------------

def korvex_coefficients(tree):
    """The coefficient array of a tree that is one polynomial.

    `coefficients()` where korvex has it; otherwise read back from the text form. A dense text
    (every coefficient non-zero, so written in row-major order) is read in one pass; any other
    goes through the test suite's reader.
    """
    if hasattr(tree, "coefficients"):
        return tree.coefficients()
    from reference import KIND_DTYPES, _coefficient, coefficients, split_kind

    text, kind = split_kind(tree)
    shape = tuple(int(n) for n in tree.shape)
    heads = [term.split("x", 1)[0] for term in text.split(" + ")]
    if len(heads) != int(np.prod(shape)) or kind == "i64":
        return coefficients(tree)
    if kind == "f64":
        return np.array(heads, dtype=np.float64).reshape(shape)
    return np.array([_coefficient(h, kind) for h in heads], dtype=KIND_DTYPES[kind]).reshape(shape)


def close(got, want, rtol=1e-9):
    """Equal to rounding: within rtol of the largest magnitude among the wanted values."""
    got, want = np.asarray(got), np.asarray(want)
    if got.shape != want.shape:
        return False
    scale = float(np.max(np.abs(want))) if want.size else 0.0
    return bool(np.all(np.abs(got - want) <= rtol * np.maximum(np.abs(want), scale * 1e-3)))


def same_bits(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and got.dtype == want.dtype and got.tobytes() == want.tobytes()


# ---- the report --------------------------------------------------------------------------------

class Report:
    def __init__(self, json_path):
        self.lines = []
        self.mismatches = []
        self.notes = []
        self.json_path = json_path

    def check(self, ok, what):
        if not ok:
            print(f"  MISMATCH: {what}", flush=True)
            self.mismatches.append(what)
        return ok

    def note(self, text):
        print(f"  {text}", flush=True)
        self.notes.append(text)

    def line(self, pattern, name, ours, peer, theirs, goal, goal_text=None, **extra):
        """One goal: korvex's time `ours` over the peer's `theirs` must be at most `goal`."""
        ratio = ours / theirs
        met = ratio <= goal
        goal_text = goal_text or f"<= {goal:g}"
        self.lines.append(dict(pattern=pattern, name=name, korvex_s=ours, peer=peer, peer_s=theirs,
                               ratio=ratio, goal=goal, goal_text=goal_text, met=met, **extra))
        print(f"{name:<52} {format_seconds(ours):>9} / {format_seconds(theirs):>9} {peer:<22} "
              f"= {ratio:8.3g}   goal {goal_text:<22} {'goal met' if met else 'goal missed'}", flush=True)

    def finish(self, args):
        met = sum(r["met"] for r in self.lines)
        print(f"\n{met} of {len(self.lines)} goals met", end="")
        print(f"; {len(self.mismatches)} result(s) disagree with the peer" if self.mismatches else
              "; every result agrees with its peer")
        if self.json_path:
            info = dict(korvex=korvex.__file__, python=sys.version.split()[0], numpy=np.__version__,
                        processors=len(os.sched_getaffinity(0)), quick=args.quick, repeat=args.repeat)
            Path(self.json_path).write_text(json.dumps(
                dict(info=info, lines=self.lines, mismatches=self.mismatches, notes=self.notes), indent=1))
        return 1 if self.mismatches else 0


def header(text):
    print(f"-- {text}", flush=True)


# ---- leaves and peers --------------------------------------------------------------------------

def positive_leaf(rng, shape=(4, 4, 4)):
    """Coefficients of a polynomial between about 0.5 and 2 on [-1, 1]^d: products of a hundred
    of them and quotients by them stay well scaled, so values compare to rounding."""
    c = rng.uniform(-1, 1, size=shape) / np.prod(shape)
    c[(0,) * len(shape)] += 1.25
    return c


def symengine_polynomial(c, symbols):
    """The polynomial with coefficient array `c` as a symengine expression, term by term."""
    import symengine as se

    terms = []
    for powers, v in np.ndenumerate(c):
        if v != 0:
            term = se.RealDouble(float(v))
            for s, p in zip(symbols, powers):
                term = term * s**p
            terms.append(term)
    return se.Add(*terms)


def numba_direct_convolution():
    import numba

    @numba.njit(cache=False)
    def direct(a, b):
        # Every pair in the left operand's row-major order, then the right one's: the order in
        # which korvex adds the contributions to a coefficient, so the bits must agree.
        out = np.zeros((a.shape[0] + b.shape[0] - 1, a.shape[1] + b.shape[1] - 1,
                        a.shape[2] + b.shape[2] - 1))
        for i in range(a.shape[0]):
            for j in range(a.shape[1]):
                for k in range(a.shape[2]):
                    x = a[i, j, k]
                    for l in range(b.shape[0]):
                        for m in range(b.shape[1]):
                            for n in range(b.shape[2]):
                                out[i + l, j + m, k + n] += x * b[l, m, n]
        return out

    return direct


def optional(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


# ---- the lines ---------------------------------------------------------------------------------

def trees_against_symengine(report, rng, args):
    header("trees of 100 (4,4,4) leaves, repeated calls, against symengine LLVM Lambdify (cse=True) compiled once")
    if not optional("symengine"):
        report.note("symengine is not installed: lines skipped")
        return
    import symengine as se

    E = korvex.ExpressionTree
    symbols = se.symbols("x y z")
    coeffs = [positive_leaf(rng) for _ in range(100)]
    leaves = [E(c) for c in coeffs]
    exprs = [symengine_polynomial(c, symbols) for c in coeffs]

    product = leaves[0]
    for leaf in leaves[1:]:
        product = product * leaf
    quotients = leaves[0] / leaves[1]
    for i in range(2, 100, 2):
        quotients = quotients + leaves[i] / leaves[i + 1]
    products = leaves[0] * leaves[1]
    for i in range(2, 100, 2):
        products = products + leaves[i] * leaves[i + 1]
    cases = [
        ("product", product, se.Mul(*exprs)),
        ("sum of quotients", quotients, se.Add(*[exprs[i] / exprs[i + 1] for i in range(0, 100, 2)])),
        ("d/dx of a sum of products", products.deriv([1, 0, 0]),
         se.Add(*[exprs[i] * exprs[i + 1] for i in range(0, 100, 2)]).diff(symbols[0])),
    ]
    point = rng.uniform(-1, 1, size=3)
    points = rng.uniform(-1, 1, size=(100, 3))
    for name, tree, expr in cases:
        start = time.perf_counter()
        f = se.Lambdify(list(symbols), expr, backend="llvm", cse=True, real=True)
        compile_s = time.perf_counter() - start
        ok = report.check(close(tree(points), f(points)), f"{name}: values at 100 points") and \
            report.check(close(tree(point), f(point)), f"{name}: value at 1 point")
        if not ok:
            continue
        for where, p, goal in (("1 point", point, 1.0), ("100 points", points, 0.3)):
            ours, theirs = race([lambda: tree(p), lambda: f(p)], args.repeat)
            report.line("tree", f"100-leaf {name}, {where}", ours, "symengine LLVM", theirs, goal,
                        symengine_compile_s=compile_s)


def fixed_cost(report, rng, args):
    header("fixed cost of a repeated call on a sum of (4,4,4) leaves: (1 point) - (10^4-point call per point)")
    from numpy.polynomial import polynomial as P

    E = korvex.ExpressionTree
    point = rng.uniform(-1, 1, size=3)
    points = rng.uniform(-1, 1, size=(10**4, 3))
    for count in (100, 300 if args.quick else 1000):
        coeffs = rng.uniform(-1, 1, size=(count, 4, 4, 4))
        tree = E(coeffs[0])
        for c in coeffs[1:]:
            tree = tree + E(c)
        nodes = 2 * count - 1
        want = P.polyval3d(points[:, 0], points[:, 1], points[:, 2], coeffs.sum(axis=0))
        if not report.check(close(tree(points), want), f"sum of {count} leaves at 10^4 points against polyval3d"):
            continue
        one, many = race([lambda: tree(point), lambda: tree(points)], args.repeat)
        fixed = one - many / len(points)
        budget = 3e-6 + 0.1e-6 * nodes
        report.line("fixed cost", f"fixed cost, sum of {count} leaves ({nodes} nodes)", fixed,
                    "budget", budget, 1.0, goal_text="<= 3 us + 0.1 us/node", one_point_s=one,
                    batch_s=many, nodes=nodes)


def small_batches(report, rng, args):
    header("small batches on one leaf")
    from numpy.polynomial import polynomial as P

    E = korvex.ExpressionTree
    if optional("numba"):
        from bench_evaluation import numba_kernels

        horner = numba_kernels()[0]
        c = rng.uniform(-1, 1, size=(16, 16, 16))
        leaf = E(c)
        point = rng.uniform(-1, 1, size=3)
        row, out = point.reshape(1, 3).copy(), np.empty(1)
        horner(c, row, out)
        if report.check(close(leaf(point), out[0]), "(16,16,16) leaf at 1 point against numba Horner"):
            ours, theirs = race([lambda: leaf(point), lambda: horner(c, row, out)], args.repeat)
            report.line("one point", "(16,16,16) leaf, 1 point", ours, "numba Horner", theirs, 2.0)
    else:
        report.note("numba is not installed: the (16,16,16) line is skipped")

    c = rng.uniform(-1, 1, size=(4, 4, 4))
    leaf = E(c)
    per_count = {}
    for n in range(1, 11):
        p = rng.uniform(-1, 1, size=(n, 3))
        if not report.check(close(leaf(p), P.polyval3d(p[:, 0], p[:, 1], p[:, 2], c)),
                            f"(4,4,4) leaf at {n} points against polyval3d"):
            return
        per_count[n] = race([lambda: leaf(p), lambda: np.add(p, p)], args.repeat, target=0.02)
    worst = max(per_count, key=lambda n: per_count[n][0] / per_count[n][1])
    ours, theirs = per_count[worst]
    report.line("small batch", f"(4,4,4) leaf, 1-10 points (worst: {worst})", ours, "np.add(p, p)", theirs, 2.5,
                ratios={n: ours / theirs for n, (ours, theirs) in per_count.items()})


def products(report, rng, args):
    header("expand() of products against a plain numba direct-convolution loop")
    if not optional("numba"):
        report.note("numba is not installed: lines skipped")
        return
    E = korvex.ExpressionTree
    direct = numba_direct_convolution()
    direct(np.ones((1, 1, 1)), np.ones((1, 1, 1)))
    for n in (10, 16, 24 if args.quick else 40):
        a, b = rng.standard_normal((n, n, n)), rng.standard_normal((n, n, n))
        p, q = E(a), E(b)
        if not report.check(same_bits(korvex_coefficients((p * q).expand()), direct(a, b)),
                            f"({n},{n},{n})^2: bits against the direct loop"):
            continue
        ours, theirs = race([lambda: (p * q).expand(), lambda: direct(a, b)],
                            args.repeat if n < 40 else min(args.repeat, 3))
        report.line("product", f"({n},{n},{n})^2 expand()", ours, "numba direct loop", theirs, 1 / 3,
                    goal_text="<= 0.333 (3x faster)", macs=float(n**6))


def sums(report, rng, args):
    header("expand() of t = t + leaf against np.sum(stacked, axis=0)")
    E = korvex.ExpressionTree
    for count, shape in ((100, (8, 8, 8)), (1000, (8, 8, 8)), (10**4, (4, 4))):
        stacked = rng.standard_normal((count,) + shape)
        tree = E(stacked[0])
        for c in stacked[1:]:
            tree = tree + E(c)
        if not report.check(same_bits(korvex_coefficients(tree.expand()), np.sum(stacked, axis=0)),
                            f"sum of {count} {shape} leaves: bits against np.sum"):
            continue
        ours, theirs = race([tree.expand, lambda: np.sum(stacked, axis=0)], args.repeat)
        report.line("sum", f"sum of {count} {shape} leaves, expand()", ours, "np.sum(axis=0)", theirs, 2.0)


def calculus(report, rng, args):
    header("deriv / integ along the first axis, then expand(), against the NumPy one-liner")
    E = korvex.ExpressionTree
    for shape in ((1000, 1000), (100, 100, 100)):
        c = rng.standard_normal(shape)
        leaf = E(c)
        first, rest = shape[0], (None,) * (len(shape) - 1)
        orders = [1] + [0] * (len(shape) - 1)
        cases = [
            ("deriv", lambda: leaf.deriv(orders).expand(), lambda: c[1:] * np.arange(1, first)[(slice(None),) + rest]),
            ("integ", lambda: leaf.integ(orders).expand(),
             lambda: np.concatenate((np.zeros_like(c[:1]), c * (1.0 / np.arange(1, first + 1))[(slice(None),) + rest]))),
        ]
        for name, ours_fn, theirs_fn in cases:
            if not report.check(same_bits(korvex_coefficients(ours_fn()), theirs_fn()),
                                f"{name} of a {shape} leaf: bits against NumPy"):
                continue
            ours, theirs = race([ours_fn, theirs_fn], args.repeat)
            report.line("calculus", f"{name} {shape} leaf, expand()", ours, "NumPy one-liner", theirs, 2.0)


def partials(report, rng, args):
    header("partial() along one axis of a (100,100,100) leaf against polyval along that axis")
    from numpy.polynomial import polynomial as P

    E = korvex.ExpressionTree
    for kind, dtype, value in (("f64", np.float64, 0.7), ("c128", np.complex128, 0.6 + 0.3j)):
        c = rng.standard_normal((100, 100, 100)).astype(dtype)
        if kind == "c128":
            c += 1j * rng.standard_normal((100, 100, 100))
        leaf = E(c)
        for axis in range(3):
            moved = np.moveaxis(c, axis, 0)
            got = korvex_coefficients(leaf.partial([axis], [value]))
            if not report.check(close(np.squeeze(got, axis), P.polyval(value, moved, tensor=False)),
                                f"{kind} partial along axis {axis} against polyval"):
                continue
            # polyval on the moved view as a user passes it, and on a C-order copy (not timed)
            # in case that is faster: the peer keeps its better time.
            contiguous = np.ascontiguousarray(moved)
            ours, view, copy = race([lambda: leaf.partial([axis], [value]), lambda: P.polyval(value, moved),
                                     lambda: P.polyval(value, contiguous)], args.repeat)
            report.line("partial", f"{kind} partial along axis {axis}", ours, "polyval", min(view, copy), 1.0)


def threads_worker(args):
    """One measurement in a fresh interpreter: the processors are set before korvex loads."""
    os.sched_setaffinity(0, [int(cpu) for cpu in args.threads_worker.split(",")])
    global korvex
    import korvex

    rng = np.random.default_rng(7)
    leaf = korvex.ExpressionTree(rng.uniform(-1, 1, size=(8, 8, 8)))
    points = rng.uniform(-1, 1, size=(10**4, 3))
    (best,) = race([lambda: leaf(points)], args.repeat)
    print(json.dumps({"seconds": best, "bits": hashlib.sha256(leaf(points).tobytes()).hexdigest()}))


def two_threads(report, rng, args):
    header("two threads against one, one (8,8,8) leaf at 10^4 points, fresh interpreters")
    available = len(os.sched_getaffinity(0))
    if available < 2:
        report.note("this machine gives one processor: the two-thread line is skipped")
        return
    cpus = sorted(os.sched_getaffinity(0))
    best = {1: float("inf"), 2: float("inf")}
    values = set()
    for turn in range(2 if args.quick else 3):  # the two take turns
        # The single processor changes from turn to turn, so that one busy processor (the
        # machines are shared) does not decide the line alone.
        single = cpus[turn % len(cpus)]
        for threads, chosen in ((1, [single]), (2, [single, next(c for c in cpus if c != single)])):
            out = subprocess.run([sys.executable, __file__, "--threads-worker", ",".join(map(str, chosen)),
                                  "--repeat", str(args.repeat)], capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"the {threads}-processor worker failed:\n{out.stderr}")
            r = json.loads(out.stdout.strip().splitlines()[-1])
            best[threads] = min(best[threads], r["seconds"])
            values.add(r["bits"])
    if report.check(len(values) == 1, "the same bits on one and on two processors"):
        report.line("threads", "(8,8,8) leaf, 10^4 points, 2 processors", best[2], "1 processor", best[1],
                    1 / 1.6, goal_text="<= 0.625 (1.6x faster)")


# The groups of lines, in the order they run (--only picks some).
SECTIONS = {
    "symengine": trees_against_symengine,
    "fixed-cost": fixed_cost,
    "small-batch": small_batches,
    "products": products,
    "sums": sums,
    "calculus": calculus,
    "partial": partials,
    "threads": two_threads,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, smaller largest cases")
    parser.add_argument("--repeat", type=int, help="repeats per line (default 5; 3 with --quick)")
    parser.add_argument("--json", metavar="FILE", help="write the measured numbers to FILE")
    parser.add_argument("--seed", type=int, default=12)
    parser.add_argument("--only", choices=sorted(SECTIONS), action="append",
                        help="run only this group of lines (may be given again)")
    parser.add_argument("--threads-worker", metavar="CPUS", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 3 if args.quick else 5
    if args.threads_worker:
        return threads_worker(args)

    global korvex
    import korvex

    rng = np.random.default_rng(args.seed)
    print(f"korvex {korvex.__file__}; {len(os.sched_getaffinity(0))} processors; best of {args.repeat}")
    print(f"{'line':<52} {'korvex':>9} / {'peer':>9} {'':<22} = {'ratio':>8}")
    report = Report(args.json)
    for name, lines in SECTIONS.items():
        if args.only is None or name in args.only:
            lines(report, rng, args)
    return report.finish(args)


if __name__ == "__main__":
    sys.exit(main())
