"""Shared helpers: an independent rendering of the polynomial text form, the internal-failure
exception class, and a way to run code in a fresh interpreter."""

import math
import os
import subprocess
import sys
from decimal import Decimal

import numpy as np
import pytest

from korvex import ExpressionTree

SUPERSCRIPT = str.maketrans("0123456789", "⁰¹²³⁴⁵⁶⁷⁸⁹")
SUBSCRIPT = str.maketrans("0123456789", "₀₁₂₃₄₅₆₇₈₉")

# The NumPy element type each scalar kind is held in.
KIND_DTYPES = {"i64": np.int64, "f64": np.float64, "c64": np.complex128}


def float_text(x):
    """Shortest round-trip digits (Python's repr) laid out positionally, without an exponent."""
    x = float(x)
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    if x == 0:
        return "-0" if math.copysign(1.0, x) < 0 else "0"
    return format(Decimal(repr(x)).normalize(), "f")


def coefficient_text(c, kind):
    if kind == "i64":
        return str(int(c))
    if kind == "f64":
        return float_text(c)
    re, im = float(c.real), float(c.imag)
    # A part's magnitude is the part itself unless it is below zero (so -0.0 keeps its sign).
    return (
        ("-" if re < 0 else "")
        + float_text(-re if re < 0 else re)
        + ("-" if im < 0 else "+")
        + float_text(-im if im < 0 else im)
        + "i"
    )


def is_zero(c, kind):
    if kind == "c64":
        return c.real == 0 and c.imag == 0
    return c == 0


def polynomial_text(array, kind):
    """The text of a one-leaf tree holding `array` (already of the kind's element type)."""
    a = np.asarray(array)
    if a.size == 0:
        return "0"
    terms = []
    for index in np.ndindex(a.shape):  # row-major, last index fastest
        c = a[index]
        if is_zero(c, kind):
            continue
        factors = "".join(
            "x" + str(axis + 1).translate(SUBSCRIPT) + str(power).translate(SUPERSCRIPT)
            for axis, power in enumerate(index)
            if power != 0
        )
        terms.append(coefficient_text(c, kind) + factors)
    return " + ".join(terms) if terms else "0"


def tree_text(array, kind):
    """Expected str() of ExpressionTree(array) when the array converts to `kind`."""
    return polynomial_text(np.asarray(array).astype(KIND_DTYPES[kind]), kind) + ", dtype = " + kind


@pytest.fixture(scope="session")
def expected_text():
    return tree_text


@pytest.fixture(scope="session")
def internal_error():
    """The internal-failure exception class, provoked once by a value NumPy cannot convert."""
    try:
        ExpressionTree([[1], [1, 2]])
    except Exception as e:  # pragma: no cover - reported by the assertion below
        pytest.fail(f"an internal failure was caught by 'except Exception': {e!r}")
    except BaseException as e:
        cls = type(e)
    else:
        pytest.fail("a ragged list was accepted")
    assert cls.__name__ == "InternalError"
    assert cls.__module__ == "korvex"
    assert cls.__bases__ == (BaseException,)
    return cls


def _run_python(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter with this process's environment (so the same korvex)."""
    return subprocess.run(
        [sys.executable, *args, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )


@pytest.fixture(scope="session")
def run_python():
    return _run_python
