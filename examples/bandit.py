"""A seeded, reproducible multi-armed bandit experiment with quorvel.

Runs, on the same arms and the same rewards, the policies a user compares:

- KL-UCB, with the family's index from quorvel (klucbBern, klucbPoisson,
  klucbExp, klucbGauss) at the level (log(t) + c log(log(t)))/n;
- Thompson sampling with the family's conjugate prior: Beta(1, 1) for
  Bernoulli arms; for bounded arms the same Beta posterior fed by a Bernoulli
  draw with the reward as its probability; for Poisson arms a Gamma posterior
  on the mean, for exponential arms a Gamma posterior on the rate 1/mean, both
  from Jeffreys' prior (shape 1/2 on the Poisson mean, the improper 1/rate on
  the exponential rate); for Gaussian arms of known variance sigma^2 the Normal
  posterior N(sum/n, sigma^2/n) of a flat prior on the mean;
- UCB1, mean + sqrt(2 log(t)/n), on the two bounded families only. Its
  confidence width is Hoeffding's for rewards in [0, 1]. Poisson and
  exponential rewards are unbounded and have no fixed standard deviation (it
  grows with the unknown mean), so no constant scale makes UCB1 a fair peer
  there; for Gaussian rewards UCB1 scaled by sigma is
  mean + sqrt(2 sigma^2 log(t)/n), which is the Gaussian KL-UCB index itself
  at c = 0, a row that would repeat KL-UCB. It is left out of those families.
- for bounded rewards, the empirical KL-UCB, whose index is the largest mean
  of a law on the grid within the level of each arm's empirical distribution
  (quorvel_ufunc.klucbEmp).

Every policy plays each arm once in the first rounds (which also makes the
improper priors' posteriors proper), then follows its index; ties go to the
arm with the smallest number.

The reference line is the Lai-Robbins asymptotic lower bound
sum over suboptimal arms a of (mu* - mu_a) / K(a) * log(t): no policy that is
good on every instance of the class has regret below (1 - o(1)) times it as t
grows. It is asymptotic: at a finite horizon a policy may sit below it. For
the parametric families K(a) is the family's divergence from mu_a to mu*
(quorvel's klBern, klPoisson, klExp, klGauss). For the bounded family the
class is every distribution on [0, 1], and K(a) is the smallest divergence
from arm a's reward law to a law on [0, 1] with mean above mu*, computed from
its one-dimensional dual max over 0 <= lam <= 1/(1 - mu*) of
E[log(1 - lam (X - mu*))]. The Bernoulli divergence of the means would give a
larger constant, a lower bound only for Bernoulli rewards, which these are not.

Repetitions run in lock-step by default: every policy plays a block of
repetitions together, a round of all of them on arrays of policies x
repetitions x arms, with one quorvel_ufunc call per round for the KL-UCB
indexes (klucbEmp over the arms' rows of counts for the empirical one). Each
repetition keeps its own random streams (its rewards, and the candidates of
Thompson's posterior draws, drawn from its own generator a chunk of rounds at
a time and turned into Gamma and Beta draws by an exact rejection sampler
that runs on the whole block at once) and the first-largest tie rule, so the
table is the one of the per-repetition run for the same seed, to the bit.
Where quorvel_ufunc is not built, the scalar entries serve element by element
(the same bits, slower), and the empirical index is maxEV's expected value.
The blocks run on up to --jobs local processes, each block of at least
MIN_BLOCK repetitions (a smaller one does not pay for its process), but for
the bounded family, whose empirical index costs per row. --no-lockstep plays
each repetition alone with quorvel's scalar entries (and a klucbEmp call per
arm), one task per repetition; so does a Dask cluster (--dask ADDRESS, or
--dask local for a local one).

    python examples/bandit.py
    python examples/bandit.py --family poisson --means 2 1.5 1 --horizon 5000
    python examples/bandit.py --family gaussian --means -0.5 0 0.5
    python examples/bandit.py --family bounded --repetitions 20 --dask local
"""
import argparse
import contextlib
import importlib
import math
import os
import signal
import sys
import types

import numpy as np

import quorvel

try:
    import quorvel_ufunc as ufuncs
except ImportError:
    # The NumPy ufuncs are not built here: the scalar entries element by
    # element, which gives the same bits, only slower.
    ufuncs = types.SimpleNamespace(**{
        name: np.vectorize(getattr(quorvel, name), otypes=[float])
        for name in ("klucbBern", "klucbPoisson", "klucbExp", "klucbGauss")})
    # and the empirical index as the expected value of maxEV's answer, which
    # meets the level only to within 1e-4
    ufuncs.klucbEmp = np.vectorize(lambda p, V, d: np.dot(quorvel.maxEV(p / p.sum(), V, d), V),
                                   otypes=[float], signature="(n),(n),()->()")

FAMILIES = {
    # name: (default means, domain test, domain description)
    "bernoulli": ([0.1, 0.05, 0.05, 0.02, 0.01], lambda m: 0 <= m <= 1, "in [0, 1]"),
    "poisson": ([2.0, 1.5, 1.0, 0.5], lambda m: 0 < m < math.inf, "positive"),
    "exponential": ([2.0, 1.5, 1.0, 0.5], lambda m: 0 < m < math.inf, "positive"),
    "gaussian": ([1.0, 0.5, 0.0, -0.5], math.isfinite, "finite"),
    "bounded": ([0.6, 0.5, 0.45, 0.3], lambda m: 0 < m < 1, "in (0, 1)"),
}

# Bounded rewards: Beta(k m, k (1 - m)) rounded to a grid of GRID + 1 values in
# [0, 1], an arbitrary-looking distribution with mean m whose empirical
# distribution lives on the grid.
GRID = 20
BETA_CONCENTRATION = 2.0
GRID_VALUES = np.arange(GRID + 1) / GRID
LOWER_BOUND = "Lai–Robbins bound"
# A lock-step round costs about 40 us whatever the block, plus about 2.5 us per
# repetition in it (three policies of five arms): a worker process pays only
# for a block of some 25 repetitions or more (measured without the plot: 50
# repetitions take 2.1 s on one process, 1.4 s on two, 1.8 s on five).
MIN_BLOCK = 25
# The divergences raise means at or below this to it (klBern also lowers those
# above 1 - CLAMP to 1 - CLAMP): two means within it are one mean to them.
CLAMP = 1e-15
# The rounds between two reports of progress: about a hundred per run.
REPORTS = 100
# The KL-UCB indexes' precision unless --precision gives another.
PRECISION = 1e-6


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


def grid_law(m):
    """The probabilities of the GRID + 1 values of a bounded arm of Beta mean m,
    by midpoint integration of the Beta density over each cell."""
    a, b = BETA_CONCENTRATION * m, BETA_CONCENTRATION * (1 - m)
    xs = (np.arange(200000) + 0.5) / 200000
    logc = math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
    dens = np.exp(logc + (a - 1) * np.log(xs) + (b - 1) * np.log1p(-xs))
    cells = np.bincount(np.round(xs * GRID).astype(int), weights=dens, minlength=GRID + 1)
    return cells / cells.sum()


def true_means(family, means):
    if family != "bounded":
        return list(means)
    grid = np.arange(GRID + 1) / GRID
    return [float(np.dot(grid_law(m), grid)) for m in means]


def k_inf(p, x, target):
    """The smallest relative entropy from the law p on the points x in [0, 1]
    to a law on [0, 1] with mean above target: the maximum over
    0 <= lam < 1/(1 - target) of E_p[log(1 - lam (X - target))], a concave
    function of lam, found by bisection on the sign of its derivative."""
    mask = p > 0
    p, y = p[mask], x[mask] - target
    lo, hi = 0.0, 1.0 / (1.0 - target)
    for _ in range(200):                 # the bracket halves each time: 200 steps reach
        mid = 0.5 * (lo + hi)            # adjacent doubles, and the loop ends regardless
        if mid in (lo, hi):
            break
        if -np.sum(p * y / (1.0 - mid * y)) > 0:
            lo = mid
        else:
            hi = mid
    return float(np.sum(p * np.log1p(-lo * y)))


def lower_bound_constant(family, means, sigma):
    """Sum over the suboptimal arms of the gap over the arm's divergence to the
    best mean: the Lai-Robbins bound is this constant times log(t)."""
    mu = true_means(family, means)
    best = max(mu)
    grid = np.arange(GRID + 1) / GRID
    total = 0.0
    for m, mean in zip(means, mu):
        if mean >= best:
            continue
        if family == "bernoulli":
            k = quorvel.klBern(mean, best)
        elif family == "poisson":
            k = quorvel.klPoisson(mean, best)
        elif family == "exponential":
            k = quorvel.klExp(mean, best)
        elif family == "gaussian":
            k = quorvel.klGauss(mean, best, sigma * sigma)
        else:
            k = k_inf(grid_law(m), grid, best)
        if not k > 0:
            raise ValueError(why_no_divergence(family, mean, best, k))
        total += (best - mean) / k
    return total


def why_no_divergence(family, mean, best, k):
    """Why the divergence from mean to best is not positive, and what to do:
    the clamp of the divergence where it takes both means to one value, else
    the rounding."""
    name = {"bernoulli": "klBern", "poisson": "klPoisson", "exponential": "klExp"}.get(family)
    if name and max(mean, best) <= CLAMP:
        return ("%s raises means at or below %g to %g, so %g and %g are one mean to it, "
                "at a divergence of 0, and the bound has no value; give means above %g"
                % (name, CLAMP, CLAMP, mean, best, CLAMP))
    if name == "klBern" and min(mean, best) >= 1 - CLAMP:
        return ("klBern lowers means at or above 1 - %g to 1 - %g, so %.17g and %.17g are one "
                "mean to it, at a divergence of 0, and the bound has no value; give means "
                "below 1 - %g" % (CLAMP, CLAMP, mean, best, CLAMP))
    return ("the divergence from mean %g to the best, %g, is %g in double precision, so the "
            "bound has no value; give means further apart" % (mean, best, k))


def exploration(t, n, c):
    """log(t)/n, or (log(t) + c log(log(t)))/n; n a count or an array of them."""
    lt = math.log(t)
    if c and lt > 1:
        lt += c * math.log(lt)
    return lt / n


def kl_ucb_index(family, sigma, precision, lib):
    """The family's index from lib: quorvel (scalars) or quorvel_ufunc (arrays)."""
    if family in ("bernoulli", "bounded"):
        return lambda x, d: lib.klucbBern(x, d, precision)
    if family == "poisson":
        return lambda x, d: lib.klucbPoisson(x, d, precision)
    if family == "exponential":
        return lambda x, d: lib.klucbExp(x, d, precision)
    s2 = sigma * sigma
    return lambda x, d: lib.klucbGauss(x, d, s2)


def standard_gamma(alpha, z, logu, boost, gens, half_z2=None):
    """Gamma(alpha, 1) variates for an array alpha of repetitions x J, each
    from its own two candidates: z (standard normal) and logu (the logarithm
    of a uniform), 2 x repetitions x J, and, where alpha < 1, boost (uniform),
    repetitions x J; half_z2 is 0.5 z z, when the caller has it already.
    Marsaglia and Tsang's rejection ("A simple method for generating gamma
    variables", 2000) on shape alpha (alpha + 1 below 1, then times
    boost^(1/alpha)) takes at least 95 % of candidates; the first that passes
    is the variate, and the rare variate whose two candidates both fail goes
    on with candidates from its repetition's generator gens[r], so that the
    law stays exact.  A candidate with v <= 0 fails through the logarithm,
    NaN or -inf there: callers silence its warnings (np.errstate)."""
    small = alpha < 1 if boost is not None else None
    shape = alpha if small is None else np.where(small, alpha + 1.0, alpha)
    d = shape - 1.0 / 3.0
    c = 1.0 / np.sqrt(9.0 * d)
    w = c * z
    w += 1.0
    v = w * w
    v *= w
    # the test logu < (0.5 z^2 + d) - d v + d log(v), in this order, in place
    e = (0.5 * z * z if half_z2 is None else half_z2) + d
    e -= d * v
    lv = np.log(v)
    lv *= d
    e += lv
    ok = logu < e
    x = np.where(ok[0], v[0], v[1])
    x *= d
    either = ok[0] | ok[1]
    if np.count_nonzero(either) < either.size:
        for r, j in zip(*np.nonzero(~either)):       # rows in order, then columns
            g, dj, cj = gens[r], float(d[r, j]), float(c[r, j])
            while True:                  # each candidate passes with chance >= 0.95
                zj = g.standard_normal()
                wj = 1.0 + cj * zj
                vj = wj * wj * wj
                if vj > 0 and (math.log(g.random())
                               < (0.5 * zj * zj + dj) - dj * vj + dj * math.log(vj)):
                    x[r, j] = dj * vj
                    break
    if small is None:
        return x
    return np.where(small, x * boost ** (1.0 / np.where(small, alpha, 1.0)), x)


class Posteriors:
    """Thompson sampling's draws for a block of repetitions: one draw of each
    arm's mean from its posterior per round, given the pull counts n and the
    sums s (for bounded arms, the sums of the Bernoulli draws).  Each
    repetition draws its candidates from its own generator, CHUNK rounds at a
    time, whatever the block: a repetition gets the same draws alone or in
    any block, and a whole block draws in a few array operations."""
    CHUNK = 256

    def __init__(self, family, gens, K, sigma):
        self.family, self.gens, self.K, self.sigma = family, gens, K, sigma
        # Beta(a, b) = X / (X + Y) with X ~ Gamma(a), Y ~ Gamma(b): two per arm
        self.beta = family in ("bernoulli", "bounded")
        self.J = 2 * K if self.beta else K
        self.shapes = np.empty((len(gens), self.J))
        self.start = None

    def refill(self, t):
        """The candidates of rounds t to t + CHUNK - 1, for every repetition,
        round first, so that a round's are contiguous, and what of the
        rejection test depends on the candidates alone."""
        if self.start is not None and t - self.start < self.CHUNK:
            return
        C, J, R = self.CHUNK, self.J, len(self.gens)
        if self.family == "gaussian":
            z = np.empty((R, C, J))
            for g, zr in zip(self.gens, z):
                g.standard_normal(out=zr)
            self.z = np.ascontiguousarray(z.transpose(1, 0, 2))
        else:
            # normals and uniforms of the candidates, uniforms of the boosts and
            # of the Bernoulli draws (bounded arms: the reward as its probability),
            # each repetition's in this order from its generator
            z, u = np.empty((R, C, J, 2)), np.empty((R, C, J, 2))
            boost, coins = np.empty((R, C, J)), np.empty((R, C))
            for g, zr, ur, br, cr in zip(self.gens, z, u, boost, coins):
                g.standard_normal(out=zr)
                g.random(out=ur)
                g.random(out=br)
                g.random(out=cr)
            # repetitions x rounds x J x candidates to rounds x candidates x repetitions x J
            self.z, self.logu = (np.ascontiguousarray(a.transpose(1, 3, 0, 2)) for a in (z, u))
            np.log(self.logu, out=self.logu)
            self.half_z2 = 0.5 * self.z * self.z
            # drawn by every family, so that the streams are the same, but used
            # only by Poisson arms (the boosts) and bounded arms (the coins)
            self.boost = boost.transpose(1, 0, 2)
            self.coins = coins.T
        self.start = t

    def coin(self, t):
        """The uniform that decides the Bernoulli draw of round t (bounded arms)."""
        self.refill(t)
        return self.coins[t - self.start]

    def draw(self, t, n, s):
        self.refill(t)
        i = t - self.start
        if self.family == "gaussian":
            return s / n + self.sigma / np.sqrt(n) * self.z[i]
        z, logu, hz = self.z[i], self.logu[i], self.half_z2[i]
        if self.beta:                    # shapes 1 + s and 1 + (n - s), at least 1
            K, alpha = self.K, self.shapes
            alpha[:, :K] = s
            np.subtract(n, s, out=alpha[:, K:])
            alpha += 1.0
            g = standard_gamma(alpha, z, logu, None, self.gens, hz)
            x, y = g[:, :K], g[:, K:]
            return x / (x + y)
        if self.family == "poisson":     # Jeffreys' prior: shape 1/2 on the mean
            return standard_gamma(0.5 + s, z, logu, self.boost[i], self.gens, hz) / n
        # the mean is 1 / rate; shape n of at least 1
        return s / standard_gamma(n, z, logu, None, self.gens, hz)


def policies_for(family):
    names = ["KL-UCB", "Thompson"]
    if family in ("bernoulli", "bounded"):
        names.insert(1, "UCB1")
    if family == "bounded":
        names.append("empirical KL-UCB")
    return names


def thompson_stream(seed):
    """Thompson's own generator for the repetition of this seed, apart from the
    rewards' generator, so that the rewards are the same for every policy."""
    child = np.random.SeedSequence(seed.entropy, spawn_key=tuple(seed.spawn_key) + (1,))
    return np.random.default_rng(child)


def empirical_kl_ucb(hist, level):
    """The empirical KL-UCB index of bounded arms whose rewards on the grid
    have the counts hist (arms x grid points, or one arm's row), at the levels
    level: the largest mean of a law on the grid within relative entropy level
    of each arm's empirical law, to rounding.  The same bits for a row alone
    as among many."""
    return ufuncs.klucbEmp(hist, GRID_VALUES, level)


def every(horizon):
    """The rounds between two reports of progress."""
    return max(1, horizon // REPORTS)


def play(name, rewards, family, c, sigma, precision, rng, tick=None):
    """The arms chosen at each round by one policy, one repetition, with
    quorvel's scalar entries; tick(n), where given, hears of every n rounds
    played."""
    horizon, K = rewards.shape
    step = every(horizon)
    counts = np.zeros(K)
    sums = np.zeros(K)
    wins = np.zeros(K)                   # Thompson's Bernoulli draws on bounded arms
    post = Posteriors(family, [rng], K, sigma) if name == "Thompson" else None
    hist = np.zeros((K, GRID + 1))       # counts of the rewards on the grid
    chosen = np.empty(horizon, dtype=np.intp)
    klucb = kl_ucb_index(family, sigma, precision, quorvel)
    for t in range(horizon):
        if t < K:
            a = t
        elif name == "Thompson":
            s = wins if family == "bounded" else sums
            a = int(np.argmax(post.draw(t, counts[None], s[None])[0]))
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
                    u = float(empirical_kl_ucb(hist[k], d))
                if u > best:
                    best, a = u, k
        r = rewards[t, a]
        counts[a] += 1
        sums[a] += r
        if family == "bounded":
            hist[a, int(round(r * GRID))] += 1
            if post is not None:
                wins[a] += post.coin(t)[0] < r
        chosen[t] = a
        if tick is not None and ((t + 1) % step == 0 or t + 1 == horizon):
            tick((t + 1) % step or step)
    return chosen


def lockstep_indexes(name, t, means, counts, s, c, klucb, post, out):
    """The indexes of one policy for a block of repetitions at round t, into
    out (repetitions x arms): KL-UCB's through klucb (the family's ufunc; for
    bounded arms klucbBern of the mean), UCB1's, or Thompson's draws from the
    posteriors post given the sums s.  (The bounded family's empirical KL-UCB
    takes the block's counts on the grid instead: empirical_kl_ucb.)"""
    if name == "KL-UCB":
        out[...] = klucb(means, exploration(t + 1, counts, c))
    elif name == "UCB1":                 # sqrt(2 log(t) / n) + mean, in place
        np.divide(2.0 * math.log(t + 1), counts, out=out)
        np.sqrt(out, out=out)
        out += means
    else:
        out[...] = post.draw(t, counts, s)


def play_lockstep(names, rewards, family, c, sigma, precision, rngs, tick=None):
    """The same as play for a block of repetitions and several policies at
    once: rewards is horizon x repetitions x arms, and a round of every policy
    is a few array operations on policies x repetitions x arms (one ufunc
    call for the KL-UCB indexes) instead of a loop over arms.  The pulled arms
    are marked by ones in an array of zeros, so that counts and sums grow by
    whole-array additions (x + 0 r is x, x + 1 r is x + r: the sums of play,
    to the bit, for finite rewards).
    tick(n), where given, hears of every n rounds of one policy in one
    repetition played.  Returns the chosen arms, policies x repetitions x
    horizon."""
    horizon, R, K = rewards.shape
    step = every(horizon)
    counts = np.zeros((len(names), R, K))
    sums = np.zeros((len(names), R, K))
    u = np.empty((len(names), R, K))
    pulls = np.eye(K)                    # row a: 1 at arm a, 0 elsewhere
    chosen = np.empty((len(names), R, horizon), dtype=np.intp)
    chosen[:, :, :K] = np.arange(K)      # every policy plays each arm once first
    th = names.index("Thompson") if "Thompson" in names else None
    post = Posteriors(family, rngs, K, sigma) if th is not None else None
    wins = np.zeros((R, K))              # Thompson's Bernoulli draws on bounded arms
    bounded = family == "bounded"
    emp = names.index("empirical KL-UCB") if "empirical KL-UCB" in names else None
    hist = np.zeros((R, K, GRID + 1))    # its counts of the rewards on the grid
    rows = np.arange(R)
    # the precision as an array: a ufunc call converts no scalar then
    klucb = kl_ucb_index(family, sigma, np.full((R, K), precision), ufuncs)
    for t in range(horizon):             # one round of every policy per pass
        if t < K:
            hit = np.broadcast_to(pulls[t], u.shape)
        else:
            means = sums / counts
            for p, name in enumerate(names):
                if name == "empirical KL-UCB":
                    u[p] = empirical_kl_ucb(hist, exploration(t + 1, counts[p], c))
                else:
                    lockstep_indexes(name, t, means[p], counts[p], wins if bounded else sums[p],
                                     c, klucb, post, u[p])
            a = u.argmax(axis=2)         # the first of the largest, as in play
            chosen[:, :, t] = a
            hit = pulls[a]
        r = rewards[t]
        counts += hit
        sums += hit * r
        if emp is not None:
            arm = np.full(R, t) if t < K else a[emp]
            hist[rows, arm, np.rint(r[rows, arm] * GRID).astype(np.intp)] += 1
        if bounded and post is not None:
            wins += hit[th] * (post.coin(t)[:, None] < r)
        if tick is not None and ((t + 1) % step == 0 or t + 1 == horizon):
            tick(len(names) * R * ((t + 1) % step or step))
    return chosen


# The policies whose lock-step round costs in proportion to its rows, as the
# empirical index solves a maximization per arm: small blocks pay for their
# worker processes.
PER_ROW = ("empirical KL-UCB",)


def run_block(task, tick=None):
    """A block of repetitions, every policy on the same rewards in each. Returns,
    per repetition, the cumulated regret of each policy at the checkpoints.
    tick(n), where given, hears of every n rounds of one policy in one
    repetition played: a repetition is horizon x policies of them."""
    family, means, horizon, c, sigma, precision, checkpoints, seeds, lockstep = task
    tables = [draw_rewards(family, means, horizon, sigma, np.random.default_rng(s))
              for s in seeds]
    mu = np.asarray(true_means(family, means))
    gaps = mu.max() - mu
    at = np.asarray(checkpoints) - 1
    names = policies_for(family)
    together = names if lockstep else []
    chosen = {}
    # Thompson's rejection test fails a candidate through a NaN or -inf logarithm
    with np.errstate(invalid="ignore", divide="ignore"):
        if together:
            block = play_lockstep(together, np.stack(tables, axis=1), family, c, sigma,
                                  precision, [thompson_stream(s) for s in seeds], tick)
            chosen.update(zip(together, block))
        for name in names:
            if name not in chosen:
                chosen[name] = [play(name, table, family, c, sigma, precision,
                                     thompson_stream(s), tick) for table, s in zip(tables, seeds)]
    return [{name: np.cumsum(gaps[chosen[name][i]])[at] for name in names}
            for i in range(len(seeds))]


def split(family, R, jobs, lockstep):
    """The repetitions of each task.  In lock-step a block per worker, but no
    block smaller than MIN_BLOCK, unless a policy's round costs in proportion
    to its rows (the empirical KL-UCB); otherwise one task per repetition."""
    if not lockstep:
        return [[i] for i in range(R)]
    alone = any(n in PER_ROW for n in policies_for(family))
    return np.array_split(np.arange(R), max(1, min(jobs, R // (1 if alone else MIN_BLOCK))))


class Progress:
    """The progress bar, in repetitions, moved by the rounds played: a
    repetition is `per` rounds of one policy."""

    def __init__(self, bar, per):
        self.bar, self.per, self.done = bar, per, 0

    def add(self, rounds):
        self.to(self.done + rounds)

    def to(self, done):
        """All workers together have played done rounds."""
        if done != self.done:
            self.done = done
            self.bar.update(done / self.per - self.bar.n)


# In a worker process: the count of rounds played by all workers, shared.
_played = None


def _worker_start(played):
    # Ctrl-C reaches every process of the terminal's group: the main process
    # alone answers it, and ends the workers
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    global _played
    _played = played


def _count(rounds):
    with _played.get_lock():
        _played.value += rounds


def _counted_block(task):
    return run_block(task, _count)


def run_local(tasks, jobs, progress, meanwhile):
    """The tasks in this process, or on up to jobs worker processes; then
    meanwhile() runs here while they work.  The workers count the rounds they
    play in one shared number, which moves the progress bar."""
    if jobs == 1 or len(tasks) == 1:
        return [run_block(t, progress.add) for t in tasks]
    import multiprocessing
    played = multiprocessing.Value("q", 0)
    # the workers ignore SIGINT from their start on (those forked here inherit it)
    before = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        pool = multiprocessing.Pool(min(jobs, len(tasks)), _worker_start, (played,))
    finally:
        signal.signal(signal.SIGINT, before)
    try:
        pending = [pool.apply_async(_counted_block, (t,)) for t in tasks]
        meanwhile()
        for p in pending:
            while not p.ready():
                p.wait(0.1)
                progress.to(played.value)
        progress.to(played.value)
        results = [p.get() for p in pending]
        pool.close()
    except BaseException:                # Ctrl-C, or a failed task: the others stop
        pool.terminate()
        raise
    finally:
        pool.join()
    return results


def open_dask(stack, address, jobs, timeout):
    """A Dask client, entered into the exit stack so that it closes before the
    local cluster it talks to (the stack closes in reverse order)."""
    from dask.distributed import Client, LocalCluster
    if address == "local":
        # its worker processes ignore Ctrl-C, as they inherit it, and the
        # cluster ends them when this process answers it
        before = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            cluster = stack.enter_context(LocalCluster(
                n_workers=jobs, threads_per_worker=1, processes=True, host="127.0.0.1",
                # the scheduler serves HTTP even without a dashboard: on a free port
                dashboard_address="127.0.0.1:0"))
        finally:
            signal.signal(signal.SIGINT, before)
        return stack.enter_context(Client(cluster))
    return stack.enter_context(Client(address, timeout=timeout))


def run_dask(client, tasks, progress, meanwhile):
    from dask.distributed import as_completed
    futures = client.map(run_block, tasks, pure=False)
    meanwhile()
    index = {f.key: i for i, f in enumerate(futures)}
    results = [None] * len(tasks)
    for f in as_completed(futures):
        results[index[f.key]] = f.result()
        progress.add(progress.per * len(results[index[f.key]]))
    return results


def compact(v):
    """A number of the table: one decimal while that stays short, else four
    significant digits."""
    return "%.1f" % v if abs(v) < 1e5 else "%.4g" % v


def summarize(results, names, checkpoints, horizons, bound):
    """Markdown table of the mean regret with its 10 % and 90 % quantiles over
    the repetitions, and the lower bound, at a few horizons."""
    cols = [checkpoints.index(h) for h in horizons]
    lines = ["| policy | " + " | ".join("regret at t=%d" % h for h in horizons) + " |",
             "|---|" + "---|" * len(horizons)]
    for name in names:
        curves = np.array([r[name] for r in results])
        q10, q90 = np.quantile(curves, [0.1, 0.9], axis=0)
        mean = curves.mean(axis=0)
        cells = ["%s [%s, %s]" % (compact(mean[j]), compact(q10[j]), compact(q90[j]))
                 for j in cols]
        lines.append("| %s | %s |" % (name, " | ".join(cells)))
    lines.append("| %s | %s |" % (LOWER_BOUND, " | ".join(
        compact(bound * math.log(h)) for h in horizons)))
    return "\n".join(lines)


# The index each policy computes, for the plot's legend.
INDEXES = {
    "bernoulli": "klucbBern", "bounded": "klucbBern of the mean", "poisson": "klucbPoisson",
    "exponential": "klucbExp", "gaussian": "klucbGauss"}


def legend_label(name, family):
    if name == "KL-UCB":
        return "KL-UCB (%s)" % INDEXES[family]
    if name == "empirical KL-UCB":
        return "empirical KL-UCB (klucbEmp of the empirical law)"
    if name == "UCB1":
        return "UCB1 (mean + sqrt(2 log(t)/n))"
    return name + (" (Beta, a Bernoulli draw of each reward)" if family == "bounded" else "")


def time_ticks(horizon):
    """The multiples of the powers of ten at which the time axis has ticks."""
    return (1.0,) if horizon >= 100 else (1.0, 2.0, 5.0)


def plot(results, names, family, checkpoints, bound, path, title):
    figure(results, names, family, checkpoints, bound, title).savefig(path, dpi=110)


def figure(results, names, family, checkpoints, bound, title):
    """The mean regret of each policy with its 10-90 % band and the bound, on
    a log-scale time axis.  Where UCB1 runs, its regret grows several times
    faster than the others' and sets the scale: a second panel then shows
    the other policies alone, on their own scale.  The figure is made without
    pyplot, which a file does not need, and with fixed margins."""
    from matplotlib import rcParams
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, LogLocator, NullLocator
    peers = [n for n in names if n != "UCB1"]
    panels = [names, peers] if peers != names else [names]
    fig = Figure(figsize=(7.5 * len(panels), 4.8))
    axes = fig.subplots(1, len(panels), squeeze=False)
    fig.subplots_adjust(left=0.08 / len(panels), right=1 - 0.02 / len(panels), bottom=0.11,
                        top=0.9, wspace=0.18)
    t = np.asarray(checkpoints, dtype=float)
    curves = {n: np.array([r[n] for r in results]) for n in names}
    colors = dict(zip(names, rcParams["axes.prop_cycle"].by_key()["color"]))
    for ax, shown in zip(axes[0], panels):
        top = 0.0
        for name in shown:
            q10, q90 = np.quantile(curves[name], [0.1, 0.9], axis=0)
            ax.plot(t, curves[name].mean(axis=0), color=colors[name],
                    label=legend_label(name, family))
            ax.fill_between(t, q10, q90, color=colors[name], alpha=0.2, linewidth=0)
            top = max(top, float(q90.max()))
        line = bound * np.log(t)
        ax.plot(t, line, "k--", linewidth=1,
                label=LOWER_BOUND + (", all laws on [0, 1]" if family == "bounded" else "")
                + " (asymptotic)")
        ax.set_ylim(0, 1.05 * max(top, float(line.max())) or 1.0)
        ax.set_xscale("log")             # the bound is a straight line, its slope the constant
        # the rounds as plain numbers, at the powers of ten alone, or at 1, 2
        # and 5 times them below a hundred rounds, where one power of ten would
        # be the only tick: no mathtext and no minor ticks to lay out, the
        # larger part of drawing the figure
        ax.xaxis.set_major_locator(LogLocator(10, subs=time_ticks(t[-1])))
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_xlabel("round t (log scale)")
        ax.set_ylabel("cumulated regret (mean; band: 10-90 % of repetitions)")
        ax.legend(loc="upper left", fontsize=8)
        ax.grid(alpha=0.3)
    if len(panels) > 1:
        axes[0][1].set_title("without UCB1, on its own scale", fontsize=10)
    fig.suptitle(title, fontsize=10)
    return fig


def check_plot_path(ap, path):
    """Fail before the run when the plot cannot be written: a folder, an
    extension that matplotlib does not write, or a file that cannot be opened
    for writing (tried, and removed again if it was not there)."""
    if os.path.isdir(path):
        ap.error("--plot: %r is a folder; name a file in it, such as %s"
                 % (path, os.path.join(path, "regret.png")))
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        ap.error("--plot: %r: no folder %s" % (path, folder))
    from matplotlib.backend_bases import FigureCanvasBase
    kinds = FigureCanvasBase.get_supported_filetypes()
    ext = os.path.splitext(path)[1][1:].lower()
    if ext not in kinds:
        ap.error("--plot: %r: matplotlib writes the extensions %s"
                 % (path, ", ".join("." + k for k in sorted(kinds))))
    existed = os.path.exists(path)
    try:
        open(path, "ab").close()         # appends nothing: an existing file keeps its bytes
    except OSError as e:
        ap.error("--plot: cannot write %r: %s" % (path, e.strerror or e))
    if not existed:
        os.remove(path)


def integer(low):
    def parse(s):
        try:
            v = int(s)
        except ValueError:
            raise argparse.ArgumentTypeError("%r is not an integer" % s)
        if v < low:
            raise argparse.ArgumentTypeError(
                "must be %s, not %d" % ("positive" if low == 1 else "at least %d" % low, v))
        return v
    parse.__name__ = "integer"
    return parse


def number(s):
    try:
        v = float(s)
    except ValueError:
        hint = " (the means go space-separated)" if "," in s else ""
        raise argparse.ArgumentTypeError("%r is not a number%s" % (s.strip(), hint))
    return v


def positive_number(s):
    v = number(s)
    if not 0 < v < math.inf:
        raise argparse.ArgumentTypeError("must be a positive number, not %s" % s)
    return v


def bracket_reach(family, means, horizon, c):
    """An upper estimate of the largest end of the KL-UCB bisection brackets
    (the level is at most L = log(T) (1 + c) on one pull; a single draw above
    40 means is a chance of exp(-40))."""
    L = math.log(horizon) * (1 + c)
    x = 40 * max(means)
    if family == "poisson":
        return 2 * (x + L) + 1
    if family == "exponential":
        return x * math.exp(min(L + 1, 700))
    return 1.0


def protect_means(argv):
    """argparse takes a token such as -1e-3 or -inf for an option: the tokens
    after --means that read as numbers go through with a leading space (which
    float() ignores), so that every negative mean is a value."""
    out, i = [], 0
    while i < len(argv):
        out.append(argv[i])
        i += 1
        if out[-1] != "--means":
            continue
        while i < len(argv):
            token = argv[i]
            if "," in token and token.startswith("-"):
                return out + argv[i:], token     # told apart in parse
            try:
                float(token)
            except ValueError:
                break
            out.append(" " + token)
            i += 1
    return out, None


def parse(argv):
    ap = argparse.ArgumentParser(
        prog="bandit.py",
        description="Seeded multi-armed bandit experiment: KL-UCB (quorvel) against "
                    "Thompson sampling and UCB1, with the Lai-Robbins lower bound.")
    ap.add_argument("--family", choices=sorted(FAMILIES), default="bernoulli",
                    help="distribution of the arms' rewards (default bernoulli); 'bounded' "
                         "draws rewards on [0, 1] from a Beta law rounded to twentieths")
    ap.add_argument("--means", nargs="+", type=number, metavar="MEAN",
                    help="the arms' means, space-separated, e.g. --means -0.5 0 0.5 "
                         "(default: a standard instance of the family)")
    ap.add_argument("--horizon", type=integer(1), default=10000,
                    help="rounds per run, more than the number of arms (10000)")
    ap.add_argument("--repetitions", type=integer(1), default=50, help="independent runs (50)")
    ap.add_argument("--seed", type=integer(0), default=2026,
                    help="seed of the whole experiment, a non-negative integer (2026)")
    ap.add_argument("--jobs", type=integer(1), default=os.cpu_count() or 1,
                    help="most local worker processes, or workers of --dask local (all "
                         "cores); in lock-step one per block of at least %d repetitions"
                         % MIN_BLOCK)
    ap.add_argument("--no-lockstep", action="store_true",
                    help="play each repetition alone with the scalar entries instead of "
                         "blocks of repetitions in lock-step (the same table)")
    ap.add_argument("--dask", metavar="ADDRESS",
                    help="run the repetitions on the Dask scheduler at ADDRESS, or on a local "
                         "Dask cluster with 'local'")
    ap.add_argument("--dask-timeout", type=positive_number, default=5.0, metavar="SECONDS",
                    help="how long to try to reach the Dask scheduler (5)")
    ap.add_argument("--c", type=number, default=0.0,
                    help="exploration level (log(t) + c log(log(t)))/n; 0 gives log(t)/n (default)")
    ap.add_argument("--sigma", type=positive_number, default=1.0,
                    help="standard deviation of Gaussian rewards (1)")
    ap.add_argument("--precision", type=positive_number, default=None,
                    help="precision of the KL-UCB indexes (%g)" % PRECISION)
    ap.add_argument("--plot", default="regret.png", help="where to write the plot (regret.png)")
    ap.add_argument("--no-plot", action="store_true",
                    help="print the table only (matplotlib is then not imported)")
    ap.add_argument("--no-progress", action="store_true", help="no progress bar")
    argv, commas = protect_means(sys.argv[1:] if argv is None else list(argv))
    if commas is not None:
        ap.error("--means: give the means space-separated (--means %s), not %r"
                 % (" ".join(commas.split(",")), commas))
    a = ap.parse_args(argv)
    default, ok, domain = FAMILIES[a.family]
    if a.means is None:
        a.means = default
    if len(a.means) < 2:
        ap.error("--means: a bandit needs at least two arms")
    bad = [m for m in a.means if not ok(m)]
    if bad:
        ap.error("--means: %s arms need means %s, not %s" % (a.family, domain, bad[0]))
    if a.horizon <= len(a.means):
        ap.error("--horizon: must exceed the number of arms (%d), which every policy "
                 "plays once first, not %d" % (len(a.means), a.horizon))
    if not 0 <= a.c < math.inf:
        ap.error("--c: must be a non-negative number, not %s" % a.c)
    given = a.precision is not None
    if not given:
        a.precision = PRECISION
    if a.precision >= 1:
        ap.error("--precision: must be below 1, not %s" % a.precision)
    if a.family == "gaussian":
        if not a.sigma * a.sigma < math.inf:
            ap.error("--sigma: its square must be a finite double (at most 1.3e154), not %s"
                     % a.sigma)
        # the sums of the rewards (a draw beyond 40 sigma is a chance of exp(-800))
        # and the regret, at most horizon times twice the largest magnitude
        reach = sys.float_info.max / (2.0 * a.horizon) - 40.0 * a.sigma
        big = max(abs(m) for m in a.means)
        if not big <= reach:
            ap.error("--means: gaussian means up to %.3g in magnitude keep the sums of %d "
                     "rewards and the regret finite here, not %g" % (reach, a.horizon, big))
    else:
        floor = 2.0 ** -52 * bracket_reach(a.family, a.means, a.horizon, a.c)
        if a.precision < floor and given:
            ap.error("--precision: the bisection of the %s index cannot end below the gap "
                     "between doubles at its bracket's end: at least %.3g here, not %s"
                     % (a.family, floor, a.precision))
        if a.precision < floor:
            ap.error("--means: with %s means up to %g over %d rounds, the index's bisection "
                     "bracket reaches where doubles are %.3g apart, coarser than the default "
                     "precision %g; give smaller means, or a --precision of at least %.3g"
                     % (a.family, max(a.means), a.horizon, floor, PRECISION, floor))
    try:
        a.bound = lower_bound_constant(a.family, a.means, a.sigma)
    except ValueError as e:
        ap.error("--means: %s" % e)
    if not a.no_plot:
        check_plot_path(ap, a.plot)
    return ap, a


def main(argv=None):
    ap, a = parse(argv)
    from tqdm import tqdm
    T, R = a.horizon, a.repetitions
    checkpoints = sorted(set(np.unique(np.linspace(1, T, min(T, 400)).astype(int)).tolist()
                             + [max(1, T // 10), max(1, T // 2), T]))
    horizons = sorted(set([max(1, T // 10), max(1, T // 2), T]))
    seeds = np.random.SeedSequence(a.seed).spawn(R)
    lockstep = not (a.no_lockstep or a.dask)
    blocks = split(a.family, R, a.jobs, lockstep)
    tasks = [(a.family, a.means, T, a.c, a.sigma, a.precision, checkpoints,
              [seeds[i] for i in b], lockstep) for b in blocks]
    with contextlib.ExitStack() as stack:
        if a.dask:
            try:
                client = open_dask(stack, a.dask, a.jobs, a.dask_timeout)
            except ImportError as e:
                ap.error("--dask: needs dask.distributed (pip install 'dask[distributed]'): %s" % e)
            except Exception as e:  # an address that does not parse, or no scheduler there
                ap.error("--dask: cannot reach a scheduler at %s: %s"
                         % (a.dask, str(e).splitlines()[0] if str(e) else type(e).__name__))
            where = ("Dask cluster at %s" % a.dask if a.dask != "local"
                     else "a local Dask cluster")
        else:
            n = min(a.jobs, len(tasks))  # one task, or one job, runs in this process
            where = "%d local process%s%s" % (n, "es" * (n > 1), ", lock-step" if lockstep else "")
        print("%s arms with means %s, horizon %d, %d repetitions on %s, seed %d"
              % (a.family, ", ".join("%g" % m for m in a.means), T, R, where, a.seed),
              flush=True)
        # the plot's modules load while workers run, if any do
        def meanwhile():
            if not a.no_plot:
                importlib.import_module("matplotlib.figure")
        # the bar in repetitions, to a tenth, as the rounds are played
        with tqdm(total=R, desc="repetitions", disable=a.no_progress, file=sys.stderr,
                  bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.1f}/{total_fmt} "
                             "[{elapsed}<{remaining}]") as bar:
            progress = Progress(bar, T * len(policies_for(a.family)))
            if a.dask:
                blocks_out = run_dask(client, tasks, progress, meanwhile)
            else:
                blocks_out = run_local(tasks, a.jobs, progress, meanwhile)
    results = [r for block in blocks_out for r in block]
    names = policies_for(a.family)
    print(summarize(results, names, checkpoints, horizons, a.bound))
    if not a.no_plot:
        plot(results, names, a.family, checkpoints, a.bound, a.plot,
             "%s arms, means %s, horizon %d, %d repetitions"
             % (a.family, ", ".join("%g" % m for m in a.means), T, R))
        print("plot: %s" % os.path.abspath(a.plot))


if __name__ == "__main__":
    try:
        main()
        sys.stdout.flush()
    except KeyboardInterrupt:
        # Ctrl-C: the workers are ended already (run_local); one line, and the
        # status of a process that SIGINT ends
        print("bandit.py: interrupted", file=sys.stderr)
        sys.exit(128 + signal.SIGINT)
    except BrokenPipeError:
        # the reader of the output has gone (as head does): end quietly, with the
        # status of a process that SIGPIPE ends, and nothing left to flush
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(128 + 13)
