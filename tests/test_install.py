"""The package as a user installs it: `pip install .` into a fresh virtual
environment, then the module imports there and mypy, with no MYPYPATH, finds
its type stubs in site-packages.  One environment and one install (a full
build) serve those checks.  `cmake --install` of the test build, staged under
DESTDIR, puts the stubs beside every interpreter's module too."""
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD, BUILDS, ROOT, SANITIZED

pytestmark = pytest.mark.skipif(SANITIZED, reason="installs its own build, not the sanitized one")

# Each call either type-checks or is an error on its line; the revealed types
# are what the stubs declare.
USER = '''\
import numpy
import quorvel

reveal_type(quorvel.klBern(0.3, 0.5))
reveal_type(quorvel.klucbBern(0.5, 0.1, 1e-6))
reveal_type(quorvel.klBin(0.3, 0.5, 10))
reveal_type(quorvel.maxEV(numpy.array([0.5, 0.5]), [0.0, 1.0], 0.1))
quorvel.klBern("a", 1.0)  # wrong: a string
quorvel.klBin(0.3, 0.5, 10.0)  # wrong: the number of trials is an int
quorvel.klucbBern(0.5, 0.1)  # wrong: too few arguments
quorvel.klGauss(0.0, 1.0, 0.25, 1.0)  # wrong: too many arguments
quorvel.klBern(x=0.3, y=0.5)  # wrong: the arguments are positional
quorvel.klBernoulli(0.3, 0.5)  # wrong: no such function
'''


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "MYPYPATH", "VIRTUAL_ENV", "PYTHONHOME")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def run(args, cwd, timeout=900):
    r = subprocess.run(args, cwd=str(cwd), env=clean_env(), timeout=timeout,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return r.returncode, r.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh environment with `pip install .[numpy]` from this checkout."""
    tmp = tmp_path_factory.mktemp("install")
    env_dir = tmp / "venv"
    rc, out = run([sys.executable, "-m", "venv", str(env_dir)], tmp)
    assert rc == 0, out
    py = str(env_dir / "bin" / "python")
    rc, out = run([py, "-m", "pip", "install", "-q", ROOT + "[numpy]"], tmp)
    assert rc == 0, out[-5000:]
    return tmp, py


def test_installed_module_imports_outside_the_checkout(venv):
    tmp, py = venv
    rc, out = run([py, "-c", "import quorvel; print(quorvel.__file__); print(quorvel.klBern(0.3, 0.5))"], tmp)
    assert rc == 0, out
    where, value = out.split()
    assert os.path.join("site-packages", "quorvel.") in where
    assert float(value) > 0


def test_mypy_finds_the_stubs_in_site_packages(venv):
    tmp, py = venv
    (tmp / "user.py").write_text(USER)
    # mypy looks for stub-only packages in the site-packages of the
    # interpreter it is given, as it does for the one it runs under
    rc, out = run([sys.executable, "-m", "mypy", "--python-executable", py, "--no-incremental",
                   "--cache-dir", str(tmp / "mypy-cache"), "user.py"], tmp)
    print(out)
    assert "Cannot find implementation or library stub" not in out, out
    revealed = re.findall(r'^user\.py:(\d+): note: Revealed type is "(.*)"$', out, re.M)
    errors = {int(n) for n in re.findall(r"^user\.py:(\d+): error:", out, re.M)}
    lines = USER.splitlines()
    assert [int(n) for n, _ in revealed] == [i + 1 for i, s in enumerate(lines) if "reveal_type" in s]
    types = [t for _, t in revealed]
    assert all(t in ("float", "builtins.float") for t in types[:3]), types
    assert "ndarray" in types[3] and ("float64" in types[3] or "floating[_64Bit]" in types[3]), types
    assert errors == {i + 1 for i, s in enumerate(lines) if "# wrong" in s}, out
    assert rc == 1


def test_cmake_install_puts_the_stubs_beside_every_module(tmp_path):
    stage = str(tmp_path / "stage")
    env = dict(clean_env(), DESTDIR=stage)
    r = subprocess.run(["cmake", "--install", BUILD], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    assert r.returncode == 0, r.stdout
    with open(os.path.join(ROOT, "stubs", "quorvel-stubs", "__init__.pyi"), "rb") as f:
        stub = f.read()
    assert BUILDS
    for exe, version, lib in BUILDS:
        rc, platlib = run([exe, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"], tmp_path)
        assert rc == 0, platlib
        where = stage + platlib.strip()
        assert os.path.exists(os.path.join(where, os.path.basename(lib))), (version, where)
        with open(os.path.join(where, "quorvel-stubs", "__init__.pyi"), "rb") as f:
            assert f.read() == stub, version
