#!/usr/bin/env bash
# The whole suite against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, under the main python3.  Any report aborts the
# process, so it fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$PWD/build-asan
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=ON \
      -DQUORVEL_PYTHONS="$(command -v python3)" > "$BUILD.configure.log" 2>&1 \
  || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j "$(nproc)" > "$BUILD.build.log" 2>&1 || { cat "$BUILD.build.log"; exit 1; }
export QUORVEL_BUILD=$BUILD QUORVEL_SANITIZED=1
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
# the interpreter itself keeps memory until exit: leak reports would be its own
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
exec python3 -m pytest tests -q -p no:cacheprovider "$@"
