#!/usr/bin/env bash
# Builds the module and the C++ microbenchmark and prints the comparison
# tables, under the test suite's environment of the main python3
# (tests/venvs.sh makes it once and reuses it), which holds every package the
# benchmark needs: nothing is installed into an interpreter of the machine.
# The build goes to BENCH_BUILD, or to a folder made for this run alone
# (build-bench.XXXXXX, removed at the end unless KEEP=1), so that two runs
# never share one.
# With BEFORE=<git revision>, that revision is built too (inside the same
# folder) and its index entries are timed beside this tree's, in the same run.
# Usage: [BEFORE=<rev>] [BENCH_BUILD=DIR] [KEEP=1] bash bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source tests/venvs.sh
PY=$(main_venv) || { echo "the benchmark's environment cannot be made"; exit 1; }
if [ -n "${BENCH_BUILD:-}" ]; then
  B=$BENCH_BUILD
  mkdir -p "$B"
else
  B=$(mktemp -d "$ROOT/build-bench.XXXXXX")
  [ -n "${KEEP:-}" ] || trap 'rm -rf "$B"' EXIT
fi
"$PY" -c "import numba" 2> /dev/null \
  || echo "Numba is not in the environment of this interpreter: its column stays empty"
if [ ! -e /usr/include/benchmark/benchmark.h ] && command -v apt-get >/dev/null; then
  (apt-get update -qq && apt-get install -y -qq libbenchmark-dev) >/dev/null 2>&1 \
    || echo "Google Benchmark cannot be installed: no table of the kernels alone"
fi
BENCH_OPT=OFF
[ -e /usr/include/benchmark/benchmark.h ] && BENCH_OPT=ON
cmake -S . -B "$B" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_PYTHONS="$PY" \
      -DQUORVEL_BENCH=$BENCH_OPT > /dev/null
cmake --build "$B" -j "$(nproc)" > /dev/null
BEFORE_ARGS=()
if [ -n "${BEFORE:-}" ]; then
  rm -rf "$B/before-src" && mkdir -p "$B/before-src"
  git archive "$BEFORE" | tar -x -C "$B/before-src"
  cmake -S "$B/before-src" -B "$B/before" -DCMAKE_BUILD_TYPE=Release \
        -DQUORVEL_PYTHONS="$PY" > /dev/null
  cmake --build "$B/before" -j "$(nproc)" > /dev/null
  BEFORE_ARGS=(--before "$B/before")
fi
"$PY" bench/index_bench.py --build "$B" "${BEFORE_ARGS[@]}" "$@"
"$PY" bench/ufunc_bench.py --build "$B" "$@"
"$PY" bench/compare.py --build "$B" "${BEFORE_ARGS[@]}" "$@"
"$PY" bench/lanes_bench.py --build "$B" "${BEFORE_ARGS[@]}" "$@"
# the C library's indexes over arrays against its one-input kernels, from C
if [ -e "$B/clib/libquorvel.so" ]; then
  cc -std=c99 -O2 -D_POSIX_C_SOURCE=200809L -Ikernels bench/arrays_bench.c \
     -L"$B/clib" -lquorvel -o "$B/arrays_bench"
  LD_LIBRARY_PATH="$B/clib" "$B/arrays_bench" bench/recorded_inputs.txt
fi
