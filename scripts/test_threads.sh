#!/usr/bin/env bash
# Build the C++ core tests with ThreadSanitizer and run them: once with every processor this
# process may use, and once pinned to a single processor (where the worker pool has no workers
# and every map runs on the calling thread), when taskset is available.
# Fails on a non-zero exit or on any ThreadSanitizer report in the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build/tsan

PY=$(command -v python3)
if [[ -x .venv/bin/python ]]; then
  PY=$ROOT/.venv/bin/python
  export PATH="$ROOT/.venv/bin:$PATH"
fi
if ! command -v cmake >/dev/null; then
  "$PY" -m pip install --quiet "cmake>=3.20" ninja
fi
GENERATOR=()
if command -v ninja >/dev/null; then GENERATOR=(-G Ninja); fi

# The resolvers GCC generates for target_clones run while the program is relocated, before the
# ThreadSanitizer runtime is initialised, and crash in their instrumented function entry. Without
# entry/exit instrumentation a report still names both racing accesses, with shorter stacks.
TSAN_FLAGS="-fsanitize=thread --param=tsan-instrument-func-entry-exit=0 -g -fno-omit-frame-pointer"
cmake -S . -B "$BUILD" "${GENERATOR[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEX_CORE_TESTS=ON \
  -DCMAKE_CXX_FLAGS="$TSAN_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$TSAN_FLAGS" \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j2 --target korvex_core_tests

LOG=$BUILD/test.log
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

run_tests() {
  echo "== C++ core tests (ThreadSanitizer)" &&
  "$BUILD/korvex_core_tests" &&
  if command -v taskset >/dev/null; then
    echo "== C++ core tests (ThreadSanitizer, one processor: taskset -c 0)" &&
    taskset -c 0 "$BUILD/korvex_core_tests"
  else
    echo "taskset not found: skipped the run on one processor"
  fi
}

status=0
run_tests 2>&1 | tee "$LOG" || status=$?

if grep -q -E "WARNING: ThreadSanitizer|ERROR: ThreadSanitizer|ThreadSanitizer:" "$LOG"; then
  echo "ThreadSanitizer report found (see $LOG)" >&2
  status=1
fi
exit "$status"
