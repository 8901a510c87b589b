"""Trees at the prompt: IPython's pretty printer gets the text form, Jupyter gets it as LaTeX (or
plain text when it is long), and repr() stays the default object representation."""

import re

import numpy as np
import pytest

from korvex import ExpressionTree as E

SUBSCRIPTS = "₀₁₂₃₄₅₆₇₈₉"
SUPERSCRIPTS = "⁰¹²³⁴⁵⁶⁷⁸⁹"
LIMIT = 5000


def latex_from_text(text):
    """The LaTeX of a text form, written from str(): subscript and superscript digits as _{..} and
    ^{..}, the kind as text."""
    body, kind = text.rsplit(", dtype = ", 1)
    body = re.sub(f"[{SUBSCRIPTS}]+", lambda m: "_{%s}" % "".join(str(SUBSCRIPTS.index(c)) for c in m[0]), body)
    body = re.sub(f"[{SUPERSCRIPTS}]+", lambda m: "^{%s}" % "".join(str(SUPERSCRIPTS.index(c)) for c in m[0]), body)
    for word, latex in [("deriv(", r"\operatorname{deriv}("), ("pow(", r"\operatorname{pow}("),
                        ("NaN", r"\mathrm{NaN}"), ("inf", r"{\infty}"), ("*", r"\cdot")]:
        body = body.replace(word, latex)
    return "$" + body + r"\text{, dtype = " + kind + "}$"


class Printer:
    """What IPython's pretty printer offers to _repr_pretty_, as far as a tree uses it."""

    def __init__(self):
        self.texts = []

    def text(self, obj):
        self.texts.append(obj)


p = E(np.array([1.0, 1.0]))
q = E(np.array([[0.0, 1.0], [0.5, -2.0]]))
SMALL = {
    "f64 leaf": q,
    "i64 leaf, power 10 on axis 12": E(np.arange(11).reshape((1,) * 11 + (11,))),
    "c64 leaf": E(np.array([1 + 2j, -0.5j, complex(-0.0, 1.0)])),
    "constant": E(5),
    "zero": E(np.zeros((2, 0))),
    "quotient": (p / p.integ([1]) + p).expand(),
    "every node": (2.5 * (p * p).deriv([1]) - p / p) * (1 + 1j),
    "NaN and inf": E(np.array([np.nan, -np.inf, np.inf])) * 0.5,
}


def test_latex_of_small_trees_is_their_text_form():
    assert SMALL["f64 leaf"]._repr_latex_() == r"$1x_{2}^{1} + 0.5x_{1}^{1} + -2x_{1}^{1}x_{2}^{1}\text{, dtype = f64}$"
    assert SMALL["i64 leaf, power 10 on axis 12"]._repr_latex_().endswith(r" + 10x_{12}^{10}\text{, dtype = i64}$")
    for name, tree in SMALL.items():
        latex = tree._repr_latex_()
        assert latex == latex_from_text(str(tree)), name
        assert latex.count("{") == latex.count("}")
        # Only these commands, none of them run into the letters after it.
        assert set(re.findall(r"\\[a-zA-Z]+", latex)) <= {r"\operatorname", r"\mathrm", r"\text", r"\infty", r"\cdot"}
        assert latex.count(r"\infty") == latex.count(r"\infty}") and latex.count(r"\cdot") == latex.count(r"\cdot ")


def _tree_with_text_length(length):
    """An integer leaf whose text form has exactly `length` characters."""
    n = 1
    while len(str(E(np.ones(n + 1, dtype=np.int64)))) <= length:
        n += 1
    short = length - len(str(E(np.ones(n, dtype=np.int64))))
    coefficients = np.ones(n, dtype=np.int64)
    coefficients[0] = 10**short  # one more digit for each missing character
    tree = E(coefficients)
    assert len(str(tree)) == length
    return tree


def test_latex_up_to_the_limit_then_plain_text():
    at_limit = _tree_with_text_length(LIMIT)
    assert at_limit._repr_latex_() == latex_from_text(str(at_limit))
    assert _tree_with_text_length(LIMIT + 1)._repr_latex_() is None


def test_no_latex_for_huge_trees():
    assert E(np.ones((100, 100, 100)))._repr_latex_() is None
    # A DAG standing for 2^60 leaves: its text could never be written, but its size is known at once.
    dag = p
    for _ in range(60):
        dag = dag + dag
    assert dag._repr_latex_() is None
    with pytest.raises(MemoryError):
        str(dag)


@pytest.mark.parametrize("name", SMALL)
def test_pretty_printer_gets_the_text_form(name):
    tree = SMALL[name]
    for cycle in (False, True):
        printer = Printer()
        assert tree._repr_pretty_(printer, cycle) is None
        assert printer.texts == [str(tree)]
    printer = Printer()
    tree._repr_pretty_(p=printer, cycle=False)
    assert printer.texts == [str(tree)]


def test_pretty_printer_errors_pass_through():
    with pytest.raises(AttributeError):
        q._repr_pretty_(object(), False)

    class Failing:
        def text(self, obj):
            raise KeyError(obj)

    with pytest.raises(KeyError):
        q._repr_pretty_(Failing(), False)
    with pytest.raises(TypeError) as info:
        q._repr_pretty_(Printer())
    assert str(info.value) == "ExpressionTree._repr_pretty_() missing 1 required positional argument: 'cycle'"


def test_repr_stays_the_default():
    assert re.fullmatch(r"<builtins\.ExpressionTree object at 0x[0-9a-f]+>", repr(q))
