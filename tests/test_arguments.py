"""Argument matching and argument conversion of every method, with their exact messages.

Some method bodies past the conversions are not available yet: a call to one of them whose
arguments convert reaches NotImplementedError, which is how the tests below see that a conversion
passed. deriv and integ are available: their result shows the converted orders."""

import sys

import numpy as np
import pytest

from korvex import ExpressionTree

E = ExpressionTree
F = E(np.ones((2, 2)))  # F64, two parameters
I = E(np.ones((2, 2), dtype=np.int64))  # I64, two parameters
C = E(np.ones((2, 2), dtype=np.complex128))  # C64, two parameters


def _raises(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


def _passes_conversion(call):
    """The arguments were accepted: the call returns a result, or reaches a method that is not
    available yet."""
    try:
        result = call()
    except NotImplementedError:
        return
    assert result is not None


MATCHING = [
    # partial(indices, values)
    (lambda: F.partial(), "ExpressionTree.partial() missing 2 required positional arguments: 'indices' and 'values'"),
    (lambda: F.partial([0]), "ExpressionTree.partial() missing 1 required positional argument: 'values'"),
    (lambda: F.partial(values=[1.0]), "ExpressionTree.partial() missing 1 required positional argument: 'indices'"),
    (lambda: F.partial([0], [1.0], 3), "ExpressionTree.partial() takes 2 positional arguments but 3 were given"),
    (lambda: F.partial([0], [1.0], value=3), "ExpressionTree.partial() got an unexpected keyword argument 'value'"),
    (lambda: F.partial([0], indices=[0]), "ExpressionTree.partial() got multiple values for argument 'indices'"),
    (lambda: F.partial([0], [1.0], values=[1.0]), "ExpressionTree.partial() got multiple values for argument 'values'"),
    # deriv / integ / drop_params(indices)
    (lambda: F.deriv(), "ExpressionTree.deriv() missing 1 required positional argument: 'indices'"),
    (lambda: F.deriv([1], [2]), "ExpressionTree.deriv() takes 1 positional arguments but 2 were given"),
    (lambda: F.deriv(index=[1]), "ExpressionTree.deriv() got an unexpected keyword argument 'index'"),
    (lambda: F.deriv([1], indices=[1]), "ExpressionTree.deriv() got multiple values for argument 'indices'"),
    (lambda: F.integ(), "ExpressionTree.integ() missing 1 required positional argument: 'indices'"),
    (lambda: F.integ([1], [2], [3]), "ExpressionTree.integ() takes 1 positional arguments but 3 were given"),
    (lambda: F.integ(orders=[1]), "ExpressionTree.integ() got an unexpected keyword argument 'orders'"),
    (lambda: F.integ([1], indices=[1]), "ExpressionTree.integ() got multiple values for argument 'indices'"),
    (lambda: F.drop_params(), "ExpressionTree.drop_params() missing 1 required positional argument: 'indices'"),
    (lambda: F.drop_params(1, 2), "ExpressionTree.drop_params() takes 1 positional arguments but 2 were given"),
    (lambda: F.drop_params(axes=1), "ExpressionTree.drop_params() got an unexpected keyword argument 'axes'"),
    (lambda: F.drop_params(1, indices=1), "ExpressionTree.drop_params() got multiple values for argument 'indices'"),
    # to_constant()
    (lambda: F.to_constant(1), "ExpressionTree.to_constant() takes 0 positional arguments but 1 was given"),
    (lambda: F.to_constant(1, 2), "ExpressionTree.to_constant() takes 0 positional arguments but 2 were given"),
    (lambda: F.to_constant(x=1), "ExpressionTree.to_constant() got an unexpected keyword argument 'x'"),
    # zero / one(dimension)
    (lambda: E.zero(), "ExpressionTree.zero() missing 1 required positional argument: 'dimension'"),
    (lambda: E.zero(1, 2), "ExpressionTree.zero() takes 1 positional arguments but 2 were given"),
    (lambda: E.zero(dim=1), "ExpressionTree.zero() got an unexpected keyword argument 'dim'"),
    (lambda: E.zero(1, dimension=1), "ExpressionTree.zero() got multiple values for argument 'dimension'"),
    (lambda: E.one(), "ExpressionTree.one() missing 1 required positional argument: 'dimension'"),
    (lambda: F.one(1, 2), "ExpressionTree.one() takes 1 positional arguments but 2 were given"),
    (lambda: E.one(n=1), "ExpressionTree.one() got an unexpected keyword argument 'n'"),
    (lambda: E.one(1, dimension=1), "ExpressionTree.one() got multiple values for argument 'dimension'"),
    # __rmul__(other)
    (lambda: F.__rmul__(), "ExpressionTree.__rmul__() missing 1 required positional argument: 'other'"),
    (lambda: F.__rmul__(1, 2), "ExpressionTree.__rmul__() takes 1 positional arguments but 2 were given"),
    (lambda: F.__rmul__(x=2), "ExpressionTree.__rmul__() got an unexpected keyword argument 'x'"),
    (lambda: F.__rmul__(2, other=2), "ExpressionTree.__rmul__() got multiple values for argument 'other'"),
    # __call__(vals)
    (lambda: F(), "ExpressionTree.__call__() missing 1 required positional argument: 'vals'"),
    (lambda: F(np.zeros(2), np.zeros(2)), "ExpressionTree.__call__() takes 1 positional arguments but 2 were given"),
    (lambda: F(points=np.zeros(2)), "ExpressionTree.__call__() got an unexpected keyword argument 'points'"),
    (lambda: F(np.zeros(2), vals=np.zeros(2)), "ExpressionTree.__call__() got multiple values for argument 'vals'"),
]


@pytest.mark.parametrize("call, message", MATCHING, ids=[m for _, m in MATCHING])
def test_argument_matching(call, message):
    _raises(call, TypeError, message)


@pytest.mark.parametrize(
    "call, outcome",
    [
        (lambda: F.partial(indices=[0], values=[1.0]), "2 + 2x₂¹, dtype = f64"),
        (lambda: F.partial(values=[1.0], indices=[0]), "2 + 2x₂¹, dtype = f64"),
        (lambda: F.partial([0], values=[1.0]), "2 + 2x₂¹, dtype = f64"),
        (lambda: E(np.ones((1, 2))).drop_params(indices=np.array([0])), "1 + 1x₁¹, dtype = f64"),
        (lambda: E(np.array(2.0)).to_constant(), 2.0),
    ],
    ids=["partial-keywords", "partial-keywords-reversed", "partial-mixed", "drop_params", "to_constant"],
)
def test_keywords_are_accepted(call, outcome):
    result = call()
    assert (str(result) if isinstance(result, E) else result) == outcome


def test_call_takes_its_points_by_keyword():
    _passes_conversion(lambda: F(vals=np.zeros(2)))


def test_deriv_and_integ_take_their_orders_by_keyword():
    assert str(F.deriv(indices=[1, 0])).endswith(", [1, 0]), dtype = f64")
    assert str(F.integ(indices=[1, 0])).endswith(", [-1, 0]), dtype = f64")


@pytest.mark.parametrize("name", ["expand", "squeeze"])
def test_no_argument_methods_refuse_arguments(name):
    method = getattr(F, name)
    for call in (lambda: method(1), lambda: method(x=1)):
        with pytest.raises(TypeError):
            call()
    assert str(method()) == str(F)  # F has no parameter of extent 1 to squeeze


# --- deriv / integ: index vectors -----------------------------------------------------------

@pytest.mark.parametrize("method", ["deriv", "integ"])
@pytest.mark.parametrize(
    "indices",
    [np.array([1.0, 0.0]), [1.5], [[1]], np.array([[1, 0]]), 3, np.array(2), ["a"], np.array([1], dtype=np.uint64),
     [2**63], [1j]],
    ids=["float-array", "float-list", "nested-list", "2-d-array", "int", "0-d-array", "strings", "uint64",
         "beyond-int64", "complex"],
)
def test_index_vector_refused(method, indices):
    _raises(lambda: getattr(F, method)(indices), ValueError, "Could not convert type")


@pytest.mark.parametrize("method", ["deriv", "integ"])
@pytest.mark.parametrize(
    "indices",
    [[1, 0], [], [-3, 2**63 - 1, -(2**63)], [True, False], np.array([1, 0], dtype=np.int32),
     np.array([1, 0], dtype=np.uint32), np.arange(6)[::-2], np.array([1, 0], dtype=">i8"), (1, 0)],
    ids=["list", "empty", "extremes", "bools", "int32", "uint32", "strided", "big-endian", "tuple"],
)
def test_index_vector_accepted(method, indices):
    orders = [int(k) for k in np.asarray(indices).astype(np.int64)]
    if method == "integ":  # negated in 64 bits: the most negative order stays as it is
        orders = [int(np.int64(-k)) if k != -(2**63) else k for k in orders]
    assert str(getattr(F, method)(indices)) == f"deriv({str(F)[:-len(', dtype = f64')]}, {orders}), dtype = f64"


# --- partial: index vector, then value vector -----------------------------------------------

def _unaligned_values():
    values = np.zeros(8 * 2 + 1, dtype=np.uint8)[1:].view(np.float64)
    values[:] = [1.0, 2.0]
    return values


@pytest.mark.parametrize(
    "tree, indices, values, error, message",
    [
        (F, np.array([-1]), [0.0], ValueError, "Could not convert data type"),
        (F, [0, 1, -5], [0.0, 1.0, 2.0], ValueError, "Could not convert data type"),
        # Elements are read by index: the -1 sits in the second place of a strided view, and the
        # -256 is stored big-endian (read as native bytes it would look positive).
        (F, np.array([5, 0, -1, 0])[::2], [0.0, 1.0], ValueError, "Could not convert data type"),
        (F, np.array([-256], dtype=">i8"), [0.0], ValueError, "Could not convert data type"),
        (F, [0.5], [1.0], ValueError, "Could not convert type"),
        (F, [[0]], [1.0], ValueError, "Could not convert type"),
        # The indices are converted before the values are looked at.
        (F, np.array([1.0]), np.arange(4.0)[::2], ValueError, "Could not convert type"),
        (F, [-1], ["a"], ValueError, "Could not convert data type"),
        # Values.
        (F, [0], np.arange(4.0)[::2], ValueError, "Could not convert values to slice"),
        (I, [0], np.arange(4)[::2], ValueError, "Could not convert values to slice"),
        (C, [0], (np.arange(4.0) + 0j)[::2], ValueError, "Could not convert values to slice"),
        (F, [0], ["a"], ValueError, "Unsupported data type for evaluation"),
        (I, [0], ["a"], ValueError, "Unsupported data type for evaluation"),
        (C, [0], ["a"], ValueError, "Unsupported data type for evaluation"),
        (F, [0], [[1.0]], ValueError, "Unsupported data type for evaluation"),
        (F, [0], 1.0, ValueError, "Unsupported data type for evaluation"),
        (F, [0], np.array([1.0], dtype=np.longdouble), ValueError, "Unsupported data type for evaluation"),
    ],
    ids=["negative", "negative-last", "negative-strided", "negative-big-endian", "float-indices",
         "2-d-indices", "indices-first", "negative-before-values", "strided-f64", "strided-i64",
         "strided-c64", "strings-f64", "strings-i64", "strings-c64", "2-d-values", "0-d-values",
         "longdouble-values"],
)
def test_partial_conversion_errors(tree, indices, values, error, message):
    _raises(lambda: tree.partial(indices, values), error, message)


# F, I and C are (1 + x₁)(1 + x₂): fixing x₁ to v leaves (1 + v) + (1 + v)x₂, fixing both to v and w
# leaves (1 + v)(1 + w).
@pytest.mark.parametrize(
    "tree, indices, values, text",
    [
        (F, [0], [1.5], "2.5 + 2.5x₂¹, dtype = f64"),
        (F, np.array([0, 1]), np.array([1.0, 2.0]), "6, dtype = f64"),
        (F, [1, 0], [2.0, 1.0], "6, dtype = f64"),
        (F, [0, 1], np.arange(4.0)[::2].copy(), "3, dtype = f64"),
        (F, [0, 1], np.arange(4)[::2], "3, dtype = f64"),  # integers are converted into a new float array
        (F, [0], [1j], "1+1i + 1+1ix₂¹, dtype = c64"),
        (I, [0], [2], "3 + 3x₂¹, dtype = i64"),
        (I, [0], [2.5], "3.5 + 3.5x₂¹, dtype = f64"),
        (I, [0], np.array([1.0], dtype=np.float32), "2 + 2x₂¹, dtype = f64"),
        (C, [0], [1.0], "2+0i + 2+0ix₂¹, dtype = c64"),
        (F, [0, 1], np.asfortranarray(np.array([1.0, 2.0])), "6, dtype = f64"),
        (F, [0, 1], np.array([1.0, 2.0], dtype=">f8"), "6, dtype = f64"),
        (I, [0, 1], np.array([1, 2], dtype=">i8"), "6, dtype = i64"),
        (F, np.array([5, 1, 0])[1:], [1.0, 2.0], "6, dtype = f64"),
        (F, np.array([1, 0], dtype=">i8"), [2.0, 1.0], "6, dtype = f64"),
    ],
    ids=["lists", "arrays", "reversed", "contiguous-copy", "strided-int-to-float", "complex-values",
         "i64-int", "i64-float", "float32", "c64-real", "fortran", "big-endian-f64", "big-endian-i64",
         "offset-indices", "big-endian-indices"],
)
def test_partial_conversions_accepted(tree, indices, values, text):
    assert str(tree.partial(indices, values)) == text


def test_partial_conversions_pass_before_the_checks_of_the_leaves():
    _raises(lambda: F.partial([], []), ValueError, "Outer none on polyval")
    _raises(lambda: F.partial([0], np.arange(4.0)[::2].copy()), ValueError, "Incompatibile dimensions for evaluation")


def test_partial_accepts_unaligned_contiguous_values():
    values = _unaligned_values()
    assert values.flags.c_contiguous and not values.flags.aligned
    assert str(F.partial([0, 1], values)) == "6, dtype = f64"


# --- drop_params: strict index array --------------------------------------------------------

def _mismatch(dim, name):
    return f"argument 'indices': Shape Mismatch:\n from=(dim={dim}, dtype={name}), to=(dim=1, dtype=Int64)"


@pytest.mark.parametrize(
    "indices, message",
    [
        (np.array([0], dtype=np.int32), _mismatch(1, "Int32")),
        (np.array([[0]]), _mismatch(2, "Int64")),
        (np.array(0), _mismatch(0, "Int64")),
        (np.array([0.0]), _mismatch(1, "Float64")),
        (np.array([True]), _mismatch(1, "Bool")),
        (np.array([0], dtype=np.int8), _mismatch(1, "Int8")),
        (np.array([0], dtype=np.uint8), _mismatch(1, "Uint8")),
        (np.array([0], dtype=np.int16), _mismatch(1, "Int16")),
        (np.array([0], dtype=np.uint16), _mismatch(1, "Uint16")),
        (np.array([0], dtype=np.uint32), _mismatch(1, "Uint32")),
        (np.array([0], dtype=np.uint64), _mismatch(1, "Uint64")),
        (np.array([0], dtype=np.ulonglong), _mismatch(1, "Uint64")),
        (np.array([0], dtype=np.float32), _mismatch(1, "Float32")),
        (np.array([0], dtype=np.complex64), _mismatch(1, "Complex32")),
        (np.array([0], dtype=np.complex128), _mismatch(1, "Complex64")),
        (np.array([0], dtype=object), _mismatch(1, "Object")),
        (np.array([0], dtype=np.float16), _mismatch(1, "Unknown")),
        (np.array([0], dtype=np.longdouble), _mismatch(1, "Unknown")),
        (np.array(["0"]), _mismatch(1, "Unknown")),
        (np.zeros((2, 0), dtype=np.int32), _mismatch(2, "Int32")),
    ],
    ids=["int32", "2-d", "0-d", "float64", "bool", "int8", "uint8", "int16", "uint16", "uint32", "uint64",
         "ulonglong", "float32", "complex64", "complex128", "object", "float16", "longdouble", "str",
         "2-d-int32"],
)
def test_drop_params_shape_mismatch(indices, message):
    _raises(lambda: F.drop_params(indices), TypeError, message)


@pytest.mark.parametrize(
    "indices, type_name",
    [([0], "list"), ((0,), "tuple"), (0, "int"), (None, "NoneType"), (F, "ExpressionTree")],
    ids=["list", "tuple", "int", "None", "tree"],
)
def test_drop_params_requires_an_array(indices, type_name):
    with pytest.raises(TypeError) as info:
        F.drop_params(indices)
    text = str(info.value)
    assert text.startswith(f"argument 'indices': '{type_name}' object cannot be converted to '")
    assert text.endswith("'") and len(text) > len(f"argument 'indices': '{type_name}' object cannot be converted to ''")


@pytest.mark.parametrize(
    "indices",
    [np.array([-1]), np.array([0, 1, -2]), np.array([5, 0, -1, 0])[::2], np.array([-256], dtype=">i8"),
     np.array([-1], dtype=np.longlong)],
    ids=["negative", "negative-last", "negative-strided", "negative-big-endian", "longlong"],
)
def test_drop_params_negative(indices):
    _raises(lambda: F.drop_params(indices), ValueError, "Negative indices not allowed")


# The elements are read by index, whatever the layout: each accepted array drops what it lists
# from a tree of five parameters of extent 1.
@pytest.mark.parametrize(
    "indices, dimension",
    [(np.array([0]), 4), (np.array([0], dtype=np.longlong), 4), (np.array([], dtype=np.int64), 5),
     (np.arange(6)[::2], 2), (np.array([1, 0], dtype=">i8"), 3), (np.array([9, 4, 3])[1:], 3)],
    ids=["int64", "longlong", "empty", "strided", "big-endian", "offset"],
)
def test_drop_params_accepted(indices, dimension):
    assert E(np.ones((1,) * 5)).drop_params(indices).dimension == dimension


def test_drop_params_largest_index_reaches_the_leaves():
    _raises(lambda: F.drop_params(np.array([2**63 - 1])), ValueError, "Could not get axis to drop")


# --- tree(vals): point arrays ---------------------------------------------------------------

@pytest.mark.parametrize(
    "tree, points, message",
    [
        (F, np.zeros((4, 3)), "Incompatible shape for evaluation"),
        (F, np.zeros((4, 3), dtype=complex), "Incompatible shape for evaluation"),
        (F, np.zeros(3), "Incompatible shape for evaluation"),
        (F, np.zeros((2, 0)), "Incompatible shape for evaluation"),
        (I, np.zeros((4, 3)), "Incompatible shape for evaluation"),
        (I, np.zeros((4, 1), dtype=complex), "Incompatible shape for evaluation"),
        (C, np.zeros((4, 3)), "Incompatible shape for evaluation"),
        (F, np.zeros((2, 4))[:, ::-1], "Incompatible shape for evaluation"),
        (F, ["a", "b"], "Unsupported data type for evaluation"),
        (I, ["a", "b"], "Unsupported data type for evaluation"),
        (C, ["a", "b"], "Unsupported data type for evaluation"),
        (F, np.zeros((4, 2), dtype=np.longdouble), "Unsupported data type for evaluation"),
        (I, np.zeros((4, 2), dtype=np.clongdouble), "Unsupported data type for evaluation"),
        (F, np.zeros((4, 2), dtype=object), "Unsupported data type for evaluation"),
    ],
    ids=["f64-3-columns", "complex-points-3-columns", "f64-single-point", "no-columns", "i64-3-columns",
         "i64-complex-1-column", "c64-3-columns", "reversed-view", "strings-f64", "strings-i64",
         "strings-c64", "longdouble", "clongdouble", "object"],
)
def test_call_conversion_errors(tree, points, message):
    _raises(lambda: tree(points), ValueError, message)


@pytest.mark.parametrize("points", [5, 2.5, np.array(1.0), np.array(1j)], ids=["int", "float", "0-d", "0-d-complex"])
def test_call_without_axes_is_an_internal_failure(internal_error, points):
    with pytest.raises(internal_error):
        F(points)


@pytest.mark.parametrize(
    "tree, points",
    [
        (F, np.zeros((4, 2))),
        (F, np.zeros(2)),
        (F, np.zeros((3, 5, 2))),
        (F, [[1, 2], [3, 4]]),
        (F, np.zeros((4, 2), dtype=complex)),
        (F, np.zeros((4, 4))[::-1, ::2]),
        (I, np.zeros((4, 2), dtype=np.int64)),
        (I, [[0.5, 1.0]]),
        (I, np.zeros((1, 2), dtype=complex)),
        (C, np.zeros((4, 2))),
        (E(2.0), np.zeros((3, 0))),
    ],
    ids=["f64", "single-point", "batch-axes", "int-list", "complex", "strided", "i64-int",
         "i64-float", "i64-complex", "c64-real", "no-parameters"],
)
def test_call_conversions_accepted(tree, points):
    assert tree(points).shape == np.shape(points)[:-1]


# --- NumPy refusing a conversion ------------------------------------------------------------

class _ArrayRaises:
    """Converting this object to an array raises a new instance of the given exception."""

    def __init__(self, error, *args):
        self.error, self.args = error, args

    def __array__(self, *args, **kwargs):
        raise self.error(*self.args)


_CONVERTING_CALLS = {
    "__new__": lambda x: E(x),
    "__call__": lambda x: F(x),
    "deriv": lambda x: F.deriv(x),
    "integ": lambda x: F.integ(x),
    "partial-indices": lambda x: F.partial(x, [1.0]),
    "partial-values": lambda x: F.partial([0], x),
}


@pytest.mark.parametrize("call", list(_CONVERTING_CALLS.values()), ids=list(_CONVERTING_CALLS))
def test_numpy_error_becomes_an_internal_failure(internal_error, capfd, call):
    capfd.readouterr()
    with pytest.raises(internal_error) as info:
        call(_ArrayRaises(RuntimeError, "conversion refused"))
    assert str(info.value) == "Python API call failed"
    err = capfd.readouterr().err
    assert "RuntimeError: conversion refused" in err
    assert err.index("RuntimeError: conversion refused") < err.index("Python API call failed")


@pytest.mark.parametrize("call", list(_CONVERTING_CALLS.values()), ids=list(_CONVERTING_CALLS))
@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_interrupts_and_memory_errors_pass_through(capfd, call, error):
    capfd.readouterr()
    with pytest.raises(error) as info:
        call(_ArrayRaises(error, "raised while converting"))
    assert type(info.value) is error and str(info.value) == "raised while converting"
    assert capfd.readouterr().err == ""


# --- operators --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "call",
    [lambda: F + 1, lambda: F - 1, lambda: F + 1.5, lambda: F - [1], lambda: F + "x"],
    ids=["t+1", "t-1", "t+1.5", "t-list", "t+str"],
)
def test_add_and_subtract_with_a_non_tree_on_the_right(call):
    # The slot returns NotImplemented and the interpreter reports the unsupported operands.
    with pytest.raises(TypeError) as info:
        call()
    assert "unsupported operand" in str(info.value)


@pytest.mark.parametrize(
    "call, type_name",
    [(lambda: 1 + F, "int"), (lambda: 1 - F, "int"), (lambda: 2 / F, "int"), (lambda: 2.5 / F, "float"),
     (lambda: [1] + F, "list"), (lambda: 1j - F, "complex")],
    ids=["1+t", "1-t", "2/t", "2.5/t", "list+t", "1j-t"],
)
def test_reflected_operations_refuse_the_left_operand(call, type_name):
    _raises(call, TypeError, f"'{type_name}' object cannot be converted to 'ExpressionTree'")


# Past their operand checks the operators build a new tree (what it holds: test_operators.py).
@pytest.mark.parametrize(
    "call",
    [lambda: F + F, lambda: F - I, lambda: F * 2, lambda: 2 * F, lambda: F / 2, lambda: F.__rmul__(2),
     lambda: F.__rmul__(other=2)],
    ids=["t+t", "t-u", "t*2", "2*t", "t/2", "__rmul__", "__rmul__-keyword"],
)
def test_operators_past_their_operand_checks(call):
    result = call()
    assert type(result) is E
    assert result is not F


def test_a_string_times_a_tree_reaches_the_product():
    _raises(lambda: "x" * F, ValueError, "Invalid type provided for multiplication")


# --- references ---------------------------------------------------------------------------------

@pytest.mark.cpython_only(reason="needs reference counts (sys.getrefcount)")
def test_conversions_release_their_references():
    arrays = {
        "strided-values": np.arange(4.0)[::2],
        "int-values": np.arange(4)[::2],
        "indices": np.array([0, 1]),
        "float-indices": np.array([1.0]),
        "points": np.zeros((4, 3)),
        "drop": np.array([0], dtype=np.int32),
    }
    calls = [
        lambda: F.partial(arrays["indices"], arrays["strided-values"]),
        lambda: F.partial(arrays["indices"], arrays["int-values"]),
        lambda: F.deriv(arrays["float-indices"]),
        lambda: F.deriv(arrays["indices"]),
        lambda: F(arrays["points"]),
        lambda: F.drop_params(arrays["drop"]),
    ]
    before = {k: sys.getrefcount(v) for k, v in arrays.items()}
    for _ in range(50):
        for call in calls:
            try:
                call()
            except (ValueError, TypeError, NotImplementedError):
                pass
    assert {k: sys.getrefcount(v) for k, v in arrays.items()} == before
