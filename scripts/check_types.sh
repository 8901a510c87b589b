#!/usr/bin/env bash
# Check korvex's type information: the stubs installed beside the module (korvex-stubs/), read the
# way a user's type checker reads them from an installed korvex.
#   1. stubtest holds every name and signature of the stubs against the built module
#      (scripts/stubtest_allowlist.txt lists, with reasons, what it cannot see);
#   2. mypy --strict checks examples/typed_usage.py and tests/typing_cases.py (types inferred for
#      every operation, and the misuses the stubs must reject), and with --check-untyped-defs the
#      other examples;
#   3. examples/typed_usage.py runs.
# korvex is installed into .venv as scripts/test.sh does it (incremental build); mypy is installed
# there at the version below.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
korvex_venv
korvex_install test
"$PY" -m pip install --quiet "mypy==2.4.1"

# The module and its stubs come from .venv's site-packages, never from the working tree.
export PYTHONSAFEPATH=1

echo "== stubtest"
"$PY" -m mypy.stubtest korvex --allowlist scripts/stubtest_allowlist.txt

echo "== mypy --strict"
"$PY" -m mypy --strict examples/typed_usage.py tests/typing_cases.py

echo "== mypy --check-untyped-defs, the other examples"
others=()
for example in examples/*.py; do
  [[ $example == examples/typed_usage.py ]] || others+=("$example")
done
if (( ${#others[@]} )); then
  "$PY" -m mypy --check-untyped-defs "${others[@]}"
fi

echo "== examples/typed_usage.py"
"$PY" examples/typed_usage.py
