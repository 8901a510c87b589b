#!/usr/bin/env bash
# Build everything with AddressSanitizer and UndefinedBehaviorSanitizer in one tree, build/asan (the
# core library once, for the module and the core tests), then run the C++ core tests, the pytest
# suite and a fuzz of the pickle loader against that build.
# Fails on a non-zero exit or on any sanitizer report in the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
BUILD=$KORVEX_ROOT/build/asan

# The tests' requirements in .venv; the module under test is the sanitized one, built here.
korvex_venv
mapfile -t reqs < <(korvex_requirements run:test)
"$PY" -m pip install --quiet "${reqs[@]}"
korvex_build_requirements  # NumPy's headers, as the regular build has them

korvex_configure "$BUILD" RelWithDebInfo \
  -DKORVEX_SANITIZE=address -DKORVEX_CORE_TESTS=ON -DPython_EXECUTABLE="$PY"
cmake --build "$BUILD"

# The sanitized module goes alone into a fresh directory placed first on the import path, ahead of
# any build installed in the venv.
rm -rf "$BUILD/pythonpath"
mkdir -p "$BUILD/pythonpath"
cp "$BUILD"/korvex*.so "$BUILD/pythonpath/"

LOG=$BUILD/test.log

# Runs in the subshell of the pipeline below, so the sanitizer environment reaches the tests (and
# any subprocess they start) but not tee. Steps are chained with && because errexit does not apply
# inside a pipeline that is followed by ||.
run_sanitized() {
  korvex_sanitizer_env address &&
  export PYTHONPATH="$BUILD/pythonpath" PYTHONUNBUFFERED=1 &&
  echo "== C++ core tests (sanitized)" &&
  korvex_run "$BUILD/korvex_core_tests" &&
  echo "== pytest (sanitized)" &&
  korvex_check_import "$BUILD/pythonpath" &&
  # -v names each test before it runs, so a sanitizer abort shows which one. --capture=sys leaves
  # file descriptor 2 alone: the sanitizers write their reports there, and with fd-level capture a
  # report would vanish together with the aborted process.
  korvex_pytest -v --capture=sys &&
  echo "== fuzz of the pickle loader and the constructor (sanitized)" &&
  bash scripts/fuzz_pickle.sh "$PY"
}

status=0
run_sanitized 2>&1 | tee "$LOG" || status=$?
korvex_scan_log "$LOG" || status=1
exit "$status"
