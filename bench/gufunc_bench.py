"""Times the generalized ufuncs of quorvel_ufunc over blocks of rows against a
Python loop of scalar quorvel.maxEV calls over the same rows, and prints a
Markdown table; the figures are printed, never judged.

    python bench/gufunc_bench.py [--build DIR] [--before DIR] [--quick]

DIR is a build folder of run_all.sh (default build/), whose module for this
interpreter is used; --before names the build folder of another revision,
whose maxEV gufunc is timed beside this one, in the same rounds.  Each block is R x K = 1000 rows of n support points,
as one call takes them (repetitions x arms).  Two kinds of inputs, cycled so
that no solve repeats often enough to be learned:

- recorded: the rows that the empirical KL-UCB policy asks for in a seeded
  run of R = 250 repetitions of K = 4 bounded arms (rewards of Beta laws
  rounded to n points in [0, 1]), at the first rounds after the
  initialisation and at rounds evenly spread up to 3000: few pulls and large
  levels early, empirical laws with zeros above their support throughout;
- random: p uniform on the simplex with no zeros, V uniform in [0, 1],
  d = log(t)/N with t up to 1e5 and N up to 1e3.

The last two columns bound what any gufunc can gain over the loop: "call"
is what a scalar call costs beyond its kernel (the loop over rows of equal
values, whose kernel answers after one scan, less the gufunc over them),
and "bound" is (call + gufunc) / gufunc, the ratio of the loop to a gufunc
loop that cost nothing beyond this kernel.
"""
import argparse
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
ap.add_argument("--before", help="a build folder of another revision, timed side by side")
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
args = ap.parse_args()

from report import TAG, load_module, module_dir  # noqa: E402

if not os.path.isdir(module_dir(args.build)):
    sys.exit("no module for %s in %s" % (TAG, args.build))
sys.path.insert(0, module_dir(args.build))

import numpy as np  # noqa: E402

import quorvel as Q  # noqa: E402
import quorvel_ufunc as U  # noqa: E402

OLD_U = load_module(args.before, "quorvel_ufunc") if args.before else None

ROUNDS = 3 if args.quick else 15
R, K = 250, 4
# the first rounds after the initialisation, then rounds evenly spread over
# the run, as a run's own calls are
CHECKPOINTS = [K, K + 1, K + 3, 10, 30, 100] + list(range(250, 3001, 250))
if args.quick:
    CHECKPOINTS = CHECKPOINTS[:6]


def recorded(n, seed=20):
    """Blocks (p, V, d) of R x K rows that the empirical KL-UCB asks for, in
    a seeded lock-step run of R repetitions, at each checkpoint round."""
    rng = np.random.default_rng(seed)
    V = np.arange(n) / (n - 1)
    m = np.array([0.6, 0.5, 0.45, 0.3])
    counts = np.zeros((R, K, n))
    pulls = np.zeros((R, K))
    blocks = []
    rows = np.arange(R)
    for t in range(CHECKPOINTS[-1] + 1):
        if t < K:
            a = np.full(R, t)
        else:
            p = counts / pulls[..., None]
            d = np.log(t + 1) / pulls
            if t in CHECKPOINTS:
                blocks.append((p, V, d))
            a = np.argmax(U.maxEV(p, V, d) @ V, axis=1)
        r = rng.beta(2 * m[a], 2 * (1 - m[a]))
        counts[rows, a, np.rint(r * (n - 1)).astype(int)] += 1
        pulls[rows, a] += 1
    return blocks


def random_blocks(n, count, seed=21):
    rng = np.random.default_rng(seed + n)
    blocks = []
    for _ in range(count):
        p = rng.exponential(1.0, (R, K, n))
        p /= p.sum(axis=-1, keepdims=True)
        V = rng.random(n)
        d = np.log(rng.integers(2, 10 ** 5, (R, K))) / rng.integers(1, 10 ** 3, (R, K))
        blocks.append((p, V, d))
    return blocks


def scalar_loop(p, V, d):
    P = p.reshape(-1, p.shape[-1])
    D = d.reshape(-1).tolist()
    maxEV = Q.maxEV
    for i in range(len(D)):  # every row
        maxEV(P[i], V, D[i])


def gufunc(p, V, d):
    U.maxEV(p, V, d)


def before_gufunc(p, V, d):
    OLD_U.maxEV(p, V, d)


def klucbEmp(p, V, d):
    U.klucbEmp(p, V, d)


def flat_blocks(n, count):
    """Blocks of rows whose values are all equal: the kernel answers p after
    its scan, so that a call costs little more than its conversions."""
    return [(p, np.full(n, 0.5), d) for p, _, d in random_blocks(n, count, seed=22)]


def time_per_row(ways, blocks):
    """Median over ROUNDS rounds of the time per row of each way over all the
    blocks; the ways take turns within each round, so that a change in the
    machine's load falls on all of them alike."""
    rows = sum(b[0].size // b[0].shape[-1] for b in blocks)
    times = [[] for _ in ways]
    for _ in range(ROUNDS + 1):  # the first round warms up
        for way, t in zip(ways, times):
            t0 = time.perf_counter()
            for b in blocks:
                way(*b)
            t.append(time.perf_counter() - t0)
    return [statistics.median(t[1:]) / rows * 1e9 for t in times]


def main():
    ways = [("scalar maxEV loop", scalar_loop), ("maxEV gufunc", gufunc)]
    if OLD_U is not None:
        ways.append(("before maxEV gufunc", before_gufunc))
    if hasattr(U, "klucbEmp"):
        ways.append(("klucbEmp gufunc", klucbEmp))
    names = [w for w, _ in ways]
    ratios = ["loop / maxEV gufunc"] + ["%s / maxEV gufunc" % w.split()[0] for w in names[2:]]
    print("## Generalized ufuncs over %d x %d rows per call (ns per row)\n" % (R, K))
    print("| n | inputs | " + " | ".join(names + ratios) + " | call | bound |")
    print("|---|---|" + "---:|" * (len(names) + len(ratios) + 2))
    for n in (10, 100):
        rec = recorded(n)
        flat = time_per_row([scalar_loop, gufunc], flat_blocks(n, 2 if args.quick else 6))
        call = flat[0] - flat[1]
        for kind, blocks in (("recorded", rec), ("random", random_blocks(n, len(rec)))):
            t = time_per_row([w for _, w in ways], blocks)
            cells = ["%.0f" % v for v in t] + ["%.2f" % (t[0] / t[1])] + \
                    ["%.2f" % (v / t[1]) for v in t[2:]] + ["%.0f" % call, "%.2f" % ((call + t[1]) / t[1])]
            print("| %d | %s | " % (n, kind) + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
