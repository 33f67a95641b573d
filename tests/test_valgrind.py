"""valgrind's memcheck over a script that touches every entry and every
error path: no error may come from the module's code."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import FREE_THREADED, HERE, SANITIZED, quorvel


@pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed")
@pytest.mark.skipif(SANITIZED, reason="valgrind does not run sanitized code")
def test_memcheck_reports_nothing_from_the_module(tmp_path):
    log = tmp_path / "memcheck.log"
    # memcheck sees a block only where it comes from malloc.  The
    # free-threaded build refuses PYTHONMALLOC=malloc (its objects need its
    # own allocator): there memcheck sees the objects only as that
    # allocator's pages, but still every block that the module and NumPy
    # take from malloc, the rows' room and the arrays' data among them.
    env = dict(os.environ) if FREE_THREADED else dict(os.environ, PYTHONMALLOC="malloc")
    r = subprocess.run(["valgrind", "--tool=memcheck", "--track-origins=yes",
                        "--num-callers=30", "--log-file=%s" % log, sys.executable,
                        os.path.join(HERE, "valgrind_script.py"), os.path.dirname(quorvel.__file__)],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=1200)
    assert r.returncode == 0 and b"done" in r.stdout, r.stderr[-2000:]
    text = log.read_text()
    # an error report is a block of lines from its first line to a blank one
    blocks = re.split(r"\n==\d+== \n", text)
    errors = [b for b in blocks if re.search(r"(Invalid|uninitialised|Mismatched|overlap|"
                                             r"Conditional jump|Syscall param)", b)]
    mine = [b for b in errors if "quorvel" in b]
    summary = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    print("\nmemcheck: %s errors in all, %d from the module" % (summary.group(1) if summary else "?", len(mine)))
    assert not mine, mine[0]
