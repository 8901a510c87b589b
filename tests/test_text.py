"""The text form of a polynomial leaf, read through str() of a one-leaf tree."""

import re

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from korvex import ExpressionTree


def _unit(shape, index, value=1, dtype=np.int64):
    a = np.zeros(shape, dtype=dtype)
    a[index] = value
    return a


def _twelve_axes():
    a = np.zeros((1,) * 11 + (2,))
    a[(0,) * 11 + (1,)] = 1.0
    return a


def _all_subscript_digits():
    # Axes 10, 14..19 and 23 (numbered from 1) of a 32-axis tensor have extent 2.
    wide = [10, 14, 15, 16, 17, 18, 19, 23]
    shape = tuple(2 if axis + 1 in wide else 1 for axis in range(32))
    return _unit(shape, tuple(1 if axis + 1 in wide else 0 for axis in range(32)))


def _all_superscript_digits():
    a = np.zeros(90, dtype=np.int64)
    a[[10, 23, 45, 67, 89]] = 1
    return a


NAN, INF = float("nan"), float("inf")

EXAMPLES = [
    ("f64-two-axes", np.array([[1.0, 0.0], [0.5, -2.0]]), "1 + 0.5x₁¹ + -2x₁¹x₂¹, dtype = f64"),
    ("i64-constant", np.array(5), "5, dtype = i64"),
    ("i64-zero-constant", np.array(0), "0, dtype = i64"),
    ("f64-zero-constant", np.array(0.0), "0, dtype = f64"),
    ("c64-zero-constant", np.array(0j), "0, dtype = c64"),
    ("no-coefficients", np.zeros((0, 3)), "0, dtype = f64"),
    ("all-zero", np.zeros((2, 3), dtype=np.int64), "0, dtype = i64"),
    ("i64-middle", np.array([0, 3, 0]), "3x₁¹, dtype = i64"),
    ("i64-ends", np.array([1, 0, 1]), "1 + 1x₁², dtype = i64"),
    (
        "i64-extremes",
        np.array([-(2**63), 2**63 - 1]),
        "-9223372036854775808 + 9223372036854775807x₁¹, dtype = i64",
    ),
    (
        "three-axes",
        _unit((2, 1, 3), (1, 0, 2), -7) + _unit((2, 1, 3), (0, 0, 1), 4),
        "4x₃¹ + -7x₁¹x₃², dtype = i64",
    ),
    ("axis-12", _twelve_axes(), "1x₁₂¹, dtype = f64"),
    ("power-10", _unit(11, 10, 1.0, np.float64), "1x₁¹⁰, dtype = f64"),
    ("superscript-digits", _all_superscript_digits(), "1x₁¹⁰ + 1x₁²³ + 1x₁⁴⁵ + 1x₁⁶⁷ + 1x₁⁸⁹, dtype = i64"),
    ("subscript-digits", _all_subscript_digits(), "1x₁₀¹x₁₄¹x₁₅¹x₁₆¹x₁₇¹x₁₈¹x₁₉¹x₂₃¹, dtype = i64"),
    ("nan", np.array(NAN), "NaN, dtype = f64"),
    ("infinities", np.array([INF, -INF]), "inf + -infx₁¹, dtype = f64"),
    ("negative-zero-skipped", np.array([-0.0, 2.0, -0.0]), "2x₁¹, dtype = f64"),
    ("only-negative-zero", np.array([-0.0, 0.0]), "0, dtype = f64"),
    ("c64-factor-follows", np.array([1 + 2j, complex(0.0, -1.0)]), "1+2i + 0-1ix₁¹, dtype = c64"),
    ("c64-signs", np.array([complex(1.5, -2), complex(-3, 0)]), "1.5-2i + -3+0ix₁¹, dtype = c64"),
    ("c64-negative-zero-real", np.array([complex(-0.0, 1.0)]), "-0+1i, dtype = c64"),
    ("c64-negative-zero-imag", np.array([complex(1.0, -0.0)]), "1+-0i, dtype = c64"),
    (
        "c64-zeros-skipped",
        np.array([complex(0.0, 0.0), complex(-0.0, -0.0), complex(0.0, -0.0), complex(0.0, 0.5)]),
        "0+0.5ix₁³, dtype = c64",
    ),
    ("c64-non-finite", np.array([complex(NAN, 0.0), complex(-INF, -INF)]), "NaN+0i + -inf-infix₁¹, dtype = c64"),
    ("c64-nan-imag", np.array([complex(-1.0, NAN)]), "-1+NaNi, dtype = c64"),
]


@pytest.mark.parametrize("array, text", [e[1:] for e in EXAMPLES], ids=[e[0] for e in EXAMPLES])
def test_examples(array, text):
    assert str(ExpressionTree(array)) == text


FLOATS = [
    (0.5, "0.5"),
    (2.0, "2"),
    (-3.0, "-3"),
    (0.1, "0.1"),
    (-123.456, "-123.456"),
    (1.0 / 3.0, "0.3333333333333333"),
    (1e16, "10000000000000000"),
    (1e20, "1" + "0" * 20),
    (1e23, "1" + "0" * 23),  # not the exact binary value 99999999999999991611392
    (2.0**63, "9223372036854776000"),
    (1.5e-5, "0.000015"),
    (1e-7, "0.0000001"),
    (-2.5e-10, "-0.00000000025"),
    (5e-324, "0." + "0" * 323 + "5"),
    (2.2250738585072014e-308, "0." + "0" * 307 + "22250738585072014"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292),
    (123456789012345680.0, "123456789012345680"),
]


@pytest.mark.parametrize("value, text", FLOATS, ids=[t for _, t in FLOATS])
def test_float_coefficients(value, text):
    assert str(ExpressionTree(np.array(value))) == text + ", dtype = f64"


def _significant_digits(text):
    return text.lstrip("-").replace(".", "").strip("0")


@settings(max_examples=300, deadline=None)
@given(st.floats(allow_nan=False, allow_infinity=False).filter(lambda v: v != 0))
@example(1e23)
@example(1e20)
@example(1e-7)
@example(5e-324)
@example(-5e-324)
@example(1.7976931348623157e308)
@example(9007199254740993.0)
@example(0.30000000000000004)
def test_float_text_is_shortest_round_trip_without_exponent(expected_text, value):
    text = str(ExpressionTree(np.array(value)))
    assert text.endswith(", dtype = f64")
    number = text[: -len(", dtype = f64")]
    assert re.fullmatch(r"-?\d+(\.\d+)?", number), number
    assert float(number) == value
    # The digits are those of Python's shortest round-trip repr, placed positionally.
    mantissa = repr(value).split("e")[0]
    assert _significant_digits(number) == _significant_digits(mantissa)
    assert text == expected_text(np.array(value), "f64")


_ELEMENTS = {
    "i64": st.one_of(st.just(0), st.integers(-(2**63), 2**63 - 1)),
    "f64": st.one_of(st.sampled_from([0.0, -0.0, 1.0]), st.floats(allow_nan=True, allow_infinity=True)),
    "c64": st.one_of(
        st.sampled_from([0j, complex(-0.0, -0.0), complex(0.0, -0.0), complex(-0.0, 1.0)]),
        st.complex_numbers(allow_nan=True, allow_infinity=True),
    ),
}
_DTYPES = {"i64": np.int64, "f64": np.float64, "c64": np.complex128}


@st.composite
def _coefficient_arrays(draw):
    kind = draw(st.sampled_from(sorted(_ELEMENTS)))
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))
    array = draw(hnp.arrays(_DTYPES[kind], shape, elements=_ELEMENTS[kind]))
    return kind, array


@settings(max_examples=200, deadline=None)
@given(_coefficient_arrays())
def test_polynomial_text_matches_reference(expected_text, kind_and_array):
    kind, array = kind_and_array
    assert str(ExpressionTree(array)) == expected_text(array, kind)


@pytest.mark.cpython_only(reason="measures the size of a str (sys.getsizeof); PyPy decodes the text whole")
def test_a_long_text_is_built_without_a_second_copy(run_python):
    """str() writes the text straight into the Python string: the peak memory grows by about the
    string's own size, not by the string plus its UTF-8 bytes."""
    code = """
import resource, sys, numpy as np
from korvex import ExpressionTree as E
t = E(np.random.default_rng(0).uniform(1, 2, size=(1000, 1500)))
small = str(E(np.ones((2, 2))))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
s = str(t)
growth = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base) * 1024
print(growth < 1.25 * sys.getsizeof(s), s.count(" + ") == 1000 * 1500 - 1, s.endswith(", dtype = f64"))
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True"]
