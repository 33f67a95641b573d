"""What a user would write instead of quorvel: the same algorithms in plain
Python with math, SciPy's root finder on the divergence equation, the dual
Newton iteration vectorized with NumPy, and the plain-Python code compiled by
Numba.  These are the benchmark's baselines, not references for the tests."""
import math

import numpy as np

EPS = 1e-15


def index_algorithms(compile):
    """The divergences, the bisection and the indexes, each function passed
    through compile: the identity for plain Python, numba.njit for Numba."""
    @compile
    def klBern(p, q):
        p = min(max(p, EPS), 1 - EPS)
        q = min(max(q, EPS), 1 - EPS)
        return p * math.log(p / q) + (1 - p) * math.log((1 - p) / (1 - q))

    @compile
    def klPoisson(x, y):
        x = max(x, EPS)
        y = max(y, EPS)
        return x * math.log(x / y) + (y - x)

    @compile
    def klExp(x, y):
        x = max(x, EPS)
        y = max(y, EPS)
        r = x / y
        return (r - 1) - math.log(r)

    # The brackets are written out here on purpose rather than taken from the
    # kernels' header: a baseline is what a user would write on their own.
    @compile
    def bern_bracket(x, d):
        return x, min(1.0, x + math.sqrt(2 * d))

    @compile
    def poisson_bracket(x, d):
        return x, (x + d) + math.sqrt(2 * x * d + d * d)

    @compile
    def exp_bracket(x, d):
        if 0 < x < EPS and d > 0:  # the mean the divergence sees
            x = EPS
        lo = x * math.exp(d) if d < 1.61 else x / ((1 + d) - math.sqrt(d * d + 2 * d))
        hi = (x / ((1 + 2 / 3 * d) - math.sqrt(4 / 9 * d * d + 2 * d)) if d < 0.77
              else x * math.exp(d + 1))
        return lo, hi

    def index(div, bracket):
        @compile
        def search(x, d, precision):
            l, u = bracket(x, d)
            while u - l > precision:
                m = (l + u) * 0.5
                if div(x, m) > d:
                    u = m
                else:
                    l = m
            return (l + u) * 0.5
        return search

    return {"klBern": klBern, "klPoisson": klPoisson, "klExp": klExp,
            "klucbBern": index(klBern, bern_bracket),
            "klucbPoisson": index(klPoisson, poisson_bracket),
            "klucbExp": index(klExp, exp_bracket), "klucbGamma": index(klExp, exp_bracket),
            "brackets": {"klucbBern": (klBern, bern_bracket),
                         "klucbPoisson": (klPoisson, poisson_bracket),
                         "klucbExp": (klExp, exp_bracket), "klucbGamma": (klExp, exp_bracket)}}


PLAIN = index_algorithms(lambda f: f)
klBern, klPoisson, klExp = PLAIN["klBern"], PLAIN["klPoisson"], PLAIN["klExp"]
klucbBern, klucbPoisson, klucbExp = PLAIN["klucbBern"], PLAIN["klucbPoisson"], PLAIN["klucbExp"]


def klGauss(x, y, sig2):
    return (x - y) * (x - y) / (2 * sig2)


def klucbGauss(x, d, sig2):
    return x + math.sqrt(2 * sig2 * d)


def brentq_index(name, precision=1e-6):
    """The index as SciPy's brentq on div(x, q) = d over the same bracket."""
    from scipy.optimize import brentq
    div, bracket = PLAIN["brackets"][name]

    def index(x, d, precision=precision):
        lo, hi = bracket(x, d)
        return brentq(lambda q: div(x, q) - d, lo, hi, xtol=precision)
    return index


def maxEV_python(p, V, klMax):
    """The three outcomes and the dual Newton iteration on Python lists."""
    n = len(p)
    pos = [i for i in range(n) if p[i] > 0]
    Uq = [0.0] * n
    top = max(V[i] for i in pos)
    low = min(V[i] for i in pos)
    zeros = [i for i in range(n) if not p[i] > 0]
    if zeros:
        j = max(zeros, key=lambda i: (V[i], -i))
        if V[j] > top:
            u = sum(p[i] / (V[j] - V[i]) for i in pos)
            y = sum(p[i] * math.log(V[j] - V[i]) for i in pos)
            f = math.log(u) - klMax + y
            if f < 0:
                rb = math.exp(f)
                for i in pos:
                    Uq[i] = rb * p[i] / (V[j] - V[i]) / u
                Uq[j] = 1 - rb
                return Uq
    if top - low < 1e-8:
        Uq[pos[0]] = 1.0
        return Uq
    l = top + 0.1
    for _ in range(1000):
        u = sum(p[i] / (l - V[i]) for i in pos)
        f = math.log(u) - klMax + sum(p[i] * math.log(l - V[i]) for i in pos)
        if abs(f) <= 1e-4:
            break
        yp = sum(p[i] / (l - V[i]) ** 2 for i in pos)
        step = f / (u - yp / u)
        new = l - step
        l = new if new >= top else (l + top) / 2
    w = [p[i] / (l - V[i]) for i in pos]
    s = sum(w)
    for i, wi in zip(pos, w):
        Uq[i] = wi / s
    return Uq


def maxEV_numpy(p, V, klMax):
    """The same, every pass over the arrays vectorized with NumPy."""
    p = np.asarray(p, dtype=float)
    V = np.asarray(V, dtype=float)
    pos = p > 0
    pp, Vp = p[pos], V[pos]
    Uq = np.zeros_like(p)
    top, low = Vp.max(), Vp.min()
    if (~pos).any():
        Vz = np.where(pos, -np.inf, V)
        j = int(np.argmax(Vz))
        if Vz[j] > top:
            t = Vz[j] - Vp
            u = np.sum(pp / t)
            f = np.log(u) - klMax + np.sum(pp * np.log(t))
            if f < 0:
                rb = np.exp(f)
                Uq[pos] = rb * (pp / t) / u
                Uq[j] = 1 - rb
                return Uq
    if top - low < 1e-8:
        Uq[np.argmax(pos)] = 1.0
        return Uq
    l = top + 0.1
    for _ in range(1000):
        t = l - Vp
        w = pp / t
        u = w.sum()
        f = np.log(u) - klMax + np.sum(pp * np.log(t))
        if abs(f) <= 1e-4:
            break
        yp = np.sum(w / t)
        step = f / (u - yp / u)
        new = l - step
        l = new if new >= top else (l + top) / 2
    w = pp / (l - Vp)
    Uq[pos] = w / w.sum()
    return Uq


def numba_versions():
    """The plain-Python algorithms compiled by Numba, or None without Numba."""
    try:
        import numba
    except ImportError:
        return None
    nj = numba.njit(cache=False)
    compiled = index_algorithms(nj)
    del compiled["brackets"]

    @nj
    def mev(p, V, klMax):
        n = p.shape[0]
        Uq = np.zeros(n)
        top, low = -1e300, 1e300
        for i in range(n):
            if p[i] > 0:
                top = max(top, V[i])
                low = min(low, V[i])
        if top - low < 1e-8:
            for i in range(n):
                if p[i] > 0:
                    Uq[i] = 1.0
                    return Uq
        l = top + 0.1
        for _ in range(1000):
            u = 0.0
            y = 0.0
            yp = 0.0
            for i in range(n):
                if p[i] > 0:
                    t = l - V[i]
                    u += p[i] / t
                    y += p[i] * math.log(t)
                    yp += p[i] / (t * t)
            f = math.log(u) - klMax + y
            if abs(f) <= 1e-4:
                break
            step = f / (u - yp / u)
            new = l - step
            l = new if new >= top else (l + top) / 2
        s = 0.0
        for i in range(n):
            if p[i] > 0:
                Uq[i] = p[i] / (l - V[i])
                s += Uq[i]
        for i in range(n):
            Uq[i] /= s
        return Uq

    compiled["maxEV"] = mev
    return compiled
