#!/usr/bin/env bash
# The suite on CPython 3.14 and 3.15, which Debian's unstable suite has with
# their headers: a root of it made by mmdebstrap (--variant=apt, with the
# interpreters and the compilers the suite needs), kept in build/roots/unstable
# (or QUORVEL_ROOTS/unstable) for the next run, and entered with chroot in a
# mount namespace of its own, so that what is mounted for it goes when it
# ends.  The checkout is seen there as /src; the build and the environments
# stay inside the root.  The suite runs there under 3.14 with the build for
# 3.15 beside it, and the results of the 3.14 build are then compared, bit
# for bit, with those of the main build of this machine (tests/run_all.sh).
# A machine where the root cannot be made skips this with one line.
# Usage: bash .ci/unstable.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
ROOTS=${QUORVEL_ROOTS:-$ROOT/build/roots}
R=$ROOTS/unstable
PACKAGES=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv
PACKAGES=$PACKAGES,g++,cmake,make,pkgconf,ca-certificates

ready() { [ "$(cat "$R/.quorvel-packages" 2>/dev/null)" = "$PACKAGES" ]; }

if ! ready; then
  if ! command -v mmdebstrap > /dev/null; then
    command -v apt-get > /dev/null && { apt-get install -y -qq mmdebstrap \
      || { apt-get update -qq && apt-get install -y -qq mmdebstrap; }; } > /dev/null 2>&1 || true
  fi
  command -v mmdebstrap > /dev/null || { echo "== Python 3.14, 3.15: no mmdebstrap on this machine, skipped"; exit 0; }
  mkdir -p "$ROOTS"
  rm -rf "$R" "$R.new"
  # The archive's copy here may be older than its Release file's validity.
  if ! mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
         --include="$PACKAGES" unstable "$R.new" http://deb.debian.org/debian \
         > "$ROOTS/unstable.log" 2>&1; then
    rm -rf "$R.new"
    echo "== Python 3.14, 3.15: no root of Debian's unstable suite can be made here, skipped ($ROOTS/unstable.log)"
    exit 0
  fi
  echo "$PACKAGES" > "$R.new/.quorvel-packages"
  mv "$R.new" "$R"
fi
echo "== in a root of Debian's unstable suite: $(chroot "$R" python3.14 -V), $(chroot "$R" python3.15 -V)"

# inside COMMAND...: COMMAND run in the root, the checkout at /src, with the
# machine's name servers and certificates (which the package cache's may be
# among) for pip.
inside() {
  mkdir -p "$R/src"
  unshare --mount --propagation private sh -c '
    R=$1; shift
    for f in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
      [ -f "$f" ] && [ -f "$R$f" ] && { mount --bind "$f" "$R$f" || exit 1; }
    done
    mount --bind "$0" "$R/src" && mount --rbind /dev "$R/dev" && mount -t proc proc "$R/proc" \
      && exec chroot "$R" "$@"' "$ROOT" "$R" "$@"
}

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
  python3 - "$OUT/main.json" "$OUT/$version.json" <<'EOF' || exit 1
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:])
diff = [k for k in ("results", "maxEV") if a[k] != b[k]]
if diff:
    print("   Python %s: the %s differ from Python %s's" % (b["version"], diff, a["version"]))
else:
    print("   Python %s: Python %s's %d results and maxEV's, bit for bit"
          % (b["version"], a["version"], len(b["results"])))
sys.exit(1 if diff else 0)
EOF
done < "$R/var/quorvel/build/quorvel-builds.txt"
