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
# Each run builds and keeps its corpora in a folder of its own, so that two
# runs do not collide: QUORVEL_FUZZ_BUILD if set (kept), else a new
# build-fuzz-XXXXXX under the checkout, removed after a run without failure.
# The floating-point flags are the build's, from cmake/fp-flags.txt.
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
if [ -n "${QUORVEL_FUZZ_BUILD:-}" ]; then
  OUT=$QUORVEL_FUZZ_BUILD
  mkdir -p "$OUT"
else
  OUT=$(mktemp -d "$PWD/build-fuzz-XXXXXX")
fi
finish() {
  if [ "$1" -ne 0 ]; then
    echo "build folder kept, with its logs and any crashing inputs: $OUT"
  elif [ -z "${QUORVEL_FUZZ_BUILD:-}" ]; then
    rm -rf "$OUT"
  fi
}
trap 'finish $?' EXIT
read -r FP_FLAGS < cmake/fp-flags.txt
KERNELS=(kernels/*.cpp)
FLAGS="-std=c++17 -O1 -g $FP_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all"
for h in divergences indexes maxev; do
  $CXX $FLAGS fuzz/fuzz_$h.cpp "${KERNELS[@]}" -o "$OUT/fuzz_$h"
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
$CXX -std=c++17 -O2 $FP_FLAGS -pthread fuzz/compare_indexes.cpp "${KERNELS[@]}" \
     -o "$OUT/compare_indexes"
if "$OUT/compare_indexes" "$SECONDS_EACH" 0 "$SEED" > "$OUT/compare_indexes.log" 2>&1; then
  echo "compare_indexes: no mismatch"; cat "$OUT/compare_indexes.log"
else
  echo "compare_indexes FAILED:"; tail -40 "$OUT/compare_indexes.log"; status=1
fi
exit $status
