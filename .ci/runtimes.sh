#!/usr/bin/env bash
# The same bits on every C runtime and compiler: the main build (GCC, glibc,
# the CPU's own forms of glibc's functions) compared bit for bit with
#   nofma    the same binaries under GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA,
#            the forms of glibc's log and exp that a CPU without FMA runs,
#            and the suite's bit-for-bit tests of the kernels under it;
#   musl     the C library's kernels compiled against musl's headers and
#            linked statically with musl (Debian's musl-tools);
#   clang    the modules and the C library built with clang;
#   aarch64  the results that .ci/aarch64.sh left in build/aarch64 (or
#            AARCH64_BUILD): it makes and compares them itself, and this
#            counts them per kernel, so it runs after it.
# Every entry and ufunc over 2^20 inputs of each kernel (tests/cross/bits.py),
# every C kernel over the same inputs through tests/cross/clib_bits.c, and
# maxEV, the empirical index and the dual's solver over 2^20 problems; NaN
# equals NaN whatever its bits.  Prints per kernel the results compared and
# those that differ, and ends non-zero where any differ.  A comparison whose
# tools cannot be had is skipped with one line.
# Builds and inputs go to build/runtimes (or RUNTIMES_BUILD) and stay there
# for the next run.
# Usage: bash .ci/runtimes.sh [nofma] [musl] [clang] [aarch64]   (default all)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${RUNTIMES_BUILD:-$ROOT/build/runtimes}
AARCH64=${AARCH64_BUILD:-$ROOT/build/aarch64}
WANT=" ${*:-nofma musl clang aarch64} "
want() { [[ $WANT == *" $1 "* ]]; }
source tests/venvs.sh
MAIN=$(main_venv) || { echo "the test requirements cannot be installed"; exit 1; }
mkdir -p "$OUT"
JOBS=$(nproc)
[ "$JOBS" -gt 4 ] && JOBS=4

missing=""
want musl && ! command -v musl-gcc > /dev/null && missing="$missing musl-tools"
want clang && ! command -v clang++ > /dev/null && missing="$missing clang"
if [ -n "$missing" ] && command -v apt-get > /dev/null; then
  echo "== installing$missing"
  { apt-get update -qq && apt-get install -y -qq $missing; } > "$OUT/apt.log" 2>&1 || true
fi

# build DIR [cmake arguments]: configured, built, and refused on any warning
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_PYTHONS="$MAIN" "$@" \
      > "$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j "$JOBS" > "$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  if grep -qiE "warning" "$dir/build.log"; then
    grep -iE -A3 "warning" "$dir/build.log"; echo "build has warnings"; exit 1
  fi
}
read -r -a FP < cmake/fp-flags.txt
CFLAGS=(-std=c99 -O2 -Wall -Wextra -Wpedantic -Werror "${FP[@]}" -Ikernels)
# driver DIR: tests/cross/clib_bits.c on the C library of the build in DIR
driver() {
  "${CC:-cc}" "${CFLAGS[@]}" tests/cross/clib_bits.c -o "$1/clib_bits" \
      -L"$1/clib" -lquorvel -Wl,-rpath,"$1/clib" -lm
}
# results TAG DIR [environment]: bits.py and clib_bits on the build in DIR,
# into $OUT/bits.TAG and $OUT/clib.TAG
results() {
  local tag=$1 dir=$2
  shift 2
  rm -rf "$OUT/bits.$tag" "$OUT/clib.$tag"
  env "$@" "$MAIN" tests/cross/bits.py run "$OUT/inputs" "$(ls -d "$dir"/py3*)" \
      "$dir/clib/libquorvel.so" "$OUT/bits.$tag"
  env "$@" "$dir/clib_bits" "$OUT/inputs" "$OUT/clib.$tag"
}
failed=""
# compare NAME A1 B1 [A2 B2 ...]: bits.py's counts, per kernel
compare() {
  local name=$1
  shift
  if "$MAIN" tests/cross/bits.py compare "$@" > "$OUT/$name.txt"; then
    sed -n '/^kernel /,$p' "$OUT/$name.txt" | sed 's/^/   /'
  else
    sed -n '/^kernel /,$p; /ufunc .* differs/p' "$OUT/$name.txt" | sed 's/^/   /'
    echo "   $name: results differ from the main build's (the first of each in $OUT/$name.txt)"
    failed="$failed $name"
  fi
}

echo "== the main build (GCC, glibc) in $OUT/gcc"
build "$OUT/gcc"
driver "$OUT/gcc"
# the inputs, made again only when their generator changes
stamp=$(cat tests/cross/bits.py tests/cases.py | cksum)
if [ "$(cat "$OUT/inputs/.made-by" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$OUT/inputs"
  "$MAIN" tests/cross/bits.py inputs "$OUT/inputs"
  echo "$stamp" > "$OUT/inputs/.made-by"
fi
results main "$OUT/gcc"
# the driver checked against the modules once: each C kernel's results over
# every input are the ufunc's, which compute the same kernels
"$MAIN" - "$OUT/bits.main" "$OUT/clib.main" << 'EOF'
import glob, os, sys
import numpy as np
n = 0
for path in sorted(glob.glob(os.path.join(sys.argv[2], "clib.*.npy"))):
    ufunc = os.path.join(sys.argv[1], "ufunc." + os.path.basename(path)[5:])
    if os.path.exists(ufunc):
        a, b = np.load(path), np.load(ufunc)
        same = (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))
        assert a.shape == b.shape and same.all(), "clib_bits differs from the ufunc: " + path
        n += a.size
print("   clib_bits: %d results, each the ufunc's" % n)
EOF

if want nofma; then
  echo "== glibc's forms for a CPU without FMA (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA)"
  if ! getconf GNU_LIBC_VERSION > /dev/null 2>&1; then
    echo "   skipped: the C runtime is not glibc"
  else
    # that the variable takes effect here: the runtime's own exp, over 10^6
    # arguments, gives other bits under it (on a CPU without FMA it cannot)
    probe='import hashlib, math, random, struct
random.seed(1)
xs = [random.uniform(-300, 340) for _ in range(10 ** 6)]
print(hashlib.sha1(struct.pack("%dd" % len(xs), *map(math.exp, xs))).hexdigest())'
    if [ "$("$MAIN" -c "$probe")" = "$(GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA "$MAIN" -c "$probe")" ]; then
      echo "   (the runtime's exp is the same under the variable: no other form to compare with here)"
    else
      echo "   the runtime's exp under the variable: other bits (the other form is running)"
    fi
    results nofma "$OUT/gcc" GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA
    compare nofma "$OUT/bits.main" "$OUT/bits.nofma" "$OUT/clib.main" "$OUT/clib.nofma"
    # the suite's tests of the kernels' results under the same forms (its
    # models, recorded results and bit-for-bit checks of the divergences,
    # the indexes, the ufuncs and generalized ufuncs, the C library, the
    # lanes, maxEV and the empirical index), about a minute and a half on two
    # cores; RUNTIMES_NOFMA_TESTS names others ("tests" for the whole suite,
    # whose checks of the build's interpreters need every one of them built)
    # shellcheck disable=SC2206  # a list of paths, split at spaces
    tests=(${RUNTIMES_NOFMA_TESTS:-tests/test_divergences.py tests/test_klucb.py
           tests/test_lower.py tests/test_search.py tests/test_ufunc.py tests/test_gufunc.py
           tests/test_clib.py tests/test_lanes.py tests/test_maxev.py tests/test_empirical.py})
    if GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA QUORVEL_BUILD="$OUT/gcc" \
        "$MAIN" -m pytest -q -p no:cacheprovider "${tests[@]}" > "$OUT/nofma.suite.txt" 2>&1; then
      echo "   the suite's tests of the kernels under them: $(tail -1 "$OUT/nofma.suite.txt" | tr -d =)"
    else
      grep -E "^(FAILED|ERROR)" "$OUT/nofma.suite.txt" | sed 's/^/   /' | head -20
      echo "   the suite's tests of the kernels under them: $(tail -1 "$OUT/nofma.suite.txt" | tr -d =)"
      failed="$failed nofma-suite"
    fi
  fi
fi

if want musl; then
  echo "== the C library's kernels on musl, linked statically"
  if ! command -v musl-gcc > /dev/null; then
    echo "   skipped: no musl-gcc (Debian's musl-tools)"
  else
    # The kernels are C++ over the C headers alone: compiled with no
    # standard include path but musl-gcc's (musl's headers and the
    # compiler's own: stddef.h, the SSE2 intrinsics), so that neither glibc's
    # nor libstdc++'s headers are seen, and linked by musl-gcc without
    # libstdc++, so that a kernel that needed it would fail to link.
    inc=()
    for d in $(musl-gcc -E -v -x c /dev/null -o /dev/null 2>&1 \
               | sed -n '/^#include <...> search starts here:/,/^End of search list/s/^ //p'); do
      inc+=(-isystem "$d")
    done
    M=$OUT/musl
    rm -rf "$M" && mkdir -p "$M"
    pids=()
    for src in kernels/*.cpp; do
      g++ -std=c++17 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -Werror "${FP[@]}" -fno-exceptions \
          -fno-rtti -nostdinc "${inc[@]}" -Ikernels -c "$src" -o "$M/$(basename "$src" .cpp).o" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    musl-gcc "${CFLAGS[@]}" -static tests/cross/clib_bits.c "$M"/*.o -o "$M/clib_bits"
    rm -rf "$OUT/clib.musl"
    "$M/clib_bits" "$OUT/inputs" "$OUT/clib.musl"
    compare musl "$OUT/clib.main" "$OUT/clib.musl"
  fi
fi

if want clang; then
  echo "== the modules and the C library built with clang"
  if ! command -v clang++ > /dev/null || ! command -v clang > /dev/null; then
    echo "   skipped: no clang++"
  else
    build "$OUT/clang" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    CC=clang driver "$OUT/clang"
    results clang "$OUT/clang"
    compare clang "$OUT/bits.main" "$OUT/bits.clang" "$OUT/clib.main" "$OUT/clib.clang"
  fi
fi

if want aarch64; then
  echo "== aarch64 under qemu (the results of .ci/aarch64.sh in $AARCH64)"
  if [ ! -d "$AARCH64/bits.x86-64" ] || [ ! -d "$AARCH64/bits.arm64" ]; then
    echo "   skipped: .ci/aarch64.sh has left no results in $AARCH64"
  else
    compare aarch64 "$AARCH64/bits.x86-64" "$AARCH64/bits.arm64"
  fi
fi

if [ -n "$failed" ]; then
  echo "differences from the main build:$failed (the results stay in $OUT)"
  exit 1
fi
# the results take a few hundred megabytes each; the inputs stay for the next run
rm -rf "$OUT"/bits.* "$OUT"/clib.*
echo "every comparison: the main build's bits"
