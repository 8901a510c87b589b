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
    if tag == "deriv":
        return build_tree(node[2], ExpressionTree).deriv(list(node[1]))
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


# --- evaluation at points, in the written operation order -----------------------------------------
# Values are NumPy arrays with one entry per point: float64 for f64, int64 for i64 (NumPy's integer
# array arithmetic wraps), and for c64 a pair (re, im) of float64 arrays, so that every complex
# product and quotient is the written formula, not whatever NumPy's complex loops do.

class _Arithmetic:
    def __init__(self, kind):
        self.kind = kind

    def lift(self, column):
        a = np.asarray(column)
        return (a.real.astype(np.float64), a.imag.astype(np.float64)) if self.kind == "c64" else a

    def constant(self, c, count):
        dtype = KIND_DTYPES[self.kind]
        return self.lift(np.full(count, c, dtype=dtype))

    def add(self, a, b):
        return (a[0] + b[0], a[1] + b[1]) if self.kind == "c64" else a + b

    def sub(self, a, b):
        return (a[0] - b[0], a[1] - b[1]) if self.kind == "c64" else a - b

    def mul(self, a, b):
        if self.kind == "c64":
            return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])
        return a * b

    def div(self, a, b):
        if self.kind == "c64":
            den = b[0] * b[0] + b[1] * b[1]
            return ((a[0] * b[0] + a[1] * b[1]) / den, (a[1] * b[0] - a[0] * b[1]) / den)
        if self.kind == "f64":
            with np.errstate(all="ignore"):
                return a / b
        out = np.zeros(len(a), dtype=np.int64)
        for i, (x, y) in enumerate(zip(a.tolist(), b.tolist())):
            if y == 0:
                raise ZeroDivisionError("attempt to divide by zero")
            if x == -(2**63) and y == -1:
                raise OverflowError("attempt to divide with overflow")
            q = abs(x) // abs(y)
            out[i] = q if (x < 0) == (y < 0) else -q
        return out

    def power(self, x, p):
        """x^p for p >= 2 by squaring, the accumulator on the left."""
        b = x
        while p % 2 == 0:
            b = self.mul(b, b)
            p //= 2
        r = b
        while p > 1:
            p //= 2
            b = self.mul(b, b)
            if p % 2:
                r = self.mul(r, b)
        return r

    def lower(self, v):
        if self.kind != "c64":
            return v
        out = np.empty(len(v[0]), dtype=np.complex128)
        out.real, out.imag = v
        return out


def evaluate_polynomial(array, kind, points):
    """The values of the polynomial with coefficient array `array` at the rows of `points` (M, P):
    over the non-zero coefficients in row-major order, S = S + ((x_a^pa * x_b^pb) * ...) * c."""
    with np.errstate(all="ignore"):
        return _evaluate_polynomial(array, kind, points)


def _evaluate_polynomial(array, kind, points):
    ar = _Arithmetic(kind)
    array = np.asarray(array, dtype=KIND_DTYPES[kind])
    points = np.asarray(points, dtype=KIND_DTYPES[kind])
    count = points.shape[0]
    s = None
    for index in np.ndindex(array.shape):
        c = array[index]
        if c == 0:
            continue
        t = None
        for k, p in enumerate(index):
            if p == 0:
                continue
            x = ar.lift(points[:, k])
            f = x if p == 1 else ar.power(x, p)
            t = f if t is None else ar.mul(t, f)
        cc = ar.constant(c, count)
        t = cc if t is None else ar.mul(t, cc)
        s = t if s is None else ar.add(s, t)
    return ar.lower(ar.constant(0, count) if s is None else s)


def evaluate_description(node, kind, points):
    """The recursive evaluation of a tree description: ("atom", array), (op, left, right) with op in
    + - * /, ("scale", s, x), ("deriv", orders, x). Under orders, sums, differences and scalings take
    the orders down, Deriv nodes merge theirs, and a product takes the product rule when the orders are
    one first derivative (the other orders are checked against expansion instead)."""
    ar = _Arithmetic(kind)
    points = np.asarray(points, dtype=KIND_DTYPES[kind])

    def scalar(s):
        return ar.constant(s, points.shape[0])

    def go(node, orders):
        tag = node[0]
        if tag == "atom":
            coefficients = node[1]
            if orders is not None:
                coefficients = apply_orders(to_objects(coefficients, kind), orders, kind).astype(KIND_DTYPES[kind])
            return ar.lift(evaluate_polynomial(coefficients, kind, points))
        if tag == "scale":
            return ar.mul(go(node[2], orders), scalar(node[1]))
        if tag == "deriv":
            own = node[1]
            merged = own if orders is None else [a + b for a, b in zip(orders, own)]
            return go(node[2], merged)
        if orders is not None and tag == "/":
            raise ValueError("Derivatives and integrals of rationals are not supported.")
        if orders is not None and tag == "*":
            assert sorted(orders) == [0] * (len(orders) - 1) + [1], "only one first derivative here"
            t1 = ar.mul(go(node[1], orders), go(node[2], None))
            t2 = ar.mul(go(node[1], None), go(node[2], orders))
            return ar.add(t1, t2)
        op = {"+": ar.add, "-": ar.sub, "*": ar.mul, "/": ar.div}[tag]
        left = go(node[1], orders if tag in "+-" else None)
        right = go(node[2], orders if tag in "+-" else None)
        return op(left, right)

    with np.errstate(all="ignore"):
        return ar.lower(go(node, None))
