"""The README's Python blocks run as they stand, one after the other in one fresh interpreter (a
reader's session), and every `print(...)` statement with a comment beside it prints exactly that
comment."""

import ast
import importlib.util
import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"

# Runs in a fresh interpreter: executes the blocks statement by statement in one namespace and
# reports, as JSON on the last line of its output, each print statement whose output is not the
# comment beside it.
RUNNER = textwrap.dedent(
    r'''
    import ast, contextlib, io, json, sys, tokenize

    blocks = json.loads(sys.stdin.read())
    namespace = {"__name__": "__main__"}
    mismatches, checked = [], 0
    for first_line, source in blocks:
        comments = {}
        for token in tokenize.generate_tokens(io.StringIO(source).readline):
            if token.type == tokenize.COMMENT:
                comments[token.start[0]] = token.string[1:].strip()
        for statement in ast.parse(source).body:
            line = first_line + statement.lineno - 1
            code = compile(ast.Module([statement], []), f"README.md:{line}", "exec")
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                exec(code, namespace)
            is_print = (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call)
                        and getattr(statement.value.func, "id", None) == "print")
            expected = comments.get(statement.end_lineno)
            if is_print and expected is not None:
                checked += 1
                if out.getvalue().rstrip("\n") != expected:
                    mismatches.append([line, expected, out.getvalue().rstrip("\n")])
    print(json.dumps({"checked": checked, "mismatches": mismatches}))
    '''
)


def python_blocks(text):
    """(line number of the block's first line of code, code) for each ```python block."""
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, flags=re.S | re.M):
        blocks.append((text.count("\n", 0, match.start(1)) + 1, match.group(1)))
    return blocks


def run_blocks(blocks, timeout):
    """The runner's report on the blocks, run in a fresh interpreter from the repository's root."""
    result = subprocess.run([sys.executable, "-c", RUNNER], input=json.dumps(blocks), capture_output=True,
                            text=True, timeout=timeout, env=dict(os.environ), cwd=README.parent)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def missing_imports(source):
    """The modules a block imports that this interpreter cannot find (Dask, on PyPy)."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


def test_readme_blocks_run_and_print_what_they_say():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 5
    # A block that needs what this interpreter lacks is left out; the others run.
    blocks = [block for block in blocks if not missing_imports(block[1])]
    report = run_blocks(blocks, timeout=600)
    assert report["mismatches"] == [], "\n".join(
        f"README.md:{line}: the comment says {want!r}, the code prints {got!r}"
        for line, want, got in report["mismatches"])
    assert report["checked"] >= 20


def test_missing_imports():
    assert missing_imports("import numpy as np\nfrom korvex import ExpressionTree\n") == []
    assert missing_imports("import no_such_module.sub\nfrom also_missing import x\n") == ["also_missing", "no_such_module"]


@pytest.mark.parametrize(
    "source, mismatches",
    [
        ("print(1 + 1)  # 2\nx = 3  # a remark, not an output\nprint(x)\n", []),
        ("print(1 + 1)  # 3\n", [[1, "3", "2"]]),
        ("print(\n    'a',\n    'b')  # a b\nprint('x\\ny')  # x\n", [[4, "x", "x\ny"]]),
    ],
)
def test_the_runner_compares_print_output_with_comments(source, mismatches):
    assert run_blocks([[1, source]], timeout=60)["mismatches"] == mismatches
