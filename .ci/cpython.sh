# Sourced by .ci/freethreaded.sh and .ci/tsan.sh (ROOT is the checkout): the
# free-threaded CPython 3.13 that no package serves here, built from the
# upstream source in Debian's python3.13 source package (trixie's, through a
# private sources list, so that the machine's own apt state is not touched).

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
