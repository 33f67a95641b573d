"""Puts the build of this interpreter on the path and offers the kernels
through ctypes, as a foreign caller sees them."""
import ctypes
import os
import subprocess
import sys
import sysconfig

import pytest

from helpers import fp_flags  # noqa: F401  (the tests that compile C read it here)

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


def tag(lib):
    """The build's tag, the name of its folder: py313, py313t for the
    free-threaded build of 3.13."""
    return os.path.basename(os.path.dirname(lib))


# Whether this interpreter is a free-threaded build, whose modules are built
# apart (pyXYt) from those of the same version with the interpreter lock.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
MY_TAG = "py%d%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")

BUILDS = read_builds()
for _exe, _ver, _lib in BUILDS:
    if tag(_lib) == MY_TAG:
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


def pytest_sessionfinish(session):
    """While tests/make_tables.py records, the answers the tests asked for."""
    import helpers
    if helpers.RECORD:
        helpers.write_answers(helpers.RECORD, {}, helpers.recorded)


def pytest_terminal_summary(terminalreporter):
    """How many 50-digit answers tests/tables/dual.json lacked, solved while
    the tests ran: make_tables.py adds the suite's own."""
    import helpers
    if helpers.solved_live[0] and not helpers.RECORD:
        terminalreporter.write_line("%d answers of the dual not in tests/tables/dual.json, solved "
                                    "as they came (python tests/make_tables.py adds them)"
                                    % helpers.solved_live[0])


def is_main(path):
    """Whether a library of the build is the one under test here."""
    return os.path.realpath(path) == os.path.realpath(quorvel.__file__)


# The builds other than the one under test here: each is compared with it.
OTHERS = [b for b in BUILDS if not is_main(b[2])]


@pytest.fixture(scope="session")
def probe():
    """probe(args, exe, path): what `exe args... LIBRARY_DIR-of-path ...`
    prints as JSON, args the script's (a file, or -c and its code) and the
    arguments after the folder; the build under test by default.  Each
    probe runs once a session, however many tests read it."""
    done = {}

    def run(args, exe=sys.executable, path=quorvel.__file__, after=()):
        key = (tuple(args), exe, path, tuple(after))
        if key not in done:
            import json
            out = subprocess.check_output([exe] + list(args) + [os.path.dirname(path)] + list(after))
            done[key] = json.loads(out.decode())
        return done[key]
    return run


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
