# Sourced by every script in scripts/ (never run on its own): the one way each of them makes a
# virtual environment, configures and builds with CMake, installs korvex, runs the core tests, sets
# up a sanitized run and reads its log.
#
#   korvex_venv [DIR [PYTHON]]   makes the virtual environment DIR (default .venv) from PYTHON
#                                (default python3) if it is missing and enters it: PY is its python,
#                                its bin/ comes first on PATH, KORVEX_MODULE_BUILD is the module's
#                                build tree for it
#   korvex_tools                 CMake and Ninja (into the venv when the machine has none that work)
#   korvex_configure DIR TYPE [ARG...]
#                                configures the CMake build tree DIR for build type TYPE
#   korvex_core [TARGET...]      the Release tree build/release, without Python: builds the core
#                                library (and TARGETs, e.g. korvex_core_tests korvex_bench_kernel)
#   korvex_requirements WHAT     prints requirements from pyproject.toml, one a line: "build" (the
#                                build system's) or "run[:EXTRA]" (korvex's own, with an extra's)
#   korvex_install [EXTRA]       builds korvex for PY, linking the core of build/release, and installs
#                                it with EXTRA's requirements into PY's venv; incremental
#   korvex_wheel DIR             the same build as one wheel in DIR (its path in KORVEX_WHEEL)
#   korvex_pip_log LOG ARG...    pip ARG... with its full output in LOG, showing the build's progress
#   korvex_check_import [DIR]    says which korvex PY imports, and fails unless it comes from DIR
#                                (default: PY's site-packages)
#   korvex_pytest [ARG...]       the pytest suite on PY
#   korvex_run PROGRAM [ARG...]  runs a program built here (through KORVEX_EMULATOR if set)
#   korvex_sanitizer_env KIND    exports what a run under the sanitizers of KIND needs (address:
#                                ASan and UBSan, thread: TSan); call it in the subshell of the run
#   korvex_scan_log LOG          fails, saying so, if LOG holds a sanitizer report
#   korvex_python VERSION        prints the path of a CPython VERSION interpreter (X.Y), installing
#                                it with pyenv (or apt) when the machine has none and it can
#   korvex_style_tools           clang-format and ruff at the versions pinned here (from PyPI, into the
#                                venv build/style-tools), as KORVEX_CLANG_FORMAT, KORVEX_GIT_CLANG_FORMAT
#                                and KORVEX_RUFF
#   korvex_cross TRIPLE          builds for another processor from here on: the GNU cross compiler
#                                TRIPLE-g++, the core alone (the target has no Python) in the tree
#                                build/cross-ARCH (as KORVEX_RELEASE, so korvex_core builds there),
#                                test programs run under qemu-user with the target's libraries
#
# Environment:
#   KORVEX_CMAKE_ARGS   more arguments for every korvex_configure (split at spaces), e.g. a
#                       cross build's toolchain (korvex_cross sets it)
#   KORVEX_EMULATOR     the command that korvex_run puts before a program (split at spaces), e.g.
#                       "qemu-x86_64 -cpu Haswell" to run the core tests on a processor without
#                       AVX-512. A run under a forced copy of the kernels sets KORVEX_ISA (isa.hpp),
#                       the kernels' own override variable, in the environment of korvex_run.
#
# The build of the module is incremental: pip builds without build isolation, so that the
# compiler, CMake and NumPy's headers stay the same from one run to the next, in a build tree kept
# per virtual environment (build/module-<venv>). The core library is compiled once, in
# build/release, and linked by the module of every interpreter (KORVEX_CORE_LIBRARY).

KORVEX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KORVEX_BASE_PATH=${KORVEX_BASE_PATH:-$PATH}
KORVEX_RELEASE=$KORVEX_ROOT/build/release
export PIP_DISABLE_PIP_VERSION_CHECK=1
# As many compile jobs as processors (Ninja's own default is two more).
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

korvex_venv() {
  VENV=${1:-$KORVEX_ROOT/.venv}
  local python=${2:-python3}
  [[ $VENV == /* ]] || VENV=$KORVEX_ROOT/$VENV
  PY=$VENV/bin/python
  # A venv whose interpreter is gone (or broken) is made anew.
  if [[ -e $VENV ]] && ! "$PY" -c '' 2>/dev/null; then rm -rf "$VENV"; fi
  if [[ ! -x $PY ]]; then
    echo "== making the virtual environment ${VENV#"$KORVEX_ROOT"/} with $("$python" --version 2>&1)"
    "$python" -m venv "$VENV"
  fi
  export PATH="$VENV/bin:$KORVEX_BASE_PATH"
  local name=${VENV#"$KORVEX_ROOT"/}
  name=${name#.}
  KORVEX_MODULE_BUILD=$KORVEX_ROOT/build/module-${name//\//-}
}

korvex_tools() {
  if ! cmake --version >/dev/null 2>&1 || ! ninja --version >/dev/null 2>&1; then
    echo "== installing CMake and Ninja into ${VENV#"$KORVEX_ROOT"/}"
    "${PY:?korvex_venv first}" -m pip install --quiet "cmake>=3.20" ninja
  fi
  KORVEX_GENERATOR=(-G Ninja)
}

korvex_configure() {
  local dir=$1 type=$2
  shift 2
  korvex_tools
  mkdir -p "$dir"
  local -a extra=()
  if [[ -n ${KORVEX_CMAKE_ARGS:-} ]]; then read -r -a extra <<<"$KORVEX_CMAKE_ARGS"; fi
  if ! cmake -S "$KORVEX_ROOT" -B "$dir" "${KORVEX_GENERATOR[@]}" -DCMAKE_BUILD_TYPE="$type" \
      ${extra[@]+"${extra[@]}"} "$@" >"$dir/configure.log" 2>&1; then
    echo "configuring $dir failed:" >&2
    cat "$dir/configure.log" >&2
    return 1
  fi
}

korvex_core() {
  echo "== the core library${1:+ and $*} in ${KORVEX_RELEASE#"$KORVEX_ROOT"/}"
  korvex_configure "$KORVEX_RELEASE" Release \
    -DKORVEX_MODULE=OFF -DKORVEX_CORE_TESTS=ON -DKORVEX_BENCHMARKS=ON
  cmake --build "$KORVEX_RELEASE" --target korvex_core "$@"
}

korvex_requirements() {
  "$PY" - "$KORVEX_ROOT/pyproject.toml" "$1" <<'PYEOF'
import sys
try:
    import tomllib
except ModuleNotFoundError:  # Python < 3.11: the copy that pip carries
    from pip._vendor import tomli as tomllib
with open(sys.argv[1], "rb") as f:
    toml = tomllib.load(f)
what, _, extra = sys.argv[2].partition(":")
if what == "build":
    reqs = toml["build-system"]["requires"]
else:
    reqs = toml["project"]["dependencies"] + (toml["project"]["optional-dependencies"][extra] if extra else [])
print("\n".join(reqs))
PYEOF
}

# The build requirements in PY's venv, as pip would install them into an isolated environment:
# those of pyproject.toml, then whatever scikit-build-core asks for on this machine.
korvex_build_requirements() {
  local -a reqs
  mapfile -t reqs < <(korvex_requirements build)
  "$PY" -m pip install --quiet "${reqs[@]}"
  mapfile -t reqs < <("$PY" -c 'from scikit_build_core.build import get_requires_for_build_wheel as r; print("\n".join(r()))')
  if [[ -n ${reqs[*]} ]]; then "$PY" -m pip install --quiet "${reqs[@]}"; fi
}

# pip with its full output in LOG, showing scikit-build-core's steps (***), Ninja's progress
# ([n/N]) and pip's summary as they come.
korvex_pip_log() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  # Unlike grep, sed succeeds when nothing matches, so the pipeline's status is pip's.
  if ! "$PY" -m pip -v "$@" 2>&1 \
      | tee "$log" \
      | sed -u -n -E '/^ *\*\*\* |^ *\[[0-9]+\/[0-9]+\] |^ *ninja: no work to do|^Successfully installed/p'
  then
    echo "pip failed; the end of ${log#"$KORVEX_ROOT"/}:" >&2
    tail -n 80 "$log" >&2
    return 1
  fi
}

# The incremental build for PY's venv: no build isolation, its own build tree, the core library of
# build/release (built first), with the message MESSAGE.
korvex_pip_build() {
  local log=$1 message=$2
  shift 2
  korvex_tools
  korvex_core
  korvex_build_requirements
  echo "$message (full log: ${log#"$KORVEX_ROOT"/})"
  (cd "$KORVEX_ROOT" && korvex_pip_log "$log" "$@" --no-build-isolation \
    --config-settings "build-dir=$KORVEX_MODULE_BUILD" \
    --config-settings "cmake.define.KORVEX_CORE_LIBRARY=$KORVEX_RELEASE/libkorvex_core.a")
}

korvex_install() {
  local target=$KORVEX_ROOT
  if [[ -n ${1:-} ]]; then target="$KORVEX_ROOT[$1]"; fi
  korvex_pip_build "$KORVEX_MODULE_BUILD.log" \
    "== building korvex in ${KORVEX_MODULE_BUILD#"$KORVEX_ROOT"/} and installing it into ${VENV#"$KORVEX_ROOT"/}" \
    install "$target"
}

korvex_wheel() {
  local dir=$1
  [[ $dir == /* ]] || dir=$KORVEX_ROOT/$dir
  mkdir -p "$dir"
  rm -f "$dir"/korvex-*.whl
  korvex_pip_build "$KORVEX_MODULE_BUILD.log" "== building a korvex wheel in ${KORVEX_MODULE_BUILD#"$KORVEX_ROOT"/}" \
    wheel --no-deps -w "$dir" .
  local wheels=("$dir"/korvex-*.whl)
  KORVEX_WHEEL=${wheels[0]}
  [[ -f $KORVEX_WHEEL ]] || { echo "pip left no wheel in $dir" >&2; return 1; }
}

korvex_check_import() {
  # Outside the tree and with the current directory off sys.path (PYTHONSAFEPATH, Python 3.11 and
  # later), so that nothing there can be imported instead.
  (cd / && PYTHONSAFEPATH=1 "$PY" - "${1:-}" <<'PYEOF'
import os, platform, sys, sysconfig
import numpy, korvex
print("testing", korvex.__file__, "on", platform.python_implementation(), platform.python_version(),
      "with NumPy", numpy.__version__)
where = os.path.realpath(sys.argv[1] or sysconfig.get_paths()["platlib"])
if os.path.dirname(os.path.realpath(korvex.__file__)) != where:
    sys.exit(f"korvex was not imported from {where}")
PYEOF
  )
}

korvex_pytest() {
  (cd "$KORVEX_ROOT" && PYTHONSAFEPATH=1 "$PY" -m pytest -q "$@" tests)
}

korvex_run() {
  local -a emulator=()
  if [[ -n ${KORVEX_EMULATOR:-} ]]; then read -r -a emulator <<<"$KORVEX_EMULATOR"; fi
  ${emulator[@]+"${emulator[@]}"} "$@"
}

korvex_sanitizer_env() {
  case $1 in
    address)
      # Python itself is not instrumented: the ASan runtime must be loaded first, and libstdc++
      # must be there from the start so that ASan's __cxa_throw interceptor finds the real
      # function.
      LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
      export LD_PRELOAD
      export PYTHONMALLOC=malloc
      export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=0:halt_on_error=1
      export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
      ;;
    thread)
      export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
      ;;
    *)
      echo "korvex_sanitizer_env: address or thread, not '$1'" >&2
      return 2
      ;;
  esac
}

korvex_scan_log() {
  if grep -q -E 'ERROR: (Address|Leak)Sanitizer|runtime error:|ThreadSanitizer:' "$1"; then
    echo "sanitizer report found (see ${1#"$KORVEX_ROOT"/})" >&2
    return 1
  fi
}

korvex_python() {
  local version=$1 root candidate
  root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
  _korvex_find_python() {
    local dir
    for dir in $(ls -d "$root/versions/$version".* 2>/dev/null | sort -V -r); do
      if [[ $(basename "$dir") =~ ^$version\.[0-9]+$ && -x $dir/bin/python$version ]]; then
        echo "$dir/bin/python$version"
        return 0
      fi
    done
    candidate=$(command -v "python$version" 2>/dev/null) || return 1
    # A pyenv shim answers for versions that are not installed too: ask it.
    "$candidate" -c "import platform, sys; sys.exit(platform.python_implementation() != 'CPython' or sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" 2>/dev/null \
      && echo "$candidate"
  }
  if _korvex_find_python; then return 0; fi
  echo "== CPython $version is not on this machine: installing it" >&2
  if command -v pyenv >/dev/null && pyenv install --skip-existing "$version" >&2 && _korvex_find_python; then
    return 0
  fi
  if command -v apt-get >/dev/null && [[ $(id -u) == 0 ]] \
     && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "python$version-venv" "python$version-dev" >&2 \
     && _korvex_find_python; then
    return 0
  fi
  echo "CPython $version could not be installed (neither pyenv nor apt has it here)" >&2
  return 1
}

korvex_style_tools() {
  local dir=$KORVEX_ROOT/build/style-tools
  local -a pins=("clang-format==21.1.8" "ruff==0.17.7")
  if [[ ! -f $dir/pins ]] || [[ $(cat "$dir/pins") != "${pins[*]}" ]] || ! "$dir/bin/python" -c '' 2>/dev/null; then
    echo "== clang-format and ruff into ${dir#"$KORVEX_ROOT"/}"
    rm -rf "$dir"
    python3 -m venv "$dir"
    "$dir/bin/python" -m pip install --quiet "${pins[@]}"
    echo "${pins[*]}" >"$dir/pins"
  fi
  KORVEX_CLANG_FORMAT=$dir/bin/clang-format
  KORVEX_GIT_CLANG_FORMAT=$dir/bin/git-clang-format
  KORVEX_RUFF=$dir/bin/ruff
}

korvex_cross() {
  local triple=$1
  local arch=${triple%%-*}
  if ! command -v "$triple-g++" >/dev/null; then
    echo "korvex_cross: $triple-g++ is not installed" >&2
    return 1
  fi
  # Its own build tree: the core library and its test programs for the target. Finding programs
  # and libraries only in the cross compiler's root keeps the build machine's out of the link.
  KORVEX_RELEASE=$KORVEX_ROOT/build/cross-$arch
  KORVEX_CMAKE_ARGS="-DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$arch -DCMAKE_CXX_COMPILER=$triple-g++ -DCMAKE_FIND_ROOT_PATH=/usr/$triple -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY${KORVEX_CMAKE_ARGS:+ $KORVEX_CMAKE_ARGS}"
  KORVEX_EMULATOR="qemu-$arch -L /usr/$triple"
}
