"""expand(), deriv/integ and partial() on single large operations, against what a user would write.

Lines (korvex / peer, best of the repeats, contestants taking turns):
  products   (n,n,n)^2 by expand()            / a plain numba direct-convolution loop (no fastmath)
  1-D        2000 x 2000 by expand()           / numpy.convolve
  sums       t = t + leaf over many leaves      / np.sum(stacked, axis=0)
  calculus   leaf.deriv(...) / leaf.integ(...)  / the NumPy one-liner (c[1:] * np.arange(1, n)[:, None])
  partial    leaf.partial([axis], [v])          / numpy.polynomial.polynomial.polyval along that axis

Every korvex result is checked against the peer first (to rounding; exit 1 on a disagreement).

Run: .venv/bin/python benchmarks/bench_expand_paths.py [--repeat N] [--only WORD]
"""

import argparse
import gc
import sys
import time
from pathlib import Path

import numpy as np
import numpy.polynomial.polynomial as npp

import korvex

E = korvex.ExpressionTree
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference import coefficients  # noqa: E402


def best_times(functions, repeat, target=0.005):
    """Best seconds per call of each zero-argument function, the functions taking turns: each sample
    averages as many calls as fill about `target` seconds (at least one), the best sample counts."""
    numbers = []
    results = []
    for fn in functions:
        start = time.perf_counter()
        results.append(fn())
        numbers.append(max(1, int(target / max(time.perf_counter() - start, 1e-9))))
    best = [float("inf")] * len(functions)
    gc.disable()
    try:
        for _ in range(repeat):
            for i, (fn, n) in enumerate(zip(functions, numbers)):
                start = time.perf_counter()
                for _ in range(n):
                    fn()
                best[i] = min(best[i], (time.perf_counter() - start) / n)
    finally:
        gc.enable()
    return best, results


class Table:
    def __init__(self):
        self.failures = []

    def line(self, name, ours, theirs, goal, lower_is_better=True):
        ratio = ours / theirs
        met = ratio <= goal
        print(f"{name:62s} {ratio:7.3f}  (korvex {ours * 1e6:10.1f} us, peer {theirs * 1e6:10.1f} us)"
              f"  goal <= {goal:g}: {'goal met' if met else 'goal missed'}", flush=True)

    def check(self, ok, what):
        if not ok:
            print(f"MISMATCH: {what}", flush=True)
            self.failures.append(what)


def close(a, b):
    return a.shape == b.shape and np.allclose(a, b, rtol=1e-9, atol=1e-9)


def products(table, rng, repeat):
    import numba

    @numba.njit(cache=False)
    def direct(a, b):
        out = np.zeros((a.shape[0] + b.shape[0] - 1, a.shape[1] + b.shape[1] - 1, a.shape[2] + b.shape[2] - 1))
        for i0 in range(a.shape[0]):
            for i1 in range(a.shape[1]):
                for i2 in range(a.shape[2]):
                    av = a[i0, i1, i2]
                    for j0 in range(b.shape[0]):
                        for j1 in range(b.shape[1]):
                            for j2 in range(b.shape[2]):
                                out[i0 + j0, i1 + j1, i2 + j2] += av * b[j0, j1, j2]
        return out

    for n in (10, 16, 40):
        a, b = rng.standard_normal((n, n, n)), rng.standard_normal((n, n, n))
        p, q = E(a), E(b)
        direct(a, b)
        (ours, theirs), (got, want) = best_times([lambda: (p * q).expand(), lambda: direct(a, b)],
                                                 repeat if n < 40 else 3)
        table.check(close(coefficients(got), want), f"({n},{n},{n})^2")
        table.line(f"expand (p*q) ({n},{n},{n})^2 f64 / numba direct loop (goal: 3x faster)", ours, theirs, 1 / 3)
    a, b = rng.standard_normal(2000), rng.standard_normal(2000)
    p, q = E(a), E(b)
    (ours, theirs), (got, want) = best_times([lambda: (p * q).expand(), lambda: np.convolve(a, b)], repeat)
    table.check(close(coefficients(got), want), "2000 x 2000")
    table.line("expand (p*q) 2000 x 2000 f64 / numpy.convolve", ours, theirs, 1.5)


def sums(table, rng, repeat):
    for count, shape in ((100, (8, 8, 8)), (1000, (8, 8, 8)), (10**4, (4, 4))):
        stacked = rng.standard_normal((count,) + shape)
        leaves = [E(c) for c in stacked]
        t = leaves[0]
        for leaf in leaves[1:]:
            t = t + leaf
        (ours, theirs), (got, want) = best_times([t.expand, lambda: np.sum(stacked, axis=0)], repeat)
        table.check(close(coefficients(got), want), f"sum of {count} {shape}")
        table.line(f"expand sum of {count} {shape} leaves / np.sum(stacked, axis=0)", ours, theirs, 2.0)


def calculus(table, rng, repeat):
    for shape in ((1000, 1000), (100, 100, 100)):
        c = rng.standard_normal(shape)
        leaf = E(c)
        tail = (None,) * (len(shape) - 1)
        orders = [1] + [0] * (len(shape) - 1)
        n = shape[0]

        def deriv_peer():
            return c[1:] * np.arange(1, n)[(slice(None),) + tail]

        def integ_peer():
            out = np.zeros((n + 1,) + shape[1:])
            out[1:] = c / np.arange(1, n + 1)[(slice(None),) + tail]
            return out

        (ours, theirs), (got, want) = best_times([lambda: leaf.deriv(orders).expand(), deriv_peer], repeat)
        table.check(close(coefficients(got), want), f"deriv {shape}")
        table.line(f"leaf.deriv({orders}).expand() {shape} / NumPy one-liner", ours, theirs, 2.0)
        (ours, theirs), (got, want) = best_times([lambda: leaf.integ(orders).expand(), integ_peer], repeat)
        table.check(close(coefficients(got), want), f"integ {shape}")
        table.line(f"leaf.integ({orders}).expand() {shape} / NumPy one-liner", ours, theirs, 2.0)


def partials(table, rng, repeat):
    for kind in ("f64", "c128"):
        c = rng.standard_normal((100, 100, 100))
        v = 0.7
        if kind == "c128":
            c = c + 1j * rng.standard_normal((100, 100, 100))
            v = 0.7 - 0.2j
        leaf = E(c)
        for axis in range(3):
            moved = np.moveaxis(c, axis, 0)
            (ours, theirs), (got, want) = best_times(
                [lambda: leaf.partial([axis], [v]), lambda: npp.polyval(v, moved, tensor=False)], repeat)
            table.check(close(np.squeeze(coefficients(got), axis=axis), want), f"partial {kind} axis {axis}")
            table.line(f"partial along axis {axis}, {kind} (100,100,100) / polyval", ours, theirs, 1.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--only", default="", help="run only the groups whose name contains this")
    args = parser.parse_args()
    rng = np.random.default_rng(20240601)
    table = Table()
    for name, group in (("products", products), ("sums", sums), ("calculus", calculus), ("partial", partials)):
        if args.only in name:
            group(table, rng, args.repeat)
    if table.failures:
        print(f"{len(table.failures)} result(s) disagree with the peer", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
