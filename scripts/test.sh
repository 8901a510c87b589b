#!/usr/bin/env bash
# Build everything and run all tests: the C++ core tests, then pytest against
# the installed extension module.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
PY=$ROOT/.venv/bin/python
export PATH="$ROOT/.venv/bin:$PATH"

# A normal (non-editable) install: builds the extension from this tree.
"$PY" -m pip install --quiet ".[test]"

# CMake and Ninja come with the machine; install them into the venv if not.
if ! command -v cmake >/dev/null; then
  "$PY" -m pip install --quiet "cmake>=3.20" ninja
fi
GENERATOR=()
if command -v ninja >/dev/null; then GENERATOR=(-G Ninja); fi

echo "== C++ core tests"
cmake -S . -B build/core-tests "${GENERATOR[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DKORVEX_CORE_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build build/core-tests --target korvex_core_tests
build/core-tests/korvex_core_tests

echo "== pytest"
# PYTHONSAFEPATH keeps the current directory off sys.path, so the module comes
# from the venv's site-packages and never from a build artefact in the tree.
export PYTHONSAFEPATH=1
"$PY" - <<'PYEOF'
import sys, sysconfig, korvex
site = sysconfig.get_paths()["platlib"]
print("testing", korvex.__file__)
if not korvex.__file__.startswith(site):
    sys.exit(f"korvex was not imported from {site}")
PYEOF
"$PY" -m pytest -q tests
