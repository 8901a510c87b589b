"""ExpressionTree(vals): the scalar kind chosen, the coefficients copied, and the failures."""

import re
import sys
import textwrap
import warnings

import numpy as np
import pytest

from korvex import ExpressionTree


def kind_of(tree):
    return str(tree).rsplit(", dtype = ", 1)[1]


# Values chosen so that a wrong widening shows in the text: the extremes of each integer type,
# unsigned values above the signed range, float16/float32 values that are not exact decimals.
@pytest.mark.parametrize(
    "dtype, values, kind",
    [
        (np.bool_, [False, True, True], "i64"),
        (np.int8, [-128, 0, 127], "i64"),
        (np.int16, [-32768, 1, 32767], "i64"),
        (np.int32, [-(2**31), 1, 2**31 - 1], "i64"),
        (np.int64, [-(2**63), 1, 2**63 - 1], "i64"),
        (np.longlong, [-(2**63), 1, 2**63 - 1], "i64"),
        (np.uint8, [0, 1, 255], "i64"),
        (np.uint16, [0, 1, 65535], "i64"),
        (np.uint32, [0, 1, 2**32 - 1], "i64"),
        (np.uint64, [0, 1, 2**64 - 1], "f64"),
        (np.float16, [0.1, -2.5, 65504.0], "f64"),
        (np.float32, [0.1, -2.5, 3.4e38], "f64"),
        (np.float64, [0.1, -2.5, 1e300], "f64"),
        (np.complex64, [0.1 + 0.2j, -2.5j, 3], "c64"),
        (np.complex128, [0.1 + 0.2j, -2.5j, 3], "c64"),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_numpy_element_types(dtype, values, kind, expected_text):
    array = np.array(values, dtype=dtype)
    assert str(ExpressionTree(array)) == expected_text(array, kind)


@pytest.mark.parametrize(
    "vals, kind, text",
    [
        (3, "i64", "3"),
        (True, "i64", "1"),
        (2.5, "f64", "2.5"),
        (1j, "c64", "0+1i"),
        (2**63, "f64", "9223372036854776000"),  # beyond int64: NumPy makes it uint64
        ([1, 2], "i64", "1 + 2x₁¹"),
        ([1, 2.5], "f64", "1 + 2.5x₁¹"),
        ([1, 2.5, 1j], "c64", "1+0i + 2.5+0ix₁¹ + 0+1ix₁²"),
        ([[1, 0], [0, 4]], "i64", "1 + 4x₁¹x₂¹"),
        ((1, 2), "i64", "1 + 2x₁¹"),
        ([], "i64", "0"),
        (np.float32(0.1), "f64", "0.10000000149011612"),
        (np.int32(-7), "i64", "-7"),
        (np.complex64(1.5j), "c64", "0+1.5i"),
    ],
    ids=repr,
)
def test_python_values(vals, kind, text):
    assert str(ExpressionTree(vals)) == f"{text}, dtype = {kind}"
    assert type(ExpressionTree(vals)) is ExpressionTree


def test_keyword_argument():
    assert str(ExpressionTree(vals=[1.5])) == "1.5, dtype = f64"


@pytest.mark.parametrize(
    "vals",
    [
        np.array([1.0], dtype=np.longdouble),
        np.array(1.0, dtype=np.longdouble),
        np.array([1 + 1j], dtype=np.clongdouble),
        np.array(["1", "2"]),
        np.array([b"1"]),
        np.array([1, 2], dtype=object),
        np.array([], dtype=object),
        np.array([1], dtype="datetime64[s]"),
        np.array([1], dtype="timedelta64[s]"),
        "abc",
        None,
        object(),
        [1, "a"],
        [1, None],
        2**64,  # a Python int NumPy can only hold as an object
    ],
    ids=lambda v: type(v).__name__ + ("" if not isinstance(v, np.ndarray) else "-" + v.dtype.str),
)
def test_unsupported_element_types(vals):
    with pytest.raises(ValueError) as info:
        ExpressionTree(vals)
    assert type(info.value) is ValueError
    assert info.value.args == ("Unsupported data type returned",)


def test_numpy_refusal_is_an_internal_failure(internal_error, unconvertible, capfd):
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        try:
            ExpressionTree(unconvertible)
        except Exception:
            pytest.fail("the internal failure was caught by 'except Exception'")
    assert type(info.value) is internal_error
    assert info.value.args == ("Python API call failed",)
    assert str(info.value) == "Python API call failed"
    err = capfd.readouterr().err
    # NumPy's own error first, then the one-line diagnostic with a source location.
    assert "ValueError: " in err
    diagnostic = [line for line in err.splitlines() if "Python API call failed" in line]
    assert len(diagnostic) == 1
    assert re.search(r"[\w.-]+\.\w+:\d+", diagnostic[0])
    assert err.index("ValueError: ") < err.index("Python API call failed")
    # Nothing is left pending: the interpreter and the module carry on normally.
    assert str(ExpressionTree([1.5, 2])) == "1.5 + 2x₁¹, dtype = f64"
    assert sum(range(4)) == 6


# NumPy before 1.24 makes an object array of a ragged list (with a deprecation warning); later
# versions refuse it.
RAGGED_BECOMES_OBJECT_ARRAY = np.lib.NumpyVersion(np.__version__) < "1.24.0"


@pytest.mark.parametrize(
    "call, unsupported",
    [
        (lambda vals: ExpressionTree(vals), "Unsupported data type returned"),
        (lambda vals: ExpressionTree(np.ones((2, 2)))(vals), "Unsupported data type for evaluation"),
    ],
    ids=["construct", "evaluate"],
)
def test_ragged_list(internal_error, call, unsupported):
    ragged = [[1], [1, 2]]
    if RAGGED_BECOMES_OBJECT_ARRAY:
        # An array of Python objects: refused as any other element type korvex does not take.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.VisibleDeprecationWarning)
            with pytest.raises(ValueError, match=f"^{unsupported}$") as info:
                call(ragged)
        assert type(info.value) is ValueError
    else:
        with pytest.raises(internal_error, match="^Python API call failed$"):
            call(ragged)


def test_internal_failure_class_is_created_once(internal_error, unconvertible):
    for _ in range(2):
        with pytest.raises(internal_error):
            ExpressionTree(unconvertible)
    assert internal_error.__doc__ is None


def test_too_many_axes_for_numpy_conversion(internal_error):
    # Conversion asks NumPy for at most 32 axes.
    assert ExpressionTree(np.zeros((1,) * 32)).dimension == 32
    try:
        deep = np.zeros((1,) * 33)
    except ValueError:
        pytest.skip("this NumPy holds at most 32 axes")
    with pytest.raises(internal_error) as info:
        ExpressionTree(deep)
    assert str(info.value) == "Python API call failed"


@pytest.mark.parametrize(
    "shape",
    [(), (0,), (1,), (5,), (3, 0), (0, 3), (2, 0, 4), (2, 3), (1, 2, 1, 3), (2,) * 6, (1,) * 32, (2**40, 0)],
    ids=str,
)
def test_shapes(shape, expected_text):
    size = int(np.prod(shape))
    array = np.arange(1, size + 1, dtype=np.int64).reshape(shape)
    t = ExpressionTree(array)
    assert t.dimension == len(shape)
    assert t.shape.tolist() == list(shape)
    assert str(t) == expected_text(array, "i64")


def _strided_views():
    a = np.arange(1.0, 25.0).reshape(2, 3, 4)
    c = (np.arange(1, 13) + 1j * np.arange(12, 0, -1)).reshape(3, 4)
    unaligned = np.zeros(8 * 6 + 1, dtype=np.uint8)[1:].view(np.float64)
    unaligned[:] = np.arange(1.5, 7.5)
    return {
        "transposed": a.T,
        "axes-swapped": a.transpose(1, 0, 2),
        "reversed": a[::-1],
        "negative-strides": a[::-1, ::-2, ::-3],
        "every-other": a[:, ::2, 1::2],
        "fortran": np.asfortranarray(a),
        "broadcast": np.broadcast_to(np.arange(1.0, 4.0), (2, 3)),
        "unaligned": unaligned,
        "read-only": np.frombuffer(np.arange(1.0, 5.0).tobytes()),
        "big-endian-f8": a.astype(">f8"),
        "big-endian-transposed": a.astype(">f8").T[::-1],
        "big-endian-i8": np.arange(-6, 6).reshape(3, 4).astype(">i8"),
        "big-endian-i8-0d": np.array(-256, dtype=">i8"),
        "big-endian-c16": c.astype(">c16"),
        "complex-reversed": c[::-1, ::-1],
        "int-transposed": np.arange(1, 13).reshape(3, 4).T,
        "fortran-int": np.asfortranarray(np.arange(1, 13).reshape(3, 4)),
        "column-of-matrix": np.arange(1.0, 13.0).reshape(4, 3)[:, 1],
    }


@pytest.mark.parametrize("name, view", list(_strided_views().items()), ids=list(_strided_views()))
def test_layouts_give_coefficients_by_index(name, view, expected_text):
    kind = {"f": "f64", "i": "i64", "c": "c64"}[view.dtype.kind]
    native = np.ascontiguousarray(view).astype(view.dtype.newbyteorder("="))
    assert native.flags.c_contiguous and native.dtype.isnative
    assert str(ExpressionTree(view)) == str(ExpressionTree(native)) == expected_text(native, kind)


@pytest.mark.parametrize(
    "array",
    [np.arange(1, 7).reshape(2, 3), np.arange(1.0, 7.0), np.array([1j, 2]), np.array(4.0)],
    ids=["i64", "f64", "c64", "0-d"],
)
def test_tree_is_independent_of_the_input(array):
    t = ExpressionTree(array)
    before = str(t)
    array[...] = 0
    assert str(t) == before
    assert before.split(", dtype")[0] != "0"


def test_input_is_not_modified():
    # A big-endian, reversed view: neither its bytes, its byte order nor its layout change.
    array = np.arange(1.0, 7.0).reshape(2, 3).astype(">f8")[:, ::-1]
    raw, dtype, strides = array.tobytes(), array.dtype, array.strides
    ExpressionTree(array)
    assert (array.tobytes(), array.dtype, array.strides) == (raw, dtype, strides)


@pytest.mark.cpython_only(reason="needs reference counts (sys.getrefcount)")
def test_construction_releases_its_references(internal_error):
    arrays = [np.arange(6).reshape(2, 3), np.arange(6.0)[::2], np.array([1j]), np.array([1.0], np.longdouble)]
    before = [sys.getrefcount(a) for a in arrays]
    type_refs = sys.getrefcount(ExpressionTree)
    trees = []
    for _ in range(50):
        for i in range(len(arrays)):
            try:
                trees.append(ExpressionTree(arrays[i]))
            except ValueError:
                pass
    assert [sys.getrefcount(a) for a in arrays] == before
    # Every instance holds one reference to its (heap) type and gives it back when destroyed.
    assert sys.getrefcount(ExpressionTree) == type_refs + len(trees)
    del trees
    assert sys.getrefcount(ExpressionTree) == type_refs


def test_destroying_a_tree_frees_its_coefficients(run_python):
    code = textwrap.dedent(
        """
        import gc, resource
        import numpy as np
        from korvex import ExpressionTree
        coefficients = np.zeros(10**7)  # 80 MB
        ExpressionTree(coefficients)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for _ in range(30):
            t = ExpressionTree(coefficients)
            del t
            gc.collect()  # PyPy destroys unreachable objects when its collector runs
        growth_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak
        print(growth_kib < 400 * 1024, growth_kib)
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("True "), result.stdout


def test_system_exit_during_conversion_passes_through(run_python):
    # Printing a pending SystemExit would end the process; it is raised to the caller instead.
    code = textwrap.dedent(
        """
        import numpy as np
        from korvex import ExpressionTree

        class Exits:
            def __array__(self, *args, **kwargs):
                raise SystemExit(3)

        tree = ExpressionTree(np.zeros(2))
        for call in (lambda: ExpressionTree(Exits()), lambda: tree(Exits()), lambda: tree.deriv(Exits())):
            try:
                call()
            except SystemExit as e:
                print('SystemExit', e.code)
            finally:
                print('finally ran')
        """
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "SystemExit 3\nfinally ran\n" * 3
    assert "internal failure" not in result.stderr


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ExpressionTree(), "ExpressionTree.__new__() missing 1 required positional argument: 'vals'"),
        (lambda: ExpressionTree(1, 2), "ExpressionTree.__new__() takes 1 positional arguments but 2 were given"),
        (lambda: ExpressionTree(val=1), "ExpressionTree.__new__() got an unexpected keyword argument 'val'"),
        (lambda: ExpressionTree(1, vals=2), "ExpressionTree.__new__() got multiple values for argument 'vals'"),
        (lambda: ExpressionTree(vals=1, x=2), "ExpressionTree.__new__() got an unexpected keyword argument 'x'"),
    ],
    ids=["missing", "two-positional", "unexpected-keyword", "multiple-values", "extra-keyword"],
)
def test_constructor_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
