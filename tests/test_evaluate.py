"""Evaluation at points: the call's kinds and shapes, bit-exact values against a plain rendition of
the written operation order, derivative requests, integer division, layouts, threads and fork."""

import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from korvex import ExpressionTree as E

from conftest import memory_limit
from reference import KIND_DTYPES, build_tree, evaluate_description, evaluate_polynomial


def same_bits(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def random_coefficients(rng, shape, kind, density=0.7):
    if kind == "i64":
        c = rng.integers(-50, 50, size=shape)
    elif kind == "f64":
        c = rng.normal(size=shape)
    else:
        c = rng.normal(size=shape) + 1j * rng.normal(size=shape)
    c = np.where(rng.random(shape) < density, c, 0).astype(KIND_DTYPES[kind])
    if kind != "i64" and c.size:
        c.flat[rng.integers(c.size)] = -0.0  # skipped like 0.0
    return c


def random_points(rng, count, dimension, kind):
    if kind == "i64":
        return rng.integers(-1000, 1000, size=(count, dimension))
    p = rng.uniform(-1.5, 1.5, size=(count, dimension))
    return p + 1j * rng.uniform(-1.5, 1.5, size=p.shape) if kind == "c64" else p


# --- the call: kinds, shapes, errors ---------------------------------------------------------------

@pytest.fixture
def f64_tree():
    return E(np.array([[1.0, 2.0], [3.0, 4.0]]))


@pytest.mark.parametrize("points, shape", [
    (np.zeros((4, 2)), (4,)),
    (np.zeros(2), ()),
    (np.zeros((3, 5, 2)), (3, 5)),
])
def test_result_shape_is_the_leading_shape(f64_tree, points, shape):
    v = f64_tree(points)
    assert v.shape == shape and v.dtype == np.float64
    assert np.all(v == 1.0)
    assert v.flags.owndata or v.base is not None  # a NumPy array holding its own buffer
    assert v.flags.writeable and v.flags.c_contiguous


I64_TREE = np.array([[1, 2], [3, 4]])
F64_TREE = I64_TREE.astype(float)
C64_TREE = I64_TREE.astype(complex)


@pytest.mark.parametrize("coefficients, points, dtype", [
    (I64_TREE, np.array([[1, 2]]), np.int64),
    (I64_TREE, np.array([[True, False]]), np.int64),
    (I64_TREE, np.array([[1, 2]], dtype=np.int32), np.int64),
    (I64_TREE, [[0.5, 1.0]], np.float64),
    (I64_TREE, np.array([[1, 2]], dtype=np.uint64), np.float64),
    (I64_TREE, np.array([[1, 2]], dtype=np.float32), np.float64),
    (I64_TREE, [[1j, 2]], np.complex128),
    (F64_TREE, [[1, 2]], np.float64),
    (F64_TREE, [[0.5, 2]], np.float64),
    (F64_TREE, [[1j, 2]], np.complex128),
    (C64_TREE, [[1, 2]], np.complex128),
    (C64_TREE, [[0.5, 2]], np.complex128),
])
def test_kind_promotion(coefficients, points, dtype):
    v = E(coefficients)(points)
    assert v.dtype == dtype and v.shape == (1,)
    x = np.asarray(points, dtype=dtype)[0]
    assert v[0] == 1 + 2 * x[1] + 3 * x[0] + 4 * x[0] * x[1]


def test_call_arguments(f64_tree, internal_error, unconvertible):
    assert same_bits(f64_tree(vals=np.ones((2, 2))), f64_tree(np.ones((2, 2))))
    with pytest.raises(TypeError, match="vals"):
        f64_tree()
    for points in (np.zeros((4, 3)), np.zeros((4, 3), dtype=complex), np.zeros(3)):
        with pytest.raises(ValueError, match="^Incompatible shape for evaluation$"):
            f64_tree(points)
    for points in (np.array([["a", "b"]]), np.array([[1, 2]], dtype=object), np.zeros((1, 2), np.longdouble)):
        with pytest.raises(ValueError, match="^Unsupported data type for evaluation$"):
            f64_tree(points)
    for points in (1.0, np.float64(2.0), unconvertible):
        with pytest.raises(internal_error):
            f64_tree(points)


@pytest.mark.parametrize("shape", [(0, 2), (4, 0, 2)])
def test_no_points_at_all(f64_tree, shape):
    with pytest.raises(ValueError, match="^Failed to concatenate values after eval$"):
        f64_tree(np.zeros(shape))


def test_failures_before_the_first_leaf_come_first():
    # Under a derivative request a quotient is refused where the walk meets it, before any leaf.
    a = E(np.array([[1.0, 2.0]]))
    with pytest.raises(ValueError, match="^Derivatives and integrals of rationals are not supported.$"):
        (a / a).deriv([1, 0])(np.zeros((0, 2)))
    with pytest.raises(ValueError, match="^Failed to concatenate values after eval$"):
        (a + a / a).deriv([1, 0])(np.zeros((0, 2)))


def test_constant_tree_without_parameters():
    v = E(np.array(2.5))(np.zeros((7, 0)))
    assert v.tolist() == [2.5] * 7


@pytest.mark.parametrize("coefficients", [np.zeros((3, 2)), np.zeros((0, 2)), np.zeros((2, 0))])
def test_polynomials_without_terms_give_zeros(coefficients):
    assert same_bits(E(coefficients)(np.ones((3, 2))), np.zeros(3))


# --- values: bit for bit the written order -----------------------------------------------------------

SHAPES = [(6,), (4, 3), (3, 1, 4), (2, 3, 2, 3)]


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
@pytest.mark.parametrize("count", [1, 2, 7, 64, 4999, 5000, 5001, 12001])
def test_polynomial_values_bit_for_bit(kind, count):
    rng = np.random.default_rng(count + len(kind))
    for shape in SHAPES:
        c = random_coefficients(rng, shape, kind)
        pts = random_points(rng, count, len(shape), kind)
        assert same_bits(E(c)(pts), evaluate_polynomial(c, kind, pts)), shape


def test_written_grouping_and_special_values():
    # 0.1 + 0.2 x + 0.3 x^2 at 3 is (0.1 + 3*0.2) + ((3*3)*0.3).
    assert E(np.array([0.1, 0.2, 0.3]))(np.array([3.0])) == (0.1 + 3 * 0.2) + ((3 * 3) * 0.3)
    assert np.all(np.isnan(E(np.array([1.0, np.nan]))(np.ones((3, 1)))))
    assert E(np.array([1, 0, 0, 1]))(np.array([2**22])) == 1  # 2^66 wraps to 0
    big = np.array([1e200, 1e-200, np.inf, -np.inf, np.nan, -0.0])[:, None]
    c = np.array([0.5, -1.0, 2.0, 0.0, 3.0, 1e300, -1e-300])
    assert same_bits(E(c)(big), evaluate_polynomial(c, "f64", big))


def random_description(rng, kind, dimension, depth):
    """A random tree over +, -, *, / and scaling, with shared subtrees."""
    pool = [("atom", random_coefficients(rng, tuple(rng.integers(1, 4, size=dimension)), kind))
            for _ in range(3)]
    for _ in range(depth):
        op = rng.choice(["+", "-", "*", "/", "scale"] if kind != "i64" else ["+", "-", "*", "scale"])
        a, b = pool[rng.integers(len(pool))], pool[rng.integers(len(pool))]
        if op == "scale":
            s = {"i64": 3, "f64": -1.75, "c64": 0.5 - 2j}[kind]
            pool.append(("scale", s, a))
        else:
            pool.append((op, a, b))
    return pool[-1]


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
def test_tree_values_bit_for_bit(kind):
    rng = np.random.default_rng(7)
    for trial in range(8):
        node = random_description(rng, kind, 3, 12)
        pts = random_points(rng, 5001, 3, kind)
        tree = build_tree(node, E)
        assert same_bits(tree(pts), evaluate_description(node, kind, pts)), trial


def test_quotients_of_each_kind():
    one, zero = E(np.array([1.0])), E(np.array([0.0]))
    v = (one / zero)(np.zeros((1, 1)))
    assert v[0] == np.inf
    assert np.isnan((zero / zero)(np.zeros((1, 1)))[0])
    i = (E(np.array([1j])) * 0 + E(np.array([1 + 0j]))) / E(np.array([1j]))
    assert i(np.zeros((1, 1)))[0] == complex(0.0, -1.0)
    assert (E(np.array([7])) / E(np.array([-2])))(np.zeros((1, 1), dtype=np.int64))[0] == -3


# --- integer division failures ---------------------------------------------------------------------

def test_integer_division_failures(internal_error):
    x = E(np.array([0, 1]))  # x itself
    seven = E(np.array([7]))
    lowest = E(np.array([-(2**63)]))
    minus_one = E(np.array([-1]))
    pts = np.arange(-3, 12000).reshape(-1, 1)
    with pytest.raises(internal_error, match="attempt to divide by zero"):
        (seven / x)(pts)
    with pytest.raises(internal_error, match="attempt to divide with overflow"):
        (lowest / minus_one)(np.zeros((3, 1), dtype=np.int64))
    # The first failing division in walk order is reported, whatever point or block fails first:
    # the left subtree's overflow at the last point comes before the right subtree's zero at the first.
    late = E(np.array([-(2**63), 0])) / (minus_one + x * 0)  # overflow at x = 0
    pts = np.concatenate([np.arange(1, 12000), [0]]).reshape(-1, 1)
    early = seven / (x - E(np.array([1])))  # zero divisor at x = 1, the first point
    with pytest.raises(internal_error, match="attempt to divide with overflow"):
        (late + early)(pts)
    with pytest.raises(internal_error, match="attempt to divide by zero"):
        (early + late)(pts)
    # A zero divisor nowhere: no failure.
    assert (seven / (x + E(np.array([5]))))(np.array([[2]]))[0] == 1


@pytest.mark.parametrize("count", [1000, 6000, 12001])
def test_integer_division_failures_whatever_the_split(internal_error, count):
    """However a batch is shared among threads (one piece, pieces finer than a block, blocks), the
    failure reported is the first in walk order, and within one division the first in point order."""
    x = E(np.array([0, 1]))
    heavy = E(np.arange(1, 200)) * 0  # many terms per point: enough work to share a moderate batch
    left = heavy + E(np.array([-(2**63)])) / x  # overflow at x = -1, zero divisor at x = 0
    right = heavy + E(np.array([7])) / (x - E(np.array([3])))  # zero divisor at x = 3

    def points(at):
        p = np.full(count, 5)
        for position, value in at.items():
            p[position] = value
        return p.reshape(-1, 1)

    for tree, at, message in [
        (left, {count - 1: -1, 0: 0}, "by zero"),
        (left, {3: -1, count - 1: 0}, "with overflow"),
        (left + right, {count - 1: -1, 1: 3}, "with overflow"),
        (right + left, {count - 1: -1, 1: 3}, "by zero"),
    ]:
        with pytest.raises(internal_error, match=message):
            tree(points(at))
    assert np.all((left + right)(points({})) == -(2**63 // 5) + 7 // 2)  # quotients truncate


# --- derivative requests -------------------------------------------------------------------------

A = ("atom", np.array([[1.0, 2.0, -1.0], [0.5, 3.0, 0.25], [2.0, -1.0, 1.5]]))
B = ("atom", np.array([[0.5, -2.0], [1.0, 1.0]]))


@pytest.mark.parametrize("node", [
    ("deriv", [1, 0], ("*", A, B)),
    ("deriv", [0, 1], ("+", ("*", A, B), ("scale", 2.0, A))),
    ("deriv", [1, 0], ("-", ("*", A, ("*", B, A)), ("deriv", [0, 1], B))),
    ("deriv", [1, 0, 5], ("deriv", [0, 1], A)),
    ("deriv", [-1, 0], ("scale", -3.0, ("+", A, B))),
    ("*", ("deriv", [2, 1], A), ("/", B, A)),
])
def test_derivative_requests_bit_for_bit(node):
    pts = random_points(np.random.default_rng(3), 5001, 2, "f64")
    assert same_bits(build_tree(node, E)(pts), evaluate_description(node, "f64", pts))


def test_merged_requests_evaluate_alike():
    a = build_tree(("*", A, B), E)
    pts = random_points(np.random.default_rng(4), 100, 2, "f64")
    assert same_bits(a.deriv([1, 0]).deriv([0, 1])(pts), a.deriv([1, 1])(pts))


@pytest.mark.parametrize("tree, message", [
    (lambda a, b: (a + a / b).deriv([1, 0]), "Derivatives and integrals of rationals are not supported."),
    (lambda a, b: (a * (a / b)).deriv([2, 0]), "Derivatives and integrals of rationals are not supported."),
    (lambda a, b: (a * (a / b)).deriv([-1, 0]), "Derivatives and integrals of rationals are not supported."),
    (lambda a, b: a.deriv([1, 0, 0]), "Incompatible dimensions for composition"),
])
def test_refusals_under_orders(tree, message):
    a, b = build_tree(A, E), build_tree(B, E)
    with pytest.raises(ValueError, match=f"^{message}$"):
        tree(a, b)(np.ones((3, 2)))
    (a + a / b)(np.ones((3, 2)))  # the same quotient outside a request evaluates


@pytest.mark.parametrize("orders", [[0, 0], [2, 0], [2, 1], [3, 2], [-1, 0], [-1, 2], [-2, -1]])
def test_products_under_any_orders_are_exact(orders):
    """Products under orders other than one first derivative follow the general rule of derivatives
    of products (and antiderivatives): checked against exact differentiation."""
    sympy = pytest.importorskip("sympy")
    x, y = sympy.symbols("x y")
    a_c = np.array([[1, 2, -1], [3, 1, 0], [2, -1, 1]])
    b_c = np.array([[1, -2], [1, 1]])
    c_c = np.array([[2, 0], [0, 1]])

    def poly(c):
        return sum(int(c[i, j]) * x**i * y**j for i in range(c.shape[0]) for j in range(c.shape[1]))

    expr = poly(a_c) * poly(b_c) * poly(c_c)
    for axis, k in zip((x, y), orders):
        expr = sympy.diff(expr, axis, k) if k >= 0 else sympy.integrate(expr, *[(axis)] * -k)
    pts = random_points(np.random.default_rng(5), 40, 2, "f64")
    want = np.array([float(expr.subs({x: sympy.Rational(p), y: sympy.Rational(q)})) for p, q in pts.tolist()])
    t = (E(a_c.astype(float)) * E(b_c.astype(float)) * E(c_c.astype(float))).deriv(orders)
    got = t(pts)
    assert np.allclose(got, want, rtol=1e-12, atol=1e-9)
    assert np.allclose(got, t.expand()(pts), rtol=1e-12, atol=1e-9)


# --- layouts, threads, fork --------------------------------------------------------------------------

@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
def test_memory_layout_never_changes_a_bit(kind):
    rng = np.random.default_rng(11)
    node = random_description(rng, kind, 3, 8)
    tree = build_tree(node, E)
    base = np.ascontiguousarray(random_points(rng, 12001, 3, kind).astype(KIND_DTYPES[kind]))
    want = tree(base)
    wide = np.zeros((12001, 7), dtype=base.dtype)
    wide[:, 1:7:2] = base
    grid = base[:12000].reshape(40, 300, 3)
    variants = [
        np.asfortranarray(base),
        wide[:, 1:7:2],
        base[::-1][::-1],
        base.astype(base.dtype.newbyteorder(">")),
    ]
    for v in variants:
        assert same_bits(tree(v), want)
    assert same_bits(tree(np.asfortranarray(grid)), want[:12000].reshape(40, 300))
    assert same_bits(tree(grid.transpose(1, 0, 2)), tree(np.ascontiguousarray(grid.transpose(1, 0, 2))))
    assert same_bits(tree(base[::-2]), tree(np.ascontiguousarray(base[::-2])))


SCRIPT_BITS = """
import sys, numpy as np
from korvex import ExpressionTree as E
rng = np.random.default_rng(0)
t = E(rng.normal(size=(5, 4, 3))) * E(rng.normal(size=(2, 2, 2))) - E(rng.normal(size=(3, 3, 3))) / 3.0
sys.stdout.write(t(rng.uniform(-1, 1, size=(100003, 3))).tobytes().hex())
"""


@pytest.mark.cpython_only(reason="PyPy 3.9's os module has no sched_getaffinity or sched_setaffinity")
def test_one_processor_and_all_give_the_same_bits(run_python):
    """The pool has one thread per processor the process may run on: pinned to one processor (as
    `taskset -c 0` does) it evaluates alone, and the bits are the same."""
    first = sorted(os.sched_getaffinity(0))[0]
    pinned = subprocess.run([sys.executable, "-c", SCRIPT_BITS], capture_output=True, text=True, timeout=120,
                            preexec_fn=lambda: os.sched_setaffinity(0, {first}))
    free = run_python(SCRIPT_BITS)
    assert pinned.returncode == 0 and free.returncode == 0, pinned.stderr + free.stderr
    assert pinned.stdout == free.stdout and len(free.stdout) == 2 * 8 * 100003


def test_forked_child_evaluates(run_python):
    code = textwrap.dedent("""
        import os, numpy as np
        from korvex import ExpressionTree as E
        t = E(np.arange(12.0).reshape(3, 4)) * E(np.ones((2, 2)))
        pts = np.random.default_rng(1).uniform(size=(50000, 2))
        want = t(pts)  # the pool is running in the parent
        pid = os.fork()
        if pid == 0:
            ok = t(pts).tobytes() == want.tobytes() and t(pts[:7]).tobytes() == want[:7].tobytes()
            os._exit(0 if ok else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), t(pts).tobytes() == want.tobytes())
    """)
    r = run_python(code, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "True"]


# --- size ----------------------------------------------------------------------------------------------

def test_deep_chains_leaning_either_way(run_python):
    code = memory_limit(3) + textwrap.dedent("""
        import numpy as np
        from korvex import ExpressionTree as E
        a = E(np.array([1.0, 1.0]))
        left = right = a
        for _ in range(300000):
            left = left + a
            right = a - right
        pts = np.array([[0.5], [2.0]])
        print(left(pts).tolist(), right(pts).tolist())
    """)
    r = run_python(code, timeout=300)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("]")[0] == "[450001.5, 900003.0"
    assert "[1.5, 3.0]" in r.stdout


@pytest.mark.parametrize("work, message", [
    (lambda: (E(np.zeros((0, 2**32))) * E(np.zeros((2**32, 0)))).expand(), "a tensor of more than 2^63 - 1 elements"),
    (lambda: (E(np.zeros((0, 2**32))) + E(np.zeros((2**32, 0)))).expand(), "a tensor of more than 2^63 - 1 elements"),
    (lambda: E.one(2**62), "cannot allocate 4611686018427387904 values of 8 bytes"),
    (lambda: E(np.array([1.0, 2.0])).deriv([-(2**63)]).expand(), "antiderivative of order 9223372036854775808"),
    (lambda: E(np.array([1.0, 2.0])).deriv([-(2**42)])(np.ones((2, 1))), "cannot allocate 4398046511106 values"),
])
def test_impossible_requests_are_memory_errors_that_say_what(work, message):
    with pytest.raises(MemoryError, match="cannot allocate") as info:
        work()
    assert message in str(info.value)


# --- the interpreter lock and interrupts -------------------------------------------------------------

def test_ctrl_c_stops_a_long_evaluation(run_python):
    code = memory_limit(3) + textwrap.dedent("""
        import os, signal, threading, time, numpy as np
        from korvex import ExpressionTree as E
        t = E(np.random.default_rng(0).uniform(-1, 1, size=(8, 8, 8)))
        pts = np.broadcast_to(np.array([0.1, 0.2, 0.3]), (10**8, 3))  # 10^8 points, no memory
        threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        try:
            t(pts)
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", time.perf_counter() - start < 5)
        small = np.random.default_rng(1).uniform(size=(20000, 3))
        print(t(small).tobytes() == t(small.copy()).tobytes())
    """)
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["interrupted", "True", "True"]


def test_threads_evaluate_concurrently_with_the_same_bits():
    import threading

    rng = np.random.default_rng(12)
    trees = [build_tree(random_description(rng, kind, 3, 10), E) for kind in ("f64", "c64", "i64", "f64")]
    pts = [random_points(rng, 30011, 3, kind) for kind in ("f64", "c64", "i64", "f64")]
    alone = [t(p) for t, p in zip(trees, pts)]
    together = [None] * len(trees)

    def work(i):
        for _ in range(3):
            together[i] = trees[i](pts[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(trees))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert all(same_bits(a, b) for a, b in zip(alone, together))


# --- programs kept with the tree -----------------------------------------------------------------------

@pytest.mark.parametrize("tree_kind, points_kind", [
    ("f64", "f64"), ("c64", "c64"), ("i64", "i64"), ("i64", "f64"), ("i64", "c64"), ("f64", "c64"),
])
def test_kept_programs_give_the_bits_of_fresh_ones(tree_kind, points_kind):
    """The first call compiles a program for its kind and keeps it; later calls run it. Every call
    gives the bits of the reference and of a fresh copy's first call (pickling carries no program)."""
    rng = np.random.default_rng(21)
    node = random_description(rng, tree_kind, 3, 12)
    if tree_kind != "i64":
        a, b = (("atom", random_coefficients(rng, shape, tree_kind)) for shape in ((3, 2, 4), (2, 3, 2)))
        node = ("-", node, ("deriv", [0, 1, 0], ("*", a, ("scale", 2.0, ("+", a, b)))))
    tree = build_tree(node, E)
    pickled = pickle.dumps(tree)
    with pytest.raises(ValueError, match="^Failed to concatenate values after eval$"):
        tree(np.zeros((0, 3), dtype=KIND_DTYPES[points_kind]))
    for count in (1, 7, 5001):
        pts = random_points(rng, count, 3, points_kind)
        want = evaluate_description(node, points_kind, pts)
        assert same_bits(tree(pts), want) and same_bits(tree(pts), want), count
        assert same_bits(pickle.loads(pickled)(pts), want), count
    with pytest.raises(ValueError, match="^Failed to concatenate values after eval$"):
        tree(np.zeros((4, 0, 3), dtype=KIND_DTYPES[points_kind]))
    assert pickle.dumps(tree) == pickled


def test_kept_program_of_a_dag_of_2_to_the_60_leaves():
    a = E(np.array([[0.5, 1.0], [-2.0, 0.25]]))
    t = a
    for _ in range(60):
        t = t + t
    pts = random_points(np.random.default_rng(23), 10, 2, "f64")
    assert same_bits(t(pts), a(pts) * 2.0**60) and same_bits(t(pts), a(pts) * 2.0**60)


@pytest.mark.parametrize("count", [1, 3, 10, 4999])
def test_single_leaf_small_batches_in_any_layout(count):
    rng = np.random.default_rng(count)
    for kind in ("f64", "c64", "i64"):
        c = random_coefficients(rng, (4, 3, 5), kind)
        base = np.ascontiguousarray(random_points(rng, count, 3, kind).astype(KIND_DTYPES[kind]))
        want = evaluate_polynomial(c, kind, base)
        leaf = E(c)
        for v in (base, np.asfortranarray(base), base[::-1][::-1], base.astype(base.dtype.newbyteorder(">"))):
            assert same_bits(leaf(v), want), kind
        assert same_bits(leaf(base[0]), want[:1].reshape(()))


def one_structure_description(rng, kind):
    """A tree of many leaves that share their non-zero positions (each with its own coefficients),
    which are evaluated side by side at few points: a sum of products of pairs of them, with a
    quotient and, for the floating kinds, a first derivative over the sum (plain and differentiated
    leaves, two groups)."""
    mask = rng.random((3, 2, 4)) < 0.7
    mask[0, 0, 0] = False  # the first term has a factor

    def leaf():
        c = random_coefficients(rng, mask.shape, kind, density=1.0)
        c[c == 0] = 1  # the -0.0 planted above is a zero: keep the mask the only zeros
        return ("atom", np.where(mask, c, 0).astype(KIND_DTYPES[kind]))

    leaves = [leaf() for _ in range(40)]
    node = ("*", leaves[0], leaves[1])
    for i in range(2, len(leaves), 2):
        node = ("+", node, ("*", leaves[i], leaves[i + 1]))
    if kind == "i64":
        return node
    return ("+", ("deriv", [0, 1, 0], node), ("/", leaves[0], ("+", leaves[1], ("scale", 0.0, leaves[2]))))


@pytest.mark.parametrize("kind", ["f64", "c64", "i64"])
def test_many_leaves_of_one_structure_bit_for_bit(kind):
    rng = np.random.default_rng(31)
    node = one_structure_description(rng, kind)
    tree = build_tree(node, E)
    for count in (1, 2, 9, 33, 128, 129):
        pts = random_points(rng, count, 3, kind)
        assert same_bits(tree(pts), evaluate_description(node, kind, pts)), count
    assert same_bits(tree(pts[0]), evaluate_description(node, kind, pts[:1]).reshape(()))


def test_threads_evaluating_leaves_side_by_side_get_the_same_bits():
    """Several threads call one tree of many leaves of one structure at once, at batches evaluated
    side by side (on each thread's own scratch space) and at a moderate batch shared with the pool
    in fine pieces: every value as the plain recursive evaluation gives it."""
    import threading

    rng = np.random.default_rng(33)
    node = one_structure_description(rng, "f64")
    tree = build_tree(node, E)
    batches = [random_points(rng, n, 3, "f64") for n in (1, 9, 100, 6000)]
    want = [evaluate_description(node, "f64", p) for p in batches]
    barrier = threading.Barrier(4)
    ok = {}

    def work(i):
        barrier.wait()
        ok[i] = all(same_bits(tree(batches[(i + k) % 4]), want[(i + k) % 4]) for k in range(8))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert ok == {i: True for i in range(4)}


def test_threads_calling_one_tree_at_once_get_the_same_bits():
    """Threads that call a tree for the first time at once may compile it at once: one program is
    kept, and every call gives the bits of a fresh copy."""
    import threading

    rng = np.random.default_rng(24)
    leaves = [E(random_coefficients(rng, (4, 4, 4), "f64")) for _ in range(150)]
    tree = leaves[0]
    for i, leaf in enumerate(leaves[1:]):
        tree = tree * leaf if i % 3 else tree + leaf * 0.5
    tree = tree + tree.deriv([1, 0, 0])
    batches = [random_points(rng, n, 3, kind) for n, kind in ((1, "f64"), (9, "c64"), (6000, "f64"))]
    pickled = pickle.dumps(tree)
    want = [pickle.loads(pickled)(p) for p in batches]
    barrier = threading.Barrier(6)
    got = {}

    def work(i):
        barrier.wait()
        got[i] = [tree(batches[(i + k) % 3]) for k in range(3)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(got) == 6
    for i, values in got.items():
        assert all(same_bits(v, want[(i + k) % 3]) for k, v in enumerate(values)), i
