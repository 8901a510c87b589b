"""Binding to NumPy's C API on first need: failures, retries and the diagnostic line.

Each case runs in a fresh interpreter, since the binding is made once per process."""

import re
import textwrap

import pytest

# A diagnostic line names a source file and a line number.
LOCATION = re.compile(r"[\w./\\-]+\.\w+:\d+")


def _check(result, stdout):
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout == stdout


def _diagnostics(stderr, message, count):
    """Each failure wrote one line with its message and the source location."""
    lines = [line for line in stderr.splitlines() if message in line]
    assert len(lines) == count, stderr
    for line in lines:
        assert LOCATION.search(line), line


def test_numpy_cannot_be_imported(run_python):
    code = textwrap.dedent(
        """
        import sys
        sys.modules['numpy'] = None  # any import of numpy now fails
        import korvex
        from korvex import ExpressionTree

        def internal_failure(call):
            try:
                call()
            except Exception as e:
                raise SystemExit(f'caught by except Exception: {e!r}')
            except BaseException as e:
                assert type(e).__name__ == 'InternalError' and type(e).__module__ == 'korvex', repr(e)
                return str(e)
            raise SystemExit('no failure')

        # What needs no NumPy works.
        t = ExpressionTree.one(2)
        print(str(t), t.dimension, str(ExpressionTree.zero(dimension=0)))
        # What needs it fails, and the next call tries again.
        print(internal_failure(lambda: ExpressionTree([1])))
        print(internal_failure(lambda: t.shape))
        print(internal_failure(lambda: t.drop_params([0])))
        del sys.modules['numpy']
        print(str(ExpressionTree([1, 2])), t.shape.tolist())
        """
    )
    result = run_python(code)
    _check(
        result,
        "1, dtype = f64 2 0, dtype = f64\n"
        "Failed to import numpy module\n"
        "Failed to import numpy module\n"
        "Failed to import numpy module\n"
        "1 + 2x₁¹, dtype = i64 [1, 1]\n",
    )
    _diagnostics(result.stderr, "Failed to import numpy module", 3)


@pytest.fixture(
    params=[
        # No capsule at all: the attribute lookup fails.
        ("_SOMETHING_ELSE = 1\n", "AttributeError", "_ARRAY_API"),
        # Something else under the capsule's name: NumPy's import function sets the error from C, as
        # a class and a message that become an exception only when it is normalised.
        ("_ARRAY_API = 1\n", "RuntimeError", "_ARRAY_API is not PyCapsule object"),
    ],
    ids=["missing", "not a capsule"],
)
def fake_numpy(request, tmp_path):
    """A package named numpy whose multiarray module has no _ARRAY_API capsule, and the type and
    (part of) the message of the error that NumPy's import function raises for it."""
    module, cause_type, cause_text = request.param
    package = tmp_path / "numpy"
    (package / "_core").mkdir(parents=True)
    (package / "__init__.py").write_text("FAKE = True\n")
    (package / "_core" / "__init__.py").write_text("")
    (package / "_core" / "_multiarray_umath.py").write_text(module)
    return tmp_path, cause_type, cause_text


def test_numpy_without_capsule_api(run_python, fake_numpy):
    path, cause_type, cause_text = fake_numpy
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(path)!r})
        import numpy
        assert numpy.FAKE
        from korvex import ExpressionTree
        try:
            ExpressionTree([1])
        except Exception as e:
            raise SystemExit(f'caught by except Exception: {{e!r}}')
        except BaseException as e:
            assert type(e).__name__ == 'InternalError', repr(e)
            # NumPy's error is kept as the cause.
            assert type(e.__cause__).__name__ == {cause_type!r}, repr(e.__cause__)
            assert {cause_text!r} in str(e.__cause__), repr(e.__cause__)
            print(e)
        # Take the fake away: the lookup is tried again and now succeeds.
        sys.path.remove({str(path)!r})
        for name in [m for m in sys.modules if m == 'numpy' or m.startswith('numpy.')]:
            del sys.modules[name]
        print(ExpressionTree([1.5]))
        import numpy
        assert not hasattr(numpy, 'FAKE')
        print(ExpressionTree(numpy.arange(3)).shape.tolist())
        """
    )
    result = run_python(code)
    _check(result, "Failed to get numpy capsule API\n1.5, dtype = f64\n[3]\n")
    _diagnostics(result.stderr, "Failed to get numpy capsule API", 1)


def test_first_use_emits_no_warnings(run_python):
    # Binding goes through NumPy's current module layout, without deprecation warnings.
    code = textwrap.dedent(
        """
        from korvex import ExpressionTree
        t = ExpressionTree([[1.0, 2.0]])
        print(t, t.shape.tolist())
        """
    )
    _check(run_python(code, "-W", "error"), "1 + 2x₂¹, dtype = f64 [1, 2]\n")
