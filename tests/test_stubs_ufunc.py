"""What a user of quorvel_ufunc sees besides its results: the stub types each
call (floats give a float, arrays an ndarray, wrong argument counts are
errors), and __version__ is the package's version."""
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT, SANITIZED

import quorvel_ufunc  # noqa: E402

# A user's program: each line marked "error" must be a mypy error, every
# other call none; each reveal_type must give the type after "->".
PROGRAM = """\
import numpy as np
import quorvel_ufunc as u
x = np.linspace(0.1, 0.9, 5)
reveal_type(u.klBern(0.3, 0.5))  # -> float
reveal_type(u.klBin(0.3, 0.5, 7))  # -> float
reveal_type(u.klucbBern(0.3, 0.1, 1e-6))  # -> float
reveal_type(u.klucbBern(x, 0.1, 1e-6))  # -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]
reveal_type(u.kllcbExp([1.0, 2.0], x[:2], 1e-6))  # -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]
reveal_type(u.klGauss(x, 0.5, 1.0, out=np.empty(5), where=x > 0.3))  # -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]
reveal_type(u.maxEV([0.5, 0.5], [0.0, 1.0], 0.1))  # -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]
reveal_type(u.maxEV(np.ones((3, 4)) / 4, x[:4], [[0.1], [0.2], [0.3]]))  # -> numpy.ndarray[Any, numpy.dtype[numpy.float64]]
reveal_type(u.klucbEmp([0.5, 0.5], [0.0, 1.0], 0.1))  # -> float
reveal_type(u.kllcbBern.nin)  # -> int
reveal_type(u.maxEV.signature)  # -> str | None
reveal_type(u.__version__)  # -> str
u.kllcbBern(np.zeros(3), 0.1)  # error
u.klBern(0.3)  # error
u.klBern(0.3, 0.5, 0.7)  # error
u.klucbPoisson(x, 0.1)  # error
u.maxEV([0.5, 0.5], [0.0, 1.0])  # error
u.klucbEmp(x, x, 0.1, 1e-6)  # error
u.klBern(x, 0.5, wherever=True)  # error
u.klBern(x, 0.5, casting=3)  # error
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitized build has no mypy run")
def test_mypy_types_each_call(tmp_path):
    # the stub package under the module's name on mypy's search path
    os.symlink(os.path.join(ROOT, "stubs", "quorvel_ufunc-stubs"), str(tmp_path / "quorvel_ufunc"))
    (tmp_path / "user.py").write_text(PROGRAM)
    env = dict(os.environ, MYPYPATH=str(tmp_path))
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir",
                        str(tmp_path / "cache"), "--hide-error-context", "--no-error-summary",
                        "user.py"], cwd=str(tmp_path), env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, timeout=600)
    lines = PROGRAM.splitlines()
    errors = {int(m.group(1)) for m in re.finditer(r"^user\.py:(\d+): error", r.stdout, re.M)}
    assert errors == {i + 1 for i, line in enumerate(lines) if line.endswith("# error")}, r.stdout
    revealed = dict((int(n), t) for n, t in
                    re.findall(r'^user\.py:(\d+): note: Revealed type is "(.*)"', r.stdout, re.M))
    want = {i + 1: line.split("# -> ")[1] for i, line in enumerate(lines) if "# -> " in line}
    # older releases of mypy write builtins.str and Union[str, None]
    revealed = {n: re.sub(r"^Union\[(.*), None\]$", r"\1 | None", t.replace("builtins.", ""))
                for n, t in revealed.items()}
    assert revealed == want, r.stdout


def test_version_is_the_package_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        package = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        cmake = re.search(r"^project\(quorvel VERSION (\S+)", f.read(), re.M).group(1)
    assert quorvel_ufunc.__version__ == package == cmake
