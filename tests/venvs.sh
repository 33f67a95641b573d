# Sourced by the test scripts (ROOT is the checkout).  The tests run in
# virtual environments, one per interpreter, under the checkout's build/venvs
# (build/venvs/py27, build/venvs/py311, ...), whatever build folder
# QUORVEL_BUILD names, so that running the tests changes no interpreter of
# the machine.  An environment is made on first use and reused after; it is
# made again when its interpreter changes, and its packages are installed
# again when their list changes.  flock makes concurrent runs wait for each
# other while an environment is made or filled.
#
# Each interpreter's own venv module makes its environment, with the pip that
# the interpreter bundles, except for Python 2.7 and 3.6: there virtualenv
# 20.21 does, the last release that makes environments for them with a pip
# that installs there, from an environment of its own, build/venvs/tools.
# (Its pip, 23.1, cannot install on 3.15.)
# QUORVEL_VENVS puts the environments elsewhere (a root of another system
# keeps its own); QUORVEL_MAIN_PYTHON names the interpreter whose environment
# runs the suite, python3 on the PATH by default.

QUORVEL_VENVS=${QUORVEL_VENVS:-$ROOT/build/venvs}
VIRTUALENV_SPEC="virtualenv>=20.16,<20.22"

# _venv_ready DIR BASE PACKAGES: the environment exists, was made from BASE
# and holds PACKAGES.
_venv_ready() {
  [ "$(cat "$1/.quorvel-base" 2>/dev/null)" = "$2" ] \
    && [ "$(cat "$1/.quorvel-packages" 2>/dev/null)" = "$3" ] \
    && "$1/bin/python" -c "" > /dev/null 2>&1
}

# _venv_make EXE DIR TAG PACKAGES... (under the lock)
_venv_make() {
  local exe=$1 dir=$2 tag=$3 base packages
  shift 3
  base=$("$exe" -c "import os, sys; print(os.path.realpath(sys.executable))") || return 1
  packages="$*"
  [ "$#" -gt 0 ] && [ "$1" = "-r" ] && packages="-r $(cksum < "$2")"
  _venv_ready "$dir" "$base" "$packages" && return 0
  if [ "$(cat "$dir/.quorvel-base" 2>/dev/null)" != "$base" ] \
     || ! "$dir/bin/python" -c "" > /dev/null 2>&1; then
    rm -rf "$dir"
    if "$base" -c "import sys; sys.exit(sys.version_info < (3, 7))" > /dev/null 2>&1; then
      "$base" -m venv "$dir" > "$QUORVEL_VENVS/$tag.log" 2>&1 || { rm -rf "$dir"; return 1; }
    else
      venv_tools || return 1
      "$QUORVEL_VENVS/tools/bin/virtualenv" -q --no-periodic-update -p "$base" "$dir" \
          > "$QUORVEL_VENVS/$tag.log" 2>&1 || { rm -rf "$dir"; return 1; }
    fi
    echo "$base" > "$dir/.quorvel-base"
  fi
  if [ "$#" -gt 0 ]; then
    "$dir/bin/python" -m pip install -q --disable-pip-version-check "$@" \
        >> "$QUORVEL_VENVS/$tag.log" 2>&1 || return 1
  fi
  echo "$packages" > "$dir/.quorvel-packages"
}

# venv_for EXE TAG [pip arguments...]: prints the interpreter of the
# environment build/venvs/TAG made from EXE, holding the packages that the
# pip arguments name (for example numpy==1.16.6, or -r tests/requirements.txt);
# fails, after printing the end of its log on standard error, when the
# environment cannot be made or filled.
venv_for() {
  local exe=$1 tag=$2 dir=$QUORVEL_VENVS/$2
  shift 2
  mkdir -p "$QUORVEL_VENVS"
  if ! ( flock 9 && _venv_make "$exe" "$dir" "$tag" "$@" ) 9> "$QUORVEL_VENVS/.lock-$tag"; then
    tail -5 "$QUORVEL_VENVS/$tag.log" | sed 's/^/   /' >&2
    return 1
  fi
  echo "$dir/bin/python"
}

venv_tools() {
  [ -x "$QUORVEL_VENVS/tools/bin/virtualenv" ] \
    || venv_for "$(command -v python3)" tools "$VIRTUALENV_SPEC" > /dev/null
}

# python_tag EXE: the interpreter's tag, as the build names its folder: py311,
# or py313t for a free-threaded 3.13.
python_tag() {
  "$1" -c "import sys, sysconfig
print('py%d%d%s' % (sys.version_info[0], sys.version_info[1],
                    't' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''))"
}

# main_venv: the environment of the main interpreter (QUORVEL_MAIN_PYTHON, or
# python3), with the test requirements (QUORVEL_REQUIREMENTS, or
# tests/requirements.txt), in which the suite runs.
main_venv() {
  local main tag
  main=$(command -v "${QUORVEL_MAIN_PYTHON:-python3}") \
    || { echo "${QUORVEL_MAIN_PYTHON:-python3} is not on the PATH" >&2; return 1; }
  tag=$(python_tag "$main") || return 1
  venv_for "$main" "$tag" -r "${QUORVEL_REQUIREMENTS:-$ROOT/tests/requirements.txt}"
}
