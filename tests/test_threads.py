"""Calls from many threads at once: every result the one a single thread
gets, on every interpreter; on the free-threaded build, without the
interpreter lock, which neither module's import may turn back on."""
import os
import subprocess
import sys

import pytest

from conftest import FREE_THREADED, HERE, quorvel

LIBDIR = os.path.dirname(quorvel.__file__)


def run(args, timeout=600):
    r = subprocess.run([sys.executable] + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, timeout=timeout)
    return r.returncode, r.stdout


@pytest.mark.skipif(not FREE_THREADED, reason="an interpreter with the lock always has it")
def test_imports_leave_the_interpreter_lock_off():
    rc, out = run(["-W", "error::RuntimeWarning", "-c",
                   "import sys; sys.path.insert(0, %r); import quorvel, quorvel_ufunc; "
                   "print(sys._is_gil_enabled())" % LIBDIR])
    assert rc == 0 and out.strip() == "False", out


def test_sixteen_threads_give_the_results_of_one():
    # a fresh process, whose threads race for maxEV's first call
    rc, out = run([os.path.join(HERE, "threads_script.py"), LIBDIR, "16", "20"])
    assert rc == 0, out
    assert out.strip().endswith("0 mismatches, 0 errors"), out
    print("\n" + out.strip())
