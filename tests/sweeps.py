"""Randomised sweeps over special and random doubles, each run in a child
process (run) so that a call that never returns fails the test instead of
hanging the run.  Each sweep prints a JSON summary of what it ran and
checked, which the tests hold against ROUNDS and the bound.
Usage: python sweeps.py NAME SEED"""
import json
import math
import os
import random
import subprocess
import sys

import pytest

from cases import INF, NAN, SPECIAL, kernel_constant
from conftest import BUILD, DIV, HERE, darr, load_kernels, quorvel

# rounds of each sweep: one search, one point of the five indexes, or one
# maxEV problem a round; for the lower indexes, the elements of the arrays
# that each of the four takes
ROUNDS = {"solver": 3000, "indexes": 20000, "maxev": 4000, "lower": 60000}

# The bisection's bound on its passes, as the kernels state it.
SOLVER_BOUND = kernel_constant("max_passes")  # iterations


def run(name, seed, timeout=240):
    """The summary of the sweep `name` with `seed`, run in a child process
    that fails the calling test if it takes longer than timeout seconds."""
    try:
        out = subprocess.run([sys.executable, os.path.join(HERE, "sweeps.py"), name, str(seed)],
                             cwd=HERE, env=dict(os.environ, QUORVEL_BUILD=BUILD),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("sweep %s %d did not end within %d s" % (name, seed, timeout))
    assert out.returncode == 0, out.stderr.decode()[-3000:]
    return json.loads(out.stdout.decode())


def draw(rnd):
    k = rnd.random()
    if k < 0.4:
        return rnd.choice(SPECIAL)
    if k < 0.7:
        return math.copysign(math.exp(rnd.uniform(-745, 709)), rnd.random() - 0.3)
    return rnd.uniform(-2, 3)


def solver(seed):
    lib = load_kernels(quorvel.__file__)
    rnd = random.Random(seed)
    calls = [0]
    fs = [lambda x, m: m, lambda x, m: NAN, lambda x, m: 0.0, lambda x, m: INF,
          lambda x, m: -m, lambda x, m: (m - x) * (m - x)]
    worst = n = inside = 0
    for _ in range(ROUNDS["solver"]):
        f = rnd.choice(fs)

        def g(x, m, f=f):
            calls[0] += 1
            return f(x, m)
        x, d, l, u, prec = (draw(rnd) for _ in range(5))
        calls[0] = 0
        r = lib._klucb(x, d, DIV(g), l, u, prec)
        n += 1
        worst = max(worst, calls[0])
        assert calls[0] <= SOLVER_BOUND, (x, d, l, u, prec, calls[0])
        if l <= u and math.isfinite(l) and math.isfinite(u):
            assert l <= r <= u, (x, d, l, u, prec, r)
            inside += 1
    return {"searches": n, "in_bracket": inside, "worst_passes": worst, "bound": SOLVER_BOUND}


def indexes(seed):
    lib = load_kernels(quorvel.__file__)
    rnd = random.Random(seed)
    n = points = above = 0
    for _ in range(ROUNDS["indexes"]):
        x, d, prec = draw(rnd), draw(rnd), draw(rnd)
        points += 1
        for name in ("klucbGauss", "klucbPoisson", "klucbBern", "klucbExp", "klucbGamma"):
            r1 = getattr(quorvel, name)(x, d, prec)
            r2 = getattr(lib, "_" + name)(x, d, prec)
            assert repr(r1) == repr(r2)
            n += 2
        if d >= 0 and math.isfinite(x) and x >= 0:
            assert quorvel.klucbBern(x, d, prec) >= x or x > 1
            r = quorvel.klucbPoisson(x, d, prec)
            assert r >= x or math.isnan(r)
            above += 1
    return {"points": points, "calls": n, "above_the_mean": above}


def arrays(rnd, size):
    p = [rnd.choice([draw(rnd), rnd.random(), 0.0, rnd.random()]) for _ in range(size)]
    V = [rnd.choice([draw(rnd), rnd.random(), rnd.random()]) for _ in range(size)]
    if rnd.random() < 0.3:
        s = sum(abs(v) for v in p if math.isfinite(v)) or 1.0
        p = [abs(v) / s if math.isfinite(v) else 0.0 for v in p]
    if rnd.random() < 0.1:
        V = [V[0]] * size
    return p, V


def maxev(seed):
    lib = load_kernels(quorvel.__file__)
    rnd = random.Random(seed)
    n = problems = distributions = 0
    for _ in range(ROUNDS["maxev"]):
        size = rnd.choice([1, 2, 3, 5, 10, 40])
        p, V = arrays(rnd, size)
        k = rnd.choice([draw(rnd), rnd.random(), 20.0, 1e-9])
        Uq = quorvel.maxEV(p, V, k).tolist()
        again = quorvel.maxEV(p, V, k).tolist()
        assert repr(Uq) == repr(again)
        out = darr([0.0] * size)
        lib._maxEV(size, darr(p), darr(V), k, out)
        assert repr(list(out)) == repr(Uq)
        lib._reseqp(size, darr(p), darr(V), k, max(V))
        n += 4
        problems += 1
        # entries that are not positive get nothing, but for the one entry of
        # the zero-entry outcome
        assert sum(1 for pi, w in zip(p, Uq) if not pi > 0 and w != 0) <= 1, (p, V, k, Uq)
        if all(0 <= pi <= 1 for pi in p) and abs(sum(p) - 1) < 1e-9 and any(pi > 0 for pi in p) \
                and all(math.isfinite(v) and abs(v) < 1e6 for v in V) and 0 <= k < 1e6:
            assert abs(sum(Uq) - 1) < 1e-9, (p, V, k, Uq)
            assert all(w == w for w in Uq), (p, V, k, Uq)
            distributions += 1
    for k in (0.1, 20.0, NAN, -INF, INF):
        lib._reseqp(0, darr([]), darr([]), k, 0.0)
        lib._maxEV(0, darr([]), darr([]), k, darr([]))
        lib._reseqp(3, darr([0.0, -1.0, NAN]), darr([1.0, 2.0, 3.0]), k, 3.0)
        lib._maxEV(2, darr([0.0, 0.0]), darr([-INF, NAN]), k, darr([0.0, 0.0]))
    return {"problems": problems, "calls": n, "distributions": distributions}


def lower(seed):
    import numpy as np
    import quorvel_ufunc
    rnd = random.Random(seed)
    n = 0
    for name in ("kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma"):
        x, d, p = (np.array([draw(rnd) for _ in range(ROUNDS["lower"])]) for _ in range(3))
        r = getattr(quorvel_ufunc, name)(x, d, p)
        n += r.size
        # for a mean and a level in the domain the result lies in [0, x]
        ok = (x >= 0) & np.isfinite(x) & (d >= 0) & (name != "kllcbBern" or x <= 1)
        bad = ok & ~((r >= 0) & (r <= x))
        assert not bad.any(), (name, x[bad][:3], d[bad][:3], p[bad][:3], r[bad][:3])
    return {"calls": n}


if __name__ == "__main__":
    sys.stdout.write(json.dumps(globals()[sys.argv[1]](int(sys.argv[2]))))
