#!/usr/bin/env bash
# Coverage-guided fuzzing of the kernels with libFuzzer (clang), one harness
# per kernel family (a crash, a failed property, a sanitizer's report or a
# hang fails the run); then every bisection index, one input at a time and
# in batches, against the plain bisection, bit for bit (compare_indexes,
# optimized, not sanitized; built again for each wider lane form that the
# processor runs, AVX2 and AVX-512, and run on the same inputs).
#
# The gate, what CI runs (bash fuzz/run.sh): each harness for a fixed number
# of executions (RUNS below) from the fixed seed 1 in a single process,
# starting from the inputs kept in fuzz/corpus/<harness>/, which hold every
# input that ever failed, under UndefinedBehaviorSanitizer; then every input
# it kept, and the corpus's, once more under AddressSanitizer and
# UndefinedBehaviorSanitizer; then compare_indexes on a fixed set of inputs
# (its recorded inputs, fuzz/corpus/compare_indexes.txt and INPUTS random
# ones from seed 1), held to its budgets of failed certificates and plain
# bisections.  No clock decides anything, so a commit gets the same verdict
# on every machine, however fast or loaded: the timeout of each input
# (TIMEOUT seconds) is there only to end a hang.  What makes libFuzzer's run
# a function of its seed alone (measured: the same executions, coverage and
# corpus in every run, whatever the load, the address layout or the size of
# the environment):
# - one process, -runs and -seed, and the corpus's files in sorted order;
# - no rereading of the corpus folder each second (-reload=0) and no purge
#   of the allocator's caches each second (-purge_allocator_interval=-1);
# - no AddressSanitizer, and UndefinedBehaviorSanitizer without its checks
#   of pointers (pointer-overflow, alignment, object-size), in the fuzzing
#   binary: with them, pointer values, which the address layout and the
#   size of the environment set, reach the comparisons that guide
#   libFuzzer's mutations, and two runs part after some 10^5 executions.
#   The replay under AddressSanitizer runs fixed inputs, so its verdict is
#   fixed too.
# The repository's corpus is only read: libFuzzer takes its files as seed
# inputs and writes what it finds into a scratch corpus in the build folder.
#
# Exploration (bash fuzz/run.sh --explore SECONDS): each harness for SECONDS
# seconds from a fresh seed under both sanitizers, over the same seed inputs
# and the scratch corpus of earlier explorations in the same build folder,
# then compare_indexes for SECONDS seconds from a fresh seed.  Every failure
# found there is copied into fuzz/corpus/ (the run says where), so that the
# gate runs it from then on: commit it with the change that mends it.
#
# Each run builds in a folder of its own, so that two runs do not collide:
# QUORVEL_FUZZ_BUILD if set (kept), else a new build-fuzz-XXXXXX under the
# checkout, removed after a run without failure.  FUZZ_THREADS sets the
# threads of compare_indexes (default all cores); what it counts does not
# depend on them.  The floating-point flags are the build's, from
# cmake/fp-flags.txt.
# Usage: bash fuzz/run.sh [--explore SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# The gate's budgets: executions per harness, each some 30 to 70 s on one
# core of the development machine (a 15-core x86-64, shared), and the random
# inputs of compare_indexes (some 25 s on 4 threads there).  Changing one
# changes what the gate tests; compare_indexes's budgets were measured at
# INPUTS (see BUDGETS in compare_indexes.cpp).  The harnesses run the
# correctly rounded functions' own code, instrumented, so an execution costs
# some 3 to 5 times what it did with the C runtime's: the budgets of the
# divergences and of maxEV are the first 40 % of the earlier ones, the same
# executions from the same seed.
declare -A RUNS=([divergences]=16000000 [indexes]=1000000 [maxev]=400000)
INPUTS=4194304
# The longest input each harness reads (28, 40 and 1 + 64 * 8 + 8 bytes),
# rounded up: longer ones only add bytes that it ignores.
declare -A MAX_LEN=([divergences]=32 [indexes]=48 [maxev]=528)
TIMEOUT=120
HARNESSES=(divergences indexes maxev)

MODE=gate
if [ "${1:-}" = "--explore" ]; then
  MODE=explore
  EXPLORE_SECONDS=${2:-}
  [[ "$EXPLORE_SECONDS" =~ ^[0-9]+$ ]] && [ "$EXPLORE_SECONDS" -gt 0 ] \
    || { echo "usage: bash fuzz/run.sh [--explore SECONDS]"; exit 2; }
elif [ $# -gt 0 ]; then
  echo "usage: bash fuzz/run.sh [--explore SECONDS]"; exit 2
fi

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
    echo "build folder kept, with its logs and any failing inputs: $OUT"
  elif [ -z "${QUORVEL_FUZZ_BUILD:-}" ]; then
    rm -rf "$OUT"
  fi
}
trap 'finish $?' EXIT

# The repository's corpus as it was before the run, to show that the gate
# leaves it alone.
corpus_digest() {
  (cd "$ROOT/fuzz/corpus" && find . -type f | LC_ALL=C sort | xargs -r sha1sum) | sha1sum
}
BEFORE=$(corpus_digest)

read -r FP_FLAGS < cmake/fp-flags.txt
KERNELS=(kernels/*.cpp)
FLAGS="-std=c++17 -O1 -g $FP_FLAGS -fno-sanitize-recover=all"
for h in "${HARNESSES[@]}"; do
  $CXX $FLAGS -fsanitize=fuzzer,address,undefined fuzz/fuzz_$h.cpp "${KERNELS[@]}" -o "$OUT/fuzz_$h"
  if [ "$MODE" = gate ]; then
    $CXX $FLAGS -fsanitize=fuzzer,undefined -fno-sanitize=pointer-overflow,alignment,object-size \
        fuzz/fuzz_$h.cpp "${KERNELS[@]}" -o "$OUT/fuzz_$h-gate"
  fi
done
$CXX -std=c++17 -O2 $FP_FLAGS -pthread fuzz/compare_indexes.cpp "${KERNELS[@]}" \
     -o "$OUT/compare_indexes"
# compare_indexes again for each wider lane form of the batched search that
# this processor runs (AVX2, AVX-512: the whole program built for it, the
# batches in its widest lanes), on the same inputs and budgets
COMPARE=(compare_indexes)
for form in avx2:avx2 avx512:avx512f; do
  name=${form%%:*} feature=${form##*:}
  printf 'int main() { return __builtin_cpu_supports("%s") ? 0 : 1; }\n' "$feature" > "$OUT/has.c"
  if $CXX -x c++ "$OUT/has.c" -o "$OUT/has" 2> /dev/null && "$OUT/has"; then
    $CXX -std=c++17 -O2 $FP_FLAGS -m$feature -pthread fuzz/compare_indexes.cpp "${KERNELS[@]}" \
         -o "$OUT/compare_indexes-$name"
    COMPARE+=("compare_indexes-$name")
  else
    echo "compare_indexes-$name: skipped, this processor does not run $feature"
  fi
done

# A figure of libFuzzer's final statistics from a log.
final_stat() { grep -aoE "stat::$1: *[0-9]+" "$2" | grep -oE "[0-9]+$" || echo "?"; }
# Seconds since a start taken with date +%s%N, to a tenth.
since() { local t=$(( ($(date +%s%N) - $1) / 100000000 )); echo "$((t / 10)).$((t % 10))"; }

status=0
for h in "${HARNESSES[@]}"; do
  # a fresh scratch corpus for the gate, the explorations' own otherwise
  scratch="$OUT/corpus_$h"
  [ "$MODE" = gate ] && rm -rf "$scratch"
  mkdir -p "$scratch"
  rm -f "$OUT/failed_$h-"*
  seeds=()
  nseeds=0
  if [ -d "fuzz/corpus/$h" ]; then
    list=$(find "fuzz/corpus/$h" -type f | LC_ALL=C sort | paste -sd, -)
    if [ -n "$list" ]; then
      printf "%s" "$list" > "$OUT/seeds_$h.txt"  # no newline: it would end the last name
      seeds=(-seed_inputs=@"$OUT/seeds_$h.txt")
      nseeds=$(find "fuzz/corpus/$h" -type f | wc -l)
    fi
  fi
  if [ "$MODE" = gate ]; then
    fuzzer="$OUT/fuzz_$h-gate"
    budget=(-runs="${RUNS[$h]}" -seed=1 -reload=0 -purge_allocator_interval=-1)
  else
    fuzzer="$OUT/fuzz_$h"
    budget=(-max_total_time="$EXPLORE_SECONDS" -seed=0)
  fi
  log="$OUT/fuzz_$h.log"
  start=$(date +%s%N)
  if "$fuzzer" "${budget[@]}" "${seeds[@]}" -max_len="${MAX_LEN[$h]}" -timeout="$TIMEOUT" \
       -print_final_stats=1 -artifact_prefix="$OUT/failed_$h-" "$scratch" > "$log" 2>&1; then
    secs=$(since "$start")
    runs=$(final_stat number_of_executed_units "$log")
    final=$(grep -aoE "DONE +cov: [0-9]+ ft: [0-9]+ corp: [0-9]+" "$log" | tail -1 | sed -E 's/DONE +//')
    seed=$(grep -aoE "Seed: [0-9]+" "$log" | head -1 | grep -oE "[0-9]+$")
    # the seed inputs were read (with the scratch corpus of earlier explorations)
    read_seeds=$(grep -aoE "seed corpus: files: [0-9]+" "$log" | grep -oE "[0-9]+$" || echo 0)
    if [ "$read_seeds" -lt "$nseeds" ]; then
      echo "fuzz_$h FAILED: it read $read_seeds of the $nseeds inputs of fuzz/corpus/$h"
      status=1; continue
    fi
    what="fuzz_$h: $runs executions from seed $seed in $secs s ($(final_stat average_exec_per_sec "$log") per second), $final"
    if [ "$MODE" = gate ]; then
      # every input kept, and the corpus's, once under AddressSanitizer too
      mapfile -t kept < <(find "$scratch" "fuzz/corpus/$h" -type f 2> /dev/null | LC_ALL=C sort)
      start=$(date +%s%N)
      if [ ${#kept[@]} -gt 0 ] && ! "$OUT/fuzz_$h" -timeout="$TIMEOUT" -artifact_prefix="$OUT/failed_$h-" \
           "${kept[@]}" > "$OUT/replay_$h.log" 2>&1; then
        echo "fuzz_$h FAILED under AddressSanitizer, replaying its inputs:"
        grep -av "^Running:\|^Executed" "$OUT/replay_$h.log" | tail -40; status=1; continue
      fi
      what="$what; the ${#kept[@]} inputs kept and in fuzz/corpus/$h replayed under AddressSanitizer in $(since "$start") s"
    fi
    echo "$what, no failure"
  else
    echo "fuzz_$h FAILED:"; grep -av "^#[0-9]" "$log" | tail -40; status=1
    if [ "$MODE" = explore ]; then
      mkdir -p "fuzz/corpus/$h"
      for f in "$OUT/failed_$h-"*; do
        [ -e "$f" ] || continue
        known=""
        for c in "fuzz/corpus/$h"/*; do
          [ -f "$c" ] && cmp -s "$f" "$c" && known=$c
        done
        if [ -n "$known" ]; then
          echo "the failing input is already in the corpus: $known"
          continue
        fi
        dest="fuzz/corpus/$h/${f##*/failed_$h-}"
        cp "$f" "$dest"
        echo "the failing input is now in the corpus: $dest"
      done
    fi
  fi
done

CORPUS=fuzz/corpus/compare_indexes.txt
rm -f "$OUT/compare_failures.txt"
for prog in "${COMPARE[@]}"; do
  log="$OUT/$prog.log"
  if [ "$MODE" = gate ]; then
    args=(--inputs "$INPUTS" --seed 1 --budgets)
  else
    args=(--seconds "$EXPLORE_SECONDS" --seed 0 --failures "$OUT/compare_failures.txt")
  fi
  if "$OUT/$prog" "${args[@]}" --threads "${FUZZ_THREADS:-0}" --corpus "$CORPUS" \
       > "$log" 2>&1; then
    echo "$prog: no mismatch"; cat "$log"
  else
    echo "$prog FAILED:"; tail -40 "$log"; status=1
  fi
done
if [ "$MODE" = explore ] && [ -s "$OUT/compare_failures.txt" ]; then
  cat "$OUT/compare_failures.txt" >> "$CORPUS"
  echo "the $(wc -l < "$OUT/compare_failures.txt") mismatching inputs are now in the corpus: $CORPUS"
fi

if [ "$MODE" = gate ] && [ "$(corpus_digest)" != "$BEFORE" ]; then
  echo "the gate changed fuzz/corpus/, which it only reads"; status=1
fi
exit $status
