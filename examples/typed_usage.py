"""korvex in typed code.

korvex ships type information, so a type checker knows what each operation takes and returns.
This program passes `mypy --strict` (scripts/check_types.sh runs that) and runs as it is:

    python examples/typed_usage.py

It fits a small surrogate: a quadratic in two variables as a tree, its gradient as two derivative
requests, and both evaluated on a grid of points.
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

    # A complex factor makes a complex tree: its values are complex128.
    rotated = f * 1j
    values = rotated(grid)
    print(f"f * 1j at the grid's first point: {values[0, 0]} ({values.dtype})")


if __name__ == "__main__":
    main()
