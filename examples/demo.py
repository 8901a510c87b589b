"""A first look at korvex.

An ExpressionTree starts from a NumPy array of coefficients: entry
[i1, i2, ..., id] is the coefficient of x1^i1 x2^i2 ... xd^id, so a
d-dimensional array gives a polynomial in d variables. The array's dtype
decides the scalar kind: integers become i64, floats f64, complex numbers c64
(two 64-bit floats).
"""

import time

import numpy as np
from numpy.polynomial import polynomial as P

import korvex


def show(label, tree):
    print(f"{label}:")
    print(f"  str       = {tree}")
    print(f"  shape     = {tree.shape}")
    print(f"  dimension = {tree.dimension}")


def main():
    # 1 + 0.5 x1 - 2 x1 x2 in two variables, float64 coefficients.
    show("float, 2 variables", korvex.ExpressionTree(np.array([[1.0, 0.0], [0.5, -2.0]])))

    # 3 - x1 + 4 x1^2 in one variable, int64 coefficients.
    show("integer, 1 variable", korvex.ExpressionTree(np.array([3, -1, 4])))

    # (1+2i) + (-0.5i) x2 in two variables, complex128 coefficients.
    show("complex, 2 variables", korvex.ExpressionTree(np.array([[1 + 2j, -0.5j]])))

    # The constants zero and one, here in three variables.
    show("one(3)", korvex.ExpressionTree.one(3))

    # Arithmetic only records nodes; expand() computes the coefficients.
    p = korvex.ExpressionTree(np.array([1.0, 1.0]))  # 1 + x1
    q = korvex.ExpressionTree(np.array([0.0, 1.0]))  # x1
    print()
    print("p = 1 + x1, q = x1")
    print(f"  p * p + 2 * q        = {p * p + 2 * q}")
    print(f"  expanded             = {(p * p + 2 * q).expand()}")
    print(f"  (p / q + p).expand() = {(p / q + p).expand()}")

    # The numbers of an expanded tree: numerator and denominator, then their coefficient arrays.
    num, den = (p / q + p).expand().as_numer_denom()
    print(f"  its coefficients     = {num.coefficients()} / {den.coefficients()}")

    # deriv and integ record a request; expand() resolves it.
    print(f"  (2 p q).deriv([1])   = {(2 * p * q).deriv([1])}")
    print(f"  expanded             = {(2 * p * q).deriv([1]).expand()}")
    print(f"  (p p).integ([1])     = {(p * p).integ([1]).expand()}")

    # Two variables: the mixed derivative d^2/dx1 dx2 of (1 + x1 x2)^2 = 2 + 4 x1 x2.
    r = korvex.ExpressionTree(np.array([[1.0, 0.0], [0.0, 1.0]]))
    print(f"  d2/dx1dx2 (1 + x1 x2)^2 = {(r * r).deriv([1, 1]).expand()}")

    # Fix a parameter: its axis stays with extent 1 until squeeze() drops it.
    fixed = (r * r).partial([0], [2.0])
    print(f"  (1 + x1 x2)^2 at x1 = 2          = {fixed.expand()}")
    print(f"  squeezed to one parameter        = {fixed.squeeze().expand()}")
    print(f"  and at x2 = 0.5, as a constant   = {fixed.squeeze().partial([0], [0.5]).expand().to_constant()}")

    evaluate_a_million_points()


def evaluate_a_million_points():
    """A tree of three 3-variable polynomials, evaluated at a million points, next to NumPy."""
    rng = np.random.default_rng(0)
    a, b, c = (rng.uniform(-1, 1, size=(8, 8, 8)) for _ in range(3))
    A, B, C = (korvex.ExpressionTree(x) for x in (a, b, c))
    tree = (A * 2.5 - B) * C.deriv([0, 1, 0]) + A
    points = rng.uniform(-1, 1, size=(1_000_000, 3))

    print()
    print(f"tree = {tree}"[:100] + " ...")
    print(f"  evaluating it at {len(points):,} points with korvex ...", flush=True)
    start = time.perf_counter()
    values = tree(points)
    korvex_seconds = time.perf_counter() - start
    print(f"  korvex {korvex_seconds * 1e3:8.1f} ms, values[:3] = {values[:3]}")

    # The same with NumPy: polyval3d for each leaf, the derivative from polyder, combined by hand.
    print("  the same with NumPy, polyval3d for each leaf (this takes some 10 to 60 s) ...", flush=True)
    x, y, z = points.T
    start = time.perf_counter()
    dc = P.polyder(c, axis=1)
    reference = (P.polyval3d(x, y, z, a) * 2.5 - P.polyval3d(x, y, z, b)) * P.polyval3d(x, y, z, dc) + P.polyval3d(
        x, y, z, a)
    numpy_seconds = time.perf_counter() - start
    print(f"  NumPy  {numpy_seconds * 1e3:8.1f} ms  -> korvex {numpy_seconds / korvex_seconds:.0f}x faster")
    print(f"  largest difference from NumPy: {np.max(np.abs(values - reference)):.2e}")


if __name__ == "__main__":
    main()
