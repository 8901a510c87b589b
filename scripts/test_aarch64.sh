#!/usr/bin/env bash
# The core on processors other than this one, under qemu-user:
#   1. the copy of the kernels that KORVEX_ISA forces, on this processor; the x86-64 core tests on a
#      processor without AVX-512 (qemu's Haswell model: AVX2) and on one without AVX2 (Nehalem: the
#      baseline), so that the choice of kernel copies itself runs where the wider copies are
#      missing, and each model runs the copy it should;
#   2. the core built for aarch64 with Debian's cross compiler (g++-aarch64-linux-gnu), with no
#      fused multiply-add in it, and its core tests under qemu-aarch64: among them the digest of a
#      fixed table of evaluations and expansions, pinned from x86-64, so that aarch64 gives the same
#      bits.
# It installs the cross compiler and qemu-user from Debian's packages when they are missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh

# ---- what it needs -------------------------------------------------------------------------------
if ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null ||
   ! command -v qemu-x86_64 >/dev/null; then
  echo "== installing g++-aarch64-linux-gnu and qemu-user"
  sudo=()
  if [[ $(id -u) != 0 ]]; then sudo=(sudo); fi
  ${sudo[@]+"${sudo[@]}"} apt-get update -qq
  DEBIAN_FRONTEND=noninteractive ${sudo[@]+"${sudo[@]}"} apt-get install -y -qq g++-aarch64-linux-gnu qemu-user >/dev/null
fi

# The core tests of the tree KORVEX_RELEASE through KORVEX_EMULATOR, but "pool after fork": under
# qemu-user a child forked while the pool's threads run trips qemu's own assertions on its CPU
# state (an emulator fault, not one of the pool: the test passes natively and under the
# sanitizers), and the child dies. The full log is in LOG; the lines of the kernel copies and the
# summary are shown.
run_core_tests() {
  local log=$1
  local -a names
  mapfile -t names < <(korvex_run "$KORVEX_RELEASE/korvex_core_tests" --list 2>/dev/null | grep -vx "pool after fork")
  if korvex_run "$KORVEX_RELEASE/korvex_core_tests" "${names[@]}" >"$log" 2>&1; then
    grep -E '^kernel copies|passed' "$log"
  else
    grep -v "TCG doesn't support" "$log" | tail -n 40 >&2
    echo "core tests failed under '$KORVEX_EMULATOR' (full log: ${log#"$KORVEX_ROOT"/})" >&2
    return 1
  fi
}

korvex_venv
korvex_tools

# ---- x86-64 processors without AVX-512 and without AVX2 ------------------------------------------
korvex_core korvex_core_tests
echo "== the copy that KORVEX_ISA asks for, on this processor"
# The test checks that the copy chosen at first use is the one the variable picks.
for request in baseline avx2 avx512 neon; do
  KORVEX_ISA=$request "$KORVEX_RELEASE/korvex_core_tests" "kernel copies: choice" | grep -E '^kernel copies|passed'
done
for model in Haswell:avx2 Nehalem:baseline; do
  cpu=${model%%:*} want=${model#*:}
  echo "== the core tests on qemu's $cpu processor (no AVX-512$([[ $want == baseline ]] && echo ", no AVX2"))"
  KORVEX_EMULATOR="qemu-x86_64 -cpu $cpu"
  log=$KORVEX_RELEASE/core-tests-$cpu.log
  (unset KORVEX_ISA; run_core_tests "$log")
  # The copy chosen with nothing asked for is the best this model offers.
  if ! grep -q "KORVEX_ISA=(unset) runs $want\$" "$log"; then
    echo "on $cpu the kernels did not run the $want copy" >&2
    exit 1
  fi
done
unset KORVEX_EMULATOR

# ---- aarch64 ------------------------------------------------------------------------------------
korvex_cross aarch64-linux-gnu
# The kernel benchmark too (built, not run), so that it keeps compiling for aarch64.
korvex_core korvex_core_tests korvex_bench_kernel

echo "== no fused multiply-add in the aarch64 core"
# As on x86-64 (scripts/test.sh): products and sums are rounded separately; a fused instruction
# anywhere in the core (fmla, fmls, fmadd, fmsub, fnmadd, fnmsub, fcmla) is a change of results.
if aarch64-linux-gnu-objdump -d --no-show-raw-insn "$KORVEX_RELEASE/libkorvex_core.a" |
    grep -E '\s(fmla|fmls|fmadd|fmsub|fnmadd|fnmsub|fcmla)\s' | head -5 | grep .; then
  echo "fused multiply-add instructions found in the aarch64 core" >&2
  exit 1
fi

echo "== the core tests on qemu-aarch64"
run_core_tests "$KORVEX_RELEASE/core-tests.log"
