"""Getting numbers out of a tree: coefficients() of one polynomial, and as_numer_denom() of an
expanded tree. Expanded results are compared bit for bit with the plain expansion of reference.py."""

import pickle

import numpy as np
import pytest

from korvex import ExpressionTree
from reference import KIND_DTYPES, build_tree, expand_description

KINDS = ["i64", "f64", "c64"]

NOT_ATOMIC = "Attempted to get coefficients on non-atomic expression. Try expanding?"
NOT_EXPANDED = "Attempted to split a non-expanded expression. Try expanding?"


def _nan_with_payload(payload, negative=False):
    bits = np.uint64(0x7FF0_0000_0000_0000 | payload | (1 << 63 if negative else 0))
    return bits.view(np.float64)


LEAVES = {
    "i64 (3,)": np.array([3, -1, 4], dtype=np.int64),
    "i64 extremes": np.array([[np.iinfo(np.int64).min, -1], [0, np.iinfo(np.int64).max]]),
    "i64 no axes": np.array(7, dtype=np.int64),
    "i64 (2, 0, 3)": np.zeros((2, 0, 3), dtype=np.int64),
    "f64 (2, 2)": np.array([[1.0, 0.0], [0.5, -2.0]]),
    "f64 -0.0, inf, NaN payloads": np.array(
        [-0.0, np.inf, -np.inf, _nan_with_payload(0x8_0000_0000_0001), _nan_with_payload(0x8_0000_0000_0abc, True)]),
    "f64 no axes": np.array(-0.0),
    "f64 (0,)": np.zeros(0),
    "c64 (1, 2)": np.array([[1 + 2j, -0.5j]]),
    "c64 signed zeros": np.array([complex(-0.0, 0.0), complex(0.0, -0.0), complex(np.nan, -np.inf)]),
    "c64 (0, 4)": np.zeros((0, 4), dtype=np.complex128),
}


def _kind(array):
    return {"i": "i64", "f": "f64", "c": "c64"}[array.dtype.kind]


def _check_array(got, want, kind):
    """A new C-ordered array that owns its data, of the kind's dtype, with exactly want's bits."""
    assert type(got) is np.ndarray
    assert got.dtype == KIND_DTYPES[kind]
    assert got.shape == want.shape
    assert got.flags.c_contiguous and got.flags.owndata and got.flags.writeable
    assert got.tobytes() == np.ascontiguousarray(want, dtype=KIND_DTYPES[kind]).tobytes()


@pytest.mark.parametrize("name", LEAVES)
def test_coefficients_of_a_leaf(name):
    array = LEAVES[name]
    kind = _kind(array)
    t = ExpressionTree(array)
    got = t.coefficients()
    _check_array(got, array, kind)
    # A new array each time, not a window on the tree: writing to it changes nothing.
    if got.size:
        text = str(t)
        got.flat[0] = 1
        assert str(t) == text
        _check_array(t.coefficients(), array, kind)
    # ExpressionTree(t.coefficients()) is an exact copy: same kind, shape and bits.
    again = ExpressionTree(t.coefficients())
    assert pickle.dumps(again) == pickle.dumps(t)


@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[:, ::-2],
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(a.dtype.newbyteorder()),
    ],
    ids=["strided", "fortran", "byteswapped"],
)
def test_coefficients_are_c_ordered_whatever_the_layout_given(view):
    a = np.arange(24.0).reshape(4, 6) - 7.5
    given = view(a)
    got = ExpressionTree(given).coefficients()
    _check_array(got, np.asarray(given, dtype=np.float64), "f64")
    assert got.dtype.byteorder in "=|"


def _operand(kind, shape, rng):
    if kind == "i64":
        return rng.integers(-9, 10, size=shape)
    values = rng.uniform(-1, 1, size=shape)
    if kind == "c64":
        values = values + 1j * rng.uniform(-1, 1, size=shape)
    return values


@pytest.mark.parametrize("kind", KINDS)
def test_coefficients_of_expanded_products_and_sums(kind):
    rng = np.random.default_rng(7)
    a, b, c = _operand(kind, (3, 2), rng), _operand(kind, (2, 4), rng), _operand(kind, (0, 3), rng)
    for description in [
        ("*", ("atom", a), ("atom", b)),
        ("-", ("*", ("atom", a), ("atom", a)), ("scale", 3, ("atom", b))),
        ("*", ("atom", a), ("atom", c)),  # an axis of extent 0 in the product
    ]:
        t = build_tree(description, ExpressionTree).expand()
        want, none = expand_description(description, kind)
        assert none is None
        _check_array(t.coefficients(), want.astype(KIND_DTYPES[kind]), kind)
        numerator, one = t.as_numer_denom()
        assert numerator is t
        _check_array(one.coefficients(), np.ones((1, 1), dtype=KIND_DTYPES[kind]), kind)


@pytest.mark.parametrize("kind", KINDS)
def test_numerator_and_denominator_of_expanded_quotients(kind):
    rng = np.random.default_rng(11)
    p, q, r = (_operand(kind, shape, rng) for shape in [(2, 3), (3, 1), (1, 2)])
    q[0, 0] = 2  # a denominator that is not zero
    for description in [
        ("/", ("atom", p), ("atom", q)),
        ("+", ("/", ("atom", p), ("atom", q)), ("atom", r)),
        ("*", ("/", ("atom", p), ("atom", q)), ("/", ("atom", r), ("atom", p))),
    ]:
        t = build_tree(description, ExpressionTree).expand()
        want_numerator, want_denominator = expand_description(description, kind)
        numerator, denominator = t.as_numer_denom()
        assert type(numerator) is type(denominator) is ExpressionTree
        assert numerator.dimension == denominator.dimension == 2
        _check_array(numerator.coefficients(), want_numerator.astype(KIND_DTYPES[kind]), kind)
        _check_array(denominator.coefficients(), want_denominator.astype(KIND_DTYPES[kind]), kind)
        with pytest.raises(ValueError) as info:
            t.coefficients()
        assert info.value.args == (NOT_ATOMIC,)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dimension", [0, 1, 3])
def test_the_one_of_a_polynomial_has_its_kind_and_dimension(kind, dimension):
    t = ExpressionTree(np.zeros((2,) * dimension, dtype=KIND_DTYPES[kind]))
    numerator, one = t.as_numer_denom()
    assert numerator is t
    assert str(one) == ("1+0i" if kind == "c64" else "1") + f", dtype = {kind}"
    _check_array(one.coefficients(), np.ones((1,) * dimension, dtype=KIND_DTYPES[kind]), kind)


def test_a_quotient_of_leaves_splits_without_expanding():
    # An integer denominator under a float numerator: the quotient is a float tree.
    p, q = ExpressionTree(np.array([1.0, 2.0])), ExpressionTree(np.array([3, 4]))
    numerator, denominator = (p / q).as_numer_denom()
    assert str(numerator) == str(p) and str(denominator) == "3 + 4x₁¹, dtype = f64"


@pytest.mark.parametrize(
    "make",
    [
        lambda p, q: p + q,
        lambda p, q: p - q,
        lambda p, q: p * q,
        lambda p, q: p * 2.0,
        lambda p, q: p.deriv([1]),
        lambda p, q: (p + q) / q,
        lambda p, q: p / (p * q),
        lambda p, q: (p / q) / q,
    ],
    ids=["add", "sub", "mul", "scale", "deriv", "sum over leaf", "leaf over product", "quotient over leaf"],
)
def test_trees_that_are_not_expanded_are_refused(make):
    p, q = ExpressionTree(np.array([1.0, 2.0])), ExpressionTree(np.array([0.5, 1.0]))
    t = make(p, q)
    text = str(t)
    with pytest.raises(ValueError) as info:
        t.coefficients()
    assert info.value.args == (NOT_ATOMIC,)
    with pytest.raises(ValueError) as info:
        t.as_numer_denom()
    assert info.value.args == (NOT_EXPANDED,)
    assert str(t) == text
    # Expanded, both work.
    numerator, denominator = t.expand().as_numer_denom()
    assert numerator.coefficients().dtype == denominator.coefficients().dtype == np.float64


def test_a_polynomial_numpy_cannot_hold_is_refused():
    with pytest.raises(ValueError) as info:
        ExpressionTree.one(100).coefficients()
    assert "100 axes" in str(info.value)
    assert ExpressionTree.one(32).coefficients().shape == (1,) * 32


def test_arguments_are_refused():
    t = ExpressionTree(np.zeros(2))
    for method in (t.coefficients, t.as_numer_denom):
        with pytest.raises(TypeError):
            method(1)
