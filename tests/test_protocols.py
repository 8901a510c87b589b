"""Where trees meet the interpreter's own protocols: objects made without the constructor, and
numbers read through __complex__, alike on CPython and PyPy."""

import copy
import gc
import pickle
import warnings

import numpy as np
import pytest

from korvex import ExpressionTree

NOT_INITIALISED = "ExpressionTree object is not initialised"


def _derived_class():
    class Derived(ExpressionTree):
        pass

    return Derived


@pytest.fixture(params=["ExpressionTree", "subclass"])
def blank(request):
    """An object of the class (or of a Python subclass, where the interpreter allows one) that
    object.__new__ made, so that it holds no tree. CPython refuses both."""
    try:
        cls = ExpressionTree if request.param == "ExpressionTree" else _derived_class()
        obj = object.__new__(cls)
    except TypeError:
        pytest.skip("the interpreter does not make such objects")
    yield obj
    del obj
    gc.collect()  # destroying it must not touch the tree it never had


TREE = ExpressionTree(np.array([[1.0, 2.0]]))

ENTRIES = {
    "str": str,
    "shape": lambda b: b.shape,
    "dimension": lambda b: b.dimension,
    "call": lambda b: b(np.zeros((3, 2))),
    "expand": lambda b: b.expand(),
    "partial": lambda b: b.partial([0], [1.0]),
    "deriv": lambda b: b.deriv([1, 0]),
    "integ": lambda b: b.integ([1, 0]),
    "drop_params": lambda b: b.drop_params(np.array([0])),
    "squeeze": lambda b: b.squeeze(),
    "to_constant": lambda b: b.to_constant(),
    "__rmul__": lambda b: b.__rmul__(2),
    "__reduce__": lambda b: b.__reduce__(),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": pickle.dumps,
    "blank + tree": lambda b: b + TREE,
    "tree + blank": lambda b: TREE + b,
    "1 + blank": lambda b: 1 + b,
    "blank - tree": lambda b: b - TREE,
    "tree - blank": lambda b: TREE - b,
    "blank * 2": lambda b: b * 2,
    "2 * blank": lambda b: 2 * b,
    "tree * blank": lambda b: TREE * b,
    "blank * tree": lambda b: b * TREE,
    "tree.__rmul__(blank)": lambda b: TREE.__rmul__(b),
    "blank / 2": lambda b: b / 2,
    "blank / tree": lambda b: b / TREE,
    "tree / blank": lambda b: TREE / b,
}


def test_an_object_without_a_tree_is_refused_everywhere(blank):
    for name, entry in ENTRIES.items():
        with pytest.raises(TypeError) as info:
            entry(blank)
        assert str(info.value) == NOT_INITIALISED, name
    # The tree it was put next to is untouched.
    assert str(TREE) == "1 + 2x₂¹, dtype = f64"


def test_a_subclass_made_by_its_constructor_holds_a_tree():
    try:
        derived = _derived_class()
    except TypeError:
        pytest.skip("the interpreter does not allow subclasses")
    t = derived(np.array([1.0, 2.0]))
    assert str(t * 2) == "2 * (1 + 2x₁¹), dtype = f64"
    assert t(np.array([[3.0]])).tolist() == [7.0]


# --- numbers read through __complex__ -------------------------------------------------------------

class Base:
    def __complex__(self):
        return 1.5 - 2j


class Inherits(Base):
    pass


class Static:
    @staticmethod
    def __complex__():
        return 3j


class FromClass:
    @classmethod
    def __complex__(cls):
        return complex(len(cls.__name__), 1)


class StoredValueWins(complex):
    # A complex number is read directly; its own __complex__ is not asked.
    def __complex__(self):
        return 99j


COMPLEX_FORMS = [
    (Inherits(), 1.5 - 2j),
    (Static(), 3j),
    (FromClass(), complex(len("FromClass"), 1)),
    (StoredValueWins(0.5 + 4j), 0.5 + 4j),
    (np.complex64(2 - 1j), 2 - 1j),
]


@pytest.mark.parametrize("number, value", COMPLEX_FORMS, ids=lambda x: type(x).__name__)
def test_the_complex_value_is_read_as_the_interpreter_reads_it(number, value):
    t = ExpressionTree(np.array([1, 2]))
    assert str(t * number) == str(t * value)
    assert str(t.__rmul__(number)) == str(t * value)
    assert str(t / number) == str(t / value)


class InstanceOnly:
    """__complex__ only on the instance: special methods come from the type, so not a number."""

    def __init__(self):
        self.__complex__ = lambda: 1j


class MetaComplex(type):
    def __complex__(cls):
        return 1j


class OnTheMetaclass(metaclass=MetaComplex):
    pass


class ReturnsFloat:
    def __complex__(self):
        return 2.0


class RaisesValueError:
    def __complex__(self):
        raise ValueError("no")


@pytest.mark.parametrize("number", [InstanceOnly(), OnTheMetaclass(), ReturnsFloat(), RaisesValueError()],
                         ids=lambda x: type(x).__name__)
def test_numbers_whose_complex_value_cannot_be_read_are_refused(number):
    t = ExpressionTree(np.array([1.0]))
    with pytest.raises(ValueError, match="^Invalid type provided for multiplication$"):
        t * number
    with pytest.raises(ValueError, match="^Invalid type provided for division$"):
        t / number


class ComplexSubclass(complex):
    pass


class ReturnsSubclass:
    def __complex__(self):
        return ComplexSubclass(1, 2)


def test_a_complex_subclass_from_complex_is_taken_with_a_deprecation_warning():
    t = ExpressionTree(np.array([1.0]))
    with pytest.warns(DeprecationWarning, match="__complex__ returned non-complex"):
        assert str(t * ReturnsSubclass()) == str(t * (1 + 2j))
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)  # the warning, now an error, refuses it
        with pytest.raises(ValueError, match="^Invalid type provided for multiplication$"):
            t * ReturnsSubclass()
