"""Memory and time of expanding a derivative request over a long product, against expanding the
product itself.

t = u * u * ... * u (a chain of N factors). Expanding t.deriv([1]) rewrites the request by the
product rule into a tree about three times the chain's size that shares the chain's prefixes; each
prefix must be expanded once and released after its last use. Each case runs in a fresh interpreter
so that the peak resident memory (ru_maxrss) belongs to it alone.

Run: .venv/bin/python benchmarks/bench_derivative_memory.py [N ...] [--repeat N] [--quick]
"""

import argparse
import subprocess
import sys

CASE = """
import resource, sys, time
import numpy as np
from korvex import ExpressionTree as E
n, which = int(sys.argv[1]), sys.argv[2]
u = E(np.array([1.0, 1e-4]))
t = u
for _ in range(n - 1):
    t = t * u
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
(t.deriv([1]) if which == "deriv" else t).expand()
elapsed = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(elapsed, (peak - base) / 1024)
"""


def measure(n, which):
    out = subprocess.run([sys.executable, "-c", CASE, str(n), which], capture_output=True, text=True, check=True)
    seconds, megabytes = map(float, out.stdout.split())
    return seconds, megabytes


def best_of(repeat, n, which):
    """The best time and the smallest peak of `repeat` fresh runs."""
    runs = [measure(n, which) for _ in range(repeat)]
    return min(r[0] for r in runs), min(r[1] for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, help="chain lengths (default 10000 20000; 10000 with --quick)")
    parser.add_argument("--repeat", type=int, default=1, help="fresh runs per case, the best kept (default 1)")
    parser.add_argument("--quick", action="store_true", help="the chain of 10000 factors only")
    args = parser.parse_args()
    sizes = args.sizes or ([10_000] if args.quick else [10_000, 20_000])
    print(f"{'factors':>8} {'expand s':>9} {'deriv s':>9} {'time ratio':>10} {'expand MB':>10} {'deriv MB':>9} {'memory ratio':>12}")
    for n in sizes:
        ts, ms = best_of(args.repeat, n, "plain")
        td, md = best_of(args.repeat, n, "deriv")
        print(f"{n:>8} {ts:>9.3f} {td:>9.3f} {td / ts:>10.2f} {ms:>10.1f} {md:>9.1f} {md / max(ms, 0.1):>12.2f}")


if __name__ == "__main__":
    main()
