#!/usr/bin/env bash
# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, under the main python3's environment of
# tests/run_all.sh (build/venvs).  Any report aborts the process, so it fails
# the run.  The build and its logs are in build-asan.
# Usage: bash tests/run_sanitized.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source tests/venvs.sh
MAIN=$(main_venv) || { echo "the test requirements cannot be installed"; exit 1; }
BUILD=$ROOT/build-asan
mkdir -p "$BUILD"
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
      -DQUORVEL_PYTHONS="$MAIN" > "$BUILD/configure.log" 2>&1 \
  || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" > "$BUILD/build.log" 2>&1 || { cat "$BUILD/build.log"; exit 1; }
export QUORVEL_BUILD=$BUILD QUORVEL_SANITIZED=1
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# the interpreter itself keeps memory until exit: leak reports would be its own
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec "$MAIN" -m pytest -q -ra -p no:cacheprovider "$@"
