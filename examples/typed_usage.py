"""korvex in typed code.

korvex ships type information, so a type checker knows what each operation takes and returns.
This program passes `mypy --strict` (scripts/check_types.sh runs that) and runs as it is:

    python examples/typed_usage.py

It fits a small surrogate: a quadratic in two variables as a tree, its gradient as two derivative
requests, and both evaluated on a grid of points; then reads the coefficients of an expanded
quotient, and guards an evaluation against internal failures.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

import korvex
from korvex import ExpressionTree

FloatArray = npt.NDArray[np.float64]


def quadratic(c: FloatArray) -> ExpressionTree:
    """The polynomial sum of c[i, j] x1^i x2^j, for a (3, 3) array of coefficients."""
    if c.shape != (3, 3):
        raise ValueError(f"expected a (3, 3) coefficient array, got {c.shape}")
    return ExpressionTree(c)


def gradient(tree: ExpressionTree) -> tuple[ExpressionTree, ExpressionTree]:
    """Derivative requests along x1 and x2; nothing is computed until they are evaluated."""
    return tree.deriv([1, 0]), tree.deriv([0, 1])


def evaluate(tree: ExpressionTree, points: FloatArray) -> FloatArray:
    """Values at points of shape (..., 2), as float64 whatever the tree's kind."""
    values = tree(points)
    return np.asarray(values, dtype=np.float64)


def evaluate_or_report(tree: ExpressionTree, points: FloatArray) -> FloatArray | None:
    """Values at points, or None after reporting a failure inside korvex. An internal failure is a
    bug in korvex, not in the arguments: korvex.InternalError derives from BaseException, so
    `except Exception` would let it through."""
    try:
        return evaluate(tree, points)
    except korvex.InternalError as failure:
        print(f"korvex failed inside ({failure}); please report it")
        return None


def main() -> None:
    print(f"korvex {korvex.__version__}")
    rng = np.random.default_rng(1)
    f = quadratic(rng.uniform(-1.0, 1.0, size=(3, 3)))

    # Operators take trees and numbers; the result is a tree again.
    scaled: ExpressionTree = 0.5 * f - ExpressionTree.one(f.dimension) * 2
    dx1, dx2 = gradient(scaled)
    shape: npt.NDArray[np.uint64] = f.shape
    print(f"f has {f.dimension} parameters and coefficient shape {shape.tolist()}")

    axis = np.linspace(-1.0, 1.0, 5)
    grid: FloatArray = np.stack(np.meshgrid(axis, axis, indexing="ij"), axis=-1)  # (5, 5, 2)
    g1 = evaluate(dx1, grid)
    g2 = evaluate(dx2, grid)
    norm = np.hypot(g1, g2)
    print(f"largest gradient of 0.5 f - 2 on the grid: {norm.max():.6f}")

    # Differentiating the expanded tree gives the same values, up to rounding.
    expanded = scaled.expand()
    print(f"expanded: {expanded}")
    if not np.allclose(evaluate(expanded.deriv([1, 0]), grid), g1, rtol=1e-12, atol=1e-12):
        raise AssertionError("the expanded tree's derivative differs")

    # Numbers out: a quotient expands to a numerator and a denominator, whose coefficients are
    # ordinary arrays (float64 here, as the tree is a float tree).
    num, den = (f / (f + ExpressionTree.one(2))).expand().as_numer_denom()
    numerator: FloatArray = num.coefficients()
    denominator: FloatArray = den.coefficients()
    print(f"f / (f + 1): numerator {numerator.shape}, denominator {denominator.shape}")
    if not np.array_equal(numerator, f.coefficients()):
        raise AssertionError("the numerator of f / (f + 1) is not f")

    checked = evaluate_or_report(f, grid)
    print(f"f on the grid: {'failed' if checked is None else checked.shape}")

    # A complex factor makes a complex tree: its values are complex128.
    rotated = f * 1j
    values = rotated(grid)
    print(f"f * 1j at the grid's first point: {values[0, 0]} ({values.dtype})")


if __name__ == "__main__":
    main()
