#!/usr/bin/env bash
# Run every benchmarks/bench_*.py against korvex installed in .venv.
#
# korvex (with NumPy, SciPy, numba and symengine, the references) is installed into .venv as scripts/test.sh does it,
# when it is missing there or when a source file is newer than the installed module; pass
# --reinstall to install it regardless. Other arguments go to each benchmark script.
# Exits non-zero if a benchmark fails, i.e. if one of its results disagrees with the reference;
# a missed performance goal is only reported.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD

REINSTALL=0
ARGS=()
for arg in "$@"; do
  if [[ $arg == --reinstall ]]; then REINSTALL=1; else ARGS+=("$arg"); fi
done

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
PY=$ROOT/.venv/bin/python
# Keep the current directory off sys.path: korvex must come from the venv's site-packages.
export PYTHONSAFEPATH=1

installed=$("$PY" -c 'import korvex, numpy, scipy, numba, symengine; print(korvex.__file__)' 2>/dev/null || true)
if [[ $REINSTALL == 1 || -z $installed ]] \
   || [[ -n $(find src CMakeLists.txt pyproject.toml -newer "$installed" -print -quit) ]]; then
  echo "== installing korvex into .venv"
  "$PY" -m pip install --quiet ".[test,bench]"
fi

status=0
for bench in benchmarks/bench_*.py; do
  echo "== $bench"
  "$PY" "$bench" ${ARGS[@]+"${ARGS[@]}"} || status=1
done
exit $status
