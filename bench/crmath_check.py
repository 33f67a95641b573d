"""Correct rounding of kernels/crmath.hpp on many random arguments, against
mpmath (the check of tests/test_crmath.py, at scale), and the arguments
that the fast path could not decide, ranked by how close their exact value
lies to a midpoint between doubles (the hard-to-round cases of the tests).
    python3 bench/crmath_check.py [COUNT per function] [--jobs J] [--only F,...]
Prints, per function: arguments, misrounded, slow-path share, and the
closest cases (argument, result, distance to the midpoint in ulps)."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import mpmath
from mpmath.libmp import from_float, mpf_abs, mpf_add, mpf_exp, mpf_log, mpf_lt, mpf_shift, mpf_sub, round_nearest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))
from test_crmath import FUNCTIONS, MP, _next, correctly_rounded  # noqa: E402  (the tests' reference)


def build(out):
    flags = open(os.path.join(ROOT, "cmake", "fp-flags.txt")).read().split()
    cxx = shutil.which("g++") or shutil.which("c++")
    subprocess.check_call([cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror"] + flags
                          + ["-I" + os.path.join(ROOT, "kernels"), os.path.join(ROOT, "tests", "crmath_driver.cpp"),
                             "-o", out])


def distance(name, x, y):
    """|exact - nearest midpoint| / ulp(y), at 300 bits."""
    with mpmath.workprec(300):
        v = MP[name](mpmath.mpf(x))
        m, e = mpmath.frexp(v)
        ulp = mpmath.ldexp(1, max(e - 53, -1074))
        t = v / ulp
        return float(abs(t - mpmath.floor(t) - mpmath.mpf(1) / 2))


RAW = {"log": mpf_log, "exp": mpf_exp}


def quick_verdict(name, x, y):
    """True or False where name(x) at 100 bits (within a few units of 2^-97,
    relative) lies clear of the midpoints beside y by 2^-90 of its size;
    None where it does not, or y is not a normal finite double.  The test on
    mpmath's low-level numbers: log and exp straight from them (five times
    faster), the others through mpmath's functions."""
    if not (2.0 ** -1021 < abs(y) < 2.0 ** 1023):
        return None
    if name in RAW:
        v = RAW[name](from_float(x), 100, round_nearest)
    else:
        with mpmath.workprec(100):
            v = MP[name](mpmath.mpf(x))._mpf_
    fy = from_float(y)
    lo = mpf_shift(mpf_add(fy, from_float(_next(y, False)), 0), -1)   # exact midpoints
    hi = mpf_shift(mpf_add(fy, from_float(_next(y, True)), 0), -1)
    m = mpf_shift(mpf_abs(v), -90)
    if mpf_lt(mpf_add(lo, m, 0), v) and mpf_lt(v, mpf_sub(hi, m, 0)):
        return True
    if mpf_lt(v, mpf_sub(lo, m, 0)) or mpf_lt(mpf_add(hi, m, 0), v):
        return False
    return None


def work(task):
    exe, name, count, seed = task
    proc = subprocess.Popen([exe, "random", name, str(count), str(seed)], stdout=subprocess.PIPE)
    n = wrong = slow = 0
    wrongs, hard = [], []
    for line in proc.stdout:
        p = line.split()
        if p[0] == b"slow":
            slow = int(p[1])
            continue
        x, y = float.fromhex(p[0].decode()), float.fromhex(p[1].decode())
        n += 1
        verdict = quick_verdict(name, x, y)
        if verdict is None:
            verdict = correctly_rounded(name, x, y)
        if not verdict:
            wrong += 1
            wrongs.append((p[0].decode(), p[1].decode()))
        if p[2] == b"0":
            hard.append((distance(name, x, y), p[0].decode(), p[1].decode()))
    proc.wait()
    return name, n, wrong, slow, wrongs[:5], sorted(hard)[:8]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("count", type=int, nargs="?", default=10 ** 7)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default=",".join(FUNCTIONS))
    ap.add_argument("--seed", type=int, default=1000)
    a = ap.parse_args()
    exe = os.path.join(tempfile.mkdtemp(), "crmath_driver")
    build(exe)
    chunk = 250000
    tasks = []
    for name in a.only.split(","):
        for i in range(0, a.count, chunk):
            tasks.append((exe, name, min(chunk, a.count - i), a.seed + i // chunk))
    totals = {}
    with Pool(a.jobs) as pool:
        for name, n, wrong, slow, wrongs, hard in pool.imap_unordered(work, tasks):
            t = totals.setdefault(name, [0, 0, 0, [], []])
            t[0] += n; t[1] += wrong; t[2] += slow; t[3] += wrongs; t[4] = sorted(t[4] + hard)[:8]
    for name in a.only.split(","):
        n, wrong, slow, wrongs, hard = totals[name]
        print("%-6s %d arguments, %d misrounded, slow path %d (%.2g)" % (name, n, wrong, slow, slow / float(n)))
        for w in wrongs[:5]:
            print("   WRONG", *w)
        for d, x, y in hard:
            print("   hard %s -> %s  %.3g ulp from a midpoint" % (x, y, d))


if __name__ == "__main__":
    main()
