"""A first look at korvex.

An ExpressionTree starts from a NumPy array of coefficients: entry
[i1, i2, ..., id] is the coefficient of x1^i1 x2^i2 ... xd^id, so a
d-dimensional array gives a polynomial in d variables. The array's dtype
decides the scalar kind: integers become i64, floats f64, complex numbers c64
(two 64-bit floats).
"""

import numpy as np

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


if __name__ == "__main__":
    main()
