"""drop_params(), squeeze() and to_constant(): parameters that no leaf depends on removed from a
tree, and trees of constants read as Python numbers."""

import numpy as np
import pytest

import reference as ref
from korvex import ExpressionTree

E = ExpressionTree
NON_EMPTY = "Attempted to drop a non-empty axis"
PENDING = "Attempted to drop an axis with a pending derivative request"
NO_AXIS = "Could not get axis to drop"
INVALID_SHAPE = "Invalid shape in drop operation"
NON_ATOMIC = "Attempted to get constant value on non-atomic expression. Try expanding?"
NON_CONSTANT = "Polynomial has non-constant terms"

A = np.arange(1.0, 7.0).reshape(3, 1, 2)  # depends on x₁ and x₃ only


def _raises(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert type(info.value) is ValueError and str(info.value) == message


def _axes(*indices):
    return np.array(indices, dtype=np.int64)


# --- drop_params ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "array, indices, kept",
    [
        (A, [1], A.reshape(3, 2)),
        (A, [1, 1], A.reshape(3, 2)),  # a repeat removes its axis once
        (np.ones((1, 4, 1)), [2, 0], np.ones(4)),
        (np.full((1, 1), 7, dtype=np.int64), [0, 1], np.array(7, dtype=np.int64)),
        (np.zeros((0, 0)), [1], np.zeros(0)),
        (np.zeros((1, 0)), [0], np.zeros(0)),
        (A, [], A),
    ],
    ids=["middle", "repeated", "both-ends", "to-no-axes", "empty-both", "empty-leaf-extent-1", "none"],
)
def test_drop_params(array, indices, kept):
    tree = E(array)
    before = str(tree)
    result = tree.drop_params(_axes(*indices))
    assert result.dimension == kept.ndim and list(result.shape) == list(kept.shape)
    assert str(result) == str(E(kept))  # the coefficients keep their order
    assert str(tree) == before


@pytest.mark.parametrize(
    "tree, indices, message",
    [
        (E(A), [0], NON_EMPTY),
        (E(A), [5], NO_AXIS),
        (E(A), [5, 0], NO_AXIS),  # checked in the given order: the first failing index decides
        (E(A), [0, 5], NON_EMPTY),
        (E(A), [1, 2**63 - 1], NO_AXIS),
        (E(np.zeros((3, 0, 2))), [1], INVALID_SHAPE),
        # Every leaf is checked, left first.
        (E(A) + E(np.ones((1, 1, 3))), [2], NON_EMPTY),
        (E(np.ones((1, 1, 1))) * E(np.zeros((3, 0, 2))), [1, 2], NON_EMPTY),
        (E(np.ones((1, 1, 1))) * E(np.zeros((1, 0, 1))), [1, 2], INVALID_SHAPE),
    ],
    ids=["non-empty", "beyond", "beyond-first", "non-empty-first", "largest", "extent-0", "right-leaf",
         "right-leaf-non-empty", "right-leaf-invalid"],
)
def test_drop_params_refusals(tree, indices, message):
    before = str(tree)
    _raises(lambda: tree.drop_params(_axes(*indices)), message)
    assert str(tree) == before


def _without(terms, axis):
    """A term dictionary with the (zero) power along `axis` left out."""
    assert all(powers[axis] == 0 for powers in terms)
    return {powers[:axis] + powers[axis + 1:]: c for powers, c in terms.items()}


def test_every_leaf_loses_the_axes():
    a, b = E(A), E(np.array([[[2.0, -1.0]]]))
    tree = (a + b * a) / (b - a * 3.0)
    result = tree.drop_params(_axes(1))
    assert str(result) == str((E(A[:, 0]) + E(np.array([[2.0, -1.0]])) * E(A[:, 0])) /
                              (E(np.array([[2.0, -1.0]])) - E(A[:, 0]) * 3.0))


@pytest.mark.parametrize(
    "build, orders_text",
    [
        (lambda t: t.deriv([1, 0, 1]), "[1, 1]"),
        (lambda t: t.integ([2, 0, 1]), "[-2, -1]"),
        (lambda t: t.deriv([0, 0, 0]), "[0, 0]"),
        (lambda t: (t * t).deriv([1, 0, 0]).integ([0, 0, 1]), None),
        (lambda t: (t / E(np.array([[[2.0, 1.0]]]))).deriv([1, 0, 0]), None),
    ],
    ids=["derivative", "antiderivative", "zero-orders", "nested", "quotient"],
)
def test_a_derivative_request_keeps_one_order_per_remaining_axis(build, orders_text):
    request = build(E(A))
    result = request.drop_params(_axes(1))
    if orders_text is not None:
        assert str(result).endswith(f", {orders_text}), dtype = f64")
    # The same values as dropping the axis from the resolved request.
    numerator, denominator = ref.expanded_terms(request)
    got_numerator, got_denominator = ref.expanded_terms(result)
    assert got_numerator == _without(numerator, 1)
    assert (got_denominator is None) == (denominator is None)
    if denominator is not None:
        assert got_denominator == _without(denominator, 1)
    # And fixing parameters afterwards resolves it like the original.
    fixed = result.partial([0], [1.5]).expand()
    assert ref.expanded_terms(fixed)[0] == _without(ref.expanded_terms(request.partial([0], [1.5]))[0], 1)


@pytest.mark.parametrize(
    "build",
    [
        lambda t: t.deriv([0, 1, 0]),  # a derivative along the parameter: zero, not free of it
        lambda t: t.integ([0, 1, 0]),  # an antiderivative depends on it
        lambda t: (t + t.deriv([0, 2, 0])).deriv([1, 0, 0]),
    ],
    ids=["derivative", "antiderivative", "inner-request"],
)
def test_a_request_along_a_dropped_parameter_is_refused(build):
    _raises(lambda: build(E(A)).drop_params(_axes(1)), PENDING)


def test_requests_shorter_than_the_parameters():
    # deriv() accepts any number of orders; dropping removes only the entries there are.
    result = E(A).deriv([1]).drop_params(_axes(1))
    assert str(result).endswith(", [1]), dtype = f64")
    _raises(lambda: result.expand(), "Incompatible dimensions for composition")


def test_integer_trees_stay_integer():
    t = E(np.array([[5], [7]], dtype=np.int64))
    assert str(t.drop_params(_axes(1))) == "5 + 7x₁¹, dtype = i64"
    assert str(t.squeeze()) == "5 + 7x₁¹, dtype = i64"


# --- squeeze ----------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tree, shape",
    [
        (E(A), [3, 2]),
        (E(np.zeros((3, 0, 2))), [3, 0, 2]),  # extent 0 is not collected
        (E(np.ones((1, 4))) - E(np.ones((1, 2))), [4]),
        (E(np.ones((1, 1))), []),
        (E(np.array(3.0)), []),
        (E(np.ones((1, 3))).deriv([0, 1]), [3]),
        (E.zero(3), []),
    ],
    ids=["middle", "extent-0", "difference", "all", "no-axes", "request", "zero"],
)
def test_squeeze(tree, shape):
    before = str(tree)
    result = tree.squeeze()
    assert list(result.shape) == shape and result.dimension == len(shape)
    assert str(tree) == before


def test_squeeze_refusals():
    # The tree's shape has extent 1 where one leaf has 1 and another 0; the leaf without
    # coefficients cannot lose that axis while its others hold some.
    _raises(lambda: (E(np.ones((1, 3))) + E(np.zeros((0, 3)))).squeeze(), INVALID_SHAPE)
    # Axis 0 has extent 1; the request along it is what blocks the drop, and the message says so.
    # A leaf that depends on the axis still gives the leaf's message: it is met first.
    _raises(lambda: E(np.ones((1, 3))).integ([1, 0]).squeeze(), PENDING)
    _raises(lambda: E(np.array([[1.0, 2.0]])).deriv([1, 0]).squeeze(), PENDING)
    _raises(lambda: E(np.ones((2, 3))).deriv([1, 0]).drop_params(_axes(0)), NON_EMPTY)


# --- to_constant ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "tree, value",
    [
        (E(np.array([[5, 0], [0, 0]])), 5),
        (E(np.array(7)), 7),
        (E(np.array([-2**63])), -2**63),
        (E(np.array([[2.5, -0.0], [0.0, 0.0]])), 2.5),
        (E(np.array([1 - 2j, 0])), 1 - 2j),
        (E.one(2), 1.0),
        (E.zero(0), 0.0),
        (E(np.zeros((0, 2))), 0.0),  # no coefficients: the zero of the kind
        (E(np.zeros((2, 0), dtype=np.int64)), 0),
        (E(np.zeros(0, dtype=complex)), 0j),
        (E(np.array(1.0)) / E(np.array(0.0)), np.inf),
        (E(np.array([3.0])) * 2.0, 6.0),
        (E(np.array([3])) * 2, 6),
        (E(np.array(-7)) / E(np.array(2)), -3),  # integer division truncates toward zero
        (E(np.array(7)) / E(np.array(-2)), -3),
        (E(np.array([6.0, 0.0])) / E(np.array([4.0])) / 2, 0.75),
        ((E(np.array([[1.0, 2.0]])) + E(np.array([[3.0, 4.0]]))).partial([1], [0.0]).expand(), 4.0),
    ],
    ids=["i64", "i64-no-axes", "i64-min", "f64-signed-zeros", "c64", "one", "zero-no-axes", "f64-empty",
         "i64-empty", "c64-empty", "division-by-zero", "scaled", "scaled-i64", "truncated", "truncated-negative",
         "quotient-scaled", "expanded"],
)
def test_to_constant(tree, value):
    got = tree.to_constant()
    assert type(got) is type(value) and got == value


def test_to_constant_of_a_complex_quotient():
    # ((a·c + b·d) / (c² + d²), (b·c − a·d) / (c² + d²)), no rescaling.
    a, b, c, d = 0.1, 0.7, 3.0, -0.3
    got = (E(np.array(complex(a, b))) / E(np.array(complex(c, d)))).to_constant()
    den = c * c + d * d
    assert got.real == (a * c + b * d) / den and got.imag == (b * c - a * d) / den
    huge = (E(np.array(1e200 + 1e200j)) / E(np.array(1e200 + 1e200j))).to_constant()
    assert np.isnan(huge.real) and np.isnan(huge.imag)  # c² + d² overflows: inf / inf


@pytest.mark.parametrize(
    "tree, message",
    [
        (E(np.array([[5, 0], [0, 1]])), NON_CONSTANT),
        (E(np.array([1.0, np.nan])), NON_CONSTANT),  # NaN is not zero
        (E(np.array([1.0, 1j])), NON_CONSTANT),
        (E(np.array(1.0)) + E(np.array(2.0)), NON_ATOMIC),
        (E(np.array(1.0)) - E(np.array(2.0)), NON_ATOMIC),
        (E(np.array(1.0)) * E(np.array(2.0)), NON_ATOMIC),
        (E(np.array([1.0])).deriv([0]), NON_ATOMIC),
        (E(np.array(1.0)) / (E(np.array(1.0)) + E(np.array(1.0))), NON_ATOMIC),
        # The left side of a quotient is read first.
        (E(np.array([1.0, 1.0])) / (E(np.array([1.0])) + E(np.array([1.0]))), NON_CONSTANT),
    ],
    ids=["i64", "nan", "imaginary", "sum", "difference", "product", "request", "quotient-of-sum", "left-first"],
)
def test_to_constant_refusals(tree, message):
    _raises(tree.to_constant, message)


@pytest.mark.parametrize(
    "numerator, denominator, message",
    [(1, 0, "attempt to divide by zero"), (-2**63, -1, "attempt to divide with overflow")],
)
def test_integer_quotients_that_do_not_exist(internal_error, numerator, denominator, message):
    tree = E(np.array(numerator)) / E(np.array(denominator))
    with pytest.raises(internal_error) as info:
        tree.to_constant()
    assert str(info.value) == message
    assert str(tree).endswith(", dtype = i64")  # still usable


# --- deep trees ---------------------------------------------------------------------------------

def test_a_million_deep_chain(run_python):
    # The address space is limited to 2 GiB beyond what the process holds at the start (under a
    # sanitizer, that includes its reserved shadow).
    code = """
import resource
with open("/proc/self/statm") as statm:
    size = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (size + (2 << 30), size + (2 << 30)))
import numpy as np, korvex
E = korvex.ExpressionTree
u = E(np.ones((3, 1)))
t = u
for _ in range(10**6):
    t = t + u
print(t.drop_params(np.array([1])).shape, t.squeeze().dimension)
del t
c = E(np.array([3.0, 0.0]))
for _ in range(5 * 10**5):
    c = (c / E(np.array([2.0]))) * 2.0
print(c.to_constant())
"""
    result = run_python(code, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["[3] 1", "3.0"]
