"""Shared fixtures: the reference text form, the internal-failure exception class, and a way to
run code in a fresh interpreter."""

import os
import platform
import subprocess
import sys

import pytest

import korvex
from korvex import ExpressionTree
from reference import tree_text


def pytest_collection_modifyitems(config, items):
    """Skips the tests marked cpython_only(reason=...) on other interpreters (PyPy): they rely on
    what only CPython offers, as the reason says."""
    if platform.python_implementation() == "CPython":
        return
    for item in items:
        marker = item.get_closest_marker("cpython_only")
        if marker is not None:
            reason = marker.kwargs.get("reason") or (marker.args[0] if marker.args else "")
            item.add_marker(pytest.mark.skip(reason=f"CPython only: {reason}" if reason else "CPython only"))


@pytest.fixture(scope="session")
def expected_text():
    return tree_text


class _Unconvertible:
    """A value NumPy cannot convert to an array: asked for one, it raises ValueError."""

    def __array__(self, *args, **kwargs):
        raise ValueError("cannot be converted to an array")


@pytest.fixture(scope="session")
def unconvertible():
    """A value NumPy refuses to convert, the same way on every NumPy korvex supports (a ragged list
    is not one: NumPy before 1.24 makes an object array of it)."""
    return _Unconvertible()


@pytest.fixture(scope="session")
def internal_error(unconvertible):
    """The internal-failure exception class, provoked once by a value NumPy cannot convert."""
    try:
        ExpressionTree(unconvertible)
    except Exception as e:  # pragma: no cover - reported by the assertion below
        pytest.fail(f"an internal failure was caught by 'except Exception': {e!r}")
    except BaseException as e:
        cls = type(e)
    else:
        pytest.fail("a value NumPy cannot convert was accepted")
    assert cls is korvex.InternalError
    assert cls.__name__ == "InternalError"
    assert cls.__module__ == "korvex"
    assert cls.__bases__ == (BaseException,)
    return cls


def _run_python(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter with this process's environment (so the same korvex)."""
    return subprocess.run(
        [sys.executable, *args, "-c", code],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ),
    )


@pytest.fixture(scope="session")
def run_python():
    return _run_python


def memory_limit(gib):
    """Python source that limits the address space of the interpreter running it to `gib` GiB beyond
    what it maps already (so that a sanitizer's reserved shadow memory does not count)."""
    return (
        "import resource\n"
        "with open('/proc/self/statm') as _statm:\n"
        "    _size = int(_statm.read().split()[0]) * resource.getpagesize()\n"
        f"resource.setrlimit(resource.RLIMIT_AS, (_size + ({gib} << 30), _size + ({gib} << 30)))\n"
    )
