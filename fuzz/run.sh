#!/usr/bin/env bash
# Coverage-guided fuzzing of the kernels with libFuzzer (clang), under
# AddressSanitizer and UndefinedBehaviorSanitizer.  One harness per kernel
# family, each for SECONDS seconds (default 20; longer by hand).  A crash, a
# failed property or an input that runs longer than 10 s fails the run.
# The seed is fixed (FUZZ_SEED, default 1), so a run explores the same inputs
# first each time; set FUZZ_SEED=0 for a new seed per run.
# Then the bisection indexes, one input at a time and in batches, against the
# plain bisection, bit for bit, on random and special inputs for SECONDS
# seconds on all cores (optimized, not sanitized, so that it compares many
# inputs: 2-4e7 per family in 20 s on 15 cores); a mismatch fails the run.
# Usage: bash fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
SEED=${FUZZ_SEED:-1}
CXX=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$CXX" ] && command -v apt-get >/dev/null; then
  (apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev) > /dev/null 2>&1 || true
  CXX=$(command -v clang++ || command -v clang++-14 || true)
fi
[ -n "$CXX" ] || { echo "clang++ is not available"; exit 1; }
OUT=build-fuzz
mkdir -p "$OUT"
FLAGS="-std=c++17 -O1 -g -ffp-contract=off -fno-math-errno -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
for h in divergences indexes maxev; do
  $CXX $FLAGS fuzz/fuzz_$h.cpp kernels/divergence_kernels.cpp kernels/upper_indexes.cpp kernels/lower_indexes.cpp kernels/maxev.cpp \
       -o "$OUT/fuzz_$h"
done
status=0
for h in divergences indexes maxev; do
  mkdir -p "$OUT/corpus_$h"
  log="$OUT/fuzz_$h.log"
  if "$OUT/fuzz_$h" -max_total_time="$SECONDS_EACH" -timeout=10 -seed="$SEED" -print_final_stats=1 \
       -artifact_prefix="$OUT/crash_$h-" "$OUT/corpus_$h" > "$log" 2>&1; then
    runs=$(grep -aoE "stat::number_of_executed_units: *[0-9]+" "$log" | grep -oE "[0-9]+$")
    secs=$(grep -aoE "stat::average_exec_per_sec: *[0-9]+" "$log" | grep -oE "[0-9]+$")
    echo "fuzz_$h: $runs runs in ${SECONDS_EACH} s, $secs per second, no failure"
  else
    echo "fuzz_$h FAILED:"; tail -40 "$log"; status=1
  fi
done
$CXX -std=c++17 -O2 -ffp-contract=off -fno-math-errno -pthread fuzz/compare_indexes.cpp \
     kernels/divergence_kernels.cpp kernels/upper_indexes.cpp kernels/lower_indexes.cpp -o "$OUT/compare_indexes"
if "$OUT/compare_indexes" "$SECONDS_EACH" 0 "$SEED" > "$OUT/compare_indexes.log" 2>&1; then
  echo "compare_indexes: no mismatch"; cat "$OUT/compare_indexes.log"
else
  echo "compare_indexes FAILED:"; tail -40 "$OUT/compare_indexes.log"; status=1
fi
exit $status
