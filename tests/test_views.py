"""The read-only views shape and dimension, and the constants zero(dimension) and one(dimension)."""

import textwrap

import numpy as np
import pytest

from korvex import ExpressionTree


@pytest.mark.parametrize(
    "vals, shape",
    [
        (3, []),
        (np.zeros((2, 3)), [2, 3]),
        (np.zeros((4, 0, 1)), [4, 0, 1]),
        ([1j] * 7, [7]),
        (np.zeros((2**40, 0)), [2**40, 0]),
    ],
    ids=["0-d", "2x3", "4x0x1", "c64", "huge-empty"],
)
def test_shape_and_dimension(vals, shape):
    t = ExpressionTree(vals)
    s = t.shape
    assert type(s) is np.ndarray
    assert s.dtype == np.uint64 and s.ndim == 1
    assert s.tolist() == shape
    assert type(t.dimension) is int and t.dimension == len(shape)


def test_shape_is_a_fresh_writeable_array():
    t = ExpressionTree(np.zeros((2, 3)))
    first, second = t.shape, t.shape
    assert first is not second and not np.shares_memory(first, second)
    assert first.flags.writeable
    first[0] = 99
    first[1] = 0
    assert second.tolist() == [2, 3]
    assert t.shape.tolist() == [2, 3]


def test_shape_element_type_number():
    # Both are 64-bit unsigned here; the element type of shape is unsigned long long.
    assert ExpressionTree(np.zeros((2, 3))).shape.dtype.num == np.dtype(np.ulonglong).num == 10


def test_shape_outlives_its_tree():
    shapes = [ExpressionTree(np.zeros((k + 1, 2, 3))).shape for k in range(20)]
    others = [ExpressionTree(np.ones((5, 5))).shape for _ in range(20)]
    assert [s.tolist() for s in shapes] == [[k + 1, 2, 3] for k in range(20)]
    assert all(s.tolist() == [5, 5] for s in others)


@pytest.mark.parametrize("name, value", [("zero", "0"), ("one", "1")])
@pytest.mark.parametrize("dimension", [0, 1, 3, 40])
def test_constants(name, value, dimension):
    constructor = getattr(ExpressionTree, name)
    for t in (constructor(dimension), constructor(dimension=dimension)):
        assert type(t) is ExpressionTree
        assert t.dimension == dimension
        assert t.shape.tolist() == [1] * dimension
        assert str(t) == f"{value}, dtype = f64"


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class _RaisingIndex:
    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


@pytest.mark.parametrize(
    "argument, dimension",
    [(np.int64(2), 2), (np.uint8(3), 3), (True, 1), (False, 0), (_Index(4), 4)],
    ids=["np.int64", "np.uint8", "True", "False", "__index__"],
)
def test_dimension_through_the_index_protocol(argument, dimension):
    assert ExpressionTree.zero(argument).dimension == dimension
    assert ExpressionTree.one(dimension=argument).shape.tolist() == [1] * dimension


@pytest.mark.parametrize("name", ["zero", "one"])
@pytest.mark.parametrize(
    "argument, error, message",
    [
        (-1, ValueError, "Negative dimension is invalid"),
        (-(2**63), ValueError, "Negative dimension is invalid"),
        (2.0, TypeError, "argument 'dimension': 'float' object cannot be interpreted as an integer"),
        ("3", TypeError, "argument 'dimension': 'str' object cannot be interpreted as an integer"),
        (None, TypeError, "argument 'dimension': 'NoneType' object cannot be interpreted as an integer"),
        (_RaisingIndex(TypeError("no index here")), TypeError, "argument 'dimension': no index here"),
        # Errors other than TypeError keep their type and text.
        (_RaisingIndex(ValueError("bad index")), ValueError, "bad index"),
        (_RaisingIndex(KeyError("k")), KeyError, "'k'"),
    ],
    ids=["-1", "-2**63", "float", "str", "None", "index-TypeError", "index-ValueError", "index-KeyError"],
)
def test_dimension_errors(name, argument, error, message):
    with pytest.raises(error) as info:
        getattr(ExpressionTree, name)(argument)
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize(
    "argument", [2**63, 2**70, -(2**63) - 1, _Index(2**64)], ids=["2**63", "2**70", "-2**63-1", "__index__"]
)
def test_dimension_out_of_range(argument):
    with pytest.raises(OverflowError) as info:
        ExpressionTree.zero(argument)
    assert type(info.value) is OverflowError
    # The interpreter's own error, without the argument prefix.
    assert not str(info.value).startswith("argument")


def test_huge_dimension_is_a_clean_memory_error(run_python):
    code = textwrap.dedent(
        """
        from korvex import ExpressionTree
        for d in (2**62, 2**59, 2**45, 2**63 - 1):
            try:
                ExpressionTree.zero(d)
            except MemoryError:
                pass
            else:
                raise SystemExit(f'zero({d}) succeeded')
        print(ExpressionTree.one(2))
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1, dtype = f64\n"
