#!/usr/bin/env bash
# Build everything and run all tests: the C++ core tests, then pytest against
# the installed extension module.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

# A normal (non-editable) install: builds the extension from this tree, incrementally (see
# scripts/venv.sh).
source scripts/venv.sh
korvex_venv
korvex_install test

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

echo "== no fused multiply-add in the module"
# Results are defined by separately rounded products and sums. -ffp-contract=off keeps GCC from
# fusing them, except in patterns it recognises on its own (it has fused complex multiply-adds in
# AVX-512 code); any fused instruction in the module is a change of results.
SO=$(PYTHONSAFEPATH=1 "$PY" -c "import korvex; print(korvex.__file__)")
if command -v objdump >/dev/null; then
  if objdump -d --no-show-raw-insn "$SO" | grep -E '\s(v?f(n)?m(add|sub)[a-z0-9]*)\s' | head -5 | grep .; then
    echo "fused multiply-add instructions found in $SO" >&2
    exit 1
  fi
else
  echo "objdump not found; skipped"
fi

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
