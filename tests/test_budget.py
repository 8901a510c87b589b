"""Work that could never fit in memory is refused at once with MemoryError, before any of it is done:
expansions of repeated squaring, a pickled power with the largest exponent, antiderivatives of huge
order, and batches of 10^12 points. Work that fits is not refused, and gives its usual values."""

import json
import struct
import textwrap

import numpy as np
import pytest

import korvex
from korvex import ExpressionTree as E

from conftest import memory_limit


def pow_payload(coefficients, exponent):
    """The bytes of Pow(Atom(coefficients), exponent) over F64, written by hand in the pickle
    format: header (magic, version 1, kind 0, node count), then the nodes in post-order."""
    c = np.ascontiguousarray(coefficients, dtype=np.float64)
    atom = bytes([0]) + struct.pack(f"<Q{c.ndim}Q", c.ndim, *c.shape) + c.tobytes()
    power = bytes([7]) + struct.pack("<QQ", exponent, 0)
    return b"KVXT" + bytes([1, 0]) + struct.pack("<Q", 2) + atom + power


REFUSALS = """
import json, resource, struct, time, numpy as np
import korvex
from korvex import ExpressionTree as E
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()
def squared(times):
    t = E(np.array([[1.0, 2.0], [3.0, 4.0]]))
    for _ in range(times):
        t = t * t
    return t
points = np.broadcast_to(np.array([0.5, 0.25]), (10**6, 10**6, 2))  # 10^12 points, no memory
"""

# name: the call, in the child. Each must raise MemoryError in well under a second.
REFUSED = {
    "20 squarings": "squared(20).expand()",
    "60 squarings": "squared(60).expand()",
    "pickled power 2^64-1": "korvex._restore(payload).expand()",
    "power in a quotient": "(E(np.ones(2)) / korvex._restore(payload1)).expand()",
    "antiderivative 2^62": "E(np.ones(3)).integ([2**62]).expand()",
    "antiderivative 2^40, evaluated": "E(np.ones(3)).integ([2**40])(np.ones((2, 1)))",
    "antiderivative 2^40, partial": "E(np.ones((2, 2))).integ([2**40, 0]).partial([1], [0.5])",
    "antiderivatives 2^20 x 2^20": "E(np.ones((2, 2))).integ([2**20, 2**20]).expand()",
    "10^12 points": "E(np.ones((3, 3)))(points)",
    "10^12 points, kept program": "small(points)",
}


def test_impossible_work_is_refused_at_once(run_python):
    code = memory_limit(3) + REFUSALS + textwrap.dedent(f"""
        payload = {pow_payload([[1.0, 2.0], [3.0, 4.0]], 2**64 - 1)!r}
        payload1 = {pow_payload([1.0, 1.0], 2**40)!r}
        small = E(np.ones((3, 3)))
        small(np.ones((4, 2)))  # compiled and kept for a small batch first
        before = rss()
        results = {{}}
        for name, call in {REFUSED!r}.items():
            start = time.perf_counter()
            try:
                eval(call)
                results[name] = "no error"
            except MemoryError as e:
                results[name] = [time.perf_counter() - start, str(e)]
        print(json.dumps({{"results": results, "grown": rss() - before}}))
    """)
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    for name, result in out["results"].items():
        assert result != "no error", name
        seconds, message = result
        assert seconds < 0.25, (name, seconds)
        # What was asked (and what is available, for a request that could exist at all).
        assert message.startswith("cannot allocate "), (name, message)
        assert "bytes of memory available" in message or "more than 2^63 - 1 elements" in message, (name, message)
    assert out["grown"] < 32 << 20  # nothing kept


def test_refusal_message_names_the_request_and_the_limit(run_python):
    code = memory_limit(2) + REFUSALS + textwrap.dedent("""
        try:
            squared(20).expand()
        except MemoryError as e:
            import os
            physical = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
            print(min(resource.getrlimit(resource.RLIMIT_AS)[0], physical))
            print(e)
    """)
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr
    limit, message = r.stdout.strip().split("\n")
    # The first value that cannot fit: the square (2^k + 1)^2 coefficients of 8 bytes beyond what is
    # available, the address-space limit (the interpreter's own mappings plus 2 GiB) or, where that
    # is larger (a sanitizer's shadow memory counts among the mappings), the machine's memory.
    k = next(k for k in range(1, 21) if 8 * (2**k + 1) ** 2 > int(limit))
    n = (2**k + 1) ** 2
    assert message == (
        f"cannot allocate {n} values of 8 bytes ({8 * n} bytes) for a polynomial of the expansion: "
        f"more than the {limit} bytes of memory available"
    )


@pytest.mark.parametrize("times", [1, 2, 4])
def test_squarings_that_fit_expand_to_the_exact_product(times):
    # Integers, so the reference is exact: repeated 2-D convolution in Python integers.
    c = np.array([[1, 2], [3, 4]], dtype=np.int64)
    t = E(c)
    ref = [[1, 2], [3, 4]]
    for _ in range(times):
        t = t * t
        n, m = len(ref), len(ref[0])
        out = [[0] * (2 * m - 1) for _ in range(2 * n - 1)]
        for i in range(n):
            for j in range(m):
                for k in range(n):
                    for l in range(m):
                        out[i + k][j + l] += ref[i][j] * ref[k][l]
        ref = out
    assert max(abs(v) for row in ref for v in row) < 2**63  # at most 10^(2^times)
    assert t.expand().coefficients().tolist() == ref


def test_pickled_power_loads_and_evaluates():
    # The refusal is of the expansion alone: the tree loads, prints and evaluates point by point.
    t = korvex._restore(pow_payload([0.5, 0.25], 2**64 - 1))
    assert str(t) == "pow(0.5 + 0.25x₁¹, 18446744073709551615), dtype = f64"
    assert t(np.array([[2.0], [-2.0]])).tolist() == [1.0, 0.0]
    t2 = korvex._restore(pow_payload([1.0, 1.0], 3))
    assert t2.expand().coefficients().tolist() == [1.0, 3.0, 3.0, 1.0]
    with pytest.raises(MemoryError):
        t.expand()
