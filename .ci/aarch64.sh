#!/usr/bin/env bash
# The aarch64 build, proven under emulation: cross-compiles the C library,
# quorvel and quorvel_ufunc for 64-bit ARM (cmake/aarch64-linux-gnu.cmake)
# against an arm64 Debian root with Python and NumPy, runs them under
# qemu-aarch64, and compares them bit for bit with an x86-64 build of the
# same tree: the test suite's probe (tests/probe.py) and its ufunc probe,
# the exports of each library, the batched lanes against the one-input
# kernels (the suite's tests/lanes_driver.cpp), and every entry, ufunc and C
# kernel over 2^20 inputs each (tests/cross/bits.py).  NaN equals NaN whatever its bits:
# the sign of a NaN that an operation makes is the processor's.
# Everything goes to build/aarch64 (or AARCH64_BUILD), where the arm64 root
# stays cached for the next run.  Needs Debian's g++-aarch64-linux-gnu,
# qemu-user and mmdebstrap, which it installs with apt-get where missing.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${AARCH64_BUILD:-$ROOT/build/aarch64}
TARGET=$OUT/arm64-root
source tests/venvs.sh
MAIN=$(main_venv) || { echo "the test requirements cannot be installed"; exit 1; }
mkdir -p "$OUT"

missing=""
command -v aarch64-linux-gnu-g++ > /dev/null || missing="$missing g++-aarch64-linux-gnu"
command -v qemu-aarch64 > /dev/null || missing="$missing qemu-user"
command -v mmdebstrap > /dev/null || missing="$missing mmdebstrap"
if [ -n "$missing" ]; then
  echo "== installing$missing"
  apt-get update -qq > /dev/null && apt-get install -y -qq $missing > /dev/null
fi

# The arm64 root: unpacked, not configured, so nothing runs in it while it
# is made (and python3:arm64 never replaces the host's python3).  The BLAS
# and LAPACK that NumPy loads are reached through alternatives, which an
# unconfigured root lacks: their links are made by hand.
PACKAGES=python3.11,libpython3.11-dev,python3-numpy,python3-pytest
if [ "$(cat "$TARGET/.quorvel-packages" 2>/dev/null)" != "$PACKAGES" ]; then
  echo "== arm64 root ($PACKAGES)"
  rm -rf "$TARGET"
  mmdebstrap --quiet --arch=arm64 --variant=extract --include=$PACKAGES bookworm "$TARGET" \
      > "$OUT/mmdebstrap.log" 2>&1 || { cat "$OUT/mmdebstrap.log"; exit 1; }
  for lib in blas/libblas.so.3 lapack/liblapack.so.3; do
    ln -sf "$lib" "$TARGET/usr/lib/aarch64-linux-gnu/$(basename "$lib")"
  done
  echo "$PACKAGES" > "$TARGET/.quorvel-packages"
fi
TPY=$TARGET/usr/bin/python3.11
arm() { qemu-aarch64 -L "$TARGET" "$TPY" "$@"; }

# build DIR [cmake arguments]: configured, built, and refused on any warning
build() {
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" > "$dir/configure.log" 2>&1 \
    || { cat "$dir/configure.log"; exit 1; }
  cmake --build "$dir" -j "$(nproc)" > "$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  if grep -qiE "warning" "$dir/build.log"; then
    grep -iE -A3 "warning" "$dir/build.log"; echo "build has warnings"; exit 1
  fi
}
echo "== building for aarch64 and x86-64 in $OUT"
build "$OUT/arm64" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/aarch64-linux-gnu.cmake" \
      -DQUORVEL_TARGET_ROOT="$TARGET" -DQUORVEL_PYTHONS="$TPY"
build "$OUT/x86-64" -DQUORVEL_PYTHONS="$MAIN"
tag=$("$MAIN" -c "import sys; print('py%d%d' % sys.version_info[:2])")
A=$OUT/arm64/py311
X=$OUT/x86-64/$tag

echo "== the same exports and dependencies"
# lib ARCH NAME: the library NAME (libquorvel, quorvel, quorvel_ufunc) of a build
lib() {
  case $2 in
    libquorvel) echo "$OUT/$1/clib/libquorvel.so" ;;
    *) ls "$OUT/$1"/py3*/"$2".cpython-*.so ;;
  esac
}
for name in libquorvel quorvel quorvel_ufunc; do
  for arch in arm64 x86-64; do
    tools=""
    [ "$arch" = arm64 ] && tools=aarch64-linux-gnu-
    { "${tools}nm" -D --defined-only "$(lib $arch $name)" | awk '{print $NF}' | sort
      "${tools}readelf" -d "$(lib $arch $name)" | sed -n '/(NEEDED)\|(SONAME)/s/^.*(/(/p'
    } > "$OUT/exports.$arch"
  done
  diff "$OUT/exports.x86-64" "$OUT/exports.arm64" \
    || { echo "$name: the builds export or need different things"; exit 1; }
  echo "   $name: the same exports ($(grep -vc "^(" "$OUT/exports.arm64"))"
done

echo "== the test suite's probes under qemu"
# the ufunc probe is the string PROBE of tests/test_ufunc.py
"$MAIN" - "$OUT/ufunc_probe.py" << 'EOF'
import ast, sys
tree = ast.parse(open("tests/test_ufunc.py").read())
probe = [n.value.value for n in tree.body if isinstance(n, ast.Assign)
         and [t.id for t in n.targets if isinstance(t, ast.Name)] == ["PROBE"]]
assert probe, "tests/test_ufunc.py has no PROBE"
open(sys.argv[1], "w").write(probe[0])
EOF
for probe in tests/probe.py "$OUT/ufunc_probe.py"; do
  arm "$probe" "$A" > "$OUT/probe.arm64.json"
  "$MAIN" "$probe" "$X" > "$OUT/probe.x86-64.json"
  "$MAIN" - "$OUT/probe.x86-64.json" "$OUT/probe.arm64.json" "$(basename "$probe")" << 'EOF'
import json, sys
x86, arm = (json.load(open(p)) for p in sys.argv[1:3])
if x86.pop("version", None) != arm.pop("version", None):
    # another Python's messages and doc strings: the numbers alone
    x86, arm = ({k: d[k] for k in ("results", "maxEV") if k in d} for d in (x86, arm))
assert arm.get("agree", True), "the arm64 ufuncs differ from its scalar entries"
diff = sorted(k for k in set(x86) | set(arm) if x86.get(k) != arm.get(k))
assert not diff, "%s: the builds differ in %s" % (sys.argv[3], diff)
results = arm.get("results", [])
n = sum(map(len, results.values())) if isinstance(results, dict) else len(results)
print("   %s: the same, %d results" % (sys.argv[3], n))
EOF
done

echo "== the batched lanes against the one-input kernels (tests/lanes_driver.cpp)"
# the test suite's driver, in the lane form each processor gets (SSE2 on
# x86-64, the compiler's vectors on aarch64); libstdc++, which the driver
# alone uses and the root lacks, linked into it
read -r -a FP < cmake/fp-flags.txt
for arch in arm64 x86-64; do
  cxx=g++ extra=()
  [ "$arch" = arm64 ] && cxx=aarch64-linux-gnu-g++ extra=(--sysroot="$TARGET" -static-libstdc++ -static-libgcc)
  "$cxx" -std=c++17 -O2 -Wall -Wextra -Werror "${FP[@]}" "${extra[@]}" -Ikernels tests/lanes_driver.cpp \
      kernels/*.cpp -o "$OUT/lanes.$arch" -lm
done
"$OUT/lanes.x86-64" 1000000 > "$OUT/lanes.x86-64.txt"
# under qemu it takes a while: it runs beside the comparison below
qemu-aarch64 -L "$TARGET" "$OUT/lanes.arm64" 1000000 > "$OUT/lanes.arm64.txt" &
lanes=$!

echo "== every entry, ufunc and C kernel bit for bit"
"$MAIN" tests/cross/bits.py inputs "$OUT/inputs"
"$MAIN" tests/cross/bits.py run "$OUT/inputs" "$X" "$OUT/x86-64/clib/libquorvel.so" "$OUT/bits.x86-64"
# one emulated process per entry, a few at a time
"$MAIN" tests/cross/bits.py names \
  | xargs -P 4 -I{} qemu-aarch64 -L "$TARGET" "$TPY" tests/cross/bits.py run \
      "$OUT/inputs" "$A" "$OUT/arm64/clib/libquorvel.so" "$OUT/bits.arm64" {}
"$MAIN" tests/cross/bits.py compare "$OUT/bits.x86-64" "$OUT/bits.arm64" > "$OUT/bits.txt" \
  || { cat "$OUT/bits.txt"; exit 1; }
sed -n '/^kernel /,$p' "$OUT/bits.txt" | sed 's/^/   /'
wait $lanes
read -r count wrong digest form < "$OUT/lanes.arm64.txt"
[ "$wrong" = 0 ] || { echo "aarch64: $wrong of $count batched results differ from the one-input kernels"; exit 1; }
[ "$digest" = "$(cut -d' ' -f3 "$OUT/lanes.x86-64.txt")" ] \
  || { echo "the batched results of aarch64 and x86-64 differ"; exit 1; }
echo "   lanes: $count batched results in the $form form, each the one-input kernel's, the same on both"
