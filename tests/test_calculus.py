"""deriv() and integ(): derivative requests recorded as nodes and resolved by expand(), checked
against exact arithmetic (SymPy) and against the factor rules for single polynomials."""

import math

import numpy as np
import pytest
import sympy
from hypothesis import given, settings
from hypothesis import strategies as st

import reference as ref
from korvex import ExpressionTree

E = ExpressionTree
X = sympy.symbols("x1:4")
ACTIVE_DOFS = "Can't perform integral/derivative operation if active dofs are in denominator"
RATIONALS = "Derivatives and integrals of rationals are not supported."


def f64(*values):
    return E(np.array(values, dtype=np.float64))


def expanded_array(tree):
    """The coefficients of an expanded polynomial tree, an array of its shape."""
    return ref.coefficients(tree.expand())


# --- the request node ---------------------------------------------------------------------------

def test_requests_are_nodes_until_expanded():
    t = E(np.array([[1, 2], [3, 4]]))
    d = t.deriv([1, 0])
    assert str(d) == "deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹, [1, 0]), dtype = f64"  # integers become floats
    assert str(t.integ([1, 0])) == "deriv(1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹, [-1, 0]), dtype = f64"
    assert str(E(np.array([1j])).deriv([0])).endswith(", dtype = c64")
    assert str(t) == "1 + 2x₂¹ + 3x₁¹ + 4x₁¹x₂¹, dtype = i64"  # the object itself is unchanged
    # A length that does not match is accepted here and refused when the request is resolved.
    short = t.deriv([1])
    with pytest.raises(ValueError, match="^Incompatible dimensions for composition$"):
        short.expand()


# --- single polynomials: the factor rules -------------------------------------------------------

CUBE = f64(0, 0, 0, 1)  # x₁³
LINE = f64(1, 1)  # 1 + x₁


@pytest.mark.parametrize(
    "tree, orders, coefficients",
    [
        (CUBE, [1], [0, 0, 3]),  # 3x₁²
        (CUBE, [2], [0, 6]),
        (CUBE, [3], [6]),
        (CUBE, [4], []),
        (f64(5), [1], []),
        (LINE, [-1], [0, 1, 0.5]),
        (LINE, [-2], [0, 0, 0.5, 1 / 6]),
        (LINE, [0], [1, 1]),
    ],
)
def test_one_parameter_orders(tree, orders, coefficients):
    got = expanded_array(tree.deriv(orders))
    assert got.shape == (len(coefficients),)
    assert got.tolist() == coefficients


def test_several_axes_and_complex_coefficients():
    square = E(np.array([[1.0, 2.0], [3.0, 4.0]]))
    assert expanded_array(square.deriv([0, 0])).tolist() == [[1, 2], [3, 4]]
    # (1, 0) moves to (0, 1) unchanged, (1, 1) to (0, 2) halved.
    assert expanded_array(square.deriv([1, -1])).tolist() == [[0, 3, 2]]
    c = E(np.array([0, 0, 2 - 4j]))
    assert expanded_array(c.deriv([1])).tolist() == [0, 4 - 8j]
    assert str(E(np.array(7.0)).deriv([]).expand()) == "7, dtype = f64"


@pytest.mark.parametrize("kind", ["f64", "c64"])
@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_a_leaf_under_requests_matches_the_written_order(kind, data):
    """A leaf under one request or a chain of them (their orders merged), with -0.0, infinities and
    NaN among the coefficients (a complex one is multiplied as (f, 0) x c): bit for bit the factor
    rules applied coefficient by coefficient."""
    dimension = data.draw(st.integers(0, 3))
    shape = tuple(data.draw(st.lists(st.integers(0, 6), min_size=dimension, max_size=dimension)))
    rng = np.random.default_rng(data.draw(st.integers(0, 2**32 - 1)))
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, size=shape)
    if kind == "c64":
        values = values + 1j * rng.standard_normal(shape)
    if values.size:
        specials = [np.inf, -np.inf, np.nan, -0.0] + ([complex(np.inf, -0.0)] if kind == "c64" else [])
        values.flat[rng.integers(values.size)] = data.draw(st.sampled_from(specials))
    requests = data.draw(st.lists(st.lists(st.integers(-3, 3), min_size=dimension, max_size=dimension), min_size=1, max_size=3))
    tree = E(values)
    for orders in requests:
        tree = tree.deriv(orders)
    merged = np.sum(requests, axis=0).tolist() if dimension else []
    want = ref.apply_orders(ref.to_objects(values, kind), merged, kind)
    got, denominator = ref.expanded_terms(tree)
    assert denominator is None
    assert ref.same_terms(got, want)
    assert tuple(tree.expand().shape) == want.shape


def test_factors_beyond_64_bits_are_rounded_once():
    x21 = E(np.eye(22)[21])  # x₁²¹
    assert expanded_array(x21.deriv([21]))[0] == float(math.factorial(21))
    assert expanded_array(f64(1).integ([25]))[25] == 1 / float(math.factorial(25))
    # Each axis's factor is rounded on its own, then multiplied in axis order.
    xy = E(np.eye(3)[2][:, None] * np.eye(3)[2][None, :])  # x₁²x₂²
    assert expanded_array(xy.integ([1, 1]))[3, 3] == (1 / 3) * (1 / 3)
    assert expanded_array(f64(1).integ([171]))[171] == 0.0  # 171! is beyond the largest double


@pytest.mark.parametrize(
    "method, orders, error",
    [
        ("integ", [-(2**63)], MemoryError),  # negating -2^63 leaves -2^63: an antiderivative order
        ("integ", [2**62], MemoryError),
        ("deriv", [-(2**63)], MemoryError),
        ("integ", [2**40, 2**40], MemoryError),
    ],
)
def test_orders_that_ask_for_impossible_tensors(method, orders, error):
    tree = E(np.ones((2,) * len(orders)))
    request = getattr(tree, method)(orders)
    before = str(request)
    with pytest.raises(error):
        request.expand()
    assert str(request) == before


def test_tensors_without_coefficients_stay_cheap():
    assert list(E(np.empty((2**59, 0))).deriv([1, 0]).expand().shape) == [2**59 - 1, 0]
    assert list(E(np.empty((2**26, 0))).integ([1, 0]).expand().shape) == [2**26 + 1, 0]


def test_the_largest_derivative_order_leaves_nothing():
    assert list(f64(1, 2, 3).deriv([2**63 - 1]).expand().shape) == [0]


# --- trees against SymPy -------------------------------------------------------------------------

def _symbolic(array):
    a = np.asarray(array)
    return sum(
        (int(a[index]) * sympy.Mul(*(X[axis] ** p for axis, p in enumerate(index))) for index in np.ndindex(a.shape)),
        sympy.Integer(0),
    )


def _apply(expr, orders):
    for axis, k in enumerate(orders):
        for _ in range(abs(k)):
            expr = sympy.diff(expr, X[axis]) if k > 0 else sympy.integrate(expr, X[axis])
    return sympy.expand(expr)


def _exact_terms(expr, dimension):
    if expr == 0:
        return {}
    poly = sympy.Poly(expr, *X[:dimension]) if dimension else None
    if poly is None:
        return {(): expr}
    return {powers: c for powers, c in poly.terms()}


def _assert_close(got, exact):
    scale = max([abs(float(v)) for v in exact.values()] + [1.0])
    for powers in set(got) | set(exact):
        g, e = got.get(powers, 0.0), float(exact.get(powers, 0))
        assert math.isclose(g, e, rel_tol=1e-13, abs_tol=1e-13 * scale), (powers, g, e)


def _int_arrays(dimension):
    shapes = st.lists(st.integers(1, 3), min_size=dimension, max_size=dimension).map(tuple)
    return shapes.flatmap(
        lambda shape: st.lists(st.integers(-9, 9), min_size=int(np.prod(shape)), max_size=int(np.prod(shape))).map(
            lambda v: np.array(v, dtype=np.int64).reshape(shape)
        )
    )


def _int_trees(dimension):
    leaves = _int_arrays(dimension).map(lambda a: ("atom", a))
    return st.recursive(
        leaves,
        lambda inner: st.one_of(
            st.tuples(st.sampled_from("+-*"), inner, inner), st.tuples(st.just("scale"), st.integers(-3, 3), inner)
        ),
        max_leaves=5,
    )


def _symbolic_tree(node):
    tag = node[0]
    if tag == "atom":
        return _symbolic(node[1])
    if tag == "scale":
        return node[1] * _symbolic_tree(node[2])
    left, right = _symbolic_tree(node[1]), _symbolic_tree(node[2])
    return left + right if tag == "+" else left - right if tag == "-" else left * right


@settings(max_examples=80, deadline=None)
@given(data=st.data())
def test_polynomial_trees_against_sympy(data):
    """Sums, differences, scalings and products (Leibniz, and expansion for antiderivatives) under
    mixed orders, including second and mixed derivatives and antiderivatives of products."""
    dimension = data.draw(st.integers(1, 3))
    description = data.draw(_int_trees(dimension))
    orders = data.draw(st.lists(st.integers(-2, 3), min_size=dimension, max_size=dimension))
    tree = ref.build_tree(description, E).deriv(orders)
    got, denominator = ref.expanded_terms(tree)
    assert denominator is None
    exact = _exact_terms(_apply(_symbolic_tree(description), orders), dimension)
    if all(k >= 0 for k in orders):
        assert got == {k: float(v) for k, v in exact.items()}  # integers all the way: exact
    else:
        _assert_close(got, exact)


@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_nested_requests_merge_their_orders(data):
    a = data.draw(_int_arrays(2))
    b = data.draw(_int_arrays(2))
    first = data.draw(st.lists(st.integers(-2, 2), min_size=2, max_size=2))
    second = data.draw(st.lists(st.integers(-2, 2), min_size=2, max_size=3))  # extra entries are dropped
    tree = (E(a) * E(b)).deriv(first).deriv(second)
    merged = [x + y for x, y in zip(first, second)]
    exact = _exact_terms(_apply(_symbolic(a) * _symbolic(b), merged), 2)
    _assert_close(ref.expanded_terms(tree)[0], exact)


@pytest.mark.parametrize(
    "build, orders, expected",
    [
        # (x₁·x₁)'' = 2, not 0; zero orders leave a product as it is.
        (lambda x: x * x, [2], 2),
        (lambda x: x * x, [0], X[0] ** 2),
        (lambda x: (x + f64(1)) * (x - f64(1)) * x, [3], 6),
        (lambda x: 3 * (x * x) * x, [-1], sympy.Rational(3, 4) * X[0] ** 4),
    ],
    ids=["second-derivative-of-square", "zero-orders", "third-derivative-of-cubic", "antiderivative-of-product"],
)
def test_product_rules(build, orders, expected):
    x = f64(0, 1)
    _assert_close(ref.expanded_terms(build(x).deriv(orders))[0], _exact_terms(sympy.expand(expected), 1))


# --- quotients ----------------------------------------------------------------------------------

N = E(np.array([[1.0, 2.0], [3.0, 4.0]]))  # 1 + 2x₂ + 3x₁ + 4x₁x₂
FLAT0 = E(np.array([[1.0, 1.0, 1.0]]))  # 1 + x₂ + x₂²: constant along x₁
STEEP0 = E(np.array([[1.0], [1.0]]))  # 1 + x₁


def _rational(tree):
    numerator, denominator = ref.expanded_terms(tree)
    as_expr = lambda terms: sum(  # noqa: E731
        (sympy.nsimplify(c) * sympy.Mul(*(X[i] ** p for i, p in enumerate(k))) for k, c in terms.items()),
        sympy.Integer(0),
    )
    return as_expr(numerator) / (as_expr(denominator) if denominator is not None else 1)


@pytest.mark.parametrize(
    "orders",
    [[1, 0], [2, 0], [3, 0], [-1, 0], [-2, 0], [0, 0], [1, -1]],
)
def test_quotients_whose_denominator_is_constant_along_the_axes(orders):
    n = _symbolic(np.array([[1, 2], [3, 4]]))
    d = 1 + X[1] + X[1] ** 2
    if orders[1] != 0:
        with pytest.raises(ValueError, match=f"^{ACTIVE_DOFS}$"):
            (N / FLAT0).deriv(orders).expand()
        return
    exact = _apply(n, orders) / d
    assert sympy.cancel(_rational((N / FLAT0).deriv(orders)) - exact) == 0


@pytest.mark.parametrize("orders", [[1, 0], [-1, 0], [2, 1], [1, -1]])
def test_quotients_whose_denominator_depends_on_the_axes_are_refused(orders):
    with pytest.raises(ValueError, match=f"^{ACTIVE_DOFS}$"):
        (N / STEEP0).deriv(orders).expand()


def test_zero_orders_leave_a_quotient_unchanged():
    assert str((N / STEEP0).deriv([0, 0]).expand()) == str((N / STEEP0).expand())


def test_a_quotient_inside_a_product():
    # Derivatives go through the product and the quotient rules; antiderivatives expand the
    # product and integrate the numerator, which is right while the denominator is constant along
    # the integrated axes.
    tree = STEEP0 * (N / FLAT0)
    quotient = (1 + X[0]) * _symbolic(np.array([[1, 2], [3, 4]])) / (1 + X[1] + X[1] ** 2)
    assert sympy.cancel(_rational(tree.deriv([2, 0])) - sympy.diff(quotient, X[0], 2)) == 0
    assert sympy.cancel(_rational(tree.integ([1, 0])) - sympy.integrate(quotient, X[0])) == 0
    with pytest.raises(ValueError, match=f"^{RATIONALS}$"):
        tree.integ([0, 1]).expand()
    with pytest.raises(ValueError, match=f"^{RATIONALS}$"):
        (N * (N / STEEP0)).integ([1, 0]).expand()


def test_high_orders_of_a_product_with_a_quotient():
    # Order 68 has binomial coefficients beyond 64 bits: the product is expanded instead of using
    # the Leibniz rule, with the same result.
    x, c = f64(0, 1), f64(2)
    for order in (1, 2, 67, 68):
        exact = sympy.diff(X[0] * X[0] / 2, X[0], order)
        assert sympy.cancel(_rational((x * (x / c)).deriv([order])) - exact) == 0


def test_deeply_nested_antiderivatives_of_products():
    # Each level expands its product within the same walk: nothing nests, however deep.
    one = f64(1)
    t = f64(1, 1)
    for _ in range(2000):
        t = (t * one).integ([1])
    assert list(t.expand().shape) == [2002]
    assert expanded_array(t)[2000] == expanded_array(f64(1, 1).integ([2000]))[2000]


@pytest.mark.parametrize(
    "step, result",
    [
        ("t = (t * x).deriv([1])", "t"),  # each rewrite keeps the inner request as a factor
        ("t = (t / c).deriv([1])", "t"),  # the quotient rule keeps the inner request twice
        ("t = (t * x).integ([1]) + t", "t"),  # the product is expanded, and t is needed again
        ("t = t / c + t / c", "t.deriv([1])"),  # rewrites of the numerators share parts
        ("t = (t / c).deriv([1]) * x + t / c", "t"),
    ],
)
def test_nested_requests_take_polynomial_time(run_python, step, result):
    # Expanding each distinct request once; re-expanding them would take 2^40 steps here.
    code = f"""
import numpy as np, korvex
E = korvex.ExpressionTree
x, c = E(np.array([0.0, 1.0])), E(np.array([2.0]))
t = x
for _ in range(40):
    {step}
print({result}.expand().shape)
"""
    result = run_python(code, timeout=120)
    assert result.returncode == 0, result.stderr


def test_a_small_thread_stack_is_enough(run_python):
    code = """
import threading, numpy as np, korvex
E = korvex.ExpressionTree
t, one = E(np.array([1.0, 1.0])), E(np.array([1.0]))
for _ in range(600):
    t = (t * one).integ([1])
threading.stack_size(256 * 1024)
outcome = []
thread = threading.Thread(target=lambda: outcome.append(t.expand().shape.tolist()))
thread.start()
thread.join()
print(outcome[0])
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[602]"
