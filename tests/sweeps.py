"""Randomised sweeps over special and random doubles, run in a child process
by test_termination.py so that a call that never returns fails the test
instead of hanging the run.  Each sweep prints a JSON summary.
Usage: python sweeps.py NAME SEED"""
import json
import math
import random
import sys

from conftest import DIV, darr, load_kernels, quorvel

INF = float("inf")
NAN = float("nan")
BIG = 1.7976931348623157e308
SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1e-300, 1e-15, 1e-6, 0.1, 0.5,
           0.77, 1.0, 1.61, 2.0, 700.0, 710.0, 1e10, 2.0 ** 33, 2.0 ** 52, 1e300, BIG,
           -1e-6, -1.0, -4.5, -1e300, -BIG, INF, -INF, NAN]


def draw(rnd):
    k = rnd.random()
    if k < 0.4:
        return rnd.choice(SPECIAL)
    if k < 0.7:
        return math.copysign(math.exp(rnd.uniform(-745, 709)), rnd.random() - 0.3)
    return rnd.uniform(-2, 3)


SOLVER_BOUND = 2100  # iterations, from the comment on the bisection loop


def solver(seed):
    lib = load_kernels(quorvel.__file__)
    rnd = random.Random(seed)
    calls = [0]
    fs = [lambda x, m: m, lambda x, m: NAN, lambda x, m: 0.0, lambda x, m: INF,
          lambda x, m: -m, lambda x, m: (m - x) * (m - x)]
    worst = n = 0
    for _ in range(3000):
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
    return {"calls": n, "worst_iterations": worst}


def indexes(seed):
    lib = load_kernels(quorvel.__file__)
    rnd = random.Random(seed)
    n = 0
    for _ in range(20000):
        x, d, prec = draw(rnd), draw(rnd), draw(rnd)
        for name in ("klucbGauss", "klucbPoisson", "klucbBern", "klucbExp", "klucbGamma"):
            r1 = getattr(quorvel, name)(x, d, prec)
            r2 = getattr(lib, "_" + name)(x, d, prec)
            assert repr(r1) == repr(r2)
            n += 2
        if d >= 0 and math.isfinite(x) and x >= 0:
            assert quorvel.klucbBern(x, d, prec) >= x or x > 1
            r = quorvel.klucbPoisson(x, d, prec)
            assert r >= x or math.isnan(r)
    return {"calls": n}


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
    n = 0
    for _ in range(4000):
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
        # entries that are not positive get nothing, but for the one entry of
        # the zero-entry outcome
        assert sum(1 for pi, w in zip(p, Uq) if not pi > 0 and w != 0) <= 1, (p, V, k, Uq)
        if all(0 <= pi <= 1 for pi in p) and abs(sum(p) - 1) < 1e-9 and any(pi > 0 for pi in p) \
                and all(math.isfinite(v) and abs(v) < 1e6 for v in V) and 0 <= k < 1e6:
            assert abs(sum(Uq) - 1) < 1e-9, (p, V, k, Uq)
            assert all(w == w for w in Uq), (p, V, k, Uq)
    for k in (0.1, 20.0, NAN, -INF, INF):
        lib._reseqp(0, darr([]), darr([]), k, 0.0)
        lib._maxEV(0, darr([]), darr([]), k, darr([]))
        lib._reseqp(3, darr([0.0, -1.0, NAN]), darr([1.0, 2.0, 3.0]), k, 3.0)
        lib._maxEV(2, darr([0.0, 0.0]), darr([-INF, NAN]), k, darr([0.0, 0.0]))
    return {"calls": n}


if __name__ == "__main__":
    sys.stdout.write(json.dumps(globals()[sys.argv[1]](int(sys.argv[2]))))
