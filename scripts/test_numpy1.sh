#!/usr/bin/env bash
# The module is built against NumPy 2 headers and must also run on NumPy 1.x: build one wheel
# with the regular build, install it beside NumPy 1.x in a separate environment and run pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
rm -rf build/wheel
.venv/bin/python -m pip wheel --quiet --no-deps . -w build/wheel

if [[ ! -x .venv-numpy1/bin/python ]]; then
  python3 -m venv .venv-numpy1
fi
PY=$ROOT/.venv-numpy1/bin/python
"$PY" -m pip install --quiet "numpy>=1.23,<2" pytest hypothesis sympy
"$PY" -m pip install --quiet --force-reinstall --no-deps build/wheel/korvex-*.whl

export PYTHONSAFEPATH=1
"$PY" -c "import numpy, korvex; print('testing', korvex.__file__, 'with NumPy', numpy.__version__)"
"$PY" -m pytest -q tests
