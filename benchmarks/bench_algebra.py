"""Side-by-side timings of korvex's algebra against NumPy and SciPy.

Run with `bash scripts/bench.sh`, or `.venv/bin/python benchmarks/bench_algebra.py` once korvex is
installed into `.venv`. Each case is timed over several repeats, korvex and its reference taking
turns so both see the same load; every line gives the ratio korvex / reference from the best
repeat of each (and from the medians). Absolute times are printed only beside the ratios: the
machines these run on are shared, so only the ratios are comparable between runs.

Before any timing, every korvex result is checked against the reference computation. A result that
disagrees makes the script exit with status 1; a missed performance goal is reported as
"goal missed" and does not change the exit status.
"""

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import scipy
import scipy.signal

import korvex

ExpressionTree = korvex.ExpressionTree

# ---- reading coefficients back from the text form ------------------------------------------------

# The test suite's references: coefficients read back from the text form, and the text form itself.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference import coefficients, tree_text  # noqa: E402


def same_values(got, want):
    """np.allclose over the common extent, with whatever lies beyond one array's extent zero."""
    shape = tuple(max(g, w) for g, w in zip(got.shape, want.shape))
    padded = []
    for a in (got, want):
        p = np.zeros(shape, dtype=np.result_type(got, want))
        p[tuple(slice(0, n) for n in a.shape)] = a
        padded.append(p)
    return got.ndim == want.ndim and np.allclose(padded[0], padded[1], rtol=1e-9, atol=1e-9)


def aligned(array, alignment=64):
    """A copy of the array whose data starts on an `alignment`-byte boundary.

    NumPy's convolution runs up to ~15% faster or slower depending on where its operands fall
    relative to cache lines, which otherwise changes from run to run with the allocator. The
    references always get the aligned layout, their fastest one measured here, so the ratios
    are conservative and reproducible.
    """
    buffer = np.empty(array.nbytes + alignment, dtype=np.uint8)
    start = -buffer.ctypes.data % alignment
    out = buffer[start:start + array.nbytes].view(array.dtype).reshape(array.shape)
    out[...] = array
    return out


# ---- timing --------------------------------------------------------------------------------------


class Timing:
    def __init__(self):
        self.samples = []  # seconds per call, one per repeat
        self.result = None

    @property
    def best(self):
        return min(self.samples)

    @property
    def median(self):
        return statistics.median(self.samples)


def _calls_per_sample(seconds_per_call, target=0.1):
    return max(1, int(target / max(seconds_per_call, 1e-9)))


def time_side_by_side(functions, repeat, number=None):
    """Times each zero-argument function, taking turns within every repeat.

    Each function is first called once (its result is kept for checking); every sample then
    averages `number` calls, by default as many as fill about 0.1 s. The last result of a sample is
    released after the clock stops, and the cyclic collector is off while timing, as timeit does.
    """
    timings = [Timing() for _ in functions]
    numbers = []
    for fn, timing in zip(functions, timings):
        start = time.perf_counter()
        timing.result = fn()
        numbers.append(number or _calls_per_sample(time.perf_counter() - start))
    gc_was_on = gc.isenabled()
    gc.disable()
    try:
        for _ in range(repeat):
            for fn, calls, timing in zip(functions, numbers, timings):
                start = time.perf_counter()
                for _ in range(calls):
                    result = fn()
                timing.samples.append((time.perf_counter() - start) / calls)
                del result
    finally:
        if gc_was_on:
            gc.enable()
    return timings


def format_seconds(s):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9)):
        if s >= scale:
            return f"{s / scale:.3g} {unit}"
    return f"{s / 1e-9:.3g} ns"


# ---- the cases -----------------------------------------------------------------------------------


class Report:
    def __init__(self):
        self.rows = []
        self.mismatches = []

    def check(self, ok, what):
        print(f"  check: {what}: {'ok' if ok else 'MISMATCH'}")
        if not ok:
            self.mismatches.append(what)

    def row(self, case, ours, theirs, goal=None):
        """ours and theirs are Timing objects; goal is the largest acceptable best-of ratio."""
        self.rows.append((case, ours, theirs, goal))

    def print_table(self):
        header = ("case: A / B", "A", "B", "ratio best", "ratio median", "goal", "")
        lines = []
        for case, ours, theirs, goal in self.rows:
            ratio = ours.best / theirs.best
            if goal is None:
                goal_text, verdict = "-", "(information)"
            else:
                goal_text = f"<= {goal:g}"
                verdict = "goal met" if ratio <= goal else "goal missed"
            lines.append((case, format_seconds(ours.best), format_seconds(theirs.best), f"{ratio:.3g}",
                          f"{ours.median / theirs.median:.3g}", goal_text, verdict))
        widths = [max(len(r[i]) for r in [header, *lines]) for i in range(len(header))]
        for r in [header, None, *lines]:
            if r is None:
                print("  ".join("-" * w for w in widths))
                continue
            print("  ".join(cell.ljust(w) if i == 0 else cell.rjust(w) for i, (cell, w) in
                            enumerate(zip(r, widths))).rstrip())


def exact_text_check(report, rng):
    # Integer-valued coefficients: every product and sum is exact, so the text must match to the
    # character, order of terms included. Unequal shapes on purpose.
    a = rng.integers(-9, 10, size=(7, 5, 6)).astype(np.float64)
    b = rng.integers(-9, 10, size=(4, 8, 3)).astype(np.float64)
    a[0, 0, 0] = 0.0  # a zero coefficient must be left out of the text
    want = scipy.signal.convolve(a, b, method="direct")
    got = (ExpressionTree(a) * ExpressionTree(b)).expand()
    report.check(str(got) == tree_text(want, "f64"), "text of an integer-valued product (7,5,6) x (4,8,3)")
    report.check(list(got.shape) == list(want.shape), "its shape")


def dense_3d(report, rng, repeat):
    a = aligned(rng.standard_normal((20, 20, 20)))
    b = aligned(rng.standard_normal((20, 20, 20)))
    p, q = ExpressionTree(a), ExpressionTree(b)
    ours, theirs = time_side_by_side(
        [lambda: (p * q).expand(), lambda: scipy.signal.convolve(a, b, method="direct")], min(repeat, 3))
    report.check(same_values(coefficients(ours.result), theirs.result),
                 "expand of (20,20,20) x (20,20,20) f64 against scipy.signal.convolve")
    report.row("expand (p*q), 3 params, (20,20,20)^2 f64 / scipy.signal.convolve direct", ours, theirs, goal=1.0)

    # Derivative and antiderivative of the same product, against the plain expansion.
    full = theirs.result
    n0, n1 = full.shape[0], full.shape[1]
    d_want = full[1:, 1:, :] * np.arange(1, n0)[:, None, None] * np.arange(1, n1)[None, :, None]
    i_want = np.zeros((n0 + 1,) + full.shape[1:])
    i_want[1:] = full / np.arange(1, n0 + 1)[:, None, None]
    deriv, integ, plain = time_side_by_side(
        [lambda: (p * q).deriv([1, 1, 0]).expand(), lambda: (p * q).integ([1, 0, 0]).expand(),
         lambda: (p * q).expand()], repeat)
    report.check(same_values(coefficients(deriv.result), d_want), "(p*q).deriv([1, 1, 0]).expand()")
    report.check(same_values(coefficients(integ.result), i_want), "(p*q).integ([1, 0, 0]).expand()")
    report.row("(p*q).deriv([1, 1, 0]).expand() / (p*q).expand()", deriv, plain)
    report.row("(p*q).integ([1, 0, 0]).expand() / (p*q).expand()", integ, plain)


def dense_1d(report, rng, repeat):
    a = aligned(rng.standard_normal(2000))
    b = aligned(rng.standard_normal(2000))
    p, q = ExpressionTree(a), ExpressionTree(b)
    ours, theirs = time_side_by_side([lambda: (p * q).expand(), lambda: np.convolve(a, b)], repeat)
    report.check(same_values(coefficients(ours.result), theirs.result),
                 "expand of 2000 x 2000 coefficients against numpy.convolve")
    report.row("expand (p*q), 1 param, 2000 x 2000 f64 / numpy.convolve", ours, theirs, goal=1.5)


def running_sum(report, repeat, steps=1000):
    u = ExpressionTree(np.array([1.0, 2.0]))

    def grown(leaves):
        t = u
        for _ in range(leaves - 1):
            t = t + u
        return t

    small, large = grown(10**3), grown(10**5)
    for leaves, tree in ((10**3, small), (10**5, large)):
        report.check(str(tree.expand()) == f"{leaves} + {2 * leaves}x₁¹, dtype = f64",
                     f"expand of a running sum of {leaves} terms")

    def steps_from(start):
        def run():
            t = start
            for _ in range(steps):
                t = t + u
            return t  # the new nodes are released after the clock stops
        return run

    # One block per sample, so only building is timed; many samples, as a block is short.
    timings = time_side_by_side([steps_from(large), steps_from(small)], repeat * 5, number=1)
    for timing in timings:
        timing.samples = [s / steps for s in timing.samples]
    report.row(f"t = t + u per step: at 1e5 terms / at 1e3 terms ({steps} steps)", *timings, goal=2.0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=None,
                        help="repeats per case (default 7, 1 with --quick; at most 3 for the slowest)")
    parser.add_argument("--quick", action="store_true",
                        help="one repeat per case: every check and every line, with noisier ratios")
    parser.add_argument("--seed", type=int, default=20240601)
    args = parser.parse_args()
    if args.repeat is None:
        args.repeat = 1 if args.quick else 7
    rng = np.random.default_rng(args.seed)

    print(f"korvex {korvex.__file__}")
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, scipy {scipy.__version__}")
    print("each line times A against B; ratio = time of A / time of B, from the best and from the median repeat")
    report = Report()
    exact_text_check(report, rng)
    dense_3d(report, rng, args.repeat)
    dense_1d(report, rng, args.repeat)
    running_sum(report, args.repeat)
    print()
    report.print_table()
    if report.mismatches:
        print(f"\n{len(report.mismatches)} result(s) disagree with the reference:", file=sys.stderr)
        for what in report.mismatches:
            print(f"  {what}", file=sys.stderr)
        return 1
    print("\nall results agree with the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
