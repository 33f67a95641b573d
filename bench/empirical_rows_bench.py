"""The klucbEmp gufunc against the maxEV gufunc per row, for this build and a
"before" build side by side in one run, on the rows of bench/gufunc_bench.py
(recorded from a seeded run of the empirical KL-UCB policy, with the reward
bound at weight 0 wherever no reward reached it; and random p summing to 1),
at n = 10, 100 and 1000.  The four ways take turns within each round; the
median of the rounds is printed, as a Markdown table whose figures are
printed, never judged.

    python bench/empirical_rows_bench.py --build DIR --before DIR
                                         [--sizes 10 100 1000] [--rounds 9]

Each DIR is a CMake build folder (run_all.sh's), whose quorvel_ufunc for
this interpreter is loaded; the recorded rows are made with --build's."""
import argparse
import os
import runpy
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from report import load_module  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", required=True)
ap.add_argument("--before", required=True)
ap.add_argument("--sizes", type=int, nargs="+", default=[10, 100, 1000])
ap.add_argument("--rounds", type=int, default=9)
args = ap.parse_args()

# the rows of the gufunc benchmark, made by its own functions
sys.argv = [sys.argv[0], "--build", args.build]
G = runpy.run_path(os.path.join(HERE, "gufunc_bench.py"))
THIS, BEFORE = G["U"], load_module(args.before, "quorvel_ufunc")
if BEFORE is None:
    sys.exit("no quorvel_ufunc in %s" % args.before)

WAYS = [("maxEV", THIS.maxEV), ("klucbEmp", THIS.klucbEmp),
        ("before maxEV", BEFORE.maxEV), ("before klucbEmp", BEFORE.klucbEmp)]


def per_row(blocks, rounds):
    """The median over the rounds of each way's time per row, in ns."""
    rows = sum(b[0].size // b[0].shape[-1] for b in blocks)
    times = [[] for _ in WAYS]
    for _ in range(rounds + 1):  # the first round warms up
        for (_, f), t in zip(WAYS, times):
            t0 = time.perf_counter()
            for p, V, d in blocks:
                f(p, V, d)
            t.append(time.perf_counter() - t0)
    return [statistics.median(t[1:]) / rows * 1e9 for t in times]


print("| n | rows | maxEV ns | klucbEmp ns | klucbEmp / maxEV | before maxEV ns | "
      "before klucbEmp ns | before klucbEmp / maxEV | before / this klucbEmp |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
for n in args.sizes:
    rec = G["recorded"](n)
    rounds = args.rounds if n < 1000 else max(3, args.rounds // 3)
    for kind, blocks in (("recorded (bound at weight 0)", rec),
                         ("random (p sums to 1)", G["random_blocks"](n, len(rec)))):
        m, e, bm, be = per_row(blocks, rounds)
        print("| %d | %s | %.0f | %.0f | %.2f | %.0f | %.0f | %.2f | %.2f |" % (
            n, kind, m, e, e / m, bm, be, be / bm, be / e))
