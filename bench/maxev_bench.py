"""The cost of maxEV and of the empirical index on hard inputs (values spread
by 1e200; half of p subnormal; a top value of probability 1e-300; the mass
at the top value and the rest far below; top shares of 0.99 and more, with
large budgets or as counts; one heavy entry among tiny ones) against
ordinary bandit-like ones of the same size, per call of the kernel, for
this tree and for a "before" tree (a git revision, default the commit
before the empirical index), side by side in one run: the two builds
alternate within each round, and the median of the rounds is printed (or,
with --least, the least).
Prints a Markdown table; the figures are printed, never judged.

    python bench/maxev_bench.py [--before REV] [--rounds 5] [--sizes 10 1000 100000] [--least]

Builds with g++ into a fresh temporary folder; installs nothing."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from report import CXX_FLAGS, kernels_of  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--before", default="8fc544f~1", help="git revision of the before build")
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--sizes", type=int, nargs="+", default=[10, 1000, 100000])
ap.add_argument("--quick", action="store_true", help="one round at n = 10, for a smoke run")
ap.add_argument("--least", action="store_true",
                help="the least time of the rounds, not their median (on a machine whose "
                     "load comes and goes, the least is the time of the code)")
args = ap.parse_args()
if args.quick:
    args.rounds, args.sizes = 1, [10]



def build(tmp, name, src, index):
    exe = os.path.join(tmp, name)
    subprocess.check_call(["g++"] + CXX_FLAGS + (["-DWITH_INDEX"] if index else []) +
                          ["-I", os.path.join(src, "kernels"), os.path.join(HERE, "maxev_bench.cpp"),
                           os.path.join(src, "kernels", "maxev.cpp")] +
                          ([os.path.join(src, "kernels", "empirical.cpp")] if index else []) +
                          ["-o", exe])
    return exe


def run(exe):
    out = subprocess.run([exe] + [str(n) for n in args.sizes], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    return {(c, int(n)): tuple(map(float, r)) for c, n, *r in (l.split() for l in out.splitlines())}


with tempfile.TemporaryDirectory(prefix="maxev-bench-") as tmp:
    before_src = kernels_of(args.before, os.path.join(tmp, "before-src"))
    before = build(tmp, "before", before_src, False) if before_src else None
    this = build(tmp, "this", ROOT, True)
    rounds = {"before": [], "this": []}
    for _ in range(args.rounds):  # the two builds alternate within each round
        rounds["this"].append(run(this))
        if before:
            rounds["before"].append(run(before))


def median(which, case, n, k):
    pick = min if args.least else statistics.median
    return pick(r[(case, n)][k] for r in rounds[which])


# Each input against the ordinary one; the subnormal one also against the
# dense one, which has as many normal entries (the ordinary rows, drawn from
# at most 1000 pulls, have at most that many positive entries at any size).
ALL_POSITIVE = ("far_below", "heavy_tiny")
# The evaluations are this build's dual evaluations per maxEV call (Newton's
# points where the literal iteration answers), and the share of calls that
# the bracketing solver answered.
print("| n | input | before maxEV ns | this maxEV ns | this index ns | "
      "before hard/ordinary | this hard/ordinary | index hard/ordinary | "
      "before / this / index subnormal/dense | evaluations | bracketed |")
print("|---|---|---|---|---|---|---|---|---|---|---|")
for n in args.sizes:
    for case in ("ordinary", "spread", "subnormal", "dense", "tiny_top", "dense_ordinary",
                 "far_below", "top_heavy", "top_heavy_counts", "heavy_tiny"):
        b = median("before", case, n, 0) if before else float("nan")
        bo = median("before", "ordinary", n, 0) if before else float("nan")
        t, to = median("this", case, n, 0), median("this", "ordinary", n, 0)
        i, io = median("this", case, n, 1), median("this", "ordinary", n, 1)
        dense = ""
        if case == "subnormal":
            bd = median("before", "dense", n, 0) if before else float("nan")
            dense = "%.2f / %.2f / %.2f" % (b / bd, t / median("this", "dense", n, 0),
                                            i / median("this", "dense", n, 1))
        ev, br = median("this", case, n, 2), median("this", case, n, 3)
        # the classes whose entries are all positive against the dense ordinary input
        base = "dense_ordinary" if case in ALL_POSITIVE else "ordinary"
        if base != "ordinary":
            bo = median("before", base, n, 0) if before else float("nan")
            to, io = median("this", base, n, 0), median("this", base, n, 1)
        print("| %d | %s | %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %s | %.1f | %.2f |" % (
            n, case + (" (vs dense)" if base != "ordinary" else ""), b, t, i, b / bo, t / to,
            i / io, dense, ev, br))
