#!/usr/bin/env bash
# Build korvex for PyPy (Debian's pypy3, Python 3.9) with NumPy 2.0.2 and run the test suite on it.
# Installs what it needs itself, so it runs on a fresh machine (as root): pypy3 with its headers
# and venv module from apt, then a venv .venv-pypy with NumPy, pytest, hypothesis and sympy.
# SciPy and Dask are left out (no SciPy wheel for PyPy); the tests that want them skip.
# Tests that rely on what only CPython offers (reference counts, gc.is_tracked, method docstrings,
# non-subclassable types, sched_getaffinity, ...) carry the cpython_only marker and skip here,
# each with its reason in the summary.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
VENV=$ROOT/.venv-pypy

# pypy3 with its C headers (pypy3-dev) and its venv module (pypy3-venv).
pypy_ready() {
  command -v pypy3 >/dev/null &&
    pypy3 -c 'import sys, sysconfig, os, venv, ensurepip
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' 2>/dev/null
}
if ! pypy_ready; then
  echo "== installing pypy3"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq pypy3 pypy3-dev pypy3-venv >/dev/null
fi
pypy3 --version

if [[ ! -x $VENV/bin/python ]]; then
  pypy3 -m venv "$VENV"
fi
PY=$VENV/bin/python
export PATH="$VENV/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1

"$PY" -m pip install --quiet --upgrade pip
"$PY" -m pip install --quiet "numpy==2.0.2" pytest hypothesis sympy "scikit-build-core>=0.10"
# CMake and Ninja come with the machine; install them into the venv if not.
if ! command -v cmake >/dev/null; then
  "$PY" -m pip install --quiet "cmake>=3.20" ninja
fi

echo "== building korvex for PyPy"
# Built against the NumPy installed above (no isolated build environment), like any extension
# installed into this venv.
"$PY" -m pip install --quiet --no-build-isolation --no-deps --force-reinstall .

echo "== pytest on PyPy"
# PyPy 3.9 has no PYTHONSAFEPATH; the pytest script puts its own directory first on sys.path, and
# the tree has no built module in it, so korvex comes from the venv (checked here).
"$PY" - <<'PYEOF'
import platform, sys, sysconfig, numpy, korvex
site = sysconfig.get_paths()["platlib"]
print("testing", korvex.__file__, "on", platform.python_implementation(), platform.python_version(),
      "with NumPy", numpy.__version__)
if platform.python_implementation() != "PyPy":
    sys.exit("the interpreter is not PyPy")
if not korvex.__file__.startswith(site):
    sys.exit(f"korvex was not imported from {site}")
PYEOF
"$VENV/bin/pytest" -q -rs tests
