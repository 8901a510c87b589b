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
source scripts/lib.sh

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

korvex_venv .venv-pypy pypy3
"$PY" -m pip install --quiet --upgrade pip
"$PY" -m pip install --quiet "numpy==2.0.2" pytest hypothesis sympy

# Built against the NumPy installed above (no isolated build environment), like any extension
# installed into this venv, linking the core library of build/release.
korvex_install

echo "== pytest on PyPy"
korvex_check_import
if [[ $("$PY" -c 'import platform; print(platform.python_implementation())') != PyPy ]]; then
  echo "the interpreter of .venv-pypy is not PyPy" >&2
  exit 1
fi
korvex_pytest -rs
