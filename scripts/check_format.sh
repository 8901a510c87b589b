#!/usr/bin/env bash
# The house style on the lines a change adds: C++ (src/, tests/, benchmarks/) as .clang-format lays
# it out, Python as pyproject.toml's [tool.ruff] checks it. Only the lines that the change adds or
# alters are held to it: laying out the whole tree at once would rewrite some 400 lines of history
# (aligned tables and hand-wrapped calls) that the style describes closely but not exactly.
#
#   bash scripts/check_format.sh [BASE]
#
# BASE is what the change is measured against: by default the commit that brought .clang-format,
# so that every line written since the style was set down is held to it, whichever merge brought
# it (a clean clone on CI checks the same lines as a developer's tree); `bash scripts/check_format.sh
# main` checks what a branch adds to main. `git clang-format BASE` (with the clang-format of
# build/style-tools) lays out the C++ lines itself.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh

base=${1:-$(git log --diff-filter=A --format=%H -- .clang-format | tail -n 1)}
base=${base:-HEAD^}
if ! git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  echo "== no commit $base to measure the change against (a shallow clone?): the style check is skipped"
  exit 0
fi
korvex_style_tools
status=0

echo "== clang-format on the C++ lines changed since $base"
# git clang-format exits with 1 when it has a layout to propose (its diff), with 2 on an error.
rc=0
out=$("$KORVEX_GIT_CLANG_FORMAT" --binary "$KORVEX_CLANG_FORMAT" --diff --extensions cpp,hpp,h,cc \
  "$base" -- src tests benchmarks examples 2>&1) || rc=$?
echo "$out"
if [[ $rc != 0 ]]; then
  if [[ $rc == 1 ]]; then
    echo "these lines are not laid out as .clang-format says; to lay them out:" >&2
    echo "  ${KORVEX_GIT_CLANG_FORMAT#"$KORVEX_ROOT"/} --binary ${KORVEX_CLANG_FORMAT#"$KORVEX_ROOT"/} $base" >&2
  fi
  status=1
fi

echo "== ruff check on the Python lines changed since $base"
mapfile -t files < <(git diff --name-only --diff-filter=AMR "$base" -- '*.py' '*.pyi')
if [[ ${#files[@]} -gt 0 ]]; then
  # ruff reports on whole files; what counts are its reports on lines the change added or altered.
  "$KORVEX_RUFF" check --output-format json --exit-zero "${files[@]}" >build/style-tools/ruff.json
  git diff -U0 "$base" -- "${files[@]}" >build/style-tools/changed.diff
  python3 - build/style-tools/ruff.json build/style-tools/changed.diff <<'PYEOF' || status=1
import json, os, re, sys

changed, name = {}, None
with open(sys.argv[2]) as f:
    for line in f:
        if line.startswith("+++ "):
            name = line[6:].rstrip("\n") if line.startswith("+++ b/") else None
        elif line.startswith("@@") and name:
            start, _, count = re.match(r"@@ -\S+ \+(\d+)(,(\d+))? @@", line).groups()
            first = int(start)
            changed.setdefault(os.path.realpath(name), set()).update(range(first, first + int(count or 1)))
found = 0
with open(sys.argv[1]) as f:
    for report in json.load(f):
        path = os.path.realpath(report["filename"])
        row = report["location"]["row"]
        if row in changed.get(path, ()):
            found += 1
            print(f"{os.path.relpath(path)}:{row}:{report['location']['column']}: {report['code']} {report['message']}")
sys.exit(1 if found else 0)
PYEOF
fi

if [[ $status == 0 ]]; then echo "== the changed lines keep the house style"; fi
exit "$status"
