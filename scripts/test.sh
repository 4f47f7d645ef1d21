#!/usr/bin/env bash
# Builds everything, then runs the C++ unit tests (ctest) and the Python
# tests (pytest). Exits non-zero if either fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh || exit 1
venv="${QUELVOX_VENV:-$root/.venv}"
build_dir="${QUELVOX_BUILD_DIR:-build/py}"

status=0
echo "== C++ unit tests (ctest)"
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" || status=1
echo "== Python tests (pytest)"
"$venv/bin/python" -m pytest -q tests/python "$@" || status=1
exit $status
