#!/usr/bin/env bash
# Build everything and run all tests: the C++ core tests, then pytest against the installed
# extension module. One Release build tree, build/release, compiles the core library once for both:
# the core tests and the kernel benchmark (built, not run, so that it keeps compiling) link it
# there, and the module built for .venv links the same library. The core tests alone, or some of
# them, after a first run: build/release/korvex_core_tests [--list] [NAME...].
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh

korvex_venv
korvex_install test

echo "== C++ core tests and the kernel benchmark (build/release)"
cmake --build "$KORVEX_RELEASE" --target korvex_core_tests korvex_bench_kernel
korvex_run "$KORVEX_RELEASE/korvex_core_tests"

echo "== no fused multiply-add in the module"
# Results are defined by separately rounded products and sums. -ffp-contract=off keeps GCC from
# fusing them, except in patterns it recognises on its own (it has fused complex multiply-adds in
# AVX-512 code); any fused instruction in the module is a change of results.
SO=$(cd / && PYTHONSAFEPATH=1 "$PY" -c "import korvex; print(korvex.__file__)")
if command -v objdump >/dev/null; then
  if objdump -d --no-show-raw-insn "$SO" | grep -E '\s(v?f(n)?m(add|sub)[a-z0-9]*)\s' | head -5 | grep .; then
    echo "fused multiply-add instructions found in $SO" >&2
    exit 1
  fi
else
  echo "objdump not found; skipped"
fi

echo "== pytest"
korvex_check_import
korvex_pytest
