# Sourced by the set-up scripts (demo.sh, test.sh, check_types.sh), not run on its own.
#
#   korvex_venv             creates .venv if it is missing and puts .venv/bin first on PATH
#   korvex_install [EXTRA]  builds korvex from this tree and installs it into .venv, with EXTRA's
#                           dependencies (e.g. test), showing the build's progress
#
# The build is incremental. pip builds without build isolation, so that the compiler, CMake and
# NumPy's headers stay the same from one run to the next, and scikit-build-core keeps its build
# directory, build/<wheel tag>: a second run compiles only the sources that changed. The full pip
# output goes to build/install.log; what is shown are CMake's steps and the compiler's progress.

KORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=$KORVEX_ROOT/.venv/bin/python

korvex_venv() {
  if [[ ! -x $PY ]]; then
    python3 -m venv "$KORVEX_ROOT/.venv"
  fi
  export PATH="$KORVEX_ROOT/.venv/bin:$PATH"
  # As many compile jobs as processors (Ninja's own default is two more).
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
}

korvex_install() {
  local target=$KORVEX_ROOT
  if [[ -n ${1:-} ]]; then target="$KORVEX_ROOT[$1]"; fi
  (
    cd "$KORVEX_ROOT"
    # Without build isolation the build requirements come from .venv: those of pyproject.toml,
    # then whatever scikit-build-core asks for on this machine (CMake or Ninja when the machine
    # has none recent enough), as pip would install them into an isolated environment.
    local requires
    requires=$("$PY" - <<'PYEOF'
try:
    import tomllib
except ModuleNotFoundError:  # Python < 3.11: the copy that pip carries
    from pip._vendor import tomli as tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
PYEOF
)
    local -a reqs
    mapfile -t reqs <<<"$requires"
    "$PY" -m pip install --quiet "${reqs[@]}"
    requires=$("$PY" -c 'from scikit_build_core.build import get_requires_for_build_wheel as r; print("\n".join(r()))')
    if [[ -n $requires ]]; then
      mapfile -t reqs <<<"$requires"
      "$PY" -m pip install --quiet "${reqs[@]}"
    fi

    mkdir -p build
    local log=$KORVEX_ROOT/build/install.log
    echo "== building korvex in build/<wheel tag> and installing it into .venv (full log: build/install.log)"
    # The filter keeps scikit-build-core's steps (***), Ninja's progress ([n/N]) and pip's summary,
    # line by line as they come (sed -u). Unlike grep, sed succeeds when nothing matches, so the
    # pipeline's status is pip's.
    if ! "$PY" -m pip install -v --no-build-isolation --config-settings "build-dir=build/{wheel_tag}" "$target" 2>&1 \
        | tee "$log" \
        | sed -u -n -E '/^ *\*\*\* |^ *\[[0-9]+\/[0-9]+\] |^ *ninja: no work to do|^Successfully installed/p'
    then
      echo "installing korvex failed; the end of build/install.log:" >&2
      tail -n 80 "$log" >&2
      return 1
    fi
  )
}
