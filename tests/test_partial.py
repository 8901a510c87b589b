"""partial(): parameters fixed throughout a tree. Checked against a plain rendition of the written
operation order (bit for bit for floats and complex numbers, exact integers with wrap-around),
against expansion (partial then expand equals expand then partial), against SymPy where derivative
requests are resolved first, and on trees deeper than any recursion could go."""

import numpy as np
import pytest
import sympy
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from korvex import ExpressionTree

E = ExpressionTree
X = sympy.symbols("x1:4")
INCOMPATIBLE = "Incompatibile dimensions for evaluation"
ACTIVE_DOFS = "Can't perform integral/derivative operation if active dofs are in denominator"

P = E(np.array([[1.0, 2.0], [3.0, 4.0]]))  # 1 + 2x₂ + 3x₁ + 4x₁x₂


def _raises(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == message


# --- the written cases -----------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tree, indices, values, text, shape",
    [
        (P, [0], [2.0], "7 + 10x₂¹, dtype = f64", [1, 2]),
        (P, [1], [3.0], "7 + 15x₁¹, dtype = f64", [2, 1]),
        (P, [0, 1], [2.0, 3.0], "37, dtype = f64", [1, 1]),
        (P, [1, 0], [3.0, 2.0], "37, dtype = f64", [1, 1]),  # pairs in any order
        (E(np.zeros((0, 3))), [1], [5.0], "0, dtype = f64", [0, 1]),  # no coefficients, nothing to sum
        (E(np.zeros((0, 3))), [], [], "0, dtype = f64", [0, 3]),
        # No coefficients along a fixed axis: the zero polynomial (as differentiation leaves it).
        (E(np.zeros((0, 3))), [0], [np.inf], "0, dtype = f64", [1, 3]),
        (E(np.zeros(3)).deriv([3]), [0], [2.0], "0, dtype = f64", [1]),
        (E(np.ones((2, 3, 2))), [1], [2.0], "7 + 7x₃¹ + 7x₁¹ + 7x₁¹x₃¹, dtype = f64", [2, 1, 2]),
        (P / E(np.array([[0.0, 1.0]])), [1], [0.0], "(1 + 3x₁¹) / (0), dtype = f64", [2, 1]),  # kept
    ],
    ids=["first-axis", "second-axis", "both", "both-reversed", "free-axis-empty", "no-indices-no-coefficients",
         "fixed-axis-empty", "derivative-below-degree-0", "middle-of-three", "zero-denominator"],
)
def test_written_cases(tree, indices, values, text, shape):
    before = str(tree)
    result = tree.partial(indices, values)
    assert str(result) == text
    assert list(result.shape) == shape and result.dimension == tree.dimension
    assert str(tree) == before


@pytest.mark.parametrize(
    "tree, indices, values, message",
    [
        (P, [2], [1.0], INCOMPATIBLE),
        (P, [0, 0], [1.0, 1.0], INCOMPATIBLE),
        (P, [0], [1.0, 2.0], INCOMPATIBLE),
        (P, [0, 1], [1.0], INCOMPATIBLE),
        (P, [], [], "Outer none on polyval"),
        (E(np.array(3.0)), [], [], "Outer none on polyval"),
        # A leaf without coefficients has nothing to refuse without indices; the next one has.
        (E(np.zeros((0, 3))) + P, [], [], "Outer none on polyval"),
        # A derivative request is resolved before its leaves see the indices...
        ((P / P).deriv([1, 0]), [], [], ACTIVE_DOFS),
        ((P / P).deriv([0, 1]), [0], [1.0], ACTIVE_DOFS),
        ((P / P).deriv([0, 1]), [5], [1.0], ACTIVE_DOFS),
        (P.deriv([1]), [0], [1.0], "Incompatible dimensions for composition"),
        ((P / P).deriv([1, 0]) + P, [], [], ACTIVE_DOFS),
        # ... but only when the walk reaches it, after everything on its left.
        (P + (P / P).deriv([1, 0]), [], [], "Outer none on polyval"),
        (P + (P / P).deriv([1, 0]), [3], [1.0], INCOMPATIBLE),
    ],
    ids=["index-beyond", "repeated", "more-values", "fewer-values", "empty", "no-axes", "empty-leaf-first",
         "request-before-outer-none", "active-denominator", "active-denominator-any-index", "orders-length",
         "request-before-right-leaf", "left-leaf-before-request", "left-leaf-before-request-index"],
)
def test_failures(tree, indices, values, message):
    before = str(tree)
    _raises(lambda: tree.partial(indices, values), message)
    assert str(tree) == before


@pytest.mark.parametrize(
    "coefficients, values, kind",
    [
        ([1, 2], [2], "i64"),
        ([1, 2], [2.5], "f64"),
        ([1, 2], [2j], "c64"),
        ([1.0, 2.0], [2], "f64"),
        ([1.0, 2.0], [1j], "c64"),
        ([1j, 2.0], [2], "c64"),
    ],
)
def test_result_kind_is_the_higher_of_tree_and_values(coefficients, values, kind):
    result = E(np.array(coefficients)).partial([0], values)
    assert str(result).endswith(", dtype = " + kind)
    constant = result.to_constant()
    assert type(constant) is {"i64": int, "f64": float, "c64": complex}[kind]
    assert constant == coefficients[0] + coefficients[1] * values[0]


def test_every_coefficient_takes_part():
    # 0 x inf is NaN: the zero coefficient of x₁ is not skipped.
    assert str(E(np.array([1.0, 0.0])).partial([0], [np.inf])) == "NaN, dtype = f64"
    assert str(E(np.array([1.0, 0.0, 1.0])).partial([0], [np.inf])) == "NaN, dtype = f64"
    # Integers wrap: 1 + (2^63 - 1) is -2^63.
    assert E(np.array([1, 1])).partial([0], [2**63 - 1]).to_constant() == -(2**63)


# --- a plain rendition of the written order ----------------------------------------------------

def _arithmetic(kind):
    """(mul, add, one) on Python numbers of the kind: floats, (re, im) pairs with the written
    complex product, or exact integers (wrapped once at the end, which is the same as wrapping at
    every step)."""
    if kind == "c64":
        return (
            lambda a, b: (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0]),
            lambda a, b: (a[0] + b[0], a[1] + b[1]),
            (1.0, 0.0),
        )
    return (lambda a, b: a * b), (lambda a, b: a + b), (1 if kind == "i64" else 1.0)


def _scalar(x, kind):
    if kind == "c64":
        return (float(x.real), float(x.imag))
    return int(x) if kind == "i64" else float(x)


def _power(x, p, mul, one):
    """x^p by squaring: b = x; while p even: b = b*b, p = p/2; r = b; while p > 1: p = p/2,
    b = b*b, r = r*b if p is odd."""
    if p == 0:
        return one
    b = x
    while p % 2 == 0:
        b, p = mul(b, b), p // 2
    r = b
    while p > 1:
        p //= 2
        b = mul(b, b)
        if p % 2:
            r = mul(r, b)
    return r


def partial_reference(array, indices, values, kind):
    """Each result coefficient: over the fixed axes' coefficients in row-major order, the sum from
    the left of c x ((v1^j1 x v2^j2) x ...), values in ascending axis order."""
    mul, add, one = _arithmetic(kind)
    a = np.asarray(array)
    pairs = sorted(zip(indices, values))
    axes = [axis for axis, _ in pairs]
    vals = [_scalar(v, kind) for _, v in pairs]
    shape = tuple(1 if axis in axes else e for axis, e in enumerate(a.shape))
    out = np.zeros(shape, dtype=ref.KIND_DTYPES[kind])
    for r in np.ndindex(shape):
        total = None
        for js in np.ndindex(*[a.shape[axis] for axis in axes]):
            index = list(r)
            for axis, j in zip(axes, js):
                index[axis] = j
            product = None
            for v, j in zip(vals, js):
                power = _power(v, j, mul, one)
                product = power if product is None else mul(product, power)
            term = mul(_scalar(a[tuple(index)], kind), product)
            total = term if total is None else add(total, term)
        if kind == "c64":
            out[r] = complex(*total)
        elif kind == "i64":
            out[r] = (total + 2**63) % 2**64 - 2**63
        else:
            out[r] = total
    return out


def _coefficients(kind, shape, rng, specials):
    if kind == "i64":
        return rng.integers(-(2**63), 2**63 - 1, size=shape, dtype=np.int64, endpoint=True)
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, size=shape)
    values[rng.random(shape) < 0.2] = 0.0  # zero coefficients take part too
    if specials:
        values.flat[rng.integers(values.size)] = rng.choice([np.inf, -np.inf, np.nan, -0.0])
    if kind == "c64":
        values = values + 1j * rng.standard_normal(shape)
    return values


def _values(kind, count, rng, specials):
    if kind == "i64":
        return rng.integers(-(2**63), 2**63 - 1, size=count, dtype=np.int64, endpoint=True)
    values = rng.standard_normal(count) * 10.0 ** rng.integers(-2, 3, size=count)
    if specials and count:
        values[rng.integers(count)] = rng.choice([np.inf, -np.inf, np.nan, 0.0, -0.0])
    if kind == "c64":
        values = values + 1j * rng.standard_normal(count)
    return values


@st.composite
def _fixing(draw, kind, leaves):
    """Leaves of one dimension (1 to 3 axes, of extents up to 9, 6 or 4: powers up to 8, where
    squaring and repeated products differ), some of their axes in any order and values for them."""
    dimension = draw(st.integers(1, 3))
    longest = {1: 9, 2: 6, 3: 4}[dimension]
    seed = draw(st.integers(0, 2**32 - 1))
    specials = draw(st.booleans())
    rng = np.random.default_rng(seed)
    extents = st.lists(st.integers(1, longest), min_size=dimension, max_size=dimension)
    shapes = [tuple(draw(extents)) for _ in range(leaves)]
    arrays = [_coefficients(kind, shape, rng, specials) for shape in shapes]
    indices = draw(st.lists(st.integers(0, dimension - 1), min_size=1, max_size=dimension, unique=True))
    return arrays, indices, _values(kind, len(indices), rng, specials)


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
@settings(max_examples=80, deadline=None)
@given(data=st.data())
def test_a_leaf_matches_the_written_order(kind, data):
    (array,), indices, values = data.draw(_fixing(kind, 1))
    result = E(array).partial(indices, values)
    want = partial_reference(array, indices, values, kind)
    assert tuple(result.shape) == want.shape
    # The text holds every non-zero coefficient with its shortest round-trip digits: bit for bit.
    assert str(result) == str(E(want))


def _description(ops, leaves, draw):
    """A random tree over the given leaves, as the nested tuples reference.build_tree takes."""
    nodes = [("atom", leaf) for leaf in leaves]
    while len(nodes) > 1:
        i = draw(st.integers(0, len(nodes) - 2))
        op = draw(st.sampled_from(ops))
        nodes[i:i + 2] = [(op, nodes[i], nodes[i + 1])]
        if draw(st.booleans()):
            nodes[i] = ("scale", draw(st.sampled_from([2, -3])), nodes[i])
    return nodes[0]


def _with_leaves(description, f):
    if description[0] == "atom":
        return ("atom", f(description[1]))
    if description[0] == "scale":
        return ("scale", description[1], _with_leaves(description[2], f))
    return (description[0], _with_leaves(description[1], f), _with_leaves(description[2], f))


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_a_tree_keeps_its_structure_and_fixes_every_leaf(kind, data):
    arrays, indices, values = data.draw(_fixing(kind, data.draw(st.integers(1, 4))))
    description = _description(["+", "-", "*", "/"], arrays, data.draw)
    got = ref.build_tree(description, E).partial(indices, values)
    fixed = _with_leaves(description, lambda a: partial_reference(a, indices, values, kind))
    assert str(got) == str(ref.build_tree(fixed, E))


# --- partial and expand commute ---------------------------------------------------------------

@st.composite
def _exact_fixing(draw, kind):
    """Leaves and values whose arithmetic is exact: integers (wrapping) for I64, small dyadic
    numbers for the floating kinds, so that any order of operations gives the same numbers."""
    dimension = draw(st.integers(1, 3))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    count = draw(st.integers(1, 4))
    shapes = [tuple(rng.integers(1, 4, size=dimension)) for _ in range(count)]
    if kind == "i64":
        arrays = [rng.integers(-(2**63), 2**63 - 1, size=s, dtype=np.int64, endpoint=True) for s in shapes]
        values = rng.integers(-(2**63), 2**63 - 1, size=dimension, dtype=np.int64, endpoint=True)
    else:
        arrays = [rng.integers(-8, 9, size=s) / 2.0 for s in shapes]
        values = rng.integers(-4, 5, size=dimension) / 2.0
        if kind == "c64":
            arrays = [a + 1j * rng.integers(-8, 9, size=a.shape) for a in arrays]
            values = values + 0.5j * rng.integers(-2, 3, size=dimension)
    indices = draw(st.lists(st.integers(0, dimension - 1), min_size=1, max_size=dimension, unique=True))
    return arrays, indices, values[: len(indices)]


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_partial_then_expand_is_expand_then_partial(kind, data):
    arrays, indices, values = data.draw(_exact_fixing(kind))
    tree = ref.build_tree(_description(["+", "-", "*", "/"], arrays, data.draw), E)
    one_way = ref.expanded_terms(tree.partial(indices, values))
    other_way = ref.expanded_terms(tree.expand().partial(indices, values))
    assert one_way == other_way


# --- derivative requests ------------------------------------------------------------------------

N = E(np.array([[1.0, 2.0, 0.0], [3.0, 4.0, 5.0]]))  # 1 + 2x₂ + 3x₁ + 4x₁x₂ + 5x₁x₂²
D = E(np.array([[2.0, 1.0]]))  # 2 + x₂: constant along x₁, so its derivative along x₁ has no coefficients


def _symbolic(terms):
    return sum(c * sympy.Mul(*[X[i] ** p for i, p in enumerate(powers)]) for powers, c in terms.items())


def _as_function(tree):
    numerator, denominator = ref.expanded_terms(tree)
    expression = _symbolic(numerator) / (1 if denominator is None else _symbolic(denominator))
    return sympy.lambdify(X[:2], expression)


def _exact(array):
    a = np.asarray(array)
    return sum(sympy.Integer(int(a[i])) * X[0] ** i[0] * X[1] ** i[1] for i in np.ndindex(a.shape))


n, d = _exact([[1, 2, 0], [3, 4, 5]]), _exact([[2, 1]])


@pytest.mark.parametrize(
    "tree, indices, values, exact",
    [
        (N.deriv([1, 0]), [0], [2.0], sympy.diff(n, X[0]).subs(X[0], 2)),
        (N.deriv([0, 2]), [1], [0.5], sympy.diff(n, X[1], 2).subs(X[1], sympy.Rational(1, 2))),
        ((N / D).deriv([1, 0]), [0], [2.0], sympy.diff(n / d, X[0]).subs(X[0], 2)),
        ((N / D).deriv([1, 0]), [1], [3.0], sympy.diff(n / d, X[0]).subs(X[1], 3)),
        ((N / D).deriv([2, 0]), [0, 1], [1.5, -1.0],
         sympy.diff(n / d, X[0], 2).subs({X[0]: sympy.Rational(3, 2), X[1]: -1})),
        ((N / D).integ([1, 0]), [0], [2.0], sympy.integrate(n / d, (X[0], 0, 2))),
        ((N * D).deriv([1, 1]), [1], [-1.0], sympy.diff(n * d, X[0], X[1]).subs(X[1], -1)),
        ((N * D).deriv([1, 0]), [0], [2.0], sympy.diff(n * d, X[0]).subs(X[0], 2)),
        ((N * N).integ([1, 0]), [0], [0.5], sympy.integrate(n * n, (X[0], 0, sympy.Rational(1, 2)))),
        # Requests inside requests: the quotient rule's own requests are resolved in turn.
        (((N / D).deriv([1, 0]) * N).deriv([1, 0]), [0], [2.0],
         sympy.diff(sympy.diff(n / d, X[0]) * n, X[0]).subs(X[0], 2)),
        ((N / D).deriv([1, 0]).deriv([1, 0]), [1], [0.25],
         sympy.diff(n / d, X[0], 2).subs(X[1], sympy.Rational(1, 4))),
    ],
    ids=["atom", "atom-second-axis", "quotient-fix-x1", "quotient-fix-x2", "quotient-second-order",
         "quotient-antiderivative", "product-mixed", "product-rule", "product-antiderivative", "nested", "merged-orders"],
)
def test_requests_are_resolved_before_fixing(tree, indices, values, exact):
    result = tree.partial(indices, values)
    assert "deriv" not in str(result)
    got = _as_function(result)
    want = sympy.lambdify(X[:2], exact)
    for point in [(0.3, 1.7), (-2.2, 0.9), (1.1, -0.4)]:
        assert got(*point) == pytest.approx(float(want(*point)), rel=1e-10, abs=1e-10)


# --- shared and deep trees ------------------------------------------------------------------------

def test_shared_subtrees_are_fixed_once():
    t = E(np.array([1, 1]))
    for _ in range(62):
        t = t + t  # stands for 2^62 leaves
    # 2^62 x (1 + 2) wraps to -2^62.
    assert t.partial([0], [2]).expand().to_constant() == -(2**62)


def _limited(code, gib=2):
    """The code to run after limiting the address space the process may still take to gib GiB
    beyond what it holds at the start (under a sanitizer, that includes its reserved shadow)."""
    return f"""
import resource
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + ({gib} << 30), size + ({gib} << 30)))
""" + code


def test_a_million_deep_chain(run_python):
    code = _limited("""
import numpy as np, korvex
E = korvex.ExpressionTree
u = E(np.array([1.0, 2.0, 3.0]))
t = u
for _ in range(10**6):
    t = t + u
print(t.partial([0], [2.0]).expand())
print(t.deriv([1]).partial([0], [2.0]).expand())
""")
    result = run_python(code, timeout=300)
    assert result.returncode == 0, result.stderr
    # 10^6 + 1 copies of 1 + 2·2 + 3·4 = 17, and of its derivative 2 + 6·2 = 14.
    assert result.stdout.split("\n")[:2] == ["17000017, dtype = f64", "14000014, dtype = f64"]


@pytest.mark.parametrize(
    "step, result",
    [
        ("t = (t * x).deriv([1])", "t"),
        ("t = (t / c).deriv([1])", "t"),  # the quotient rule keeps the inner request twice
        ("t = (t * x).integ([1]) + t", "t"),
        ("t = t / c + t / c", "t.deriv([1])"),
        # Every level asks for the requests below it with two orders, along many paths.
        ("t = (t / c).deriv([1]) * x + t / c", "t"),
    ],
)
def test_nested_requests_take_polynomial_time(run_python, step, result):
    # Each distinct request (operand and orders) is resolved once; resolving it again for every
    # path to it would take 2^40 steps here.
    code = _limited(f"""
import numpy as np, korvex
E = korvex.ExpressionTree
x, c = E(np.array([0.0, 1.0])), E(np.array([2.0]))
t = x
for _ in range(40):
    {step}
print({result}.partial([0], [0.5]).shape)
""")
    outcome = run_python(code, timeout=300)
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout.strip() == "[1]"


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
def test_partial_then_evaluation_equals_evaluation_with_the_values_inserted(kind):
    """Fixing parameters and evaluating gives the values of the whole tree at points holding the fixed
    values: exactly for integers, to rounding for floats (the operation order differs)."""
    rng = np.random.default_rng(21)
    dtype = {"f64": float, "c64": complex, "i64": np.int64}[kind]

    def leaf(shape):
        c = rng.integers(-4, 5, size=shape)
        return ExpressionTree(c.astype(dtype) + (0.5j * c if kind == "c64" else 0))

    a, b, c = leaf((3, 2, 4)), leaf((2, 3, 2)), leaf((1, 2, 3))
    tree = a * b - c * (a + b)
    if kind != "i64":
        tree = tree + (a * c).deriv([1, 0, 1]) - (b * 2.5).integ([0, 1, 0])
    pts = rng.integers(-3, 4, size=(257, 3)).astype(dtype)
    fixed = {"f64": [0.5, -1.25], "c64": [0.5 + 1j, -1.25], "i64": [2, -3]}[kind]
    inserted = pts.copy()
    inserted[:, 0], inserted[:, 2] = fixed
    got = tree.partial([0, 2], fixed)(pts)
    want = tree(inserted)
    if kind == "i64":
        assert got.tobytes() == want.tobytes()
    else:
        assert np.allclose(got, want, rtol=1e-12, atol=1e-9)
