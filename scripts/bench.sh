#!/usr/bin/env bash
# Run every benchmarks/bench_*.py against korvex installed in .venv.
#
#   bash scripts/bench.sh               every benchmark in full (under 15 minutes on 2 cores)
#   bash scripts/bench.sh --quick       each benchmark's main lines (under 3 minutes on 2 cores)
#   bash scripts/bench.sh --reinstall   build and install korvex first even if it looks current
#
# Other arguments (--quick, --repeat N) go to each benchmark script. korvex is built and installed
# the way scripts/test.sh does it, incrementally (scripts/lib.sh), and only
# when it is missing from .venv, when a source file is newer than the installed module, or when
# the benchmarks' references (SciPy, numba, symengine: the `bench` extra) are missing.
# Exits non-zero if a benchmark fails, i.e. if one of its results disagrees with the reference;
# a missed performance goal is only reported.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

REINSTALL=0
ARGS=()
for arg in "$@"; do
  if [[ $arg == --reinstall ]]; then REINSTALL=1; else ARGS+=("$arg"); fi
done

source scripts/lib.sh
korvex_venv
# Keep the current directory off sys.path: korvex must come from the venv's site-packages. Output
# unbuffered, so that each benchmark's lines show as they come.
export PYTHONSAFEPATH=1 PYTHONUNBUFFERED=1

installed=$("$PY" -c 'import korvex, numpy, scipy, numba, symengine; print(korvex.__file__)' 2>/dev/null || true)
if [[ $REINSTALL == 1 || -z $installed ]] \
   || [[ -n $(find src CMakeLists.txt pyproject.toml -newer "$installed" -print -quit) ]]; then
  korvex_install bench
else
  echo "== korvex in .venv is current: $installed"
fi

benches=(benchmarks/bench_*.py)
total=${#benches[@]}
status=0
summary=()
start_all=$SECONDS
i=0
for bench in "${benches[@]}"; do
  i=$((i + 1))
  echo
  echo "== [$i/$total] $bench${ARGS[*]+ ${ARGS[*]}} (at $(date +%H:%M:%S), $(( (SECONDS - start_all) / 60 ))m$(( (SECONDS - start_all) % 60 ))s in)"
  start=$SECONDS
  if "$PY" "$bench" ${ARGS[@]+"${ARGS[@]}"}; then result=ok; else result=FAILED; status=1; fi
  summary+=("$(printf '%-42s %-6s %4ds' "$bench" "$result" $((SECONDS - start)))")
done

echo
echo "== summary ($(( (SECONDS - start_all) / 60 ))m$(( (SECONDS - start_all) % 60 ))s)"
printf '%s\n' "${summary[@]}"
exit $status
