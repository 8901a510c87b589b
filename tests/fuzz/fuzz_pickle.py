"""A fuzz of the two ways bytes and objects from outside become trees: korvex._restore and
korvex._restore_parts (what pickle calls; every input goes to both, the second in three parts) and
the ExpressionTree constructor.

    python tests/fuzz/fuzz_pickle.py [--examples N] [--batch B] [--seed S]

Runs N inputs in all (100000 by default; three fifths go to _restore, the rest to the constructor)
in batches of B, each batch a Hypothesis run with a fixed seed, so a failure is reproduced by the
batch's seed alone. The inputs to _restore are the bytes of 300 trees grown from a fixed seed at
the start (every scalar kind, every node kind, shared subtrees) after bit flips, overwritten bytes
and words, cuts, splices, insertions and deletions, and bytes that at most start like a payload.
The inputs to the constructor are arrays of odd shapes, element types (raw bit patterns, both byte
orders, strings, records, objects) and layouts, nested lists (ragged ones too) and other objects.

Every input must either be refused with a clean exception or give a tree that survives a round
trip through its own bytes; a crash ends the process with a non-zero status (and a traceback from
faulthandler), any other outcome fails the batch. Nothing here builds the module: the python that
runs this script must import korvex (the sanitized build included, by PYTHONPATH).
"""

import argparse
import collections
import faulthandler
import os
import sys
import time
import zlib

import numpy as np
from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st

import korvex
from korvex import ExpressionTree as E

CANNOT = "Cannot restore ExpressionTree: "
DTYPES = {"i64": np.int64, "f64": np.float64, "c64": np.complex128}


def internal_error_class():
    """The module's internal-failure exception, provoked once by a value NumPy cannot convert."""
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

def seed_trees(count, rng):
    """`count` trees of every scalar kind and of every node kind an operator can make, each grown
    over a pool of earlier trees so that subtrees are shared."""
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 1.5, -2.0])

    def leaf(dimension):
        kind = rng.choice(sorted(DTYPES))
        shape = tuple(int(n) for n in rng.integers(0, 4, size=dimension))
        if kind == "i64":
            values = rng.integers(-(2**63), 2**63 - 1, size=shape, dtype=np.int64, endpoint=True)
        else:
            values = rng.choice(specials, size=shape) if rng.random() < 0.3 else rng.normal(size=shape)
            if kind == "c64":
                values = values + 1j * rng.normal(size=shape)
        return E(np.asarray(values, dtype=DTYPES[kind]))

    trees = []
    for _ in range(count):
        dimension = int(rng.integers(0, 4))
        pool = [leaf(dimension)]
        for _ in range(int(rng.integers(0, 7))):
            a, b = pool[rng.integers(len(pool))], pool[rng.integers(len(pool))]
            step = rng.choice(["leaf", "+", "-", "*", "/", "same", "scale", "deriv", "integ"])
            if step == "leaf":
                t = leaf(dimension)
            elif step == "same":
                t = a + a
            elif step in ("+", "-", "*", "/"):
                t = {"+": a.__add__, "-": a.__sub__, "*": a.__mul__, "/": a.__truediv__}[step](b)
            elif step == "scale":
                factors = [int(rng.integers(-3, 4)), float(rng.normal()), complex(rng.normal(), rng.normal())]
                t = a * factors[rng.integers(3)]
            else:
                orders = [int(k) for k in rng.integers(-3, 4, size=rng.integers(0, dimension + 2))]
                t = getattr(a, step)(orders)
            pool.append(t)
        trees.append(pool[-1])
    return trees


def u64(v):
    return int(v).to_bytes(8, "little")


# Power nodes cannot be made by any operator, so they come from payloads written by hand.
POWER_PAYLOADS = [
    b"KVXT\x01\x00" + u64(2) + b"\x00" + u64(1) + u64(2) + np.array([1.0, 2.0]).tobytes() + b"\x07" + u64(2) + u64(0),
    b"KVXT\x01\x01" + u64(3) + b"\x00" + u64(1) + u64(1) + np.array([1j]).tobytes()
    + b"\x07" + u64(3) + u64(0) + b"\x03" + u64(1) + u64(0),
]

WORDS = [0, 1, 2, 3, 7, 8, 2**31, 2**32, 2**32 - 1, 2**61, 2**63 - 1, 2**63, 2**64 - 1]


# The payloads that mutations start from: drawn once per run, so that each input costs a few draws.
SEEDS = [payload(t) for t in seed_trees(300, np.random.default_rng(2024))] + POWER_PAYLOADS


class Script:
    """Reads mutation steps from a drawn byte string (Hypothesis shapes the bytes; a few large draws
    cost far less than many small ones)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def more(self):
        return self.pos < len(self.data)

    def byte(self):
        b = self.data[self.pos] if self.more() else 0
        self.pos += 1
        return b

    def number(self, bound):
        """A number in range(bound), from two bytes."""
        return (self.byte() << 8 | self.byte()) % bound if bound > 0 else 0


def mutated(data, script):
    data = bytearray(data)
    while script.more():
        how = script.byte() % 7
        at = script.number(len(data))
        if how == 0 and data:
            data[at] ^= 1 << script.byte() % 8
        elif how == 1 and data:
            data[at] = script.byte()
        elif how == 2:
            data[at:at + 8] = u64(WORDS[script.byte() % len(WORDS)])
        elif how == 3:
            del data[script.number(len(data) + 1):]
        elif how == 4:
            other = SEEDS[script.number(len(SEEDS))]
            data[at:] = other[script.number(len(other) + 1):]
        elif how == 5:
            data[at:at] = bytes(script.byte() for _ in range(1 + script.byte() % 24))
        else:
            del data[at:at + 1 + script.byte() % 24]
    return bytes(data)


# A seed payload and up to about 6 mutation steps, or bytes that at most start like a payload.
restore_inputs = st.one_of(
    st.builds(mutated, st.sampled_from(SEEDS), st.binary(max_size=40).map(Script)),
    st.builds(bytes.__add__, st.sampled_from([b"", b"KVXT", b"KVXT\x01", b"KVXT\x01\x00", b"KVXT\x01\x02"]),
              st.binary(max_size=120)),
)


def in_parts(data):
    """The same bytes cut into three parts, at places that depend on the bytes."""
    i = zlib.crc32(data) % (len(data) + 1)
    j = i + zlib.adler32(data) % (len(data) - i + 1)
    return data[:i], data[i:j], data[j:]


def check_restore(data):
    try:
        tree = korvex._restore(data)
    except ValueError as e:
        assert str(e).startswith(CANNOT), str(e)
        # Read in parts, the same bytes are refused alike.
        try:
            korvex._restore_parts(*in_parts(data))
        except ValueError as again:
            assert str(again) == str(e), (str(again), str(e))
        else:
            raise AssertionError("the bytes in parts were not refused")
        return "refused"
    assert payload(korvex._restore_parts(*in_parts(data))) == payload(tree)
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

# Element types of every family, in both byte orders where they have one; the values are raw
# bytes, so every bit pattern occurs (NaN payloads, subnormals, booleans that are neither 0 nor 1).
ODD_DTYPES = [np.dtype(d) for d in (
    "?", "i1", "u1", "<i2", ">u2", "<i4", ">i4", "<u4", "<i8", ">i8", "<u8", ">u8", "<f2", "<f4", ">f4", "<f8",
    ">f8", "g", "<c8", "<c16", ">c16", "G", "M8[s]", "m8[ns]", "S3", "<U2", "V4",
    [("a", "<f8"), ("b", "<i4")], ("<f8", (2,)),
)]
OBJECTS = st.one_of(st.integers(), st.floats(), st.complex_numbers(), st.booleans(), st.none(), st.text(max_size=3),
                    st.binary(max_size=3))
SHAPES = st.lists(st.integers(0, 4), max_size=5).map(tuple)


def from_bytes(dtype, shape, raw):
    count = int(np.prod(shape, dtype=np.int64))
    return np.frombuffer(raw[:count * dtype.itemsize].ljust(count * dtype.itemsize, b"\0"), dtype=dtype).reshape(
        shape + dtype.shape).copy()


@st.composite
def arrays(draw):
    shape = draw(SHAPES)
    if draw(st.integers(0, 7)) == 0:
        count = int(np.prod(shape, dtype=np.int64))
        a = np.empty(count, dtype=object)
        a[:] = draw(st.lists(OBJECTS, min_size=count, max_size=count))
        a = a.reshape(shape)
    else:
        dtype = draw(st.sampled_from(ODD_DTYPES))
        a = from_bytes(dtype, shape, draw(st.binary(min_size=0, max_size=16 * 4**len(shape))))
    layout = draw(st.integers(0, 5))
    if layout == 1:
        a = a.T
    elif layout == 2 and a.ndim:
        a = a[::-1]
    elif layout == 3 and a.ndim:
        a = a[..., ::2]
    elif layout == 4:
        a = np.asfortranarray(a)
    elif layout == 5:
        a.flags.writeable = False
    return a


# Nested lists as NumPy would read them (ragged ones come from SPECIAL: NumPy prints an error for each).
NESTED = st.builds(from_bytes, st.sampled_from([np.dtype(d) for d in ("i8", "u8", "f8", "c16", "?")]),
                   SHAPES, st.binary(max_size=200)).map(lambda a: a.tolist())

SPECIAL = st.sampled_from([
    np.zeros((0, 2**40)), np.zeros((2**40, 0)), np.zeros((1,) * 32), np.zeros((0,) * 10),
    np.array(2**63, dtype=np.uint64),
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
        if ran == 0:
            break  # nothing left to draw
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
    total = run("_restore", restore_inputs, check_restore, restore, args.batch, args.seed)
    total += run("ExpressionTree()", CONSTRUCTOR_INPUTS, check_constructor, args.examples - restore, args.batch,
                 args.seed + 1000)
    print(f"{total} inputs, no crash, {time.perf_counter() - start:.0f} s")
    return 0 if total >= args.examples else 1


if __name__ == "__main__":
    sys.exit(main())
