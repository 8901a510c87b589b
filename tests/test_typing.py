"""The type stubs as installed, and the parameters that stubtest cannot compare with the module.

scripts/check_types.sh runs stubtest and mypy; these tests cover the rest: where the stubs land in
an installed korvex, and the parameter names of the functions whose signature Python cannot tell
(the constructor, the call, __rmul__, and the methods whose signature line omits the instance),
checked against the names the module's own argument errors give."""

import ast
import importlib.machinery
import importlib.metadata
import inspect
import re
from pathlib import Path

import numpy as np
import pytest

import korvex
from korvex import ExpressionTree

# The installed distribution's files. The module under test may come from elsewhere (the sanitizer
# build puts its own first on the path); the stubs are those of the installed korvex.
FILES = {str(f): Path(f.locate()) for f in importlib.metadata.files("korvex") or []}
STUB = FILES.get("korvex-stubs/__init__.pyi", Path("korvex-stubs/__init__.pyi is not installed"))


def test_stubs_are_installed_beside_the_single_module():
    assert STUB.is_file()
    modules = [path for name, path in FILES.items()
               if "/" not in name and name.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))]
    assert len(modules) == 1 and modules[0].parent == STUB.parent.parent
    # korvex stays one extension module, not a package, and its class stays in builtins.
    assert korvex.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert korvex.__spec__.origin == korvex.__file__
    assert not hasattr(korvex, "__path__")
    assert type(ExpressionTree.one(1)).__module__ == "builtins"


def _signature_known(runtime):
    """Whether runtime is a slot wrapper with a real signature (__add__'s is ($self, value, /));
    __call__'s is ($self, /, *args, **kwargs), which says nothing."""
    if runtime is None or type(runtime) is not type(ExpressionTree.__dict__["__add__"]):
        return False
    try:
        kinds = {p.kind for p in inspect.signature(runtime).parameters.values()}
    except ValueError:  # an interpreter that keeps no signatures for slot wrappers (PyPy)
        return False
    return inspect.Parameter.VAR_POSITIONAL not in kinds


def _stub_functions():
    """(name, parameters after self or cls, positional-only count, is classmethod), for each
    function of ExpressionTree and of the module in the stub, except properties and the slot
    wrappers whose signature Python knows (the operators, str), which stubtest checks."""
    module = ast.parse(STUB.read_text())
    (cls,) = [n for n in module.body if isinstance(n, ast.ClassDef) and n.name == "ExpressionTree"]
    found = []
    for owner, body in (("ExpressionTree", cls.body), ("korvex", module.body)):
        for node in body:
            if not isinstance(node, ast.FunctionDef):
                continue
            decorators = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
            if "property" in decorators:
                continue
            if owner == "ExpressionTree" and _signature_known(ExpressionTree.__dict__.get(node.name)):
                continue
            args = node.args.posonlyargs + node.args.args
            skip = 1 if owner == "ExpressionTree" else 0
            names = [a.arg for a in args[skip:]]
            positional_only = max(len(node.args.posonlyargs) - skip, 0)
            found.append((f"{owner}.{node.name}", names, positional_only, "classmethod" in decorators))
    return found


STUB_FUNCTIONS = _stub_functions() if STUB.is_file() else []

# A valid argument for each parameter name the stubs use.
SAMPLES = {
    "vals": np.zeros((3, 2)),
    "indices": np.array([0], dtype=np.int64),
    "values": np.array([0.5]),
    "other": 2.0,
    "dimension": 2,
    "p": type("Printer", (), {"text": lambda self, text: None})(),
    "cycle": False,
}


def _runtime(qualified, is_classmethod):
    owner, name = qualified.split(".")
    tree = ExpressionTree(np.ones((2, 2)))
    if owner == "korvex":
        return getattr(korvex, name, None)
    if name == "__new__":
        return ExpressionTree
    if name == "__call__":
        return tree
    return getattr(ExpressionTree if is_classmethod else tree, name, None)


def test_every_function_of_the_stub_is_covered():
    names = {name for name, *_ in STUB_FUNCTIONS}
    assert {"ExpressionTree.__new__", "ExpressionTree.__call__", "ExpressionTree.__rmul__"} <= names
    assert {"ExpressionTree.partial", "ExpressionTree.zero", "ExpressionTree.one"} <= names
    for _, parameters, positional_only, _ in STUB_FUNCTIONS:
        by_name = parameters[positional_only:]
        assert set(by_name) <= set(SAMPLES), f"no sample value for {by_name}"


@pytest.mark.parametrize("qualified, parameters, positional_only, is_classmethod", STUB_FUNCTIONS,
                         ids=[f[0] for f in STUB_FUNCTIONS])
def test_stub_parameters_are_the_modules(qualified, parameters, positional_only, is_classmethod):
    function = _runtime(qualified, is_classmethod)
    if function is None:
        pytest.skip(f"{qualified} is not in this build")
    if not parameters:
        with pytest.raises(TypeError):
            function(1)
        return
    # Called without arguments, the module names the parameters it requires, in order.
    with pytest.raises(TypeError) as info:
        function()
    if positional_only == 0:
        missing = re.search(r"missing \d+ required positional arguments?: (.*)$", str(info.value))
        assert missing is not None, str(info.value)
        assert re.findall(r"'([^']*)'", missing.group(1)) == parameters
        # And it takes them by those names.
        try:
            function(**{name: SAMPLES[name] for name in parameters})
        except TypeError as e:
            pytest.fail(f"{qualified} refused the stub's keyword arguments: {e}")
        except (ValueError, NotImplementedError):
            pass
