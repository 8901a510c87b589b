"""Independent references for the tests (and the benchmarks): the text form of a polynomial, reading
coefficients back from it, and plain renditions of the polynomial operations in their fixed
operation order.

The renditions work on NumPy object arrays of Python numbers, one element at a time, exactly as
the operations are defined: Python floats are IEEE doubles and Python's complex product is
(a.re*b.re - a.im*b.im, a.re*b.im + a.im*b.re), so their results must match korvex bit for bit.
Integers are exact Python ints, wrapped to 64 bits where korvex wraps."""

import math
from decimal import Decimal

import numpy as np

SUPERSCRIPTS = "⁰¹²³⁴⁵⁶⁷⁸⁹"
SUBSCRIPTS = "₀₁₂₃₄₅₆₇₈₉"


# --- the text form ------------------------------------------------------------------------------

SUPERSCRIPT = str.maketrans("0123456789", SUPERSCRIPTS)
SUBSCRIPT = str.maketrans("0123456789", SUBSCRIPTS)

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



# --- reading the text form back ----------------------------------------------------------------

def _coefficient(text, kind):
    if kind == "i64":
        return int(text)
    if kind == "f64":
        return float(text)
    # "re" then the sign of the imaginary part, its magnitude and "i": 1.5-2i, -3+0i, -0+1i.
    # The magnitude of an imaginary part -0.0 is written "-0", as in 1+-0i.
    body = text[:-1]
    cut = next(i for i in range(len(body) - 1, 0, -1) if body[i] in "+-" and body[i - 1] not in "+-")
    magnitude = float(body[cut + 1:])
    return complex(float(body[:cut]), magnitude if body[cut] == "+" else -magnitude)


def terms(text, kind, dimension):
    """{powers: coefficient} of the non-zero terms of a polynomial's text."""
    result = {}
    if text == "0":
        return result
    for term in text.split(" + "):
        head, *factors = term.split("x")
        powers = [0] * dimension
        for factor in factors:
            axis = "".join(str(SUBSCRIPTS.index(c)) for c in factor if c in SUBSCRIPTS)
            power = "".join(str(SUPERSCRIPTS.index(c)) for c in factor if c in SUPERSCRIPTS)
            powers[int(axis) - 1] = int(power)
        result[tuple(powers)] = _coefficient(head, kind)
    return result


def split_kind(tree):
    text, kind = str(tree).rsplit(", dtype = ", 1)
    return text, kind


def expanded_terms(tree):
    """The expansion of a tree as term dictionaries: (numerator, None) for a polynomial,
    (numerator, denominator) for a quotient."""
    text, kind = split_kind(tree.expand())
    dimension = tree.dimension
    if text.startswith("(") and ") / (" in text:
        numerator, denominator = text[1:-1].split(") / (")
        return terms(numerator, kind, dimension), terms(denominator, kind, dimension)
    return terms(text, kind, dimension), None


def coefficients(tree):
    """The coefficient array, of the tree's shape, of a tree that is one polynomial (as expand()
    returns it when no quotient remains)."""
    text, kind = split_kind(tree)
    shape = tuple(int(n) for n in tree.shape)
    out = np.zeros(shape, dtype=KIND_DTYPES[kind])
    for powers, c in terms(text, kind, len(shape)).items():
        out[powers] = c
    return out


def as_terms(array):
    """{powers: coefficient} of the non-zero entries of a coefficient array."""
    a = np.asarray(array, dtype=object)
    return {index: a[index] for index in np.ndindex(a.shape) if a[index] != 0}


# --- plain renditions of the polynomial operations ------------------------------------------------

def wrap64(v):
    return (int(v) + 2**63) % 2**64 - 2**63


def _fix(kind, v):
    return wrap64(v) if kind == "i64" else v


def zeros(shape, kind):
    zero = {"i64": 0, "f64": 0.0, "c64": 0j}[kind]
    a = np.empty(shape, dtype=object)
    a.fill(zero)
    return a


def to_objects(array, kind):
    a = np.asarray(array)
    out = zeros(a.shape, kind)
    convert = {"i64": int, "f64": float, "c64": complex}[kind]
    for index in np.ndindex(a.shape):
        out[index] = convert(a[index])
    return out


def add(left, right, kind, subtract=False):
    shape = tuple(max(a, b) for a, b in zip(left.shape, right.shape))
    out = zeros(shape, kind)
    for index in np.ndindex(left.shape):
        out[index] = left[index]
    for index in np.ndindex(right.shape):
        out[index] = _fix(kind, out[index] - right[index] if subtract else out[index] + right[index])
    return out


def multiply(left, right, kind):
    shape = tuple(0 if a + b == 0 else a + b - 1 for a, b in zip(left.shape, right.shape))
    out = zeros(shape, kind)
    for i in np.ndindex(left.shape):
        for j in np.ndindex(right.shape):
            k = tuple(a + b for a, b in zip(i, j))
            out[k] = _fix(kind, (left[i] * right[j]) + out[k])
    return out


def scaled(p, s, kind):
    s = complex(s) if kind == "c64" else s
    out = zeros(p.shape, kind)
    for index in np.ndindex(p.shape):
        out[index] = _fix(kind, p[index] * s)
    return out


def falling(p, k):
    return np.prod([p - i for i in range(k)], dtype=object) if k else 1


def apply_orders(p, orders, kind):
    """Derivatives and antiderivatives with the per-axis factors rounded once from exact integers,
    multiplied in axis order."""
    shape = tuple(max(e - k, 0) for e, k in zip(p.shape, orders))
    out = zeros(shape, kind)
    for index in np.ndindex(p.shape):
        target = tuple(i - k for i, k in zip(index, orders))
        if any(t < 0 for t in target):
            continue
        f = None
        for i, k in zip(index, orders):
            if k >= 0:
                fi = float(falling(i, k))
            else:
                fi = 1.0 / float(falling(i - k, -k))
            f = fi if f is None else f * fi
        f = 1.0 if f is None else f
        out[target] = f * p[index] if kind == "f64" else complex(f, 0.0) * p[index]
    return out


# --- a plain recursive expansion over trees described as nested tuples ---------------------------

def expand_description(node, kind):
    """Expands ("atom", array) / (op, left, right) / ("scale", s, x), op in + - * /, by the written
    rows. Returns (numerator, denominator or None)."""
    tag = node[0]
    if tag == "atom":
        return to_objects(node[1], kind), None
    if tag == "scale":
        n, d = expand_description(node[2], kind)
        return scaled(n, node[1], kind), d
    ln, ld = expand_description(node[1], kind)
    rn, rd = expand_description(node[2], kind)
    mul = lambda a, b: multiply(a, b, kind)  # noqa: E731
    if tag in "+-":
        sub = tag == "-"
        combine = lambda a, b: add(a, b, kind, subtract=sub)  # noqa: E731
        if ld is None and rd is None:
            return combine(ln, rn), None
        if ld is not None and rd is not None:
            return combine(mul(ln, rd), mul(rn, ld)), mul(ld, rd)
        if ld is None:
            return combine(mul(ln, rd), rn), rd
        if sub:
            return add(ln, mul(rn, ld), kind, subtract=True), ld
        return add(mul(rn, ld), ln, kind), ld
    if tag == "*":
        if ld is None and rd is None:
            return mul(ln, rn), None
        if ld is not None and rd is not None:
            return mul(ln, rn), mul(ld, rd)
        if ld is None:
            return mul(ln, rn), rd
        return mul(rn, ln), ld
    if tag == "/":
        if ld is None and rd is None:
            return ln, rn
        if ld is not None and rd is not None:
            return mul(ln, rd), mul(ld, rn)
        if ld is None:
            return mul(ln, rd), rn
        return ln, mul(ld, rn)
    raise ValueError(tag)


def build_tree(node, ExpressionTree):
    """The ExpressionTree a description stands for, built with the Python operators."""
    tag = node[0]
    if tag == "atom":
        return ExpressionTree(node[1])
    if tag == "scale":
        return build_tree(node[2], ExpressionTree) * node[1]
    left, right = build_tree(node[1], ExpressionTree), build_tree(node[2], ExpressionTree)
    if tag == "+":
        return left + right
    if tag == "-":
        return left - right
    if tag == "*":
        return left * right
    return left / right


def same_terms(got, want_array):
    """Whether a term dictionary holds exactly the non-zero entries of an object array, compared
    bit for bit (so 0.1 + 0.2 and 0.3 differ)."""
    want = as_terms(want_array)
    if got.keys() != want.keys():
        return False
    return all(_same(got[k], want[k]) for k in got)


def _same(a, b):
    if isinstance(a, complex) or isinstance(b, complex):
        a, b = complex(a), complex(b)
        return _same(a.real, b.real) and _same(a.imag, b.imag)
    if isinstance(a, float) or isinstance(b, float):
        return np.float64(a).tobytes() == np.float64(b).tobytes() or (np.isnan(a) and np.isnan(b))
    return a == b
