#!/usr/bin/env bash
# Fuzz korvex._restore (what pickle calls to rebuild a tree) and the ExpressionTree constructor
# with tests/fuzz/fuzz_pickle.py: 100000 inputs by default, zero crashes allowed. Builds nothing:
# it runs against whatever korvex the given python imports.
#
#   bash scripts/fuzz_pickle.sh [PYTHON]            # PYTHON, else $KORVEX_FUZZ_PYTHON, else .venv/bin/python
#   bash scripts/fuzz_pickle.sh --asan [BUILD] [PYTHON]
#
# From inside scripts/test_sanitized.sh's run_sanitized (whose environment already preloads the
# sanitizer runtime and puts the sanitized module first on PYTHONPATH), call it as
#   bash scripts/fuzz_pickle.sh "$PY"
# and that script's check of its log catches any sanitizer report. With --asan this script sets up
# the same environment itself for the build in BUILD (default build/asan, made by
# scripts/test_sanitized.sh) and checks its own output for sanitizer reports.
#
# KORVEX_FUZZ_EXAMPLES sets the number of inputs (default 100000), KORVEX_FUZZ_SEED the seed of
# the first batch (default 0). A crash names the batch's seed on the line before it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
ROOT=$KORVEX_ROOT

ASAN_BUILD=
if [[ "${1:-}" == "--asan" ]]; then
  shift
  ASAN_BUILD=$ROOT/build/asan
  if [[ $# -gt 0 && -d "$1" ]]; then ASAN_BUILD=$(cd "$1" && pwd); shift; fi
fi
PY=${1:-${KORVEX_FUZZ_PYTHON:-$ROOT/.venv/bin/python}}
EXAMPLES=${KORVEX_FUZZ_EXAMPLES:-100000}
SEED=${KORVEX_FUZZ_SEED:-0}

if [[ -n "$ASAN_BUILD" ]]; then
  if ! ls "$ASAN_BUILD"/pythonpath/korvex*.so >/dev/null 2>&1; then
    echo "no sanitized module in $ASAN_BUILD/pythonpath: run scripts/test_sanitized.sh first" >&2
    exit 2
  fi
  # As scripts/test_sanitized.sh runs pytest.
  korvex_sanitizer_env address
  export PYTHONPATH="$ASAN_BUILD/pythonpath"
fi
export PYTHONSAFEPATH=1
export PYTHONUNBUFFERED=1

# NumPy prints its own error each time it cannot read a ragged list (the constructor then fails
# cleanly); those two lines are dropped, everything else on stderr is kept.
filter_numpy_noise() {
  grep -v -E '^(ValueError: setting an array element with a sequence\. .*inhomogeneous.*|korvex: internal failure: Python API call failed \(.*)$' || true
}

LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
status=0
"$PY" tests/fuzz/fuzz_pickle.py --examples "$EXAMPLES" --seed "$SEED" \
  2> >(filter_numpy_noise | tee "$LOG" >&2) || status=$?
wait  # for the filter to finish writing

if [[ -n "$ASAN_BUILD" ]]; then korvex_scan_log "$LOG" || status=1; fi
exit "$status"
