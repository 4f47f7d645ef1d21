#!/usr/bin/env bash
# Runs the Python tests against an AddressSanitizer + UBSan build, in a venv
# of its own (.venv-asan) so the normal build stays untouched.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export QUELVOX_VENV="$root/.venv-asan" QUELVOX_BUILD_DIR=build/asan QUELVOX_EDITABLE=" "
export QUELVOX_CMAKE_DEFINES="QUELVOX_SANITIZE=ON CMAKE_BUILD_TYPE=RelWithDebInfo"
bash scripts/bootstrap.sh || exit 1
asan="$(gcc -print-file-name=libasan.so)"
ubsan="$(gcc -print-file-name=libubsan.so)"
# Python's own allocations are not ours to report; leaks are checked by the
# reference-count tests instead.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$root/tests/python"  # keep python/ off the import path
LD_PRELOAD="$asan $ubsan" PYTHONMALLOC=malloc "$QUELVOX_VENV/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"
