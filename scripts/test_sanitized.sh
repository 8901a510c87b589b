#!/usr/bin/env bash
# Build everything with AddressSanitizer and UndefinedBehaviorSanitizer, then
# run the C++ core tests and the pytest suite against the sanitized module.
# Fails on a non-zero exit or on any sanitizer report in the output.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$PWD
BUILD=$ROOT/build/asan

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
  .venv/bin/python -m pip install --quiet ".[test]"
fi
PY=$ROOT/.venv/bin/python
export PATH="$ROOT/.venv/bin:$PATH"
if ! command -v cmake >/dev/null; then
  "$PY" -m pip install --quiet "cmake>=3.20" ninja
fi
GENERATOR=()
if command -v ninja >/dev/null; then GENERATOR=(-G Ninja); fi

cmake -S . -B "$BUILD" "${GENERATOR[@]}" \
  -DKORVEX_SANITIZE=ON -DKORVEX_CORE_TESTS=ON \
  -DPython_EXECUTABLE="$PY" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD"

# The sanitized module goes alone into a fresh directory placed first on the
# import path, ahead of the release build installed in the venv.
rm -rf "$BUILD/pythonpath"
mkdir -p "$BUILD/pythonpath"
cp "$BUILD"/korvex*.so "$BUILD/pythonpath/"

LOG=$BUILD/test.log

# Runs in the subshell of the pipeline below, so the sanitizer environment
# reaches the tests (and any subprocess they start) but not tee or grep.
# Steps are chained with && because errexit does not apply inside a pipeline
# that is followed by ||.
run_sanitized() {
  # Python itself is not instrumented: the ASan runtime must be loaded first,
  # and libstdc++ must be there from the start so that ASan's __cxa_throw
  # interceptor finds the real function.
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
  export LD_PRELOAD
  export PYTHONMALLOC=malloc
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=0:halt_on_error=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  export PYTHONPATH="$BUILD/pythonpath"
  export PYTHONSAFEPATH=1
  export PYTHONUNBUFFERED=1

  echo "== C++ core tests (sanitized)" &&
  "$BUILD/korvex_core_tests" &&
  echo "== pytest (sanitized)" &&
  "$PY" - "$BUILD/pythonpath" <<'PYEOF' &&
import os, sys, korvex
print("testing", korvex.__file__)
if os.path.dirname(os.path.realpath(korvex.__file__)) != os.path.realpath(sys.argv[1]):
    sys.exit("korvex was not imported from the sanitized build")
PYEOF
  # -v names each test before it runs, so a sanitizer abort shows which one.
  # --capture=sys leaves file descriptor 2 alone: the sanitizers write their
  # reports there, and with fd-level capture a report would vanish together
  # with the aborted process.
  "$PY" -m pytest -v --capture=sys tests &&
  echo "== fuzz of the pickle loader and the constructor (sanitized)" &&
  bash scripts/fuzz_pickle.sh "$PY"
}

status=0
run_sanitized 2>&1 | tee "$LOG" || status=$?

if grep -q -E "ERROR: AddressSanitizer|runtime error:" "$LOG"; then
  echo "sanitizer report found (see $LOG)" >&2
  status=1
fi
exit "$status"
