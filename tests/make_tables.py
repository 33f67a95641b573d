"""Writes the 50-digit answers the tests compare against into tests/tables/,
a command to run when the model or the tests' problems change, not on every
run of the suite:

    QUORVEL_BUILD=$PWD/build-mine build/venvs/py311/bin/python tests/make_tables.py \
        [--only dual|series|roots]

(the interpreter of the suite's environment, the one tests/run_all.sh runs
pytest with, which the recording of the dual's table runs the tests under).

tables/dual.json: the optimum of every problem of the dual that the tests
    ask for (maxEV's weights and the empirical index), solved by the one
    mpmath model of it, dual_reference.py.  The problems are those the tests
    ask for: the script runs the tests that read the table
    (DUAL_TESTS) with QUORVEL_RECORD_TABLES set, under which helpers.dual
    solves each problem and keeps its answer instead of reading it, so
    that the table holds what the tests use and no more.  That run needs
    the build, as the suite does.  The table keeps the hash of the model's
    source; test_tables.py notices a table made by another model, and a
    problem missing from it fails the test that asks for it.
tables/series.json: the error bounds of the root series of the certified
    search (kernels/certified.hpp), measured in mpmath at 50 digits (the
    Bernoulli series' truncation at 160 bits, as bench/bern_series.py
    measures it), beside the exact values the kernel's constants round: the
    Bernoulli series' c_j (exact rationals), the pieces of g_root (the
    interpolants of (v - 1)/t at Chebyshev points), the series of g_root
    far below 1 (n^(n-1)/n!), and the ratios behind near_one's bound.  The
    derivations are those of bench/bern_series.py and bench/g_root_fit.py,
    whose functions this script calls.  test_tables.py checks the kernel's
    constants against these and its margins against the bounds.  Needs no
    build.
tables/roots.json: the roots of v - 1 - log v = D and of the Bernoulli
    divergence on the grids of tests/roots_driver.cpp, which test_roots.py
    holds the certified search's estimates against.  Needs a C++ compiler."""
import argparse
import math
import os
import random
import subprocess
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
if HERE not in sys.path:
    sys.path.insert(0, HERE)
# the derivations of the series (bench/bern_series.py, bench/g_root_fit.py),
# behind every other folder, so that no name of bench/ hides a test module's
BENCH = os.path.join(ROOT, "bench")
if BENCH not in sys.path:
    sys.path.append(BENCH)

import helpers  # noqa: E402

DIGITS = 50
DUAL_TESTS = ["test_empirical.py", "test_maxev.py", "test_extremes.py"]
# The samples of the series' bounds (series_hash, kept with the table, covers
# them, the bench scripts and the functions here that make it: one made
# otherwise is stale).
SERIES_SAMPLES = {"bern": 3000, "g_pieces": 150, "far": 300, "near_one": 1000}


def model_hash():
    return helpers.source_hash(os.path.join(HERE, "dual_reference.py"))


def series_hash():
    """The hash of what the series' table is made by: the bench scripts, the
    functions of this script that call them, and the samples."""
    import ast
    import hashlib
    h = hashlib.sha256(helpers.source_hash(os.path.join(BENCH, "bern_series.py"),
                                           os.path.join(BENCH, "g_root_fit.py")).encode())
    with open(os.path.join(HERE, "make_tables.py")) as f:
        src = f.read()
    defs = {n.name: n for n in ast.parse(src).body if isinstance(n, ast.FunctionDef)}
    for name in ("mp_str", "bern_part", "g_fit", "far_below_error", "make_series"):
        h.update(ast.get_source_segment(src, defs[name]).encode())
    h.update(repr(sorted(SERIES_SAMPLES.items())).encode())
    return h.hexdigest()


def make_dual():
    """Runs the tests that read the dual's table, recording."""
    import json
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "answers.json")
        env = dict(os.environ, QUORVEL_RECORD_TABLES=out)
        r = subprocess.call([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"]
                            + [os.path.join(HERE, t) for t in DUAL_TESTS], env=env, cwd=ROOT)
        if not os.path.exists(out):
            sys.exit("the recording run wrote no answers (pytest exit %d)" % r)
        with open(out) as f:
            answers = json.load(f)["answers"]
    rows = {k: [row, "pairs" in row] for k, row in answers.items()}
    helpers.write_answers(helpers.table_path("dual"), {"model": model_hash(), "digits": DIGITS}, rows)
    print("tables/dual.json: %d answers%s" % (len(answers), "" if r == 0 else
                                               " (some tests failed while recording: exit %d)" % r))


def mp_str(x):
    import mpmath
    with mpmath.workdps(DIGITS + 10):
        if isinstance(x, Fraction):
            x = mpmath.mpf(x.numerator) / x.denominator
        return mpmath.nstr(mpmath.mpf(x), DIGITS, min_fixed=1, max_fixed=0)


def bern_part(rnd):
    """The exact c_j, by power of r, and the largest truncation error of the
    series to c_8 over |t| |z|^9, for |z| <= 1.5 and <= 3 (the kernel's c_j
    are these rounded to doubles, which test_tables.py checks)."""
    import bern_series as bs
    cs = bs.bern_coefficients()
    exact = {"c%d" % j: {str(i): mp_str(v) for i, v in enumerate(c) if v != 0}
             for j, c in enumerate(cs, 1)}
    n = SERIES_SAMPLES["bern"]
    return exact, {"1.5": bs.measure_bern(cs, n, rnd, 1.5), "3": bs.measure_bern(cs, n, rnd, 3.0)}


def g_fit(k, sign):
    """The interpolant of piece k at 50 digits (g_root_fit.fit_piece, before
    its rounding to doubles)."""
    import mpmath
    import g_root_fit as gf
    n = gf.DEGREE + 1
    nodes = [mpmath.cos(mpmath.pi * (j + mpmath.mpf(1) / 2) / n) for j in range(n)]
    ts = [(s + 2 * k + 1) / 4 for s in nodes]
    vals = [(gf.exact(t, sign) - 1) / t for t in ts]
    V = mpmath.matrix([[(s if k else t) ** i for i in range(n)] for s, t in zip(nodes, ts)])
    c = mpmath.lu_solve(V, mpmath.matrix(vals))
    return [mp_str(c[i]) for i in range(n)]


def far_below_error(coef, n, rnd):
    """The largest relative error of v = c (1 + c (a_2 + ...)) with the
    kernel's coefficients, for D >= 3 (g_root_fit.measure_c's draws)."""
    import g_root_fit as gf
    worst = 0.0
    for _ in range(n):
        D = 3.0 + rnd.expovariate(1.0) * 2.0
        c = math.exp(-(1.0 + D))
        acc = coef[-1]
        for a in reversed(coef[:-1]):
            acc = a + c * acc
        v = c * acc
        e = gf.exact(math.sqrt(2 * D), -1)
        worst = max(worst, float(abs(v - e) / e))
    return worst


def make_series():
    import mpmath
    import bern_series as bs
    import g_root_fit as gf
    kernel = helpers.certified_constants()
    rnd = random.Random(1)
    bern_exact, bern_bounds = bern_part(rnd)
    mpmath.mp.dps = DIGITS
    g = {}
    for side, sign in (("g_above", 1), ("g_below", -1)):
        exact = [g_fit(k, sign) for k in range(gf.PIECES[sign])]
        error = gf.measure_pieces(kernel[side], sign, SERIES_SAMPLES["g_pieces"], rnd)
        g[side] = {"exact": exact, "error": error}
    far_exact = [mp_str(Fraction(n ** (n - 1), math.factorial(n))) for n in range(1, gf.C_TERMS + 1)]
    far_error = far_below_error(kernel["far_below"], SERIES_SAMPLES["far"], rnd)
    mpmath.mp.dps = DIGITS
    above_mid = gf.measure_asymptotic(8.0, 1000.0, SERIES_SAMPLES["far"], rnd)
    above_far = gf.measure_asymptotic(1000.0, 1e12, SERIES_SAMPLES["far"], rnd)
    ratio = bs.check_near_one_ratios(rnd)
    share = bs.measure_near_one(SERIES_SAMPLES["near_one"], rnd)
    table = {
        "made_by": series_hash(), "samples": SERIES_SAMPLES,
        "kernel": kernel,
        "bern": {"exact": bern_exact,
                 "error_over_t_z9": bern_bounds},
        "g_above": g["g_above"], "g_below": g["g_below"],
        "far_below": {"exact": far_exact, "error": far_error},
        "far_above": {"error_8_to_1000": above_mid, "error_from_1000": above_far},
        "near_one": {"ratio_over_e_k1": ratio, "share_of_bound": share, "e": mp_str(mpmath.e)},
    }
    helpers.write_json(helpers.table_path("series"), table)
    print("tables/series.json: Bernoulli series %.3g, %.3g (|z| <= 1.5, 3); pieces above %.3g, "
          "below %.3g; far below %.3g; far above %.3g, %.3g; near one ratio %.6f, share %.6f"
          % (bern_bounds["1.5"], bern_bounds["3"], g["g_above"]["error"], g["g_below"]["error"],
             far_error, above_mid, above_far, ratio, share))


# The roots the certified search's estimates are checked against
# (test_roots.py), on the grids of tests/roots_driver.cpp.

def g_exact(D, sign):
    """v - 1 - log v = D on the side of 1 given by sign, by bisection in
    log v (below 1 the root spans hundreds of decades), at 200 bits."""
    import mpmath
    with mpmath.workprec(200):
        D = mpmath.mpf(D)
        f = lambda y: mpmath.exp(y) - 1 - y - D  # noqa: E731, y = log v
        lo, hi = (mpmath.mpf(0), mpmath.log(2 * D + 4)) if sign > 0 else (-(2 + D), mpmath.mpf(0))
        for _ in range(300):
            m = (lo + hi) / 2
            lo, hi = (lo, m) if (f(m) > 0) == (sign > 0) else (m, hi)
        return mpmath.exp((lo + hi) / 2)


def bern_root(p, d):
    """The root q above p of kl(p, q) = d, by bisection at 200 bits."""
    import mpmath
    with mpmath.workprec(200):
        P, D = mpmath.mpf(p), mpmath.mpf(d)
        kl = lambda q: P * mpmath.log(P / q) + (1 - P) * mpmath.log((1 - P) / (1 - q))  # noqa: E731
        lo, hi = P, mpmath.mpf(1)
        for _ in range(260):
            m = (lo + hi) / 2
            lo, hi = (lo, m) if kl(m) > D else (m, hi)
        return (lo + hi) / 2


def roots_lines(recorded=None):
    """The lines of tests/roots_driver.cpp by kind (test_roots.py reads them)."""
    exe = helpers.compiled("roots", [os.path.join(HERE, "roots_driver.cpp")],
                           ["-O2", "-Wall", "-Wextra", "-Werror"])
    if exe is None:
        return None
    out = {"g": [], "b": [], "c": [], "C": [], "r": {}}
    for line in subprocess.check_output([exe] + ([recorded] if recorded else [])).decode().splitlines():
        kind, rest = line.split(" ", 1)
        if kind == "r":
            name, *counts = rest.split()
            out["r"][name] = [int(c) for c in counts]
        else:
            out[kind].append(rest.split())
    return out


def make_roots():
    """tables/roots.json: the exact roots of the driver's grids, keyed by its
    inputs as it prints them (a grid point missing from it, as a C runtime
    whose pow rounds otherwise may make, is solved as the test meets it)."""
    lines = roots_lines()
    if lines is None:
        sys.exit("no C++ compiler for tests/roots_driver.cpp")
    g = {"%s %s" % (s, D): mp_str(g_exact(float.fromhex(D), int(s))) for s, D, _, _ in lines["g"]}
    b = {}
    for p, d, _, _, _ in lines["b"]:
        if "%s %s" % (p, d) not in b:
            try:
                b["%s %s" % (p, d)] = mp_str(bern_root(float.fromhex(p), float.fromhex(d)))
            except ZeroDivisionError:
                pass   # a root within 2^-200 of 1, which the test leaves (the kernel's is 1)
    helpers.write_json(helpers.table_path("roots"), {"g": g, "b": b})
    print("tables/roots.json: %d roots of g, %d Bernoulli roots" % (len(g), len(b)))


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", choices=["dual", "series", "roots"])
    a = ap.parse_args()
    os.makedirs(helpers.TABLES, exist_ok=True)
    if a.only in (None, "series"):
        make_series()
    if a.only in (None, "roots"):
        make_roots()
    if a.only in (None, "dual"):
        make_dual()
