"""Every copy of the kernels: a fresh interpreter per copy, forced by the testing variable KORVEX_ISA,
evaluates leaves and expands products of every kind, and each result matches the plain rendition of
the written order bit for bit. A copy the processor (or the build) lacks falls back to the best
one, as an unknown name does, and must still give the same bits."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference as ref

KINDS = ["f64", "c64", "i64"]
# Leaves of several shapes at point counts below, at and around the kernels' blocks (8 points and
# more go in blocks of 32 or 64).
LEAVES = [((8, 8, 8), 70), ((5, 7), 33), ((40,), 64), ((3, 3, 3, 3), 7), ((2, 1, 6), 8)]
# Products by tiles (finite left operands) and by shifted rows (a left operand with an infinity).
PRODUCTS = [((7,), (5,), False), ((37,), (53,), False), ((3, 9), (4, 2), False), ((10, 10), (10, 10), False),
            ((5, 1, 12), (2, 3, 17), False), ((4, 6), (3, 7), True), ((3,), (37,), True)]


def values(rng, shape, kind):
    """Values over many magnitudes (so that the order of additions shows in the last bits), a few of
    them zeros of either sign; integers over the whole range (they wrap)."""
    if kind == "i64":
        small = rng.integers(-100, 100, size=shape)
        big = rng.integers(-(2**63), 2**63 - 1, size=shape, dtype=np.int64)
        return np.where(rng.random(shape) < 0.25, big, small).astype(np.int64)

    def part():
        v = rng.standard_normal(shape) * np.exp2(rng.integers(-20, 20, size=shape))
        return np.where(rng.random(shape) < 0.1, rng.choice([0.0, -0.0], size=shape), v)

    return part() + 1j * part() if kind == "c64" else part()


def cases():
    rng = np.random.default_rng(15)
    leaves, products = [], []
    for kind in KINDS:
        dtype = ref.KIND_DTYPES[kind]
        for shape, count in LEAVES:
            coeffs = values(rng, shape, kind).astype(dtype)
            points = values(rng, (count, len(shape)), kind).astype(dtype)
            leaves.append((kind, coeffs, points))
        for left_shape, right_shape, not_finite in PRODUCTS:
            if not_finite and kind == "i64":
                continue
            left = values(rng, left_shape, kind).astype(dtype)
            if not_finite:
                left.flat[-1] = np.inf
            products.append((kind, left, values(rng, right_shape, kind).astype(dtype)))
    return leaves, products


CHILD = textwrap.dedent(
    """
    import pickle, sys
    from korvex import ExpressionTree as E
    leaves, products = pickle.load(sys.stdin.buffer)
    out = ([E(c)(p) for _, c, p in leaves], [str((E(l) * E(r)).expand()) for _, l, r in products])
    sys.stdout.buffer.write(pickle.dumps(out))
    """
)


@pytest.fixture(scope="module")
def expected():
    leaves, products = cases()
    want_values = [ref.evaluate_polynomial(c, kind, p) for kind, c, p in leaves]
    want_products = [ref.multiply(ref.to_objects(l, kind), ref.to_objects(r, kind), kind) for kind, l, r in products]
    return leaves, products, want_values, want_products


def same_bits(got, want):
    """Bit for bit, except that any NaN matches any NaN."""
    got, want = np.asarray(got), np.asarray(want)
    if got.dtype != want.dtype or got.shape != want.shape:
        return False
    if got.dtype.kind == "i":
        return np.array_equal(got, want)
    g, w = got.view(np.float64), want.view(np.float64)
    return bool(np.all((g.view(np.uint64) == w.view(np.uint64)) | (np.isnan(g) & np.isnan(w))))


@pytest.mark.parametrize("copy", ["baseline", "avx2", "avx512", "neon", "no-such-copy"])
def test_every_copy_gives_the_written_order(copy, expected):
    leaves, products, want_values, want_products = expected
    run = subprocess.run(
        [sys.executable, "-c", CHILD],
        input=pickle.dumps((leaves, products)),
        capture_output=True,
        timeout=300,
        env={**os.environ, "KORVEX_ISA": copy},
    )
    assert run.returncode == 0, run.stderr.decode(errors="replace")
    got_values, got_products = pickle.loads(run.stdout)
    wrong = [
        f"{kind} leaf {c.shape} at {len(p)} points"
        for (kind, c, p), got, want in zip(leaves, got_values, want_values)
        if not same_bits(got, want)
    ]
    for (kind, l, r), text, want in zip(products, got_products, want_products):
        body, got_kind = text.rsplit(", dtype = ", 1)
        if got_kind != kind or not ref.same_terms(ref.terms(body, kind, l.ndim), want):
            wrong.append(f"{kind} product {l.shape} x {r.shape}")
    assert not wrong, f"KORVEX_ISA={copy}: " + "; ".join(wrong)
