"""What the benchmark scripts feed the indexes, and how they time them.

Two kinds of inputs (x, d) per family:
- recorded: the (x, d) of every arm in every round of seeded KL-UCB runs, the
  module's own index choosing the arm (d = log(t) / pulls).  Early rounds and
  weak arms have few pulls, so d is large and x is often exactly 0 or 1.  A
  fixed sample of them is kept in recorded_inputs.txt beside this file, for
  the C++ programs as well; `python bench/inputs.py --write` makes it again
  (the same file, bit for bit, as long as the indexes keep their bits).
- synthetic: x uniform in (0, 1) (Bernoulli) or exponential with mean 5, and
  d = log(t)/n with t up to 1e5 and n up to 1e4, so that d is small.

And one timer, interleaved_medians, for every table of the benchmarks, with
call_loop, the loop of scalar calls it times.
"""
import math
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECORDED = os.path.join(HERE, "recorded_inputs.txt")
FAMILIES = ("Bern", "Poisson", "Exp")

# (arms K, rounds T): a few arms for long, many arms that stay at few pulls
RUNS = ((10, 3000), (100, 2000), (1000, 3000))
SAMPLE = 4096  # pairs per family kept in recorded_inputs.txt


def _arm_means(family, g, K):
    if family == "Bern":
        return g.random(K)
    return g.uniform(0.2, 5.0, K)  # Poisson rates, exponential means


def _reward(family, g, mean):
    if family == "Bern":
        return float(g.random() < mean)
    if family == "Poisson":
        return float(g.poisson(mean))
    return float(g.exponential(mean))


def kl_ucb_run(family, K, T, seed):
    """The (x, d) of every arm in every round of one seeded KL-UCB run of T
    rounds on K arms: each arm pulled once, then the arm of the largest
    index, ties to the first.  The index is the ufunc of the family (the same
    bits as the scalar entry), d = log(t) / pulls for round t."""
    import numpy as np
    import quorvel_ufunc as U
    index = getattr(U, "klucb" + family)
    g = np.random.default_rng(seed)
    means = _arm_means(family, g, K)
    sums = np.zeros(K)
    pulls = np.zeros(K)
    xs, ds = [], []
    for t in range(1, T + 1):
        if t <= K:
            arm = t - 1
            if t > 1:  # the arms pulled so far, as a policy sees them
                n = int(t - 1)
                xs.append(sums[:n] / pulls[:n])
                ds.append(math.log(t) / pulls[:n])
        else:
            x, d = sums / pulls, np.log(t) / pulls
            xs.append(x)
            ds.append(d)
            arm = int(np.argmax(index(x, d, 1e-6)))
        sums[arm] += _reward(family, g, means[arm])
        pulls[arm] += 1
    return np.concatenate(xs), np.concatenate(ds)


def record(family):
    """SAMPLE pairs drawn evenly from the records of every run in RUNS, as
    (x, d) lists of floats."""
    import numpy as np
    xs, ds = [], []
    for i, (K, T) in enumerate(RUNS):
        x, d = kl_ucb_run(family, K, T, seed=1000 * (FAMILIES.index(family) + 1) + i)
        pick = np.random.default_rng(7 + i).choice(len(x), SAMPLE // len(RUNS) + 1, replace=False)
        xs.append(x[np.sort(pick)])
        ds.append(d[np.sort(pick)])
    x, d = np.concatenate(xs)[:SAMPLE], np.concatenate(ds)[:SAMPLE]
    order = np.random.default_rng(3).permutation(SAMPLE)  # runs mixed, as a cycle
    return x[order].tolist(), d[order].tolist()


def write(path=RECORDED):
    with open(path, "w") as f:
        f.write("# family x d (hexadecimal doubles), %d pairs per family sampled from "
                "seeded KL-UCB runs %s (K arms, T rounds); made by bench/inputs.py --write\n"
                % (SAMPLE, ", ".join("K=%d T=%d" % r for r in RUNS)))
        for fam in FAMILIES:
            for x, d in zip(*record(fam)):
                f.write("%s %s %s\n" % (fam, float.hex(x), float.hex(d)))


def recorded(family, path=RECORDED):
    """The recorded (x, d) pairs of a family ("Bern", "Poisson", "Exp") as two
    lists of floats."""
    xs, ds = [], []
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            fam, x, d = line.split()
            if fam == family:
                xs.append(float.fromhex(x))
                ds.append(float.fromhex(d))
    return xs, ds


def synthetic(family, n=SAMPLE, seed=1):
    """Today's synthetic bandit-like pairs, as two lists of floats."""
    import numpy as np
    g = np.random.default_rng(seed)
    x = g.random(n) if family == "Bern" else g.exponential(5.0, n)
    d = np.log(g.integers(1, 10 ** 5 + 1, n)) / g.integers(1, 10 ** 4 + 1, n)
    return x.tolist(), d.tolist()


def family_of(name):
    """The input family of an index or divergence entry name."""
    for fam in FAMILIES:
        if name.endswith(fam):
            return fam
    return "Exp"  # Gamma, shape 1


def call_loop(f, third, xs, ds):
    """A run() that calls f(x, d, third) over the pairs in turn."""
    def run():
        for x, d in zip(xs, ds):
            f(x, d, third)
    return run


def interleaved_medians(runs, repeat, units=1):
    """Median over `repeat` rounds of the time of each run() in nanoseconds,
    divided by `units`.  The runs take turns within every round, so that a
    change in the machine's load falls on all of them alike."""
    for run in runs:  # warm up
        run()
    times = [[] for _ in runs]
    for _ in range(repeat):
        for run, t in zip(runs, times):
            t0 = time.perf_counter()
            run()
            t.append(time.perf_counter() - t0)
    return [statistics.median(t) / units * 1e9 for t in times]


if __name__ == "__main__":
    if "--write" in sys.argv:
        sys.path.insert(0, HERE)
        from report import use_build
        build = sys.argv[sys.argv.index("--build") + 1] if "--build" in sys.argv else None
        if build:
            use_build(build)
        write(sys.argv[-1] if sys.argv[-1].endswith(".txt") else RECORDED)
