"""expand(): sums, differences, products and quotients collapsed into coefficients, checked against
exact integers and against a plain rendition of the fixed operation order, bit for bit."""

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from korvex import ExpressionTree

E = ExpressionTree


def f64(*values):
    return E(np.array(values, dtype=np.float64))


P = f64(1, 1)  # 1 + x₁
Q = f64(0, 1)  # x₁


# --- the quotient rows and back-conversion -----------------------------------------------------

@pytest.mark.parametrize(
    "build, text",
    [
        (lambda: P, "1 + 1x₁¹"),
        (lambda: P / Q, "(1 + 1x₁¹) / (1x₁¹)"),
        (lambda: P / Q + P, "(1 + 2x₁¹ + 1x₁²) / (1x₁¹)"),  # (p ⊗ q) ⊕ p over q
        (lambda: P + P / Q, "(1 + 2x₁¹ + 1x₁²) / (1x₁¹)"),
        (lambda: P / Q - P, "(1 + -1x₁²) / (1x₁¹)"),  # a ⊖ (p ⊗ q) over q; the zero is not written
        (lambda: (P / Q) * (Q / P), "(1x₁¹ + 1x₁²) / (1x₁¹ + 1x₁²)"),  # never cancelled
        (lambda: (P / Q) / (Q / P), "(1 + 2x₁¹ + 1x₁²) / (1x₁²)"),
        (lambda: 2 * (P / Q), "(2 + 2x₁¹) / (1x₁¹)"),  # only the numerator is scaled
        (lambda: P / Q / Q, "(1 + 1x₁¹) / (1x₁²)"),
    ],
    ids=["atom", "quotient", "quotient+p", "p+quotient", "quotient-p", "product-of-quotients",
         "quotient-of-quotients", "scaled-quotient", "nested-denominator"],
)
def test_expansion_text(build, text):
    assert str(build().expand()) == text + ", dtype = f64"


def test_expanded_tree_is_a_new_object_and_the_original_is_unchanged():
    t = P / Q + P
    before = str(t)
    e = t.expand()
    assert e is not t and str(t) == before
    assert str(e.expand()) == str(e)  # an expanded tree expands to itself


def test_zero_denominator_is_kept():
    assert str((P / E(np.zeros(2))).expand()) == "(1 + 1x₁¹) / (0), dtype = f64"


def test_expansion_keeps_the_kind_and_wraps_integers():
    big = E(np.array([2**62, 1], dtype=np.int64))
    e = (big * 4 + big).expand()
    assert str(e).endswith(", dtype = i64")
    text, kind = ref.split_kind(e)
    # 4 * 2^62 wraps to 0; the sum is (2^62, 5).
    assert ref.terms(text, kind, 1) == {(0,): 2**62, (1,): 5}
    assert str((E(np.array([1, 2])) / E(np.array([3]))).expand()) == "(1 + 2x₁¹) / (3), dtype = i64"


@pytest.mark.parametrize(
    "left, right, shape",
    [((2, 5), (4, 3), (4, 5)), ((2, 1), (1, 3), (2, 3)), ((0, 3), (2, 2), (2, 3))],
)
def test_extents(left, right, shape):
    a, b = E(np.ones(left)), E(np.ones(right))
    assert list((a + b).expand().shape) == list(shape)
    product_shape = [0 if x + y == 0 else x + y - 1 for x, y in zip(left, right)]
    assert list((a * b).expand().shape) == product_shape


def test_integer_product_and_extent_zero():
    assert str((E(np.array([1, 2])) * E(np.array([3, 4]))).expand()) == "3 + 10x₁¹ + 8x₁², dtype = i64"
    empty = (E(np.zeros((0, 2))) * E(np.ones((3, 2)))).expand()
    assert list(empty.shape) == [2, 3] and str(empty) == "0, dtype = f64"


def test_dimension_mismatch_inside_a_derivative():
    with pytest.raises(ValueError, match="^Incompatible dimensions for composition$"):
        (P * Q).deriv([1, 0]).expand()


# --- random trees against the references ------------------------------------------------------

def _arrays(kind, dimension):
    """Coefficient arrays of up to four entries per axis. Floats are drawn from a seeded generator
    over many magnitudes, so that sums round and their order shows in the last bits."""
    shapes = st.lists(st.integers(1, 4), min_size=dimension, max_size=dimension).map(tuple)

    def build(shape, seed):
        rng = np.random.default_rng(seed)
        if kind == "i64":
            return rng.integers(-(2**62), 2**62, size=shape, dtype=np.int64)
        values = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, size=shape)
        if kind == "c64":
            values = values + 1j * rng.standard_normal(shape)
        return values

    return st.tuples(shapes, st.integers(0, 2**32 - 1)).map(lambda args: build(*args))


def _trees(kind, dimension, quotients):
    ops = ["+", "-", "*"] + (["/"] if quotients else [])
    factors = st.integers(-5, 5) if kind == "i64" else st.floats(-4, 4, allow_nan=False, width=64)
    leaves = _arrays(kind, dimension).map(lambda a: ("atom", a))
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.tuples(st.sampled_from(ops), inner, inner),
            st.tuples(st.just("scale"), factors, inner),
        ),
        max_leaves=6,
    )


@pytest.mark.parametrize("kind", ["i64", "f64", "c64"])
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_expansion_matches_the_written_operation_order(kind, data):
    """Exact for integers (with wrap-around), bit for bit for floats and complex numbers."""
    dimension = data.draw(st.integers(0, 3))
    description = data.draw(_trees(kind, dimension, quotients=True))
    tree = ref.build_tree(description, E)
    want_n, want_d = ref.expand_description(description, kind)
    got_n, got_d = ref.expanded_terms(tree)
    assert ref.same_terms(got_n, want_n)
    assert (got_d is None) == (want_d is None)
    if want_d is not None:
        assert ref.same_terms(got_d, want_d)
    # The stored extents are never trimmed.
    if want_d is None:
        assert tuple(tree.expand().shape) == want_n.shape


@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_integer_polynomials_against_exact_arithmetic(data):
    """Without wrap-around in play, the expansion is the exact polynomial (NumPy's convolution on
    Python ints as an independent reference for one parameter)."""
    leaves = [data.draw(st.lists(st.integers(-50, 50), min_size=1, max_size=5)) for _ in range(3)]
    a, b, c = (E(np.array(v, dtype=np.int64)) for v in leaves)
    got, _ = ref.expanded_terms((a * b - c) * (a + c))
    oa, ob, oc = (np.array(v, dtype=object) for v in leaves)
    ab = np.convolve(oa, ob)
    n = max(len(ab), len(oc))
    diff = np.pad(ab, (0, n - len(ab))) - np.pad(oc, (0, n - len(oc)))
    m = max(len(oa), len(oc))
    total = np.pad(oa, (0, m - len(oa))) + np.pad(oc, (0, m - len(oc)))
    want = np.convolve(diff, total)
    assert got == {(i,): int(v) for i, v in enumerate(want) if v != 0}


# --- deep and shared trees ----------------------------------------------------------------------

def test_a_million_step_running_sum():
    u = E(np.array([1.0, 2.0, 3.0]))
    t = u
    for _ in range(10**6):
        t = t + u
    assert t.dimension == 1 and list(t.shape) == [3]
    text = str(t)
    assert text.startswith("(" * 10**6) and text.endswith(") + (1 + 2x₁¹ + 3x₁²), dtype = f64")
    assert str(t.expand()) == "1000001 + 2000002x₁¹ + 3000003x₁², dtype = f64"
    assert str(t.deriv([1]).expand()) == "2000002 + 6000006x₁¹, dtype = f64"
    del t  # released without recursion


def test_shared_subtrees_expand_once():
    t = E(np.array([1, 1]))
    for _ in range(62):
        t = t + t  # stands for 2^62 leaves
    assert str(t.expand()) == f"{2**62} + {2**62}x₁¹, dtype = i64"


# --- sums computed in place ---------------------------------------------------------------------

def _leaf(rng, kind, shape):
    if kind == "i64":
        return rng.integers(-(2**62), 2**62, size=shape, dtype=np.int64)
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, size=shape)
    values[rng.random(shape) < 0.15] = -0.0
    if kind == "c64":
        values = values + 1j * rng.standard_normal(shape)
        values[rng.random(shape) < 0.15] = complex(-0.0, -0.0)
    return values


def _same_expansion(tree, description, kind):
    want_n, want_d = ref.expand_description(description, kind)
    got_n, got_d = ref.expanded_terms(tree)
    assert ref.same_terms(got_n, want_n)
    assert (got_d is None) == (want_d is None)
    if want_d is not None:
        assert ref.same_terms(got_d, want_d)
    if want_d is None:
        assert tuple(tree.expand().shape) == want_n.shape


@pytest.mark.parametrize("kind", ["i64", "f64", "c64"])
@pytest.mark.parametrize("layout", ["left chain", "right chain", "over a quotient", "shared values"])
def test_sums_in_place_keep_the_written_order(kind, layout):
    """Long runs of + and - over leaves whose extents grow and shrink (so that the sum so far covers
    the next leaf or not), a run whose bottom is a quotient, and sums whose values have two users
    (which must not be changed in place): bit for bit the plain recursive expansion, -0.0 of a left
    operand kept."""
    rng = np.random.default_rng(["left chain", "right chain", "over a quotient", "shared values"].index(layout))
    arrays = [_leaf(rng, kind, tuple(rng.integers(1, 5, size=2))) for _ in range(40)]
    ops = [rng.choice(["+", "-"]) for _ in arrays]
    atoms = [("atom", a) for a in arrays]
    if layout == "left chain":
        description = atoms[0]
        for op, atom in zip(ops[1:], atoms[1:]):
            description = (op, description, atom)
    elif layout == "right chain":
        description = atoms[0]
        for op, atom in zip(ops[1:], atoms[1:]):
            description = (op, atom, description)
    elif layout == "over a quotient":
        description = ("/", atoms[0], atoms[1]) if kind != "i64" else ("*", atoms[0], atoms[1])
        for op, atom in zip(ops[2:], atoms[2:]):
            description = (op, description, atom)
    else:
        s = ("+", ("-", atoms[0], atoms[1]), atoms[2])
        t = ("-", ("+", s, atoms[3]), atoms[4])
        description = ("+", ("*", ("-", t, s), ("+", s, t)), ("-", s, atoms[5]))
    if layout == "shared values":
        # The same shapes with the subtrees s and t shared: each has two users.
        leaves = [E(a) for a in arrays[:6]]
        s_tree = leaves[0] - leaves[1] + leaves[2]
        t_tree = s_tree + leaves[3] - leaves[4]
        tree = (t_tree - s_tree) * (s_tree + t_tree) + (s_tree - leaves[5])
    else:
        tree = ref.build_tree(description, E)
    _same_expansion(tree, description, kind)
