"""Pickling and copying: exact round trips of every kind and node kind (sharing kept), the byte
format read by korvex._restore, hostile and mutated payloads, and trees too deep or too wide to walk
by recursion."""

import concurrent.futures
import copy
import gc
import hashlib
import pickle
import struct
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import korvex
from korvex import ExpressionTree as E

CANNOT = "Cannot restore ExpressionTree: "


def payload(tree):
    function, args = tree.__reduce__()
    assert function is korvex._restore and len(args) == 1 and type(args[0]) is bytes
    return args[0]


def outcome(f, internal_error):
    """What calling f gives: its value as bytes, or the exception's type and message."""
    try:
        value = f()
    except (Exception, internal_error) as e:
        return type(e).__name__, str(e)
    return "ok", value.tobytes() if isinstance(value, np.ndarray) else value


# --- the byte format, written independently of the module --------------------------------------

KIND = {"f64": 0, "c64": 1, "i64": 2}
FORMATS = {"f64": "<d", "c64": "<dd", "i64": "<q"}
DTYPES = {"f64": np.float64, "c64": np.complex128, "i64": np.int64}


def u64(*values):
    return struct.pack(f"<{len(values)}Q", *values)


def header(kind, count, magic=b"KVXT", version=1):
    return magic + bytes([version, KIND[kind] if isinstance(kind, str) else kind]) + u64(count)


def scalar(kind, v):
    return struct.pack(FORMATS[kind], *((v.real, v.imag) if kind == "c64" else (v,)))


def atom(kind, array):
    array = np.asarray(array)
    return bytes([0]) + u64(array.ndim, *array.shape) + b"".join(scalar(kind, v) for v in array.flat)


def binary(tag, left, right):
    return bytes([tag]) + u64(left, right)


def scale(kind, factor, operand):
    return bytes([5]) + scalar(kind, factor) + u64(operand)


def deriv(orders, operand):
    return bytes([6]) + u64(len(orders)) + struct.pack(f"<{len(orders)}q", *orders) + u64(operand)


def power(exponent, operand):
    return bytes([7]) + u64(exponent, operand)


ADD, SUB, MUL, DIV = 1, 2, 3, 4


def test_the_module_writes_the_documented_format():
    a = E(np.array([[1.5, -2.0]]))
    b = E(np.array([[0.0], [3.0]]))
    s = (a + b) * 2.5
    t = (s / s).integ([1, 0])
    want = (header("f64", 6) + atom("f64", [[1.5, -2.0]]) + atom("f64", [[0.0], [3.0]]) + binary(ADD, 0, 1)
            + scale("f64", 2.5, 2) + binary(DIV, 3, 3) + deriv([-1, 0], 4))
    assert payload(t) == want
    i = E(np.array([7, -8])) * 3
    assert payload(i) == header("i64", 2) + atom("i64", [7, -8]) + scale("i64", 3, 0)


def test_power_nodes_round_trip():
    # No operator builds a power node; the format holds them all the same, over both float kinds.
    for kind, base in [("f64", [1.0, 2.0]), ("c64", [1j, 2.0])]:
        data = header(kind, 2) + atom(kind, base) + power(3, 0)
        t = korvex._restore(data)
        assert str(t).startswith("pow(") and str(t).endswith(f", 3), dtype = {kind}")
        assert payload(t) == data
        # At x = 0.5 the base is exactly 1 + 2x (or i + 2x): its cube needs no rounding.
        value = t(np.array([[0.5]]))[0]
        assert value == (base[0] + base[1] * 0.5) ** 3
        assert str(t.expand()) == str(pickle.loads(pickle.dumps(t)).expand())


# --- round trips ---------------------------------------------------------------------------------

ELEMENTS = {
    "i64": st.integers(-(2**63), 2**63 - 1),
    "f64": st.floats(width=64),
    "c64": st.complex_numbers(allow_nan=True, allow_infinity=True),
}
FACTORS = st.one_of(st.integers(-4, 4), st.floats(-4, 4), st.complex_numbers(max_magnitude=4))


@st.composite
def trees(draw, max_steps=6):
    """A tree over a pool of earlier trees, so that later steps reuse (share) earlier ones."""
    dimension = draw(st.integers(0, 2))

    def leaf():
        kind = draw(st.sampled_from(sorted(ELEMENTS)))
        shape = tuple(draw(st.lists(st.integers(0, 3), min_size=dimension, max_size=dimension)))
        size = int(np.prod(shape, dtype=np.int64))
        values = draw(st.lists(ELEMENTS[kind], min_size=size, max_size=size))
        return E(np.array(values, dtype=DTYPES[kind]).reshape(shape))

    pool = [leaf()]
    for _ in range(draw(st.integers(1, max_steps))):
        a, b = draw(st.sampled_from(pool)), draw(st.sampled_from(pool))
        step = draw(st.sampled_from(["leaf", "+", "-", "*", "/", "same", "scale", "divide", "deriv", "integ"]))
        if step == "leaf":
            t = leaf()
        elif step == "same":
            t = draw(st.sampled_from([a + a, a * a, a / a]))
        elif step in "+-*/":
            t = {"+": a.__add__, "-": a.__sub__, "*": a.__mul__, "/": a.__truediv__}[step](b)
        elif step == "scale":
            t = draw(FACTORS) * a
        elif step == "divide":
            t = a / draw(FACTORS.filter(lambda f: f != 0))
        else:
            # Orders of the wrong length are recorded too; they fail only when resolved.
            orders = draw(st.lists(st.integers(-2, 2), min_size=max(dimension - 1, 0), max_size=dimension + 1))
            t = getattr(a, step)(orders)
        pool.append(t)
    return pool[-1]


POINTS = {d: np.random.default_rng(d).uniform(-1.5, 1.5, size=(7, d)) for d in range(3)}


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(trees(), st.integers(0, pickle.HIGHEST_PROTOCOL))
def test_round_trip_is_exact(internal_error, tree, protocol):
    data = pickle.dumps(tree, protocol)
    back = pickle.loads(data)
    assert type(back) is E and back is not tree
    assert str(back) == str(tree)
    # Same nodes, same bits, same sharing: writing the copy gives the same bytes.
    assert payload(back) == payload(tree)
    assert back.dimension == tree.dimension and back.shape.tolist() == tree.shape.tolist()
    points = POINTS[tree.dimension]
    assert outcome(lambda: back(points), internal_error) == outcome(lambda: tree(points), internal_error)
    assert outcome(lambda: str(back.expand()), internal_error) == outcome(lambda: str(tree.expand()), internal_error)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_every_protocol(protocol):
    a = E(np.array([[1, -2], [3, 2**62]]))
    trees = [a, a * 3, (a + a).deriv([1, 0]) / 0.5, a * (1 - 2j), E(np.array(np.nan)), E(np.zeros((0, 3)))]
    back = pickle.loads(pickle.dumps(trees, protocol))
    assert [str(t) for t in back] == [str(t) for t in trees]
    assert [payload(t) for t in back] == [payload(t) for t in trees]


def test_restore_accepts_any_bytes_like_object():
    t = E(np.array([1.0, 2.0])) * 3
    data = payload(t)
    for buffer in (bytearray(data), memoryview(data), np.frombuffer(data, dtype=np.uint8)):
        assert payload(korvex._restore(buffer)) == data
    for wrong in ("text", 5, None, memoryview(data)[::2]):
        with pytest.raises((TypeError, BufferError)):
            korvex._restore(wrong)


@pytest.mark.cpython_only(reason="PyPy does not expose the docstrings of methods")
def test_restore_is_found_by_name():
    assert korvex._restore.__module__ == "korvex" and korvex._restore.__name__ == "_restore"
    assert "_restore" not in korvex.__all__
    assert korvex._restore.__text_signature__ == "(data, /)"
    for name in ("__reduce__", "__copy__", "__deepcopy__"):
        assert getattr(E, name).__doc__, name


def test_copies_are_the_tree_itself():
    t = E(np.array([1.0, 2.0])).deriv([1])
    assert copy.copy(t) is t
    assert copy.deepcopy(t) is t
    memo = {}
    nested = copy.deepcopy({"a": [t, t], "b": (t,)}, memo)
    assert nested["a"][0] is t and nested["a"][1] is t and nested["b"][0] is t


# --- large leaves: parts, PickleBuffers, borrowed memory ------------------------------------------
# A coefficient buffer of 64 KiB or more travels as a part of its own (a PickleBuffer over the tree's
# memory with protocol 5, a bytes object before), and a bytes part that pickle made on loading is
# used where it lies.


def large_trees():
    rng = np.random.default_rng(7)
    f = E(rng.normal(size=(100, 100)))  # 80 000 bytes
    g = E(rng.normal(size=(90, 100)) + 1j * rng.normal(size=(90, 100)))
    i = E(rng.integers(-(2**62), 2**62, size=(100, 100)))
    small = E(np.array([[1.0, 2.0]]))
    return {
        "f64 leaf": f,
        "c64 leaf": g,
        "i64 leaf": i,
        "shared large leaf": (f + small) * f - f.deriv([1, 0]),
        "large, small, large": (f * small + E(rng.normal(size=(200, 60)))) / small,
        "c64 over a converted leaf": g * f,
        "i64 sums": i * 3 + i - E(np.array([[5, 6]])),
        "no large leaf": small * small,
    }


def joined(parts):
    return b"".join(bytes(memoryview(p)) for p in parts)


def same_behaviour(back, tree):
    """back gives the same text, values and expansions as tree, each to the last bit."""
    points = np.random.default_rng(3).uniform(-1, 1, size=(50, tree.dimension))
    assert str(back) == str(tree)
    assert back(points).tobytes() == tree(points).tobytes()
    for make in (lambda t: t + t, lambda t: t.deriv([0, 1]), lambda t: t.partial([0], [0.5])):
        assert outcome(lambda: str(make(back).expand()), Exception) == outcome(lambda: str(make(tree).expand()),
                                                                             Exception)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_large_leaves_travel_apart_and_round_trip(protocol):
    for name, tree in large_trees().items():
        function, parts = tree.__reduce_ex__(protocol)
        if name == "no large leaf":
            assert (function, parts) == tree.__reduce__()
        else:
            assert function is korvex._restore_parts and len(parts) >= 2, name
        assert joined(parts) == payload(tree), name
        back = pickle.loads(pickle.dumps(tree, protocol))
        assert payload(back) == payload(tree), name
        if protocol in (0, 4, 5):  # the oldest, the default and the out-of-line form
            same_behaviour(back, tree)


def test_out_of_band_buffers_outlive_the_tree():
    trees = large_trees()
    expected = {name: (payload(t), str(t.expand())) for name, t in trees.items()}
    buffers = []
    data = pickle.dumps(trees, 5, buffer_callback=buffers.append)
    assert len(data) < 10**4 and buffers  # the coefficients went out of band
    del trees
    gc.collect()
    back = pickle.loads(data, buffers=buffers)
    assert {name: (payload(t), str(t.expand())) for name, t in back.items()} == expected
    # Buffers that the caller may change later are copied: changing them leaves the trees alone.
    writable = [bytearray(memoryview(b)) for b in buffers]
    again = pickle.loads(data, buffers=writable)
    for b in writable:
        b[:] = bytes(len(b))
    assert {name: (payload(t), str(t.expand())) for name, t in again.items()} == expected


def test_borrowed_leaves_serve_threads_at_once():
    tree = large_trees()["shared large leaf"]
    back = pickle.loads(pickle.dumps(tree, 5))
    points = np.random.default_rng(5).uniform(-1, 1, size=(20000, 2))
    want = tree(points).tobytes(), str((tree + tree).expand())
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda _: (back(points).tobytes(), str((back + back).expand())), range(8)))
    assert got == [want] * 8


@pytest.mark.cpython_only(reason="counts references")
def test_a_large_bytes_part_is_borrowed_for_the_life_of_the_tree():
    tree = large_trees()["large, small, large"]
    head, first, middle, second, *rest = tree.__reduce_ex__(4)[1]
    assert len(first) == 80000 and len(second) == 96000
    base = sys.getrefcount(first), sys.getrefcount(second)
    back = korvex._restore_parts(head, first, middle, second, *rest)
    assert (sys.getrefcount(first), sys.getrefcount(second)) == (base[0] + 1, base[1] + 1)
    same_behaviour(back, tree)
    del back
    gc.collect()
    assert (sys.getrefcount(first), sys.getrefcount(second)) == base
    # Parts that may change (a bytearray) or that a cut leaves the buffer across are copied.
    for parts in ([head, bytearray(first), middle, second, *rest],
                  [head, first[:100], first[100:] + middle, second, *rest]):
        count = sys.getrefcount(second)
        copied = korvex._restore_parts(*parts)
        assert payload(copied) == payload(tree)
        assert sys.getrefcount(second) == count + 1  # the second buffer is still whole
        if isinstance(parts[1], bytearray):
            parts[1][:] = bytes(len(parts[1]))
            assert payload(copied) == payload(tree)
        del copied


# --- the format, pinned ---------------------------------------------------------------------------
# Payloads of version 1 never change: the first 128 bits of the SHA-256 of each tree's payload below,
# as the format's first writer wrote them. A change of the writer that changes a byte fails here.

def pinned_trees():
    """Every node kind and scalar kind, special values, sharing, and trees made by every operation."""

    def values(*shape):
        # Inexact values without a random generator, whose streams may differ between NumPy versions.
        return (np.arange(np.prod(shape, dtype=np.int64)) * 0.37 - 1.1).reshape(shape) / 3.0

    nan = struct.unpack("<d", u64(0x7FF4000000000123))[0]  # a NaN with a payload
    f = E(np.array([[1.5, -0.0, np.inf], [-np.inf, nan, 1e-310]]))
    g = E(values(3, 2))
    c = E(np.array([[1 + 2j, -0.0 - 3j], [np.nan + 0j, 2.5j]]))
    i = E(np.array([[2**63 - 1, -(2**63)], [0, -7]]))
    j = E(np.array([[3], [-4]]))
    u = E(np.array([1.0, 0.5]))
    h = E(values(1, 3))
    chain = u
    for k in range(300):
        chain = chain + u if k % 2 else chain - E(np.array([float(k)]))
    dag = u
    for _ in range(30):
        dag = dag * dag + dag
    trees = {
        "f64 leaf": f,
        "f64 no axes": E(np.array(2.5)),
        "f64 empty": E(np.zeros((0, 3))),
        "f64 three axes": E(values(2, 3, 4)),
        "c64 leaf": c,
        "i64 leaf": i,
        "i64 no axes": E(np.array(-5)),
        "sum": f + g,
        "difference": g - f,
        "product": f * g,
        "quotient": g / f,
        "shared": (f + g) * (f + g) / (f + g),
        "scale f64": f * 2.5,
        "scale divided": g / 0.25,
        "scale c64": g * (1 - 2j),
        "scale c64 of c64": c * 1j,
        "i64 ops": (i + j) * j - i * 3,
        "i64 quotient": i / j,
        "i64 to f64": (i * j).deriv([1, 0]),
        "deriv": (f * g).deriv([2, 1]),
        "integ": (f + g).integ([1, 0]),
        "orders mismatched": g.deriv([1, 0, 3]).integ([1]),
        "orders empty": korvex._restore(header("f64", 2) + atom("f64", [1.0]) + deriv([], 0)),
        "c64 deriv": (c * g).deriv([1, 1]) / c,
        "pow via partial": (g / (h + h)).deriv([1, 0]).partial([1], [0.5]),
        "pow c64 via partial": (c / (h * (1 + 1j))).deriv([1, 0]).partial([1], [0.5 - 1j]),
        "leibniz via partial": (f * g * f).deriv([2, 1]).partial([0], [0.25]),
        "expanded": ((f + g) * g).expand(),
        "expanded quotient": (f / g + g).expand(),
        "dropped": (E(np.array([[1.0], [2.0]])) * E(np.array([[3.0], [4.0]]))).drop_params(np.array([1])),
        "squeezed": g.partial([0], [2.0]).squeeze(),
        "chain": chain,
        "dag": dag,
        "c64 dag": (c * (1 + 1j)) * (c * (1 + 1j)),
        "from complex scaling of i64": i * (0.5 - 0.5j),
    }
    return trees


PINNED = {
    "f64 leaf": "6107166026aa0d74993d71e1200f2b30",  # 87 bytes
    "f64 no axes": "fae4e6be5f342b538bfc7902b0d742a9",  # 31 bytes
    "f64 empty": "2ac674337b3f177b11778e0c60fe6bb9",  # 39 bytes
    "f64 three axes": "0338058665a0f549bc29277a4649b5fa",  # 239 bytes
    "c64 leaf": "6f986b19709dc1d97c63e04b30091bc8",  # 103 bytes
    "i64 leaf": "7ea1c83411b3d530d86ef3586d36a0ed",  # 71 bytes
    "i64 no axes": "d761d433090812544b4bb5752eb856b4",  # 31 bytes
    "sum": "58496f1964d58a5a39abd2cf281ee587",  # 177 bytes
    "difference": "a638dc78a9f5f5d3f831c8f95577287c",  # 177 bytes
    "product": "db79429a8c7fd8a300a95f96d83350f1",  # 177 bytes
    "quotient": "fd56b3cbdc67b71f85e51adb87dfa360",  # 177 bytes
    "shared": "61eb3a64f46ba800101c9d03985678f2",  # 245 bytes
    "scale f64": "d4afa42da24c915dfa3b4e8949e150d0",  # 104 bytes
    "scale divided": "49c4d2176d9ec491b953d5f0e7c2c22e",  # 104 bytes
    "scale c64": "235d8f155dbbecb58b3c5db425e8c4b4",  # 160 bytes
    "scale c64 of c64": "6abc225eef90b2227c2e4fe6df23eedc",  # 128 bytes
    "i64 ops": "d9dff1eb32195ff178d38c72935ff326",  # 180 bytes
    "i64 quotient": "ce7fb3ab076b575902b2a2bba69d54df",  # 129 bytes
    "i64 to f64": "b53904eae5216ff7ba54cb8db1e48d8c",  # 162 bytes
    "deriv": "0f20c8913c45ba979d50a88a1c2ce181",  # 210 bytes
    "integ": "aa700e7386807040effeffb6aaa568a1",  # 210 bytes
    "orders mismatched": "0aaf940fffb357d203db6211e1b5a9be",  # 153 bytes
    "orders empty": "a1353215aa03efabd18ef1d2649663ed",  # 56 bytes
    "c64 deriv": "519fa4f4ae6f4108fe794353eb064c1d",  # 291 bytes
    "pow via partial": "6bb847f33048206fbca018c7cfb944c2",  # 281 bytes
    "pow c64 via partial": "98c1287d5f80ebd3a53f05188e1a24a0",  # 313 bytes
    "leibniz via partial": "6bfe8073f1f1d8bc962d6ccc42002e90",  # 1288 bytes
    "expanded": "8d4928aa82c37b4dc54ed0c3d85ec4c9",  # 199 bytes
    "expanded quotient": "a9eb381fdd7c8f9b414d376e757035e6",  # 249 bytes
    "dropped": "48fe4e7909ca94de67be98e3ad7b52d1",  # 97 bytes
    "squeezed": "667954683292faeef384bf636345bfd5",  # 47 bytes
    "chain": "e8a0f27d1b7f663984738325b8df6d8e",  # 8897 bytes
    "dag": "e72c0549271d52b2389138ec2cbc612a",  # 1067 bytes
    "c64 dag": "74c796934d233f787a69f1f3ed78968e",  # 170 bytes
    "from complex scaling of i64": "ff2cbf753636500b52b576797140acfe",  # 128 bytes
}


def test_payloads_are_those_of_the_first_writer():
    trees = pinned_trees()
    assert trees.keys() == PINNED.keys()
    got = {name: hashlib.sha256(payload(tree)).hexdigest()[:32] for name, tree in trees.items()}
    assert got == PINNED
    for tree in trees.values():
        assert payload(korvex._restore(payload(tree))) == payload(tree)


# --- hostile payloads ----------------------------------------------------------------------------

ONE = atom("f64", [1.0])  # one axis, extent 1


HOSTILE = [
    (b"", "the data is 0 bytes long, shorter than the 14-byte header"),
    (header("f64", 1)[:13], "the data is 13 bytes long, shorter than the 14-byte header"),
    (header("f64", 1, magic=b"KVXU") + ONE, "the data does not start with the magic bytes of a serialized tree"),
    (pickle.dumps(1.5), "the data does not start with the magic bytes of a serialized tree"),
    (header("f64", 1, version=0) + ONE, "unsupported format version 0 (this build reads version 1)"),
    (header("f64", 1, version=255) + ONE, "unsupported format version 255 (this build reads version 1)"),
    (header(3, 1) + ONE, "unknown scalar kind 3"),
    (header("f64", 0), "the data holds no nodes, so no root"),
    (header("f64", 0) + ONE, "the data holds no nodes, so no root"),
    (header("f64", 2**64 - 1) + ONE, "the data ends before its 18446744073709551615 nodes (25 bytes for them)"),
    (header("f64", 1) + bytes([8]) + u64(0, 0), "node 0 has unknown tag 8"),
    (header("f64", 1) + bytes([255]) + u64(0, 0), "node 0 has unknown tag 255"),
    (header("f64", 2) + ONE + binary(ADD, 0, 0)[:-1], "the data ends inside node 1"),
    (header("f64", 1) + bytes([0]) + u64(2**61, 1), "node 0 has 2305843009213693952 axes, more than the data holds"),
    (header("f64", 1) + bytes([0]) + u64(2, 2**32, 2**31), "node 0 has extents whose product overflows"),
    (header("f64", 1) + bytes([0]) + u64(3, 0, 2**40, 2**40), "node 0 has extents whose product overflows"),
    (header("f64", 1) + bytes([0]) + u64(1, 2**40, 0),
     "node 0 has 1099511627776 coefficients, more than the data holds"),
    (header("c64", 1) + bytes([0]) + u64(1, 2, 0, 0), "node 0 has 2 coefficients, more than the data holds"),
    (header("f64", 2) + ONE + binary(SUB, 0, 1), "node 1 refers to node 1, which does not come before it"),
    (header("f64", 2) + ONE + binary(MUL, 5, 0), "node 1 refers to node 5, which does not come before it"),
    (header("f64", 2) + ONE + scale("f64", 2.0, 2**64 - 1),
     "node 1 refers to node 18446744073709551615, which does not come before it"),
    (header("f64", 3) + ONE + atom("f64", 3.0) + binary(ADD, 0, 1),
     "node 2 combines operands of different dimensions (1 and 0)"),
    (header("f64", 3) + atom("f64", [[1.0]]) + ONE + binary(DIV, 0, 1),
     "node 2 combines operands of different dimensions (2 and 1)"),
    (header("i64", 2) + atom("i64", [1]) + deriv([1], 0), "node 1 is a Deriv node, which an integer tree cannot hold"),
    (header("i64", 2) + atom("i64", [1]) + power(2, 0), "node 1 is a Pow node, which an integer tree cannot hold"),
    (header("f64", 2) + ONE + bytes([6]) + u64(2**61, 0),
     "node 1 has 2305843009213693952 orders, more than the data holds"),
    (header("f64", 2) + ONE + ONE, "node 0 is not used by any later node, so it is not part of the tree"),
    (header("f64", 1) + ONE + b"\0", "the data goes on for 1 bytes after the last node"),
    (header("f64", 1) + ONE + ONE, "the data goes on for 25 bytes after the last node"),
]


@pytest.mark.parametrize("data, message", HOSTILE, ids=lambda v: v if isinstance(v, str) else "data")
def test_hostile_payload_is_refused(data, message):
    with pytest.raises(ValueError) as info:
        korvex._restore(data)
    assert str(info.value) == CANNOT + message


@pytest.mark.parametrize("data, message", HOSTILE, ids=lambda v: v if isinstance(v, str) else "data")
def test_hostile_payload_in_parts_is_refused_alike(data, message):
    # The parts are read as one payload wherever they are cut, empty parts included.
    rng = np.random.default_rng(len(data))
    for _ in range(5):
        cuts = sorted(rng.integers(0, len(data) + 1, size=rng.integers(0, 6)).tolist())
        parts = [data[i:j] for i, j in zip([0] + cuts, cuts + [len(data)])]
        with pytest.raises(ValueError) as info:
            korvex._restore_parts(*parts)
        assert str(info.value) == CANNOT + message, parts


def test_hostile_payload_helpers_build_valid_trees():
    # The table above differs from these valid payloads only in what it names.
    assert str(korvex._restore(header("f64", 1) + ONE)) == "1, dtype = f64"
    assert str(korvex._restore(header("f64", 3) + ONE + ONE + binary(ADD, 0, 1))) == "(1) + (1), dtype = f64"
    assert str(korvex._restore(header("f64", 2) + ONE + deriv([], 0))) == "deriv(1, []), dtype = f64"
    assert str(korvex._restore(header("i64", 2) + atom("i64", [1, 2]) + scale("i64", -3, 0))) == (
        "-3 * (1 + 2x₁¹), dtype = i64")


MUTATION_SEEDS = [
    payload(((E(np.array([[1.0, 2.0], [3.0, 4.0]])) + E(np.array([[5.0]]))) * 0.5).deriv([1, -1])),
    payload(E(np.array([1 + 2j, -3j])) / E(np.array([2.0])) * 1j),
    payload(E(np.array([[1, 2, 3]])) - E(np.array([[4], [5]])) * 7),
    header("c64", 3) + atom("c64", [1j, 2]) + power(2, 0) + binary(MUL, 1, 0),
]


@st.composite
def mutated_payloads(draw):
    data = bytearray(draw(st.sampled_from(MUTATION_SEEDS)))
    for _ in range(draw(st.integers(1, 4))):
        how = draw(st.sampled_from(["flip", "byte", "word", "cut", "splice", "insert"]))
        at = draw(st.integers(0, max(len(data) - 1, 0)))
        if how == "flip" and data:
            data[at] ^= 1 << draw(st.integers(0, 7))
        elif how == "byte" and data:
            data[at] = draw(st.integers(0, 255))
        elif how == "word":
            word = draw(st.sampled_from([0, 1, 2, 3, 2**31, 2**32, 2**63 - 1, 2**63, 2**64 - 1]))
            data[at:at + 8] = u64(word)
        elif how == "cut":
            del data[draw(st.integers(0, len(data))):]
        elif how == "splice":
            other = draw(st.sampled_from(MUTATION_SEEDS))
            data[at:] = other[draw(st.integers(0, len(other))):]
        else:
            data[at:at] = draw(st.binary(min_size=1, max_size=17))
    return bytes(data)


@settings(max_examples=400, deadline=None)
@given(mutated_payloads())
def test_mutated_payloads_load_or_are_refused(data):
    try:
        t = korvex._restore(data)
    except ValueError as e:
        assert str(e).startswith(CANNOT)
        return
    # What loads is a whole tree: its bytes read back to the same tree.
    again = payload(t)
    assert payload(korvex._restore(again)) == again
    assert str(korvex._restore(again)) == str(t)
    assert t.dimension == len(t.shape)


def test_every_bit_flip_and_cut_of_a_payload():
    data = MUTATION_SEEDS[0]
    loaded = 0
    for i in range(len(data) * 8):
        flipped = bytearray(data)
        flipped[i // 8] ^= 1 << (i % 8)
        try:
            korvex._restore(bytes(flipped))
            loaded += 1
        except ValueError:
            pass
    assert 0 < loaded < len(data) * 8  # flips in coefficients load, flips in the structure mostly not
    for n in range(len(data)):
        with pytest.raises(ValueError):
            korvex._restore(data[:n])


# --- size and depth ------------------------------------------------------------------------------

def test_dag_of_2_to_the_60_leaves_pickles_small():
    a = E(np.array([1.0, 2.0, 3.0]))
    t = a
    for _ in range(60):
        t = t + t
    data = pickle.dumps(t)
    assert len(data) < 1300  # 61 nodes: a 41-byte leaf and 60 sums of 17 bytes, plus pickle's framing
    back = pickle.loads(data)
    assert payload(back) == payload(t)
    points = np.array([[0.5], [-1.0]])
    assert back(points).tobytes() == t(points).tobytes() == (np.array([2.75, 2.0]) * 2.0**60).tobytes()


def test_million_deep_chain_round_trips(run_python):
    code = textwrap.dedent("""
        import pickle, resource, time
        import numpy as np
        from korvex import ExpressionTree as E

        # Room for the work on top of what the process has already mapped (a sanitizer's shadow
        # memory included).
        with open("/proc/self/status") as f:
            mapped = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (mapped + (3 << 30), mapped + (3 << 30)))
        a = E(np.array([1.0, 0.5]))
        b = E(np.array([0.25]))
        t = a
        for i in range(1000000):
            t = t + b if i % 2 else t - a
        data = pickle.dumps(t, 5)
        back = pickle.loads(data)
        points = np.array([[0.5], [2.0]])
        print(len(data))
        print(pickle.dumps(back, 5) == data, back(points).tobytes() == t(points).tobytes())
        print(back(points).tolist())
        del t
        del back
        print("released")
    """)
    r = run_python(code, timeout=600)
    assert r.returncode == 0, r.stderr
    size, same, values, released = r.stdout.splitlines()
    # 14-byte header, 2 leaves, a million nodes of 17 bytes each, and pickle's framing.
    assert 14 + 25 + 33 + 17 * 10**6 <= int(size) < 14 + 25 + 33 + 17 * 10**6 + 100
    assert same == "True True"
    # (1 - 500000)(1 + 0.5x) + 500000 x 0.25, summed one node at a time: every partial sum is exact.
    assert values == str([(1 - 500000) * (1 + 0.5 * x) + 500000 * 0.25 for x in (0.5, 2.0)])
    assert released == "released"
