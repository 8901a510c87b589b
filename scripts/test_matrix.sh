#!/usr/bin/env bash
# The pytest suite on every CPython version korvex claims (the "Programming Language :: Python ::
# 3.X" classifiers of pyproject.toml, whose lowest must be requires-python's floor), each with the
# newest NumPy pip finds for it; then on the lowest NumPy korvex claims (its dependency's floor,
# newest patch release) and on the newest NumPy 1.x; then checks that pip refuses the Python just
# below the floor with a clear message.
#
#   bash scripts/test_matrix.sh                   all of it
#   bash scripts/test_matrix.sh --numpy1          the two NumPy 1.x entries only (scripts/test_numpy1.sh)
#   bash scripts/test_matrix.sh ENTRY...          only these: X.Y (that CPython, newest NumPy) or
#                                                 X.Y:REQUIREMENT (that CPython with NumPy as pip
#                                                 resolves REQUIREMENT, e.g. "3.11:numpy==1.23.*")
#
# One wheel per interpreter: built in .venv-matrix/X.Y (the build requirements and the newest NumPy)
# into build/matrix/X.Y/, linking the core library of build/release, and installed into every
# environment of that interpreter (.venv-matrix/X.Y, .venv-matrix/X.Y-<NumPy requirement>). A
# version missing from the machine is installed if pyenv (or apt) can, and is a failure otherwise.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
start_all=$SECONDS

# The claims, read with the machine's python3.
korvex_venv
claims=$("$PY" - <<'PYEOF'
import re
try:
    import tomllib
except ModuleNotFoundError:
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)["project"]
versions = sorted(
    (tuple(map(int, m.groups())) for c in project["classifiers"]
     if (m := re.fullmatch(r"Programming Language :: Python :: (\d+)\.(\d+)", c))))
floor = re.fullmatch(r">=\s*(\d+)\.(\d+)", project["requires-python"])
numpy = [re.fullmatch(r"numpy\s*>=\s*(\d+\.\d+)", d) for d in project["dependencies"]]
numpy = [m.group(1) for m in numpy if m]
if not versions or not floor or len(numpy) != 1:
    raise SystemExit("pyproject.toml: expected version classifiers, requires-python '>=X.Y' and 'numpy>=X.Y'")
if versions[0] != tuple(map(int, floor.groups())):
    raise SystemExit(f"requires-python {project['requires-python']!r} is not the lowest classifier {versions[0]}")
print(" ".join(f"{a}.{b}" for a, b in versions))
print(f"{versions[0][0]}.{versions[0][1] - 1}")
print(numpy[0])
PYEOF
)
{ read -r -a CLAIMED; read -r BELOW_FLOOR; read -r NUMPY_FLOOR; } <<<"$claims"

# NumPy's lowest claimed minor release has wheels for CPython up to 3.11 (1.23), its last 1.x up to
# 3.12 (1.26).
NUMPY_FLOOR_PYTHON=3.11
NUMPY1_PYTHON=3.12

NUMPY1_ENTRIES=("$NUMPY_FLOOR_PYTHON:numpy==$NUMPY_FLOOR.*" "$NUMPY1_PYTHON:numpy<2")
CHECK_BELOW_FLOOR=0
if [[ ${1:-} == --numpy1 ]]; then
  ENTRIES=("${NUMPY1_ENTRIES[@]}")
elif (($#)); then
  ENTRIES=("$@")
else
  ENTRIES=("${CLAIMED[@]}" "${NUMPY1_ENTRIES[@]}")
  CHECK_BELOW_FLOOR=1
fi
echo "== claimed: CPython ${CLAIMED[*]}, NumPy >= $NUMPY_FLOOR; testing: ${ENTRIES[*]}"

declare -A WHEELS
summary=()
status=0

# The wheel for CPython $1, built once per run.
wheel_for() {
  local version=$1 python
  if [[ -n ${WHEELS[$version]:-} ]]; then return 0; fi
  python=$(korvex_python "$version") || return 1
  korvex_venv ".venv-matrix/$version" "$python"
  korvex_wheel "build/matrix/$version"
  WHEELS[$version]=$KORVEX_WHEEL
}

# One entry: the wheel of its interpreter, installed with the test requirements (and the entry's
# NumPy) into a venv of its own, then the plain pytest run.
run_entry() {
  local entry=$1 version requirement venv python
  version=${entry%%:*}
  requirement=
  [[ $entry == *:* ]] && requirement=${entry#*:}
  echo
  echo "== CPython $version${requirement:+ with $requirement} (at $(date +%H:%M:%S), $(((SECONDS - start_all) / 60))m$(((SECONDS - start_all) % 60))s in)"
  wheel_for "$version"
  python=$(korvex_python "$version")
  venv=.venv-matrix/$version
  if [[ -n $requirement ]]; then
    venv=$venv-$(sed -E 's/==/-eq-/g; s/>=/-ge-/g; s/<=/-le-/g; s/</-lt-/g; s/>/-gt-/g; s/\*/x/g; s/[^A-Za-z0-9.-]+/-/g' <<<"$requirement")
  fi
  korvex_venv "$venv" "$python"
  local wheel=${WHEELS[$version]}
  "$PY" -m pip install --quiet "$wheel[test]" ${requirement:+"$requirement"}
  "$PY" -m pip install --quiet --force-reinstall --no-deps "$wheel"
  korvex_check_import
  korvex_pytest
}

# pip on the version below the floor: it must stop at requires-python, with its own message,
# before building anything.
check_below_floor() {
  local python out
  echo
  echo "== pip refuses CPython $BELOW_FLOOR"
  python=$(korvex_python "$BELOW_FLOOR") || return 1
  korvex_venv ".venv-matrix/$BELOW_FLOOR" "$python"
  if out=$(cd "$KORVEX_ROOT" && "$PY" -m pip install --no-deps . 2>&1); then
    echo "pip installed korvex on CPython $BELOW_FLOOR" >&2
    return 1
  fi
  if ! grep -E "^ERROR: Package 'korvex' requires a different Python: $BELOW_FLOOR\.[0-9]+ not in '>=" <<<"$out"; then
    echo "$out" | tail -n 30 >&2
    echo "pip failed on CPython $BELOW_FLOOR, but not with the message of requires-python" >&2
    return 1
  fi
}

# Each step in a subshell of its own (venv, PATH) with errexit, so that the first failing command
# fails the step; errexit is off around it, since it would not apply inside an if or ||.
step() {
  local name=$1 started=$SECONDS result=ok
  shift
  set +e
  (set -e; "$@")
  [[ $? == 0 ]] || result=FAILED
  set -e
  summary+=("$(printf '%-28s %-7s %4ds' "$name" "$result" $((SECONDS - started)))")
  [[ $result == ok ]] || status=1
}

for entry in "${ENTRIES[@]}"; do
  step "$entry" run_entry "$entry"
  # A wheel built in the subshell is found again by its path.
  version=${entry%%:*}
  wheels=("$KORVEX_ROOT/build/matrix/$version"/korvex-*.whl)
  if [[ -f ${wheels[0]} ]]; then WHEELS[$version]=${wheels[0]}; fi
done
if ((CHECK_BELOW_FLOOR)); then step "below the floor: $BELOW_FLOOR" check_below_floor; fi

echo
echo "== summary ($(((SECONDS - start_all) / 60))m$(((SECONDS - start_all) % 60))s)"
printf '%s\n' "${summary[@]}"
exit $status
