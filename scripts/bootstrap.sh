#!/usr/bin/env bash
# Installs everything the project needs and builds it into .venv.
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(
  build-essential cmake ninja-build pkg-config
  libeigen3-dev libboost-dev nlohmann-json3-dev libhdf5-dev
  libcgal-dev libgmp-dev libmpfr-dev libgtest-dev
  libopenblas-serial-dev
)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

venv="${QUELVOX_VENV:-$root/.venv}"
if [ ! -x "$venv/bin/python" ]; then
  python=""
  for candidate in python3.14 python3.13 python3.12 python3.11 python3; do
    if command -v "$candidate" >/dev/null 2>&1 &&
       "$candidate" -c 'import sys, venv; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
      python="$candidate"
      break
    fi
  done
  [ -n "$python" ] || { echo "bootstrap: no CPython >= 3.11 found" >&2; exit 1; }
  echo "bootstrap: creating $venv with $("$python" --version)"
  "$python" -m venv "$venv"
fi

stamp="$venv/.requirements.sha256"
want="$(sha256sum requirements.txt | cut -d' ' -f1)"
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r requirements.txt
  echo "$want" > "$stamp"
fi

# Editable install with a persistent build directory (build/py): rebuilding
# recompiles only what changed. The unit tests are built in the same tree.
build_dir="${QUELVOX_BUILD_DIR:-build/py}"
extra=()
[ -z "${QUELVOX_CMAKE_DEFINES:-}" ] || for d in $QUELVOX_CMAKE_DEFINES; do extra+=("-Ccmake.define.$d"); done
# A user's CMAKE_BUILD_PARALLEL_LEVEL wins; otherwise one job per core, but no
# more than memory allows (the largest translation units need about 2 GB).
if [ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then
  jobs="$(nproc 2>/dev/null || echo 2)"
  avail_kb="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)"
  if [ -n "$avail_kb" ]; then
    by_memory=$(( avail_kb / (2 * 1024 * 1024) ))
    [ "$by_memory" -ge 1 ] || by_memory=1
    [ "$by_memory" -ge "$jobs" ] || jobs="$by_memory"
  fi
  export CMAKE_BUILD_PARALLEL_LEVEL="$jobs"
fi
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
  ${QUELVOX_EDITABLE:--e} . \
  -Cbuild-dir="$build_dir" \
  -Ccmake.define.QUELVOX_BUILD_TESTS=ON \
  "${extra[@]}"
