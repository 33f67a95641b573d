"""A seeded, reproducible multi-armed bandit experiment with quorvel.

Runs KL-UCB (with the family's index from quorvel), UCB1 and, for bounded
rewards, the empirical KL-UCB (which calls quorvel.maxEV on each arm's
empirical distribution) on the same arms, repeats the run, prints the mean and
spread of the regret at a few horizons and plots the mean regret over time.

Repetitions run on the local cores (--jobs) or on a Dask cluster (--dask
ADDRESS, or --dask local for a local one): each repetition is one task.

    python examples/bandit.py
    python examples/bandit.py --family poisson --means 2,1.5,1 --horizon 5000
    python examples/bandit.py --family bounded --repetitions 20 --dask local
"""
import argparse
import math
import os
import sys

import numpy as np

import quorvel

FAMILIES = {
    # name: (default means, domain test, domain description)
    "bernoulli": ([0.1, 0.05, 0.05, 0.02, 0.01], lambda m: 0 <= m <= 1, "in [0, 1]"),
    "poisson": ([2.0, 1.5, 1.0, 0.5], lambda m: m > 0, "positive"),
    "exponential": ([2.0, 1.5, 1.0, 0.5], lambda m: m > 0, "positive"),
    "gaussian": ([1.0, 0.5, 0.0, -0.5], math.isfinite, "finite"),
    "bounded": ([0.6, 0.5, 0.45, 0.3], lambda m: 0 < m < 1, "in (0, 1)"),
}

# Bounded rewards: Beta(k m, k (1 - m)) rounded to a grid of GRID + 1 values in
# [0, 1], an arbitrary-looking distribution with mean m whose empirical
# distribution lives on the grid.
GRID = 20
BETA_CONCENTRATION = 2.0


def draw_rewards(family, means, horizon, sigma, rng):
    """A horizon x arms table of rewards, shared by every policy of one run."""
    m = np.asarray(means, dtype=float)
    shape = (horizon, len(m))
    if family == "bernoulli":
        return (rng.random(shape) < m).astype(float)
    if family == "poisson":
        return rng.poisson(m, shape).astype(float)
    if family == "exponential":
        return rng.exponential(m, shape)
    if family == "gaussian":
        return rng.normal(m, sigma, shape)
    r = rng.beta(BETA_CONCENTRATION * m, BETA_CONCENTRATION * (1 - m), shape)
    return np.round(r * GRID) / GRID


def true_means(family, means):
    if family != "bounded":
        return list(means)
    # the mean after rounding to the grid, by numerical integration of the
    # Beta density over each cell
    from math import lgamma
    out = []
    for m in means:
        a, b = BETA_CONCENTRATION * m, BETA_CONCENTRATION * (1 - m)
        xs = (np.arange(200000) + 0.5) / 200000
        logc = lgamma(a + b) - lgamma(a) - lgamma(b)
        dens = np.exp(logc + (a - 1) * np.log(xs) + (b - 1) * np.log1p(-xs))
        out.append(float(np.sum(np.round(xs * GRID) / GRID * dens) / np.sum(dens)))
    return out


def exploration(t, n, c):
    """log(t)/n, or (log(t) + c log(log(t)))/n."""
    lt = math.log(t)
    if c and lt > 1:
        lt += c * math.log(lt)
    return lt / n


def kl_ucb_index(family, sigma, precision):
    if family in ("bernoulli", "bounded"):
        return lambda x, d: quorvel.klucbBern(x, d, precision)
    if family == "poisson":
        return lambda x, d: quorvel.klucbPoisson(x, d, precision)
    if family == "exponential":
        return lambda x, d: quorvel.klucbExp(x, d, precision)
    s2 = sigma * sigma
    return lambda x, d: quorvel.klucbGauss(x, d, s2)


def policies_for(family):
    names = ["KL-UCB", "UCB1"]
    if family == "bounded":
        names.append("empirical KL-UCB")
    return names


def play(name, rewards, family, c, sigma, precision):
    """The arms chosen at each round by one policy."""
    horizon, K = rewards.shape
    counts = np.zeros(K)
    sums = np.zeros(K)
    hist = np.zeros((K, GRID + 1))       # empirical distributions on the grid
    grid = np.arange(GRID + 1) / GRID
    chosen = np.empty(horizon, dtype=np.intp)
    klucb = kl_ucb_index(family, sigma, precision)
    for t in range(horizon):
        if t < K:
            a = t
        else:
            best, a = -math.inf, 0
            for k in range(K):
                n = counts[k]
                mean = sums[k] / n
                d = exploration(t + 1, n, c)
                if name == "KL-UCB":
                    u = klucb(mean, d)
                elif name == "UCB1":
                    u = mean + math.sqrt(2.0 * math.log(t + 1) / n)
                else:
                    u = float(np.dot(quorvel.maxEV(hist[k] / n, grid, d), grid))
                if u > best:
                    best, a = u, k
        r = rewards[t, a]
        counts[a] += 1
        sums[a] += r
        if family == "bounded":
            hist[a, int(round(r * GRID))] += 1
        chosen[t] = a
    return chosen


def repetition(task):
    """One repetition: every policy on the same rewards.  Returns the cumulated
    regret of each policy at the checkpoints."""
    family, means, horizon, c, sigma, precision, checkpoints, seed = task
    rng = np.random.default_rng(seed)
    rewards = draw_rewards(family, means, horizon, sigma, rng)
    mu = np.asarray(true_means(family, means))
    gaps = mu.max() - mu
    out = {}
    for name in policies_for(family):
        chosen = play(name, rewards, family, c, sigma, precision)
        regret = np.cumsum(gaps[chosen])
        out[name] = regret[np.asarray(checkpoints) - 1]
    return out


def run_local(tasks, jobs, progress):
    from concurrent.futures import ProcessPoolExecutor, as_completed
    results = [None] * len(tasks)
    if jobs == 1:
        for i, t in enumerate(tasks):
            results[i] = repetition(t)
            progress.update()
        return results
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(repetition, t): i for i, t in enumerate(tasks)}
        for f in as_completed(futures):
            results[futures[f]] = f.result()
            progress.update()
    return results


def run_dask(tasks, address, jobs, progress):
    from dask.distributed import Client, LocalCluster, as_completed
    if address == "local":
        cluster = LocalCluster(n_workers=jobs, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    else:
        cluster, client = None, Client(address)
    try:
        futures = client.map(repetition, tasks, pure=False)
        index = {f.key: i for i, f in enumerate(futures)}
        results = [None] * len(tasks)
        for f in as_completed(futures):
            results[index[f.key]] = f.result()
            progress.update()
        return results
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def summarize(results, names, checkpoints, horizons):
    """Markdown table of the mean and standard deviation of the regret."""
    cols = [checkpoints.index(h) for h in horizons]
    lines = ["| policy | " + " | ".join("regret at t=%d" % h for h in horizons) + " |",
             "|---|" + "---|" * len(horizons)]
    for name in names:
        curves = np.array([r[name] for r in results])
        cells = ["%.1f ± %.1f" % (curves[:, j].mean(), curves[:, j].std()) for j in cols]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    return "\n".join(lines)


def plot(results, names, checkpoints, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for name in names:
        curves = np.array([r[name] for r in results])
        mean, sd = curves.mean(axis=0), curves.std(axis=0)
        ax.plot(checkpoints, mean, label=name)
        ax.fill_between(checkpoints, mean - sd, mean + sd, alpha=0.2)
    ax.set_xlabel("round t")
    ax.set_ylabel("cumulated regret (mean ± sd over repetitions)")
    ax.set_title(title)
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def positive_int(s):
    try:
        v = int(s)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % s)
    if v <= 0:
        raise argparse.ArgumentTypeError("must be positive, not %d" % v)
    return v


def positive_float(s):
    try:
        v = float(s)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % s)
    if not v > 0 or not math.isfinite(v):
        raise argparse.ArgumentTypeError("must be a positive number, not %s" % s)
    return v


def parse(argv):
    ap = argparse.ArgumentParser(
        description="Seeded multi-armed bandit experiment: KL-UCB (quorvel) against UCB1.")
    ap.add_argument("--family", choices=sorted(FAMILIES), default="bernoulli",
                    help="distribution of the arms' rewards (default bernoulli); 'bounded' "
                         "draws rewards on [0, 1] from a Beta law rounded to twentieths")
    ap.add_argument("--means", help="comma-separated means of the arms (default: a standard "
                                    "instance of the family)")
    ap.add_argument("--horizon", type=positive_int, default=10000, help="rounds per run (10000)")
    ap.add_argument("--repetitions", type=positive_int, default=50, help="independent runs (50)")
    ap.add_argument("--seed", type=int, default=2026, help="seed of the whole experiment (2026)")
    ap.add_argument("--jobs", type=positive_int, default=os.cpu_count() or 1,
                    help="local worker processes (all cores)")
    ap.add_argument("--dask", metavar="ADDRESS",
                    help="run the repetitions on the Dask scheduler at ADDRESS, or on a local "
                         "Dask cluster with 'local'")
    ap.add_argument("--c", type=float, default=0.0,
                    help="exploration level (log(t) + c log(log(t)))/n; 0 gives log(t)/n (default)")
    ap.add_argument("--sigma", type=positive_float, default=1.0,
                    help="standard deviation of Gaussian rewards (1)")
    ap.add_argument("--precision", type=positive_float, default=1e-6,
                    help="precision of the KL-UCB indexes (1e-6)")
    ap.add_argument("--plot", default="regret.png", help="where to write the plot (regret.png)")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    a = ap.parse_args(argv)
    default, ok, domain = FAMILIES[a.family]
    if a.means is None:
        a.means = default
    else:
        try:
            a.means = [float(v) for v in a.means.split(",")]
        except ValueError:
            ap.error("--means: %r is not a comma-separated list of numbers" % a.means)
    if len(a.means) < 2:
        ap.error("--means: a bandit needs at least two arms")
    bad = [m for m in a.means if not ok(m)]
    if bad:
        ap.error("--means: %s arms need means %s, not %s" % (a.family, domain, bad[0]))
    if not math.isfinite(a.c) or a.c < 0:
        ap.error("--c: must be a non-negative number, not %s" % a.c)
    return a


def main(argv=None):
    a = parse(argv)
    from tqdm import tqdm
    T = a.horizon
    checkpoints = sorted(set(np.unique(np.linspace(1, T, min(T, 400)).astype(int)).tolist()
                             + [max(1, T // 10), max(1, T // 2), T]))
    horizons = sorted(set([max(1, T // 10), max(1, T // 2), T]))
    seeds = np.random.SeedSequence(a.seed).spawn(a.repetitions)
    tasks = [(a.family, a.means, T, a.c, a.sigma, a.precision, checkpoints, s) for s in seeds]
    where = ("Dask cluster at %s" % a.dask if a.dask and a.dask != "local" else
             "local Dask cluster" if a.dask else "%d local process%s" % (a.jobs, "es" * (a.jobs > 1)))
    print("%s arms with means %s, horizon %d, %d repetitions on %s, seed %d"
          % (a.family, ", ".join("%g" % m for m in a.means), T, a.repetitions, where, a.seed))
    with tqdm(total=len(tasks), desc="repetitions", disable=a.no_progress, file=sys.stderr) as bar:
        if a.dask:
            results = run_dask(tasks, a.dask, a.jobs, bar)
        else:
            results = run_local(tasks, a.jobs, bar)
    names = policies_for(a.family)
    print(summarize(results, names, checkpoints, horizons))
    plot(results, names, checkpoints, a.plot,
         "%s bandit, %d repetitions" % (a.family, a.repetitions))
    print("plot: %s" % os.path.abspath(a.plot))


if __name__ == "__main__":
    main()
