#!/usr/bin/env bash
# Installs what the benchmark needs, builds the module and the C++
# microbenchmark, and prints the comparison tables.
# With BEFORE=<git revision>, that revision is built too (build-bench/before)
# and its index entries are timed beside this tree's, in the same run.
# Usage: [BEFORE=<rev>] bash bench/run.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
PY=$(command -v python3)
mkdir -p build-bench
"$PY" -m pip install -q numpy scipy matplotlib > build-bench/pip.log 2>&1 \
  || { cat build-bench/pip.log; exit 1; }
"$PY" -m pip install -q numba > build-bench/pip.log 2>&1 || true
"$PY" -c "import numba" 2> /dev/null \
  || echo "Numba does not install for this interpreter: its column stays empty"
if [ ! -e /usr/include/benchmark/benchmark.h ] && command -v apt-get >/dev/null; then
  (apt-get update -qq && apt-get install -y -qq libbenchmark-dev) >/dev/null 2>&1 \
    || echo "Google Benchmark cannot be installed: no table of the kernels alone"
fi
BENCH_OPT=OFF
[ -e /usr/include/benchmark/benchmark.h ] && BENCH_OPT=ON
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUORVEL_PYTHONS="$PY" \
      -DQUORVEL_BENCH=$BENCH_OPT > /dev/null
cmake --build build-bench -j "$(nproc)" > /dev/null
BEFORE_ARGS=()
if [ -n "${BEFORE:-}" ]; then
  rm -rf build-bench/before-src && mkdir -p build-bench/before-src
  git archive "$BEFORE" | tar -x -C build-bench/before-src
  cmake -S build-bench/before-src -B build-bench/before -DCMAKE_BUILD_TYPE=Release \
        -DQUORVEL_PYTHONS="$PY" > /dev/null
  cmake --build build-bench/before -j "$(nproc)" > /dev/null
  BEFORE_ARGS=(--before build-bench/before)
fi
"$PY" bench/ufunc_bench.py --build build-bench "$@"
exec "$PY" bench/compare.py --build build-bench "${BEFORE_ARGS[@]}" "$@"
