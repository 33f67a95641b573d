#!/usr/bin/env bash
# The suite on the free-threaded build of CPython 3.13 (.ci/cpython.sh builds
# it with ./configure --disable-gil and keeps it in build/freethreaded, or
# QUORVEL_FT, for the next run and for .ci/wheel.sh, which may have built it
# first).  The suite runs under it with every
# RuntimeWarning an error (the one that says an import turned the interpreter
# lock back on among them), beside the build for 3.13 with the lock where
# that interpreter is on the machine, in one build folder, so that the two
# tags (py313, py313t) are built side by side and compared bit for bit.
# Then a smoke run of the threads benchmark with tiny counts, so that it does
# not rot.  A machine without apt-get or without the source package skips
# this with one line.
# Usage: bash .ci/freethreaded.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FT=${QUORVEL_FT:-$ROOT/build/freethreaded}
PY=$FT/python/bin/python3.13t
source .ci/cpython.sh

status=0
freethreaded_python "$FT" || status=$?
case $status in
  0) ;;
  2) echo "== free-threaded 3.13: Debian's python3.13 source cannot be had here, skipped"; exit 0 ;;
  *) exit 1 ;;
esac
echo "== $("$PY" -VV)"

# The test requirements less Numba, which publishes no wheel for 3.13t, each
# package the last release with a wheel for it (NumPy's is 2.4.6) rather than
# a later one built from its source; those whose source needs a Rust or
# Fortran toolchain are taken as wheels alone (mypy then comes in a release
# that needs no ast-serialize).
{ echo "--prefer-binary"; echo "--only-binary=numpy,scipy,ast-serialize"
  grep -v "^numba" tests/requirements.txt; } > "$FT/requirements.txt"

# The suite cannot see a 2.7 or a 3.6 build here: that check is the main run's.
QUORVEL_MAIN_PYTHON=$PY QUORVEL_VERSIONS="3.13" QUORVEL_REQUIREMENTS=$FT/requirements.txt \
QUORVEL_BUILD=$FT/build PYTHONWARNINGS=error::RuntimeWarning \
  bash tests/run_all.sh -p no:cacheprovider -W error::RuntimeWarning \
       --deselect tests/test_module.py::test_builds_cover_python2_and_python3 "$@"

echo "== threads benchmark smoke run"
source tests/venvs.sh
"$(QUORVEL_MAIN_PYTHON=$PY QUORVEL_REQUIREMENTS=$FT/requirements.txt main_venv)" \
    bench/threads_bench.py --quick --build "$FT/build" | grep -c "^| " \
  | sed 's/^/   threads benchmark table rows: /'
