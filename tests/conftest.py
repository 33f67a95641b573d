"""Puts the build of this interpreter on the path and offers the kernels
through ctypes, as a foreign caller sees them."""
import ctypes
import os
import shlex
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("QUORVEL_BUILD", os.path.join(ROOT, "build")))
# set when the suite runs against the AddressSanitizer build, which links the
# sanitizer runtimes and is built for one interpreter only
SANITIZED = bool(os.environ.get("QUORVEL_SANITIZED"))


def read_builds():
    """(executable, 'X.Y', library path) of every library the build made."""
    path = os.path.join(BUILD, "quorvel-builds.txt")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [tuple(line.strip().split("|")) for line in f if line.strip()]


BUILDS = read_builds()
_mine = "%d.%d" % sys.version_info[:2]
for _exe, _ver, _lib in BUILDS:
    if _ver == _mine:
        sys.path.insert(0, os.path.dirname(_lib))
        break

import quorvel  # noqa: E402

D = ctypes.c_double
DIV = ctypes.CFUNCTYPE(D, D, D)
PD = ctypes.POINTER(D)

SIGNATURES = {
    "_klBern": (D, [D, D]),
    "_klBin": (D, [D, D, ctypes.c_int]),
    "_klPoisson": (D, [D, D]),
    "_klExp": (D, [D, D]),
    "_klGamma": (D, [D, D, D]),
    "_klGauss": (D, [D, D, D]),
    "_klucb": (D, [D, D, DIV, D, D, D]),
    "_klucbGauss": (D, [D, D, D]),
    "_klucbPoisson": (D, [D, D, D]),
    "_klucbBern": (D, [D, D, D]),
    "_klucbExp": (D, [D, D, D]),
    "_klucbGamma": (D, [D, D, D]),
    "_reseqp": (D, [ctypes.c_int, PD, PD, D, D]),
    "_maxEV": (None, [ctypes.c_int, PD, PD, D, PD]),
}


def symbols(path):
    """The names a shared library exports (its defined dynamic symbols)."""
    out = subprocess.check_output(["nm", "-D", "--defined-only", path]).decode()
    return {line.split()[-1] for line in out.splitlines() if line.split()[1] in "TtDdBbRrWwVv"}


def dynamic(path):
    """The dynamic section of a shared library, as readelf prints it."""
    return subprocess.check_output(["readelf", "-d", path]).decode()


def fp_flags():
    """The compiler's floating-point flags of every build of the kernels: the
    one line of cmake/fp-flags.txt."""
    with open(os.path.join(ROOT, "cmake", "fp-flags.txt")) as f:
        return shlex.split(f.readline())


def load_kernels(path):
    lib = ctypes.CDLL(path)
    for name, (res, args) in SIGNATURES.items():
        f = getattr(lib, name)
        f.restype = res
        f.argtypes = args
    return lib


@pytest.fixture(scope="session")
def q():
    return quorvel


@pytest.fixture(scope="session")
def lib():
    return load_kernels(quorvel.__file__)


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The C library built on its own and installed into a fresh prefix, once
    for every test that needs it (test_clib.installed)."""
    import test_clib
    return test_clib.installed(tmp_path_factory.mktemp("clib"))


def darr(values):
    return (D * len(values))(*values)


def count_beside(work):
    """How often the main thread counts while work() runs on another thread:
    with the interpreter lock released inside work's calls it counts all the
    while, with the lock held only between them."""
    import threading
    done = threading.Event()

    def run():
        work()
        done.set()

    t = threading.Thread(target=run)
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-4)
    try:
        t.start()
        n = 0
        while not done.is_set():
            n += 1
        t.join()
    finally:
        sys.setswitchinterval(old)
    return n
