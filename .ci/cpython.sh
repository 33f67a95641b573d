# Sourced by the scripts of the new interpreters (ROOT is the checkout):
# .ci/freethreaded.sh, .ci/tsan.sh, .ci/unstable.sh and .ci/wheel.sh.  They
# share the free-threaded CPython 3.13 that no package serves here, built from
# the upstream source in Debian's python3.13 source package (trixie's, through
# a private sources list, so that the machine's own apt state is not touched),
# and the root of Debian's unstable suite that has CPython 3.14 and 3.15;
# each is made once, by whichever script needs it first, and kept under
# build/ for the others and the next run.

# cpython_source DIR: the source package's upstream tarball, downloaded into
# DIR once; prints its path, or fails (the source cannot be had here).
cpython_source() {
  local dir=$1 orig
  orig=$(ls "$dir"/python3.13_*.orig.tar.xz 2> /dev/null | head -1)
  if [ -z "$orig" ]; then
    command -v apt-get > /dev/null || return 1
    rm -rf "$dir"
    mkdir -p "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"
    echo "deb-src http://deb.debian.org/debian trixie main" > "$dir/apt/sources.list"
    local private=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o "Dir::Etc::SourceParts=/nonexistent"
                   -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
                   -o "Acquire::Check-Valid-Until=false")
    ( cd "$dir" && apt-get "${private[@]}" update -qq \
        && apt-get "${private[@]}" source --download-only python3.13 ) > "$dir/source.log" 2>&1 \
      || return 1
    orig=$(ls "$dir"/python3.13_*.orig.tar.xz 2> /dev/null | head -1)
  fi
  [ -n "$orig" ] && echo "$orig"
}

# cpython_build TARBALL PREFIX [configure arguments...]: CPython from TARBALL
# configured with --disable-gil and the arguments, installed into PREFIX
# (without its test modules), with the ThreadSanitizer suppressions of its
# source in PREFIX/tsan; fails after printing the end of PREFIX.log.
cpython_build() {
  local orig=$1 prefix=$2 work jobs
  shift 2
  jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
  work=$(mktemp -d)
  rm -rf "$prefix"
  if ! { tar -xJf "$orig" -C "$work" && cd "$work"/Python-3.13*/ \
         && ./configure --disable-gil --prefix="$prefix" --without-ensurepip \
                        --disable-test-modules "$@" \
         && make -j"$jobs" && make install \
         && mkdir -p "$prefix/tsan" && cp Tools/tsan/*.txt "$prefix/tsan/"; } > "$prefix.log" 2>&1; then
    cd "$ROOT"; rm -rf "$work"
    tail -30 "$prefix.log"
    return 1
  fi
  cd "$ROOT"
  rm -rf "$work"
}

# cpython_works EXE: the interpreter runs, without the interpreter lock.
cpython_works() { "$1" -c "import sys; sys.exit(sys._is_gil_enabled())" > /dev/null 2>&1; }

# freethreaded_python DIR: the free-threaded interpreter DIR/python/bin/python3.13t,
# built there from the source kept in DIR/source where it is not yet there
# (or has the interpreter lock).  Fails with status 2 where the source cannot
# be had here, and 1, after the end of the build's log, where the build fails.
freethreaded_python() {
  local dir=$1 orig
  cpython_works "$dir/python/bin/python3.13t" && return 0
  orig=$(cpython_source "$dir/source") || return 2
  echo "== building CPython $(basename "$orig" | sed 's/python3.13_\(.*\)\.orig.*/\1/') with --disable-gil ($dir/python.log)"
  cpython_build "$orig" "$dir/python" || { echo "the free-threaded interpreter cannot be built"; return 1; }
  cpython_works "$dir/python/bin/python3.13t" \
    || { echo "the interpreter built in $dir/python has the interpreter lock"; return 1; }
}

# The root of Debian's unstable suite: made by mmdebstrap (--variant=apt, with
# the interpreters and the compilers that the suite needs) and entered with
# chroot in a mount namespace of its own, so that what is mounted for it goes
# when it ends.
UNSTABLE_PACKAGES=python3.14,python3.14-dev,python3.14-venv,python3.15,python3.15-dev,python3.15-venv
UNSTABLE_PACKAGES=$UNSTABLE_PACKAGES,g++,cmake,make,pkgconf,ca-certificates

# unstable_root DIR: makes the root in DIR, unless it is there with these
# packages (concurrent callers wait for each other under flock); fails, after
# saying why on one line, where it cannot be made here.
unstable_root() {
  local r=$1
  [ "$(cat "$r/.quorvel-packages" 2>/dev/null)" = "$UNSTABLE_PACKAGES" ] && return 0
  if ! command -v mmdebstrap > /dev/null; then
    command -v apt-get > /dev/null && { apt-get install -y -qq mmdebstrap \
      || { apt-get update -qq && apt-get install -y -qq mmdebstrap; }; } > /dev/null 2>&1 || true
  fi
  command -v mmdebstrap > /dev/null || { echo "no mmdebstrap on this machine"; return 1; }
  mkdir -p "$(dirname "$r")" 2> /dev/null || { echo "no folder $(dirname "$r") can be made for the root"; return 1; }
  ( flock 9
    [ "$(cat "$r/.quorvel-packages" 2>/dev/null)" = "$UNSTABLE_PACKAGES" ] && exit 0
    rm -rf "$r" "$r.new"
    # The archive's copy here may be older than its Release file's validity.
    if ! mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
           --include="$UNSTABLE_PACKAGES" unstable "$r.new" http://deb.debian.org/debian \
           > "$r.log" 2>&1; then
      rm -rf "$r.new"
      echo "no root of Debian's unstable suite can be made here ($r.log)"
      exit 1
    fi
    echo "$UNSTABLE_PACKAGES" > "$r.new/.quorvel-packages"
    mv "$r.new" "$r"
  ) 9> "$r.lock"
}

# unstable_inside DIR COMMAND...: COMMAND run in the root DIR, the checkout at
# /src, with the machine's name servers and certificates (which the package
# cache's may be among) for pip.
unstable_inside() {
  local r=$1
  shift
  mkdir -p "$r/src"
  unshare --mount --propagation private sh -c '
    R=$1; shift
    for f in /etc/resolv.conf /etc/ssl/certs/ca-certificates.crt; do
      [ -f "$f" ] && [ -f "$R$f" ] && { mount --bind "$f" "$R$f" || exit 1; }
    done
    mount --bind "$0" "$R/src" && mount --rbind /dev "$R/dev" && mount -t proc proc "$R/proc" \
      && exec chroot "$R" "$@"' "$ROOT" "$r" "$@"
}

# probe_agree A B [NAME_A NAME_B]: the probes (tests/probe.py) A and B, of two
# builds for two interpreters, give the same bits for every result and
# maxEV's; one line says which, naming each by its name or its version.
probe_agree() {
  python3 - "$@" <<'PY'
import json, sys
a, b = (json.load(open(f)) for f in sys.argv[1:3])
na, nb = sys.argv[3:5] if len(sys.argv) > 4 else ["Python " + p["version"] for p in (a, b)]
diff = [k for k in ("results", "maxEV") if a[k] != b[k]]
if diff:
    print("   %s: the %s differ from %s's" % (nb, diff, na))
else:
    print("   %s: %s's %d results and maxEV's, bit for bit" % (nb, na, len(b["results"])))
sys.exit(1 if diff else 0)
PY
}
