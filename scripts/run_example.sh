#!/usr/bin/env bash
# Builds everything and runs the example job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/bootstrap.sh
"${QUELVOX_VENV:-$root/.venv}/bin/python" examples/main.py "$@"
