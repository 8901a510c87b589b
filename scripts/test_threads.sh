#!/usr/bin/env bash
# Build the C++ core tests with ThreadSanitizer in build/tsan (the core alone, without Python) and
# run them: once with every processor this process may use, and once pinned to a single processor
# (where the worker pool has no workers and every map runs on the calling thread), when taskset is
# available. Fails on a non-zero exit or on any ThreadSanitizer report in the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
BUILD=$KORVEX_ROOT/build/tsan

korvex_venv  # CMake and Ninja come from there when the machine has none
korvex_configure "$BUILD" RelWithDebInfo -DKORVEX_SANITIZE=thread -DKORVEX_MODULE=OFF -DKORVEX_CORE_TESTS=ON
cmake --build "$BUILD" --target korvex_core_tests

LOG=$BUILD/test.log

run_tests() {
  korvex_sanitizer_env thread &&
  echo "== C++ core tests (ThreadSanitizer)" &&
  korvex_run "$BUILD/korvex_core_tests" &&
  if command -v taskset >/dev/null; then
    echo "== C++ core tests (ThreadSanitizer, one processor: taskset -c 0)" &&
    korvex_run taskset -c 0 "$BUILD/korvex_core_tests"
  else
    echo "taskset not found: skipped the run on one processor"
  fi
}

status=0
run_tests 2>&1 | tee "$LOG" || status=$?
korvex_scan_log "$LOG" || status=1
exit "$status"
