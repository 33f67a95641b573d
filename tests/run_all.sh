#!/usr/bin/env bash
# Builds quorvel for every CPython it finds (2.7, 3.6 and newer) and runs the
# whole test suite under the main python3.  Each interpreter gets a virtual
# environment of its own under build/venvs (see tests/venvs.sh): NumPy in
# each, the test requirements (tests/requirements.txt) in the main python3's.
# The build (QUORVEL_BUILD, default build/) keeps its logs inside itself.
# QUORVEL_MAIN_PYTHON names another main interpreter (a free-threaded one,
# say), QUORVEL_VERSIONS another list of versions to look for beside it.
# Usage: bash tests/run_all.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${QUORVEL_BUILD:-$ROOT/build}
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
source tests/venvs.sh

echo "== test requirements for $("${QUORVEL_MAIN_PYTHON:-python3}" --version 2>&1), in $QUORVEL_VENVS"
MAIN=$(main_venv) || { echo "the test requirements cannot be installed"; exit 1; }
"$MAIN" -c "import pytest, numpy, mpmath, scipy, hypothesis" \
    || { echo "test requirements missing in $MAIN"; exit 1; }

# NumPy for each interpreter: the last release that supports it.
numpy_for() {
  case "$1" in
    2.7) echo "numpy==1.16.6" ;;
    3.6) echo "numpy==1.19.5" ;;
    3.7) echo "numpy==1.21.6" ;;
    3.8) echo "numpy==1.24.4" ;;
    3.9) echo "numpy==2.0.2" ;;
    *)   echo "numpy" ;;
  esac
}

find_python() {
  local v=$1 c
  for c in "$PYENV_ROOT"/versions/"$v".*/bin/python"$v" "$(command -v python"$v" 2>/dev/null || true)"; do
    if [ -n "$c" ] && [ -x "$c" ] && "$c" -c "import sys" >/dev/null 2>&1; then
      echo "$c"; return 0
    fi
  done
  return 1
}

PYTHONS=""
main_tag=$(python_tag "$MAIN")
for v in ${QUORVEL_VERSIONS-2.7 3.6 3.7 3.8 3.9 3.10 3.11 3.12 3.13 3.14 3.15}; do
  if [ "py${v/./}" = "$main_tag" ]; then
    PYTHONS="$PYTHONS;$MAIN"; continue
  fi
  if ! exe=$(find_python "$v"); then
    echo "== Python $v: not on this machine, skipped"; continue
  fi
  if ! venv=$(venv_for "$exe" "py${v/./}" "$(numpy_for "$v")" 2> /dev/null) \
     || ! "$venv" -c "import numpy" > /dev/null 2>&1; then
    echo "== Python $v: no environment with $(numpy_for "$v"), skipped ($QUORVEL_VENVS/py${v/./}.log)"
    continue
  fi
  PYTHONS="$PYTHONS;$venv"
done
case ";$PYTHONS;" in *";$MAIN;"*) ;; *) PYTHONS="$PYTHONS;$MAIN" ;; esac  # one outside the list
PYTHONS=${PYTHONS#;}

echo "== building in $BUILD"
mkdir -p "$BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_PYTHONS="$PYTHONS" \
      ${QUORVEL_CMAKE_ARGS:-} > "$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log"; exit 1; }
grep -E "quorvel:" "$BUILD/configure.log" || true
if ! cmake --build "$BUILD" -j "$(nproc)" > "$BUILD/build.log" 2>&1; then
  cat "$BUILD/build.log"; echo "build failed"; exit 1
fi
if grep -qiE "warning" "$BUILD/build.log"; then
  grep -iE -A3 "warning" "$BUILD/build.log"; echo "build has warnings"; exit 1
fi
echo "== built:"
cut -d'|' -f2,3 "$BUILD/quorvel-builds.txt" | sed 's/|/  /; s/^/   Python /'

echo "== tests"
export QUORVEL_BUILD="$BUILD"
# with no path among the arguments pytest takes the testpaths of pytest.ini
exec "$MAIN" -m pytest "$@"
