#!/usr/bin/env bash
# The suite on CPython 3.14 and 3.15, which Debian's unstable suite has with
# their headers: a root of it made by mmdebstrap (--variant=apt, with the
# interpreters and the compilers the suite needs; .ci/cpython.sh), kept in
# build/roots/unstable (or QUORVEL_ROOTS/unstable) for the next run and for
# .ci/wheel.sh, and entered with chroot in a mount namespace of its own, so
# that what is mounted for it goes when it ends.  The checkout is seen there
# as /src; the build and the environments stay inside the root.  The suite
# runs there under 3.14 with the build for 3.15 beside it, and the results
# of both builds are then compared, bit for bit, with those of the main build
# of this machine (tests/run_all.sh).
# A machine where the root cannot be made skips this with one line.
# Usage: bash .ci/unstable.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROOTS=${QUORVEL_ROOTS:-$ROOT/build/roots}
R=$ROOTS/unstable
source .ci/cpython.sh

why=$(unstable_root "$R") || { echo "== Python 3.14, 3.15: $why, skipped"; exit 0; }
echo "== in a root of Debian's unstable suite: $(chroot "$R" python3.14 -V), $(chroot "$R" python3.15 -V)"
inside() { unstable_inside "$R" "$@"; }

# The suite cannot see a 2.7 or a 3.6 build here: that check is the main run's.
inside env -C /src QUORVEL_MAIN_PYTHON=python3.14 QUORVEL_VERSIONS="3.15" \
    QUORVEL_VENVS=/var/quorvel/venvs QUORVEL_BUILD=/var/quorvel/build \
    bash tests/run_all.sh -p no:cacheprovider \
         --deselect tests/test_module.py::test_builds_cover_python2_and_python3 "$@"

echo "== the builds for 3.14 and 3.15 against the main build"
version=$(python3 -c "import sys; print('%d.%d' % sys.version_info[:2])")
main=$(grep -m1 -F "|$version|" "${QUORVEL_BUILD:-$ROOT/build}/quorvel-builds.txt" 2> /dev/null || true)
if [ -z "$main" ]; then
  echo "   no main build to compare with (tests/run_all.sh makes it), skipped"
  exit 0
fi
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
"$(cut -d'|' -f1 <<< "$main")" tests/probe.py "$(dirname "$(cut -d'|' -f3 <<< "$main")")" > "$OUT/main.json"
while IFS='|' read -r exe version lib; do
  inside "$exe" /src/tests/probe.py "$(dirname "$lib")" > "$OUT/$version.json"
  probe_agree "$OUT/main.json" "$OUT/$version.json" || exit 1
done < "$R/var/quorvel/build/quorvel-builds.txt"
