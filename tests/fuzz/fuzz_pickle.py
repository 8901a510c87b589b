"""A fuzz of the two ways bytes and objects from outside become trees: korvex._restore (what pickle
calls) and the ExpressionTree constructor.

    python tests/fuzz/fuzz_pickle.py [--examples N] [--batch B]

Runs N inputs in all (100000 by default; three fifths go to _restore, the rest to the constructor)
in batches of B, each batch a Hypothesis run with a fixed seed, so a failure is reproduced by the
batch's seed alone. The inputs to _restore are the bytes of drawn trees (every node kind, every
scalar kind, shared subtrees) after bit flips, overwritten bytes and words, cuts, splices and
insertions, and bytes that only start like a payload. The inputs to the constructor are arrays of
odd shapes, element types, byte orders and layouts, nested lists (ragged ones too) and other
objects.

Every input must either be refused with a clean exception or give a tree that survives a round
trip through its own bytes; a crash ends the process with a non-zero status (and a traceback from
faulthandler), any other outcome fails the batch. Nothing here builds the module: the python that
runs this script must import korvex (the sanitized build included, by PYTHONPATH).
"""

import argparse
import collections
import faulthandler
import sys
import time

import numpy as np
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import korvex
from korvex import ExpressionTree as E

CANNOT = "Cannot restore ExpressionTree: "
DTYPES = {"i64": np.int64, "f64": np.float64, "c64": np.complex128}


def internal_error_class():
    """The module's internal-failure exception, provoked once by a value NumPy cannot convert."""
    import os
    saved = os.dup(2)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 2)  # NumPy's own error is printed on the way
    try:
        E([[1], [1, 2]])
    except BaseException as e:  # noqa: B036 - the class derives from BaseException on purpose
        return type(e)
    finally:
        os.dup2(saved, 2)
        os.close(devnull)
        os.close(saved)
    raise SystemExit("a ragged list was accepted")


InternalError = internal_error_class()


def payload(tree):
    function, (data,) = tree.__reduce__()
    assert function is korvex._restore
    return data


# --- _restore ------------------------------------------------------------------------------------

ELEMENTS = {
    "i64": st.integers(-(2**63), 2**63 - 1),
    "f64": st.floats(width=64),
    "c64": st.complex_numbers(allow_nan=True, allow_infinity=True),
}


@st.composite
def trees(draw):
    dimension = draw(st.integers(0, 3))

    def leaf():
        kind = draw(st.sampled_from(sorted(ELEMENTS)))
        shape = tuple(draw(st.lists(st.integers(0, 3), min_size=dimension, max_size=dimension)))
        size = int(np.prod(shape, dtype=np.int64))
        values = draw(st.lists(ELEMENTS[kind], min_size=size, max_size=size))
        return E(np.array(values, dtype=DTYPES[kind]).reshape(shape))

    pool = [leaf()]
    for _ in range(draw(st.integers(0, 6))):
        a, b = draw(st.sampled_from(pool)), draw(st.sampled_from(pool))
        step = draw(st.sampled_from(["leaf", "+", "-", "*", "/", "same", "scale", "deriv", "integ"]))
        if step == "leaf":
            t = leaf()
        elif step == "same":
            t = a + a
        elif step in "+-*/":
            t = {"+": a.__add__, "-": a.__sub__, "*": a.__mul__, "/": a.__truediv__}[step](b)
        elif step == "scale":
            t = a * draw(st.one_of(st.integers(-3, 3), st.floats(allow_nan=False), st.complex_numbers(max_magnitude=3)))
        else:
            orders = draw(st.lists(st.integers(-3, 3), min_size=0, max_size=dimension + 1))
            t = getattr(a, step)(orders)
        pool.append(t)
    return pool[-1]


def u64(v):
    return int(v).to_bytes(8, "little")


# Power nodes cannot be made by any operator, so they come from payloads written by hand.
POWER_PAYLOADS = [
    b"KVXT\x01\x00" + u64(2) + b"\x00" + u64(1) + u64(2) + np.array([1.0, 2.0]).tobytes() + b"\x07" + u64(2) + u64(0),
    b"KVXT\x01\x01" + u64(3) + b"\x00" + u64(1) + u64(1) + np.array([1j]).tobytes()
    + b"\x07" + u64(3) + u64(0) + b"\x03" + u64(1) + u64(0),
]

WORDS = [0, 1, 2, 3, 7, 8, 2**31, 2**32, 2**32 - 1, 2**61, 2**63 - 1, 2**63, 2**64 - 1]


@st.composite
def restore_inputs(draw):
    source = draw(st.sampled_from(["tree", "tree", "tree", "power", "raw"]))
    if source == "raw":
        head = draw(st.sampled_from([b"", b"KVXT", b"KVXT\x01", b"KVXT\x01\x00", b"KVXT\x01\x02"]))
        return head + draw(st.binary(max_size=120))
    data = bytearray(payload(draw(trees())) if source == "tree" else draw(st.sampled_from(POWER_PAYLOADS)))
    for _ in range(draw(st.integers(0, 5))):
        how = draw(st.sampled_from(["flip", "byte", "word", "cut", "splice", "insert", "delete"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if how == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif how == "byte" and data:
            data[at] = draw(st.integers(0, 255))
        elif how == "word":
            data[at:at + 8] = u64(draw(st.sampled_from(WORDS)))
        elif how == "cut":
            del data[draw(st.integers(0, len(data))):]
        elif how == "splice":
            other = payload(draw(trees()))
            data[at:] = other[draw(st.integers(0, len(other))):]
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=24))
        else:
            del data[at:at + draw(st.integers(1, 24))]
    return bytes(data)


def check_restore(data):
    try:
        tree = korvex._restore(data)
    except ValueError as e:
        assert str(e).startswith(CANNOT), str(e)
        return "refused"
    again = payload(tree)
    copy = korvex._restore(again)
    assert payload(copy) == again
    assert copy.dimension == tree.dimension == len(tree.shape)
    assert copy.shape.tolist() == tree.shape.tolist()
    # The text of a DAG can be exponentially long; a payload of a few nodes keeps it small.
    if int.from_bytes(again[6:14], "little") <= 16:
        assert str(copy) == str(tree)
    return "loaded"


# --- the constructor -----------------------------------------------------------------------------

ODD_DTYPES = st.one_of(
    hnp.scalar_dtypes(),
    hnp.integer_dtypes(endianness="?"),
    hnp.unsigned_integer_dtypes(endianness="?"),
    hnp.floating_dtypes(endianness="?", sizes=(16, 32, 64)),
    hnp.complex_number_dtypes(endianness="?"),
    hnp.byte_string_dtypes(max_len=4),
    hnp.unicode_string_dtypes(max_len=4),
    hnp.array_dtypes(allow_subarrays=True, max_size=3),
    st.just(np.dtype(np.longdouble)),
    st.just(np.dtype(np.clongdouble)),
    st.just(np.dtype(object)),
)
OBJECTS = st.one_of(st.integers(), st.floats(), st.complex_numbers(), st.booleans(), st.none(), st.text(max_size=3),
                    st.binary(max_size=3))


@st.composite
def arrays(draw):
    dtype = draw(ODD_DTYPES)
    shape = draw(hnp.array_shapes(min_dims=0, max_dims=5, min_side=0, max_side=4))
    elements = OBJECTS if dtype == np.dtype(object) else None
    a = draw(hnp.arrays(dtype, shape, elements=elements))
    layout = draw(st.sampled_from(["as is", "transposed", "reversed", "strided", "fortran", "read-only"]))
    if layout == "transposed":
        a = a.T
    elif layout == "reversed" and a.ndim:
        a = a[::-1]
    elif layout == "strided" and a.ndim:
        a = a[..., ::2]
    elif layout == "fortran":
        a = np.asfortranarray(a)
    elif layout == "read-only":
        a.flags.writeable = False
    return a


# Nested lists as NumPy would read them (ragged ones come from SPECIAL: NumPy prints an error for each).
NESTED = st.sampled_from([np.int64, np.uint64, np.float64, np.complex128, np.bool_]).flatmap(
    lambda dtype: hnp.arrays(dtype, hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))).map(
        lambda a: a.tolist())

SPECIAL = st.sampled_from([
    np.zeros((0, 2**40)), np.zeros((2**40, 0)), np.zeros((1,) * 32), np.zeros((0,) * 10), np.array(2**63, dtype=np.uint64),
    np.array([np.inf, -np.nan]), np.float16(1.5), np.int8(-3), 2**64, -(2**63), 1e308, [], [[]], [[], []],
    [[1], [1, 2]], [1, [2]], [1, "a"], {"a": 1}, object(), range(3), memoryview(b"abc"), b"\x00\x01", "12",
])

CONSTRUCTOR_INPUTS = st.one_of(arrays(), NESTED, OBJECTS, SPECIAL)


def check_constructor(value):
    try:
        tree = E(value)
    except (TypeError, ValueError, OverflowError, MemoryError) as e:
        return type(e).__name__
    except InternalError as e:
        # NumPy could not make an array of the value at all.
        assert str(e) == "Python API call failed", str(e)
        return "refused by NumPy"
    data = payload(tree)
    copy = korvex._restore(data)
    assert payload(copy) == data and str(copy) == str(tree)
    points = np.linspace(-1.5, 1.5, 2 * tree.dimension).reshape(2, tree.dimension)
    assert copy(points).tobytes() == tree(points).tobytes()
    return "tree"


# --- driver --------------------------------------------------------------------------------------

def run(name, strategy, check, examples, batch, first_seed):
    done = 0
    outcomes = collections.Counter()
    seed_value = first_seed
    while done < examples:
        size = min(batch, examples - done)

        @seed(seed_value)
        @settings(max_examples=size, database=None, deadline=None, phases=[Phase.generate, Phase.shrink],
                  suppress_health_check=list(HealthCheck))
        @given(strategy)
        def target(value):
            outcomes[check(value)] += 1

        start = time.perf_counter()
        before = sum(outcomes.values())
        target()
        ran = sum(outcomes.values()) - before
        print(f"{name}: seed {seed_value}: {ran} inputs in {time.perf_counter() - start:.1f} s", flush=True)
        done += ran
        seed_value += 1
    print(f"{name}: {done} inputs: " + ", ".join(f"{n} {k}" for k, n in outcomes.most_common()), flush=True)
    return done


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--examples", type=int, default=100000)
    parser.add_argument("--batch", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=0, help="seed of the first batch")
    args = parser.parse_args()
    faulthandler.enable()
    print("fuzzing", korvex.__file__, flush=True)
    restore = args.examples * 3 // 5
    start = time.perf_counter()
    total = run("_restore", restore_inputs(), check_restore, restore, args.batch, args.seed)
    total += run("ExpressionTree()", CONSTRUCTOR_INPUTS, check_constructor, args.examples - restore, args.batch,
                 args.seed + 1000)
    print(f"{total} inputs, no crash, {time.perf_counter() - start:.0f} s")
    return 0 if total >= args.examples else 1


if __name__ == "__main__":
    sys.exit(main())
