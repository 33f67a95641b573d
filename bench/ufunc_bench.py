"""Times the klucbBern ufunc of quorvel_ufunc against a loop of scalar
klucbBern calls over Python floats, per bandit round of K arms and for a
block of repetitions x arms in one call, and shows where the time goes.
Prints Markdown tables; the figures are printed, never judged.

    python bench/ufunc_bench.py [--build DIR] [--quick]

Inputs are bandit-like and cycled: x uniform in [0, 1], d = log(t)/n with t
up to 1e5 and n up to 1e4, fresh for every arm of every round, so that no
search repeats often enough for the branch predictor to learn it.
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
args, _ = ap.parse_known_args()

sys.path.insert(0, HERE)
from inputs import interleaved_medians, synthetic  # noqa: E402
from report import fmt, use_build  # noqa: E402

use_build(args.build)

import numpy as np  # noqa: E402

import quorvel as Q  # noqa: E402
import quorvel_ufunc as U  # noqa: E402

REPEAT = 3 if args.quick else 15
PREC = 1e-6
SEEDS = iter(range(12, 10 ** 6))


def bandit_inputs(shape):
    """Synthetic bandit-like (x, d) arrays of a shape (inputs.py), fresh seeds
    for every call."""
    x, d = synthetic("Bern", int(np.prod(shape)), seed=next(SEEDS))
    return np.array(x).reshape(shape), np.array(d).reshape(shape)


def three_ways(name, blocks):
    """Times (ns) per block of (x, d) arrays of one shape, of the entry `name`
    called three ways in turns: a loop of scalar calls over Python floats, the
    ufunc with the third argument a Python float and a new result array, and
    the ufunc with a third-argument array and an output array made once."""
    f, uf = getattr(Q, name), getattr(U, name)
    lists = [(x.ravel().tolist(), d.ravel().tolist()) for x, d in blocks]
    out = np.empty(blocks[0][0].shape)
    P = np.full(out.shape, PREC)

    def loop():
        for xs, ds in lists:
            [f(x, d, PREC) for x, d in zip(xs, ds)]

    def plain():
        for x, d in blocks:
            uf(x, d, PREC)

    def buffered():
        for x, d in blocks:
            uf(x, d, P, out=out)

    # the same results, to the bit
    (x, d), (xs, ds) = blocks[0], lists[0]
    assert [f(a, b, PREC) for a, b in zip(xs, ds)] == uf(x, d, P, out=out).ravel().tolist()
    return interleaved_medians([loop, plain, buffered], REPEAT, len(blocks))


def rounds(K, R):
    """Per-round times of klucbBern over R cycled rounds of K arms."""
    X, D = bandit_inputs((R, K))
    return three_ways("klucbBern", list(zip(X, D)))


def floors(K, R):
    """The cost of the calls alone: klGauss, closed form, with the same
    arguments, as a ufunc call and as K scalar calls."""
    X, D = bandit_inputs((R, K))
    return three_ways("klGauss", list(zip(X, D)))


scale = 8 if args.quick else 1
print("## klucbBern per bandit round: one ufunc call on K arms against K scalar calls\n")
print("Inputs cycled over R rounds of fresh bandit-like arms; precision %g; medians of %d runs."
      % (PREC, REPEAT))
print("'ufunc' passes the precision as a Python float and gets a new array; "
      "'ufunc, out=' passes a precision array and an output array made once.\n")
print("| K | rounds | scalar loop | ufunc | ufunc, out= | loop / ufunc | loop / ufunc, out= |")
print("|---|---|---|---|---|---|---|")
per_round = {}
for K, R in [(10, 4000), (100, 800), (1000, 100)]:
    R = max(4, R // scale)
    a, b, c = rounds(K, R)
    per_round[K] = (a, b, c)
    print("| %d | %d | %s | %s | %s | %.2f× | %.2f× |" % (K, R, fmt(a), fmt(b), fmt(c), a / b, a / c))

print("\n## Where the time goes\n")
print("klGauss has the same three arguments and no search: its times are the cost of the "
      "calls alone. The search is what klucbBern costs beyond them.\n")
print("| K | scalar call floor (per call) | ufunc call floor | ufunc call floor, out= "
      "| search per arm (scalar) | search per arm (ufunc, out=) |")
print("|---|---|---|---|---|---|")
for K, R in [(10, 4000), (1000, 100)]:
    R = max(4, R // scale)
    a, b, c = floors(K, R)
    la, lb, lc = per_round[K]
    print("| %d | %s | %s | %s | %s | %s |" % (K, fmt(a / K), fmt(b), fmt(c), fmt((la - a) / K),
                                             fmt((lc - c) / K)))

print("\n## A block of repetitions × arms in one call\n")
print("| block | scalar loop | one ufunc call | one ufunc call, out= | loop / ufunc "
      "| loop / ufunc, out= |")
print("|---|---|---|---|---|---|")
for reps, K in [(1000, 10)]:
    B = 4 if args.quick else 16
    a, b, c = three_ways("klucbBern", [bandit_inputs((reps, K)) for _ in range(B)])
    print("| %d × %d | %s | %s | %s | %.2f× | %.2f× |" % (reps, K, fmt(a), fmt(b), fmt(c),
                                                         a / b, a / c))
