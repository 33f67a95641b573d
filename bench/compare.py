"""Times every quorvel entry against what a user would write instead, and the
kernels alone, and prints the figures as Markdown tables (medians of repeated
runs; the figures are printed, never judged).

    python bench/compare.py [--build DIR] [--quick] [--plot PATH]

--build names a CMake build folder holding the module for this interpreter
(DIR/pyXY) and, built with -DQUORVEL_BENCH=ON, the C++ microbenchmark.
"""
import argparse
import json
import math
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
ap.add_argument("--plot", default=os.path.join(HERE, "maxev_scaling.png"))
ap.add_argument("--before", help="a build folder of the landed plain kernels, timed side by side")
args = ap.parse_args()

from inputs import call_loop, interleaved_medians, recorded, synthetic  # noqa: E402
from report import fmt, load_module, use_build  # noqa: E402

use_build(args.build)

import numpy as np  # noqa: E402

import baselines as B  # noqa: E402
import quorvel as Q  # noqa: E402

REPEAT = 3 if args.quick else 9
BUDGET = 0.002 if args.quick else 0.05   # seconds per measurement


def per_call(f, *a):
    """Median time of one call with fixed arguments, in nanoseconds: runs of
    n calls, n grown until a run takes BUDGET, timed by the shared timer."""
    def calls(n):
        def run():
            for _ in range(n):
                f(*a)
        return run
    n = 1
    while n < 10 ** 7 and interleaved_medians([calls(n)], 1)[0] < BUDGET * 1e9:
        n *= 4
    return interleaved_medians([calls(n)], REPEAT, n)[0]


def ratio(other, mine):
    return "–" if other is None or mine is None else "%.1f×" % (other / mine)


nb = B.numba_versions()
if nb is not None:  # compile before timing
    nb["klBern"](0.3, 0.5)
    nb["klPoisson"](1.0, 2.0)
    nb["klExp"](1.0, 2.0)
    for k in ("klucbBern", "klucbPoisson", "klucbExp"):
        nb[k](0.5, 0.1, 1e-6)
    nb["maxEV"](np.array([0.5, 0.5]), np.array([0.0, 1.0]), 0.1)

# --- Python entries against the baselines ------------------------------------
rows = []
floor = per_call(Q.klGauss, 0.3, 0.5, 0.25)
rows.append(("klGauss (call floor)", "0.3, 0.5, 0.25", floor,
             per_call(B.klGauss, 0.3, 0.5, 0.25), None, None, None))
for name, a in [("klBern", (0.3, 0.5)), ("klBin", (0.3, 0.5, 10)), ("klPoisson", (1.0, 2.0)),
                ("klExp", (1.0, 2.0)), ("klGamma", (1.0, 2.0, 3.0))]:
    py = getattr(B, name, None)
    rows.append((name, ", ".join(map(str, a)), per_call(getattr(Q, name), *a),
                 per_call(py, *a) if py else None, None, None,
                 per_call(nb[name], *a) if nb and name in nb else None))
rows.append(("klucbGauss", "0.5, 0.1, 0.25", per_call(Q.klucbGauss, 0.5, 0.1, 0.25),
             per_call(B.klucbGauss, 0.5, 0.1, 0.25), None, None, None))
INDEX_ARGS = {
    "klucbBern": [(0.5, 0.1), (0.1, 0.5), (0.9, 0.01)],
    "klucbPoisson": [(1.0, 0.5), (10.0, 0.1), (0.2, 2.0)],
    "klucbExp": [(1.0, 1.0), (5.0, 0.2), (0.5, 3.0)],
    "klucbGamma": [(1.0, 1.0), (250.0, 0.2)],
}
for name, pairs in INDEX_ARGS.items():
    brent = B.brentq_index(name)
    py = getattr(B, name if name != "klucbGamma" else "klucbExp")
    for x, d in pairs:
        rows.append((name, "%g, %g, 1e-6" % (x, d), per_call(getattr(Q, name), x, d, 1e-6),
                     per_call(py, x, d, 1e-6), per_call(brent, x, d), None,
                     per_call(nb[name], x, d, 1e-6) if nb else None))

rng = np.random.default_rng(0)


def instance(n):
    p = rng.exponential(size=n)
    return p / p.sum(), rng.random(n)


for n in (10, 1000, 100000):
    p, V = instance(n)
    lp, lV = p.tolist(), V.tolist()
    rows.append(("maxEV", "size %d, klMax 0.1" % n, per_call(Q.maxEV, p, V, 0.1),
                 per_call(B.maxEV_python, lp, lV, 0.1) if n <= 1000 or not args.quick else None,
                 None, per_call(B.maxEV_numpy, p, V, 0.1),
                 per_call(nb["maxEV"], p, V, 0.1) if nb else None))

print("## Python entries, per call (median of %d runs)\n" % REPEAT)
print("| entry | arguments | quorvel | plain Python | SciPy brentq | NumPy | Numba |")
print("|---|---|---|---|---|---|---|")
for name, a, mine, py, br, npy, numba_t in rows:
    cells = [fmt(mine)]
    for other in (py, br, npy, numba_t):
        cells.append("–" if other is None else "%s (%s)" % (fmt(other), ratio(other, mine)))
    print("| %s | %s | %s |" % (name, a, " | ".join(cells)))
print("\nIn parentheses: the baseline's time over quorvel's. Plain Python is the same "
      "algorithm with math; brentq solves div(x, q) = d on the same bracket with xtol 1e-6; "
      "NumPy runs the dual Newton iteration vectorized; Numba compiles the plain-Python "
      "code (called from Python, so its dispatch is included)%s."
      % ("" if nb else "; Numba is not installed for this interpreter"))

# --- the indexes on bandit-like inputs, cycled ----------------------------------


def side_by_side(calls, xs, ds):
    """Median time of one call of each (function, third argument) over the
    pairs, the functions in turn within each round (inputs.py)."""
    return interleaved_medians([call_loop(f, third, xs, ds) for f, third in calls], REPEAT,
                               len(xs))


before = load_module(args.before, "quorvel") if args.before else None
N = 200 if args.quick else 1000
bandit_rows = []
for name in ("klucbBern", "klucbPoisson", "klucbExp", "klucbGamma"):
    fam = "Bern" if name == "klucbBern" else "Poisson" if name == "klucbPoisson" else "Exp"
    py = getattr(B, name if name != "klucbGamma" else "klucbExp")
    for kind, (xs, ds) in (("synthetic", synthetic(fam, N)), ("recorded", recorded(fam))):
        xs, ds = xs[:N], ds[:N]
        calls = [(Q.klGauss, 0.25), (getattr(Q, name), 1e-6)]
        if before:
            calls.append((getattr(before, name), 1e-6))
        t = side_by_side(calls, xs, ds)
        floor_b, mine, old = t[0], t[1], (t[2] if before else None)
        bandit_rows.append((name, kind, floor_b, mine, old, side_by_side([(py, 1e-6)], xs, ds)[0],
                            side_by_side([(nb[name], 1e-6)], xs, ds)[0] if nb else None))
print("\n## Indexes on bandit-like inputs, %d pairs cycled (per call, median of %d runs)\n"
      % (N, REPEAT))
print("| entry | inputs | call floor | quorvel | / floor | before | / floor | plain Python | Numba |")
print("|---|---|---|---|---|---|---|---|---|")
for name, kind, fl, mine, old, py, numba_t in bandit_rows:
    print("| %s | %s | %s | %s | %.2f | %s | %s | %s (%s) | %s |"
          % (name, kind, fmt(fl), fmt(mine), mine / fl, fmt(old),
             "–" if old is None else "%.2f" % (old / fl), fmt(py), ratio(py, mine),
             "–" if numba_t is None else "%s (%s)" % (fmt(numba_t), ratio(numba_t, mine))))
print("\nSynthetic: x uniform in [0, 1] (Bernoulli) or exponential with mean 5, d = log(t)/n "
      "with t up to 1e5 and n up to 1e4; recorded: from seeded KL-UCB runs (bench/inputs.py); "
      "precision 1e-6. Call floor: klGauss called with the same three floats in the same loop. "
      "Before: %s. In parentheses: the baseline's time over quorvel's."
      % ("the build at " + args.before if before else "no build given (--before DIR)"))

# --- the kernels alone ----------------------------------------------------------
exe = os.path.join(args.build, "quorvel_bench")
kernels = {}
if os.path.exists(exe):
    env = dict(os.environ, QUORVEL_RECORDED=os.path.join(HERE, "recorded_inputs.txt"))
    out = subprocess.check_output([exe, "--benchmark_format=json",
                                   "--benchmark_min_time=%s" % ("0.01" if args.quick else "0.3"),
                                   "--benchmark_repetitions=%d" % (1 if args.quick else 5),
                                   "--benchmark_report_aggregates_only=%s"
                                   % ("false" if args.quick else "true")], env=env)
    for b in json.loads(out.decode())["benchmarks"]:
        name = b["name"].replace("_median", "")
        if b.get("aggregate_name", "median") == "median" and "BigO" not in name and "RMS" not in name:
            kernels[name] = b
    print("\n## Kernels alone (C++, Google Benchmark, median)\n")
    print("| kernel | time |")
    print("|---|---|")
    for name in ("klBern", "klBin", "klPoisson", "klExp", "klGamma", "klGauss",
                 "klBern_throughput", "klPoisson_throughput", "klExp_throughput", "klucbGauss"):
        b = kernels.get(name)
        if b is not None:
            print("| %s | %.1f ns |" % (name, b["real_time"]))
    for n in (10, 100, 1000, 10000, 100000):
        b = kernels.get("maxEV/%d" % n)
        if b:
            print("| maxEV, size %d | %s |" % (n, fmt(b["real_time"])))
    print("\nOne evaluation: the divergence kernel called in a chain, each call waiting for "
          "the previous result, as the steps of a bisection do (the *_throughput rows time "
          "independent calls).")
    print("\n## Index kernels: certified search against the plain bisection (C++)\n")
    print("| index | inputs | certified | plain | plain / certified | evaluations, certified "
          "| root steps | evaluations, plain | outside the fast path | certificate failed |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    rows = [(i + suffix, i + suffix + "_plain", kind)
            for i in ("klucbBern", "klucbPoisson", "klucbExp", "klucbGamma",
                      "kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma")
            for suffix, kind in (("_recorded", "recorded, cycled"), ("", "synthetic, cycled"))]
    rows += [(i + "_fixed", i + "_fixed_plain", "one fixed")
             for i in ("klucbBern", "klucbPoisson", "klucbExp")]
    rows.append(("klucb_pointer", "klucbBern_plain", "synthetic, cycled"))
    for name, plain_name, kind in rows:
        b, p = kernels.get(name), kernels.get(plain_name)
        if b is None or p is None:
            continue
        counted = "steps" in b

        def share(key):
            return "%.2f%%" % (100 * b[key]) if key in b else "–"
        print("| %s | %s | %.1f ns | %.1f ns | %.2f× | %s | %s | %s | %s | %s |"
              % (name.replace("_fixed", "").replace("_recorded", ""), kind,
                 b["real_time"], p["real_time"], p["real_time"] / b["real_time"],
                 "%.2f" % b["evaluations"] if counted else "–",
                 "%.2f" % b["steps"] if counted else "–",
                 "%.2f" % p["evaluations"] if "evaluations" in p else "–",
                 share("outside"), share("failed")))
    print("\nCertified: the exported kernel (a root estimate, a zone certified by two "
          "evaluations, the bisection replayed with evaluations only inside the zone); plain: the "
          "bisection over the same bracket, as the kernels were before. Recorded: inputs of "
          "seeded KL-UCB runs (bench/inputs.py). klucb_pointer is the exported _klucb over a "
          "pointer to _klBern, always the plain bisection. Outside the fast path: searches that "
          "ran the plain bisection over a bracket wider than the precision without a failed "
          "certificate.")
    print("\n## The replay alone, per midpoint\n")
    print("| index | synthetic | recorded |")
    print("|---|---|---|")
    for i in ("klucbBern", "klucbPoisson", "klucbExp", "kllcbBern", "kllcbPoisson", "kllcbExp"):
        cells = [kernels.get(i + k, {}).get("per_midpoint") for k in ("_replay", "_recorded_replay")]
        if None not in cells:
            print("| %s | %.2f ns | %.2f ns |" % (i, cells[0] * 1e9, cells[1] * 1e9))
    print("\nThe plain loop replayed with the decisions of a certified zone, over the inputs whose "
          "certificates hold, cycled: the time of one pass.")
else:
    print("\n(no C++ microbenchmark at %s: build with -DQUORVEL_BENCH=ON and Google Benchmark)" % exe)

# --- maxEV against the size ------------------------------------------------------
sizes = [10, 100, 1000, 10000, 100000] if args.quick else \
    [10, 30, 100, 300, 1000, 3000, 10000, 30000, 100000, 300000]
scal = []
for n in sizes:
    p, V = instance(n)
    scal.append((n, per_call(Q.maxEV, p, V, 0.1), per_call(B.maxEV_numpy, p, V, 0.1),
                 kernels.get("maxEV/%d" % n, {}).get("real_time")))
print("\n## maxEV against the array size\n")
print("| size | quorvel | per entry | NumPy | NumPy / quorvel | kernel alone |")
print("|---|---|---|---|---|---|")
for n, mine, npy, k in scal:
    print("| %d | %s | %.2f ns | %s | %.1f× | %s |" % (n, fmt(mine), mine / n, fmt(npy), npy / mine,
                                                     fmt(k) if k else "–"))
big = [(n, t) for n, t, _, _ in scal if n >= 1000]
slope = np.polyfit(np.log([n for n, _ in big]), np.log([t for _, t in big]), 1)[0]
print("\nFitted growth from size 1000 on: time ∝ size^%.2f" % slope)

import matplotlib  # noqa: E402
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
fig, ax = plt.subplots(figsize=(6.5, 4.5))
ax.loglog([s[0] for s in scal], [s[1] / 1e3 for s in scal], "o-", label="quorvel.maxEV")
ax.loglog([s[0] for s in scal], [s[2] / 1e3 for s in scal], "s-", label="NumPy dual Newton")
ks = [(n, k) for n, _, _, k in scal if k]
if ks:
    ax.loglog([n for n, _ in ks], [k / 1e3 for _, k in ks], "^-", label="kernel alone (C++)")
ax.set_xlabel("array size")
ax.set_ylabel("time per call (µs)")
ax.set_title("maxEV, klMax = 0.1, interior outcome")
ax.grid(alpha=0.3, which="both")
ax.legend()
fig.tight_layout()
fig.savefig(args.plot, dpi=110)
print("\nplot: %s" % os.path.abspath(args.plot))
