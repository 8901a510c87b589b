#!/usr/bin/env bash
# The module is built against NumPy 2 headers and must also run on NumPy 1.x: the pytest suite on
# the lowest NumPy korvex claims (its newest patch release) and on the newest NumPy 1.x, each
# with a wheel built for its interpreter, as scripts/test_matrix.sh runs them (with scripts/lib.sh).
set -euo pipefail
exec bash "$(dirname "${BASH_SOURCE[0]}")/test_matrix.sh" --numpy1
