#!/usr/bin/env bash
# The threads stress test (tests/threads_script.py: every kind of call from
# 16 threads at once, their first calls racing for NumPy's lazy import) under
# ThreadSanitizer: the free-threaded CPython 3.13 built with
# --with-thread-sanitizer (.ci/cpython.sh, kept in build/tsan, or QUORVEL_TSAN,
# for the next run), NumPy's last wheel for it, and the modules built with
# -fsanitize=thread.  The interpreter's own known reports are silenced by the
# suppressions of its source; any other report fails the run.  A machine
# without apt-get or without the source package skips this with one line.
# Usage: bash .ci/tsan.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
TS=${QUORVEL_TSAN:-$ROOT/build/tsan}
PY=$TS/python/bin/python3.13t
ROUNDS=${1:-20}
source .ci/cpython.sh

if ! cpython_works "$PY"; then
  if ! orig=$(cpython_source "${QUORVEL_FT:-$ROOT/build/freethreaded}/source"); then
    echo "== ThreadSanitizer: Debian's python3.13 source cannot be had here, skipped"
    exit 0
  fi
  echo "== building CPython with --disable-gil --with-thread-sanitizer ($TS/python.log)"
  mkdir -p "$TS"
  rm -rf "$TS/venv" "$TS/build"
  cpython_build "$orig" "$TS/python" --with-thread-sanitizer \
    || { echo "the ThreadSanitizer interpreter cannot be built"; exit 1; }
fi
if ! "$TS/venv/bin/python" -c "import numpy" > /dev/null 2>&1; then
  rm -rf "$TS/venv"
  { "$PY" -m venv "$TS/venv" && "$TS/venv/bin/python" -m pip install -q --only-binary=:all: numpy; } \
    > "$TS/venv.log" 2>&1 || { cat "$TS/venv.log"; echo "no NumPy for the ThreadSanitizer interpreter"; exit 1; }
fi
echo "== $("$TS/venv/bin/python" -c "import sys, numpy; print(sys.version.split()[0] + 't, NumPy ' + numpy.__version__)"), ThreadSanitizer"
{ cmake -S . -B "$TS/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
        -DQUORVEL_CLIB=OFF -DQUORVEL_PYTHONS="$TS/venv/bin/python" \
    && cmake --build "$TS/build" -j "$(nproc)"; } > "$TS/build.log" 2>&1 \
  || { cat "$TS/build.log"; echo "the modules cannot be built with ThreadSanitizer"; exit 1; }
if grep -qiE "warning" "$TS/build.log"; then
  grep -iE -A3 "warning" "$TS/build.log"; echo "build has warnings"; exit 1
fi
rm -f "$TS"/report.*
TSAN_OPTIONS="suppressions=$TS/python/tsan/suppressions_free_threading.txt halt_on_error=0 exitcode=66 log_path=$TS/report" \
  "$TS/venv/bin/python" tests/threads_script.py "$TS/build/py313t" 16 "$ROUNDS" | sed 's/^/   /' \
  || { cat "$TS"/report.* 2> /dev/null | head -80; echo "ThreadSanitizer reported $(cat "$TS"/report.* 2> /dev/null | grep -c '^WARNING: ThreadSanitizer') races"; exit 1; }
echo "   ThreadSanitizer: 0 reports"
