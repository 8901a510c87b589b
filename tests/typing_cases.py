"""Uses of korvex that a type checker must accept, with the types it must infer, and uses it must
reject. Not a pytest module: scripts/check_types.sh runs mypy --strict on it. Each rejected line
carries `# type: ignore[code]`; --strict reports an ignore comment that silences nothing, so a stub
that became too lenient fails the check as surely as one that became too strict."""

from __future__ import annotations

import copy
from typing import Any, Union

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import korvex
from korvex import ExpressionTree

f = ExpressionTree(np.zeros((2, 2)))
i = ExpressionTree([[1, 2], [3, 4]])
c = ExpressionTree(vals=np.ones((2, 2), dtype=np.complex128))
points = np.zeros((4, 2))

assert_type(korvex.__version__, str)
assert_type(korvex.__all__, list[str])

# Views and evaluation.
assert_type(f.shape, npt.NDArray[np.uint64])
assert_type(f.dimension, int)
assert_type(str(f), str)
assert_type(f(points), npt.NDArray[Any])
assert_type(f(vals=[[0.5, 1.0]]), npt.NDArray[Any])

# Operators: trees with trees, trees with numbers of every sort the module takes.
assert_type(f + i, ExpressionTree)
assert_type(f - c, ExpressionTree)
assert_type(f * c, ExpressionTree)
assert_type(f / i, ExpressionTree)
assert_type(f * 2, ExpressionTree)
assert_type(2 * f, ExpressionTree)
assert_type(2.5 * f, ExpressionTree)
assert_type(f * 1j, ExpressionTree)
assert_type(True * f, ExpressionTree)
assert_type(f * np.int32(3), ExpressionTree)
assert_type(f * np.float32(0.5), ExpressionTree)
assert_type(f * np.complex64(1j), ExpressionTree)
assert_type(f / 2, ExpressionTree)
assert_type(f / (1 + 1j), ExpressionTree)
assert_type(f.__rmul__(3), ExpressionTree)
g = f
g += i
assert_type(g, ExpressionTree)

# Methods.
assert_type(f.expand(), ExpressionTree)
assert_type(f.partial([0], [2.5]), ExpressionTree)
assert_type(f.partial(indices=np.array([1]), values=np.array([1j])), ExpressionTree)
assert_type(f.deriv([1, 0]), ExpressionTree)
assert_type(f.integ(indices=(0, 1)), ExpressionTree)
assert_type(f.drop_params(np.array([0], dtype=np.int64)), ExpressionTree)
assert_type(f.squeeze(), ExpressionTree)
assert_type(f.to_constant(), Union[int, float, complex])
assert_type(ExpressionTree.zero(3), ExpressionTree)
assert_type(ExpressionTree.one(dimension=np.int64(2)), ExpressionTree)
assert_type(f.one(1), ExpressionTree)

# Numbers out, and displays.
assert_type(f.coefficients(), npt.NDArray[Any])
num, den = f.expand().as_numer_denom()
assert_type(num, ExpressionTree)
assert_type(den.coefficients(), npt.NDArray[Any])
assert_type(f._repr_latex_(), Union[str, None])


class Printer:
    def text(self, obj: str) -> None:
        print(obj)


assert_type(f._repr_pretty_(Printer(), False), None)

# Copies and pickles.
assert_type(copy.copy(f), ExpressionTree)
assert_type(copy.deepcopy(f), ExpressionTree)
rebuild, args = f.__reduce__()
assert_type(rebuild(*args), ExpressionTree)

# The internal-failure exception is a BaseException, not an Exception.
assert_type(korvex.InternalError("x"), korvex.InternalError)
base: BaseException = korvex.InternalError("x")
not_an_exception: Exception = korvex.InternalError("x")  # type: ignore[assignment]
try:
    f(np.float64(0.5))
except korvex.InternalError as failure:
    assert_type(failure, korvex.InternalError)

# Rejected: what the module refuses at run time.
f + 1  # type: ignore[operator]
1 + f  # type: ignore[operator]
f - 1.0  # type: ignore[operator]
2 / f  # type: ignore[operator]
f * "x"  # type: ignore[operator]
"x" * f  # type: ignore[operator]
f / "x"  # type: ignore[operator]
-f  # type: ignore[operator]
f**2  # type: ignore[operator]
f @ i  # type: ignore[operator]
f.drop_params([0])  # type: ignore[arg-type]
f.drop_params(np.zeros(1))  # type: ignore[arg-type]
ExpressionTree.zero(1.5)  # type: ignore[arg-type]
ExpressionTree()  # type: ignore[call-arg]
f.expand(1)  # type: ignore[call-arg]
f.partial([0])  # type: ignore[call-arg]
f.deriv(orders=[1])  # type: ignore[call-arg]
f.shape = np.zeros(2, dtype=np.uint64)  # type: ignore[misc]
f.dimension = 3  # type: ignore[misc]
f.extra = 1  # type: ignore[attr-defined]
f.coefficients(0)  # type: ignore[call-arg]
f._repr_pretty_("x", False)  # type: ignore[arg-type]
korvex.NoSuchError  # type: ignore[attr-defined]


class Derived(ExpressionTree):  # type: ignore[misc]
    pass
