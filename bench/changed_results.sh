#!/usr/bin/env bash
# How many results a change of the kernels changes: the C library of the
# revision BEFORE_REV (git archive, as bench/run.sh's BEFORE does) and that of
# this tree, every C kernel over the same inputs (tests/cross/clib_bits.c),
# compared bit for bit, NaN equal to NaN.  Two sets of inputs:
#   suite    the special doubles against each other and the recorded inputs
#            of seeded bandit runs (bench/recorded_inputs.txt), maxEV over
#            problems of the special values ("bits.py suite-inputs");
#   random   2^20 per kernel, bandit-like, uniform and of random bits, and
#            2^20 maxEV problems ("bits.py inputs").
# Prints a table: kernel, then results and changed results in each set (for
# maxEV a result is an entry of the distribution).  Builds go to
# build/runtimes/changed (or CHANGED_BUILD), the inputs stay there.
# Usage: bash bench/changed_results.sh BEFORE_REV
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
[ $# -eq 1 ] || { echo "usage: bash bench/changed_results.sh BEFORE_REV"; exit 2; }
REV=$1
git rev-parse --verify -q "$REV^{commit}" > /dev/null || { echo "no revision $REV"; exit 2; }
B=${CHANGED_BUILD:-$ROOT/build/runtimes/changed}
source tests/venvs.sh
PY=$(main_venv) || { echo "the environment cannot be made"; exit 1; }
mkdir -p "$B"
JOBS=$(nproc)
[ "$JOBS" -gt 4 ] && JOBS=4
read -r -a FP < cmake/fp-flags.txt

# clib SRC DIR: the C library of the tree SRC, built in DIR, and the driver
# on it (this tree's declarations: the kernels' signatures are the same)
clib() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_PYTHON=OFF -DQUORVEL_CLIB=ON \
        -DQUORVEL_PYTHONS="$PY" > "$2.configure.log" 2>&1 || { cat "$2.configure.log"; exit 1; }
  cmake --build "$2" -j "$JOBS" > "$2.build.log" 2>&1 || { cat "$2.build.log"; exit 1; }
  cc -std=c99 -O2 -Wall -Wextra -Werror "${FP[@]}" -Ikernels tests/cross/clib_bits.c \
     -o "$2/clib_bits" -L"$2/clib" -lquorvel -Wl,-rpath,"$2/clib" -lm
}
echo "== building $REV and this tree in $B"
# the files with the time of extraction (-m), not of the commit: an older
# revision's sources would otherwise look older than the last one's objects
rm -rf "$B/before-src" && mkdir -p "$B/before-src"
git archive "$REV" | tar -x -m -C "$B/before-src"
clib "$B/before-src" "$B/before"
clib "$ROOT" "$B/after"

stamp=$(cat tests/cross/bits.py tests/cases.py bench/recorded_inputs.txt | cksum)
if [ "$(cat "$B/inputs.made-by" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$B/suite" "$B/random"
  "$PY" tests/cross/bits.py suite-inputs "$B/suite"
  "$PY" tests/cross/bits.py inputs "$B/random"
  echo "$stamp" > "$B/inputs.made-by"
fi
for set in suite random; do
  for side in before after; do
    rm -rf "$B/$side.$set"
    "$B/$side/clib_bits" "$B/$set" "$B/$side.$set"
  done
  # bits.py's table per kernel: its status is 1 where anything changed
  "$PY" tests/cross/bits.py compare "$B/before.$set" "$B/after.$set" > "$B/$set.txt" || true
  rm -rf "$B/before.$set" "$B/after.$set"
done
echo "== results of $REV changed by this tree, bit for bit (first of each: $B/suite.txt, random.txt)"
"$PY" - "$B/suite.txt" "$B/random.txt" << 'EOF'
import sys


def table(path):
    rows, inside = {}, False
    for line in open(path):
        if line.startswith("kernel "):
            inside = True
        elif inside and len(line.split()) == 3:
            name, results, differ = line.split()
            rows[name] = (int(results), int(differ))
    return rows


suite, rand = table(sys.argv[1]), table(sys.argv[2])
print("| kernel | suite's inputs: results | changed | random inputs: results | changed |")
print("|---|---:|---:|---:|---:|")
for name in sorted(set(suite) | set(rand)):
    s, r = suite.get(name, (0, 0)), rand.get(name, (0, 0))
    print("| %s | %d | %d | %d | %d |" % (name, s[0], s[1], r[0], r[1]))
EOF
