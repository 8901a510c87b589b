"""The module and the ExpressionTree class as Python sees them: names, documentation, slots."""

import gc
import re
import textwrap

import numpy as np
import pytest

import korvex
from korvex import ExpressionTree

# Docstrings as the interpreter exposes them: the "name(...)\n--\n\n" line is split off into
# __text_signature__.
METHOD_DOCS = {
    "expand": (
        "()",
        "Recursively evaluate the syntax tree to yield either a single polynomial\n"
        "or a rational with a polynomial numerator and denominator.\n\n"
        "Returns\n=======\nFloatExpression",
    ),
    "partial": (
        "(indices, values)",
        "Evaluate the expression tree on a subset of provided terms and return a\n"
        "new expression tree.\n\n"
        "Parameters\n==========\n"
        "indicies : array_like\n"
        "    (n,) shaped array of integers. This argument specifies which terms in the\n"
        "    expression are to be evaluated.\n"
        "values : array_like\n"
        "    (n,) shaped array of floats. This argument specifies the values to use in\n"
        "    the expression.\n\n"
        "Returns\n=======\nFloatExpression",
    ),
    "deriv": (
        "(indices)",
        "Takes the derivative of the expression with respect to multiple\n"
        "parameters. Zero is a no-op. Negative numbers integrate.\n\n"
        "Parameters\n==========\n"
        "indices: array_like of int\n"
        "    shape (n,) where n is the dimension of the expression.\n\n"
        "Returns\n=======\nFloatExpression",
    ),
    "integ": (
        "(indices)",
        "Takes the antiderivative of the expression with respect to multiple\n"
        "parameters. Zero is a no-op. Negative numbers differentiate.\n\n"
        "Parameters\n==========\n"
        "indices: array_like of int\n"
        "    shape (n,) where n is the dimension of the expression.\n\n"
        "Returns\n=======\nFloatExpression",
    ),
    "drop_params": (
        "(indices)",
        "Try to drop parameters and reduce the dimensionality.\n\n"
        "Parameters\n==========\n"
        "indices: array_like of int\n"
        "    shape (m,), specifies degrees of freedom to drop.\n\n"
        "Returns\n=======\nFloatExpression\n\n"
        "Raises\n======\nValueError\n"
        "    If non-empty or invalid degrees of freedom are specified.",
    ),
    "squeeze": (
        "()",
        "Automatically drop empty degrees of freedom\n\nReturns\n=======\nFloatExpression",
    ),
    "to_constant": (
        "()",
        "Try to evaluate the expression and return a constant\n\n"
        "Raises\n======\n\nValueError\n    If some degrees of freedom still exist",
    ),
}


def test_import_does_not_import_numpy(run_python):
    # Nor do the operations that need no array: a constant, its text and its dimension.
    code = textwrap.dedent(
        """
        import sys, korvex
        assert 'numpy' not in sys.modules
        t = korvex.ExpressionTree.one(2)
        assert str(t) == '1, dtype = f64' and t.dimension == 2
        assert 'numpy' not in sys.modules
        print('ok')
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_module_attributes():
    assert korvex.__doc__ == "Provides the ExpressionTree class"
    assert korvex.__all__ == ["ExpressionTree"]
    namespace = {}
    exec("from korvex import *", namespace)
    assert {k for k in namespace if k != "__builtins__"} == {"ExpressionTree"}
    assert namespace["ExpressionTree"] is ExpressionTree


# Provokes an internal failure: a point without axes (a 0-d points array) breaks an invariant of
# evaluation.
SCALAR_POINT = "korvex.ExpressionTree(numpy.ones(2))(numpy.array(0.5))"


@pytest.mark.parametrize("first", ["failure", "attribute"])
def test_internal_error_is_a_module_attribute(run_python, first):
    # Looked up before the first internal failure or after it, korvex.InternalError is the class
    # that internal failures raise, and `except korvex.InternalError` catches them.
    code = textwrap.dedent(
        f"""
        import pickle, numpy, korvex
        if {first!r} == "attribute":
            early = korvex.InternalError
        caught = []
        for _ in range(2):
            try:
                {SCALAR_POINT}
            except korvex.InternalError as e:
                caught.append(e)
        cls = korvex.InternalError
        assert [type(e) for e in caught] == [cls, cls], caught
        assert {first!r} == "failure" or early is cls
        assert cls.__name__ == "InternalError" and cls.__module__ == "korvex" and cls.__bases__ == (BaseException,)
        assert "InternalError" in dir(korvex) and korvex.__all__ == ["ExpressionTree"]
        from korvex import InternalError
        assert InternalError is cls
        assert type(pickle.loads(pickle.dumps(caught[0]))) is cls
        print(caught[0])
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "evaluation points must have at least one axis\n"


def test_unknown_module_attribute():
    with pytest.raises(AttributeError) as info:
        korvex.NoSuchThing
    assert str(info.value) == "module 'korvex' has no attribute 'NoSuchThing'"
    assert not hasattr(korvex, "internal_error")


def test_internal_failure_diagnostic_is_one_short_line(run_python):
    code = f"import numpy, korvex\ntry:\n    {SCALAR_POINT}\nexcept korvex.InternalError:\n    pass\n"
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert re.fullmatch(
        r"korvex: internal failure: evaluation points must have at least one axis \(src/[\w/]+\.[ch]pp:\d+\)\n",
        result.stderr), result.stderr


def test_version_is_the_distribution_version():
    from importlib.metadata import version

    assert isinstance(korvex.__version__, str)
    assert korvex.__version__ == version("korvex")


def test_reimport_registers_the_same_type(run_python):
    code = textwrap.dedent(
        """
        import sys, korvex
        first = korvex.ExpressionTree
        del sys.modules['korvex']
        import korvex as again
        assert again.ExpressionTree is first
        assert again.__all__ == ['ExpressionTree']
        print('ok')
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


def test_class_identity_and_documentation():
    assert type(ExpressionTree) is type
    assert ExpressionTree.__module__ == "builtins"
    assert ExpressionTree.__name__ == "ExpressionTree"
    assert ExpressionTree.__qualname__ == "ExpressionTree"
    assert ExpressionTree.__text_signature__ == "(vals)"
    assert ExpressionTree.__doc__ == (
        "An abstract expression tree with concrete terms. Lazily evaluates arithmetic\noperations."
    )
    assert ExpressionTree.__bases__ == (object,)


@pytest.mark.cpython_only(reason="PyPy lets Python classes derive from any extension type")
def test_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(ExpressionTree):
            pass


@pytest.mark.cpython_only(reason="PyPy's object.__new__ makes one; test_protocols.py checks that it is refused")
def test_object_new_cannot_make_an_uninitialised_tree():
    with pytest.raises(TypeError):
        object.__new__(ExpressionTree)
    # The class's own __new__ does the full construction.
    t = ExpressionTree.__new__(ExpressionTree, [1])
    assert type(t) is ExpressionTree and str(t) == "1, dtype = i64"


@pytest.mark.cpython_only(reason="PyPy gives instances of extension types an instance dictionary")
def test_attributes_are_read_only_and_there_is_no_instance_dict():
    t = ExpressionTree(np.zeros((2, 3)))
    for name in ("shape", "dimension"):
        with pytest.raises(AttributeError):
            setattr(t, name, 1)
        with pytest.raises(AttributeError):
            delattr(t, name)
    with pytest.raises(AttributeError):
        t.extra = 1
    assert not hasattr(t, "__dict__")
    assert t.dimension == 2 and t.shape.tolist() == [2, 3]


@pytest.mark.cpython_only(reason="PyPy does not expose the docstrings and text signatures of methods")
@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
def test_method_docstring(name):
    signature, doc = METHOD_DOCS[name]
    method = getattr(ExpressionTree, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ == doc


@pytest.mark.cpython_only(reason="PyPy does not expose the docstrings and text signatures of methods")
@pytest.mark.parametrize("name, constant", [("zero", "0"), ("one", "1")])
def test_constant_constructor_docstring(name, constant):
    method = getattr(ExpressionTree, name)
    assert method.__text_signature__ == "()"
    sentence, rest = method.__doc__.split("\n\n", 1)
    assert "\n" not in sentence
    assert f"polynomial of the desired dimension equal to the constant {constant}" in sentence
    assert rest == "Returns\n=======\nFloatExpression"


@pytest.mark.cpython_only(reason="PyPy does not expose the docstrings of getters")
def test_getter_docstrings():
    assert ExpressionTree.shape.__doc__ == "The maximum degree of any term in the expression tree"
    assert ExpressionTree.dimension.__doc__ == "The number of free parameters in the expression tree"


@pytest.mark.cpython_only(reason="PyPy does not expose the docstrings and text signatures of methods")
def test_rmul_is_an_ordinary_method_with_empty_doc():
    own = ExpressionTree.__dict__["__rmul__"]
    # The same kind of descriptor as the other methods, not the wrapper generated from a slot.
    assert type(own) is type(ExpressionTree.__dict__["expand"])
    assert type(own) is not type(ExpressionTree.__dict__["__add__"])
    assert not own.__doc__  # the interpreter shows an empty docstring as None
    assert own.__text_signature__ is None


def test_zero_and_one_are_class_methods():
    t = ExpressionTree(np.zeros(2))
    for name in ("zero", "one"):
        assert getattr(ExpressionTree, name).__self__ is ExpressionTree
        from_instance = getattr(t, name)(3)
        assert type(from_instance) is ExpressionTree and from_instance.dimension == 3


@pytest.mark.parametrize("name", ["__radd__", "__rsub__", "__rtruediv__"])
def test_no_reflected_methods_of_its_own(name):
    # The interpreter may expose the reflected side of nb_add / nb_subtract / nb_true_divide as a
    # slot wrapper; the class defines no method of that name. Called that way the slot sees the
    # number on the left and refuses it.
    entry = ExpressionTree.__dict__.get(name)
    if entry is not None:
        assert type(entry) is type(ExpressionTree.__dict__["__add__"])
    t = ExpressionTree(np.zeros(2))
    with pytest.raises(TypeError) as info:
        getattr(t, name)(1)
    assert str(info.value) == "'int' object cannot be converted to 'ExpressionTree'"


@pytest.mark.parametrize(
    "name",
    [
        "__neg__", "__pos__", "__abs__", "__invert__", "__pow__", "__rpow__", "__floordiv__",
        "__mod__", "__matmul__", "__iadd__", "__isub__", "__imul__", "__itruediv__",
        "__repr__", "__eq__", "__lt__", "__hash__", "__len__", "__getitem__", "__bool__",
        "__float__", "__index__",
    ],
)
def test_slot_not_defined(name):
    assert name not in ExpressionTree.__dict__


def test_operations_without_slots():
    t = ExpressionTree(np.zeros(2))
    with pytest.raises(TypeError):
        -t
    with pytest.raises(TypeError):
        t**2
    with pytest.raises(TypeError):
        abs(t)
    # The default object representation and identity comparison and hash.
    assert repr(t).startswith("<builtins.ExpressionTree object at ")
    u = ExpressionTree(np.zeros(2))
    assert t == t and t != u and hash(t) == hash(t)


@pytest.mark.cpython_only(reason="PyPy has no gc.is_tracked")
def test_instances_are_not_tracked_by_the_cycle_collector():
    assert not gc.is_tracked(ExpressionTree(np.zeros(2)))
