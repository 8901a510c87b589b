"""The arithmetic operators: which node each builds, over which operands, at which scalar kind.

Results are read through str(): a two-operand node is written "(left) op (right)" and a Scale
node "factor * (operand)", followed by the kind of the whole tree."""

from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from reference import KIND_DTYPES, float_text, polynomial_text

from korvex import ExpressionTree

# One-parameter leaves whose texts differ in every kind they can be converted to.
LEAVES = {"i64": np.array([1, 2]), "f64": np.array([0.5, -1.5, 4.0]), "c64": np.array([1j, 2 - 1j])}


def tree(kind):
    return ExpressionTree(LEAVES[kind].astype(KIND_DTYPES[kind]))


def leaf(kind, as_kind=None):
    """The text of the leaf of `kind` after conversion to `as_kind`."""
    as_kind = as_kind or kind
    return polynomial_text(LEAVES[kind].astype(KIND_DTYPES[as_kind]), as_kind)


def scale_text(factor, kind, result):
    return f"{factor} * ({leaf(kind, result)}), dtype = {result}"


# --- tree with tree -----------------------------------------------------------------------------

PROMOTED = {
    ("f64", "f64"): "f64", ("f64", "c64"): "c64", ("f64", "i64"): "f64",
    ("c64", "f64"): "c64", ("c64", "c64"): "c64", ("c64", "i64"): "c64",
    ("i64", "f64"): "f64", ("i64", "c64"): "c64", ("i64", "i64"): "i64",
}
OPERATORS = {
    "+": lambda a, b: a + b,
    "-": lambda a, b: a - b,
    "*": lambda a, b: a * b,
    "/": lambda a, b: a / b,
    "__rmul__": lambda a, b: a.__rmul__(b),
}
SYMBOL = {"+": "+", "-": "-", "*": "*", "/": "/", "__rmul__": "*"}
HIGHER_KIND_FIRST = {"+", "*", "__rmul__"}


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("kinds", PROMOTED, ids="-".join)
def test_tree_with_tree(kinds, op):
    left, right = kinds
    result = PROMOTED[kinds]
    first, second = left, right
    if op in HIGHER_KIND_FIRST and left != result:
        first, second = right, left
    a, b = tree(left), tree(right)
    assert str(OPERATORS[op](a, b)) == f"({leaf(first, result)}) {SYMBOL[op]} ({leaf(second, result)}), dtype = {result}"
    # The operands are left as they were, their kinds included.
    assert (str(a), str(b)) == (str(tree(left)), str(tree(right)))


def test_mixed_kind_operand_order():
    f, c = tree("f64"), tree("c64")
    f_as_c = leaf("f64", "c64")
    assert str(f + c) == f"({leaf('c64')}) + ({f_as_c}), dtype = c64"
    assert str(c + f) == str(f + c)
    assert str(f - c) == f"({f_as_c}) - ({leaf('c64')}), dtype = c64"
    assert str(c - f) == f"({leaf('c64')}) - ({f_as_c}), dtype = c64"
    assert str(f / c) == f"({f_as_c}) / ({leaf('c64')}), dtype = c64"


def test_whole_subtrees_are_converted_and_reused():
    i, u = tree("i64"), ExpressionTree(np.array([7]))
    s = i - u
    assert str(s * 0.5) == f"0.5 * (({leaf('i64', 'f64')}) - (7)), dtype = f64"
    assert str(s + s) == f"(({leaf('i64')}) - (7)) + (({leaf('i64')}) - (7)), dtype = i64"
    assert str((s / s) * tree("c64")) == (
        f"({leaf('c64')}) * ((({leaf('i64', 'c64')}) - (7+0i)) / (({leaf('i64', 'c64')}) - (7+0i))), dtype = c64"
    )
    assert str(s) == f"({leaf('i64')}) - (7), dtype = i64"


@pytest.mark.parametrize("op", OPERATORS)
@pytest.mark.parametrize("kinds", [("f64", "f64"), ("i64", "c64"), ("c64", "f64")], ids="-".join)
def test_dimension_mismatch(kinds, op):
    one_parameter = tree(kinds[0])
    two_parameters = ExpressionTree(np.ones((2, 2), dtype=KIND_DTYPES[kinds[1]]))
    for a, b in ((one_parameter, two_parameters), (two_parameters, one_parameter)):
        with pytest.raises(ValueError) as info:
            OPERATORS[op](a, b)
        assert type(info.value) is ValueError
        assert str(info.value) == "Incompatible dimensions for composition"


def test_long_chains_convert_and_render():
    # A chain far deeper than any native stack would allow a recursive walk.
    unit = ExpressionTree(np.array([1]))
    chain = unit
    for _ in range(200_000):
        chain = chain + unit
    text = str(chain / 4)
    assert text.startswith("0.25 * (" + "(" * 200_000 + "1) + (1)) + (1)")
    assert text.endswith(") + (1)), dtype = f64")
    assert len(text) == len("0.25 * (), dtype = f64") + 1 + 200_000 * len("() + (1)")


# --- tree with a number -------------------------------------------------------------------------

SCALES = [
    # kind of the tree, operator, number, factor text, kind of the result
    ("i64", "*", 2, "2", "i64"),
    ("i64", "*", -(2**63), "-9223372036854775808", "i64"),
    ("i64", "*", 2.5, "2.5", "f64"),
    ("i64", "*", 1 + 2j, "1+2i", "c64"),
    ("f64", "*", 3, "3", "f64"),
    ("f64", "*", 2**53 + 1, "9007199254740992", "f64"),  # the nearest float to n
    ("f64", "*", -0.0, "-0", "f64"),
    ("f64", "*", 1j, "0+1i", "c64"),
    ("c64", "*", 3, "3+0i", "c64"),
    ("c64", "*", 2.5, "2.5+0i", "c64"),
    ("c64", "*", complex(1, -2), "1-2i", "c64"),
    ("i64", "/", 2, "0.5", "f64"),
    ("i64", "/", 0, "inf", "f64"),
    ("i64", "/", 4.0, "0.25", "f64"),
    ("f64", "/", 3, float_text(1.0 / 3.0), "f64"),
    ("f64", "/", 3.0, float_text(1.0 / 3.0), "f64"),
    ("f64", "/", -0.0, "-inf", "f64"),
    ("f64", "/", 1 + 1j, "0.5-0.5i", "c64"),
    ("f64", "/", 0j, "NaN+NaNi", "c64"),
    ("i64", "/", 2 + 0j, "0.5+0i", "c64"),  # 0.0 - 0.0 / s: the imaginary part is +0
    ("i64", "/", complex(-2, -0.0), "-0.5+0i", "c64"),
    ("c64", "/", 4, "0.25+0i", "c64"),
    ("c64", "/", 0.5, "2+0i", "c64"),
    ("c64", "/", 3 + 4j, "0.12-0.16i", "c64"),
]


@pytest.mark.parametrize("kind, op, number, factor, result", SCALES, ids=[f"{k}{o}{n!r}" for k, o, n, *_ in SCALES])
def test_scale(kind, op, number, factor, result):
    t = tree(kind)
    assert str(OPERATORS[op](t, number)) == scale_text(factor, kind, result)
    assert str(t) == str(tree(kind))


@pytest.mark.parametrize("kind", LEAVES)
@pytest.mark.parametrize("number", [3, -1.25, 2 - 1j])
def test_number_on_either_side_of_a_product(kind, number):
    t = tree(kind)
    expected = str(t * number)
    assert str(number * t) == expected
    assert str(t.__rmul__(number)) == expected
    assert str(t.__rmul__(other=number)) == expected


class HasIndex:
    def __index__(self):
        return 4


class HasFloat:
    def __float__(self):
        return 2.5


class HasComplex:
    def __complex__(self):
        return 1 + 2j


class FailingIndexThenFloat:
    def __index__(self):
        raise ValueError("not an integer")

    def __float__(self):
        return -3.5


CLASSIFIED = [
    # number, factor text and kind of `I64 tree * number`
    (True, "1", "i64"),
    (False, "0", "i64"),
    (np.int64(-3), "-3", "i64"),
    (np.uint8(7), "7", "i64"),
    (HasIndex(), "4", "i64"),
    (2**63 - 1, "9223372036854775807", "i64"),
    (2**63, float_text(2.0**63), "f64"),  # beyond int64: taken as a float
    (-(2**63) - 1, float_text(-(2.0**63)), "f64"),
    (np.uint64(2**64 - 1), float_text(2.0**64), "f64"),
    (np.float64(0.1), "0.1", "f64"),
    (np.float32(0.1), float_text(np.float32(0.1)), "f64"),
    (HasFloat(), "2.5", "f64"),
    (FailingIndexThenFloat(), "-3.5", "f64"),
    (Fraction(1, 4), "0.25", "f64"),
    (Decimal("1.5"), "1.5", "f64"),  # has __complex__ too, but the float attempt comes first
    (np.complex128(1 + 2j), "1+2i", "c64"),
    (np.complex64(1 - 2j), "1-2i", "c64"),  # never through NumPy's __float__, which drops -2i
    (HasComplex(), "1+2i", "c64"),
]


@pytest.mark.parametrize("number, factor, result", CLASSIFIED, ids=[type(n).__name__ + repr(f) for n, f, _ in CLASSIFIED])
def test_number_classification(number, factor, result):
    assert str(tree("i64") * number) == scale_text(factor, "i64", result)


@pytest.mark.parametrize(
    "number, factor, result",
    [(np.int64(4), "0.25", "f64"), (np.float32(0.5), "2", "f64"), (np.complex64(2j), "0-0.5i", "c64"),
     (HasComplex(), "0.2-0.4i", "c64")],
    ids=["int64", "float32", "complex64", "__complex__"],
)
def test_division_classifies_the_same_way(number, factor, result):
    assert str(tree("i64") / number) == scale_text(factor, "i64", result)


class FailingFloat:
    def __float__(self):
        raise TypeError("no float")


UNSUPPORTED = ["x", None, [1.0], object(), {1: 2}, 10**400, FailingFloat()]


@pytest.mark.parametrize("other", UNSUPPORTED, ids=lambda o: type(o).__name__)
def test_unsupported_numbers(other):
    t = tree("f64")
    for call, message in [
        (lambda: t * other, "Invalid type provided for multiplication"),
        (lambda: other * t, "Invalid type provided for multiplication"),  # reaches the reflected product
        (lambda: t.__rmul__(other), "Invalid type provided for multiplication"),
        (lambda: t / other, "Invalid type provided for division"),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert str(info.value) == message


# --- exceptions raised by the number's own conversion -------------------------------------------

def _raising(hook, error):
    def method(self):
        raise error("from " + hook)

    return type("Raising", (), {hook: method})()


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("hook", ["__index__", "__float__", "__complex__"])
def test_interrupts_from_conversion_hooks_pass_through(hook, error):
    # Any other exception only means "not this kind" (see FailingIndexThenFloat above); these are
    # not refusals of the value and must reach the caller unchanged.
    number = _raising(hook, error)
    t = tree("c64")
    for call in (lambda: t * number, lambda: number * t, lambda: t.__rmul__(number), lambda: t / number):
        with pytest.raises(error) as info:
            call()
        assert type(info.value) is error
        assert str(info.value) == "from " + hook
    assert str(t) == str(tree("c64"))
