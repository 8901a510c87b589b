#!/usr/bin/env bash
# Install korvex into .venv and run the demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
.venv/bin/python -m pip install --quiet .
PYTHONSAFEPATH=1 .venv/bin/python examples/demo.py
