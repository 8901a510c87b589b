#!/usr/bin/env bash
# Install korvex into .venv and run the demo. A second run rebuilds only what changed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/lib.sh
korvex_venv
korvex_install
PYTHONSAFEPATH=1 "$PY" examples/demo.py
