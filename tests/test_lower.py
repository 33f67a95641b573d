"""The KL-LCB lower indexes (through quorvel_ufunc, which carries them): the
smallest q <= x whose divergence from x is at most d, against the mpmath root,
the invariances of the divergences, the edges of the domain, and every call
ending whatever doubles it gets.  Their bits against the step-by-step model
are checked in test_ufunc.py."""
import json
import math
import os
import random
import subprocess
import sys

import mpmath
import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
if __name__ != "__main__":
    from conftest import BUILD
    import quorvel_ufunc as u  # noqa: E402

from cases import BIG, INF, NAN  # noqa: E402

ULP = 2.0 ** -52


# The divergences in exact arithmetic, with their slope in q, for mpmath.
def kl_bern(x, q):
    return x * mpmath.log(x / q) + (1 - x) * mpmath.log((1 - x) / (1 - q))


def kl_poisson(x, q):
    return x * mpmath.log(x / q) + q - x


def kl_exp(x, q):
    return x / q - 1 - mpmath.log(x / q)


FAMILIES = {
    # name: (divergence, slope in q, means, levels, precisions relative to max(1, x))
    "kllcbBern": (kl_bern, lambda x, q: (q - x) / (q * (1 - q)),
                  [1e-9, 1e-4, 0.01, 0.2, 0.5, 0.8, 0.99, 0.999999],
                  [1e-12, 1e-6, 1e-3, 0.05, 0.5, 2.0, 10.0, 30.0], [1e-6, 1e-10, 1e-13]),
    "kllcbPoisson": (kl_poisson, lambda x, q: 1 - x / q,
                     [1e-9, 1e-3, 0.5, 3.0, 40.0, 1e3, 1e6],
                     [1e-12, 1e-6, 1e-3, 0.05, 0.5, 2.0, 10.0, 30.0], [1e-6, 1e-10]),
    "kllcbExp": (kl_exp, lambda x, q: (q - x) / (q * q),
                 [1e-9, 1e-3, 0.5, 3.0, 40.0, 1e3, 1e6],
                 [1e-12, 1e-6, 1e-3, 0.05, 0.5, 2.0, 10.0, 30.0, 200.0], [1e-6, 1e-10]),
}
FAMILIES["kllcbGamma"] = FAMILIES["kllcbExp"]


def root(div, x, d):
    """The q in (0, x) with div(x, q) = d, or 0 when it lies below 1e-300 x.
    By bisection in log q to the working precision: plain, and sure of its
    bracket, as the secant-type solvers of mpmath are not where the
    divergence is flat near x."""
    x, d = mpmath.mpf(x), mpmath.mpf(d)
    lo, hi = mpmath.log(x) - 300 * mpmath.log(10), mpmath.log(x)
    if div(x, mpmath.exp(lo)) <= d:
        return mpmath.mpf(0)
    for _ in range(int(mpmath.mp.prec) + 20):
        m = (lo + hi) / 2
        if div(x, mpmath.exp(m)) > d:
            lo = m
        else:
            hi = m
    return mpmath.exp((lo + hi) / 2)


def rounding(div, slope, x, q, d):
    """How far from the true root the floating-point divergence can put the
    last decision: a few units of rounding of the divergence's terms over its
    slope (a quotient rounded inside a logarithm is an absolute error of a
    unit times the mean in front of it), a few units in the last place of q,
    and the 1e-15 to which the kernels raise small means."""
    terms = abs(x * mpmath.log(x / q)) + abs(div(x, q)) + 1 + x + x / q
    if div is kl_bern:
        terms += (1 - x) / (1 - q)
    return float(8 * ULP * terms / abs(slope(x, q))) + 4 * ULP * float(q) + 2e-15


@pytest.mark.parametrize("name", sorted(FAMILIES))
def test_within_half_a_precision_of_the_mpmath_root(name):
    div, slope, means, levels, precisions = FAMILIES[name]
    f = getattr(u, name)
    worst = [0.0, 0.0]
    with mpmath.workdps(40):
        for x in means:
            for d in levels:
                q = root(div, x, d)
                for rel in precisions:
                    prec = rel * max(1.0, x)
                    r = float(f(x, d, prec))
                    err = rounding(div, slope, x, q, d) if q > 0 else 2e-15
                    dist = float(abs(mpmath.mpf(r) - q))
                    assert dist <= prec / 2 + err, (name, x, d, prec, r, q)
                    # the distance in precisions: where the divergence's
                    # rounding is small against the precision, and anywhere
                    # beyond that rounding
                    if err < prec / 100:
                        worst[0] = max(worst[0], dist / prec)
                    worst[1] = max(worst[1], (dist - err) / prec)
    print("%s: worst distance to the mpmath root %.6f precision where the divergence is "
          "well conditioned, %.6f precision beyond its rounding everywhere" % (name, worst[0],
                                                                             worst[1]))


@pytest.mark.parametrize("name,ends", [
    # the lower ends of the brackets, in exact arithmetic: the divergence is at
    # least d there (Pinsker; the Poisson curvature bound; the two log bounds)
    ("kllcbBern", lambda x, d: [(x - mpmath.sqrt(d / 2), "low")]),
    ("kllcbPoisson", lambda x, d: [(x - mpmath.sqrt(2 * x * d), "low")]),
    ("kllcbExp", lambda x, d: [(x / ((1 + d) + mpmath.sqrt(d * d + 2 * d)), "low"),
                               (x / (1 + (d + mpmath.sqrt(d * d + 8 * d)) / 2), "high")]),
])
def test_brackets_enclose_the_root(name, ends):
    div = FAMILIES[name][0]
    with mpmath.workdps(60):
        for x in [1e-6, 0.01, 0.3, 0.5, 0.9, 0.999] + ([] if name == "kllcbBern" else [7.0, 1e5]):
            for d in [10.0 ** k for k in range(-14, 4)] + [0.77, 1.61, 4.5]:
                for q, side in ends(mpmath.mpf(x), mpmath.mpf(d)):
                    if q <= 0:
                        continue
                    if side == "low":
                        assert div(mpmath.mpf(x), q) >= d, (name, x, d)
                    else:
                        assert div(mpmath.mpf(x), q) <= d, (name, x, d)


def test_against_the_upper_indexes():
    rng = np.random.default_rng(5)
    x = rng.random(2000)
    d = np.log(rng.integers(2, 10 ** 5, 2000)) / rng.integers(1, 10 ** 4, 2000)
    p = 1e-9
    # kl(x, q) = kl(1 - x, 1 - q): the Bernoulli lower index mirrors the upper
    assert np.all(np.abs(u.kllcbBern(x, d, p) - (1 - u.klucbBern(1 - x, d, p))) <= p + 1e-15)
    # both indexes stand on their side of x; a larger level moves them apart
    for lo, hi in [(u.kllcbBern, u.klucbBern), (u.kllcbPoisson, u.klucbPoisson),
                   (u.kllcbExp, u.klucbExp), (u.kllcbGamma, u.klucbGamma)]:
        xs = 0.05 + 0.9 * x
        a, b = lo(xs, d, p), hi(xs, d, p)
        assert np.all(a <= xs + 0.5 * p) and np.all(xs - 0.5 * p <= b)
        assert np.all(lo(xs, d * 2, p) <= a + p)
    # Poisson and exponential scale: div(c x, c q) = c div(x, q) and div(x, q)
    for c in (3.0, 1000.0):
        assert np.allclose(u.kllcbPoisson(c * x, c * d, c * p), c * u.kllcbPoisson(x, d, p),
                           rtol=0, atol=c * p)
        assert np.allclose(u.kllcbExp(c * x, d, c * p), c * u.kllcbExp(x, d, p),
                           rtol=0, atol=c * p)
    # Gamma at shape 1 is the exponential index bit for bit
    assert np.array_equal(u.kllcbGamma(x, d, p).view(np.uint64), u.kllcbExp(x, d, p).view(np.uint64))


@pytest.mark.parametrize("name,x,d,prec,want", [
    # d = 0: x itself, no divergence evaluated; x = 0: 0, as +0
    ("kllcbBern", 0.3, 0.0, 1e-6, 0.3), ("kllcbBern", 1.0, 0.0, 1e-6, 1.0),
    ("kllcbBern", 0.0, 0.5, 1e-6, 0.0), ("kllcbBern", 0.0, 0.0, 0.0, 0.0),
    ("kllcbPoisson", 2.5, 0.0, 1e-6, 2.5), ("kllcbPoisson", 0.0, 3.0, 1e-6, 0.0),
    ("kllcbExp", 2.5, 0.0, 1e-6, 2.5), ("kllcbExp", 0.0, 3.0, 1e-6, 0.0),
    ("kllcbExp", 2.5, -0.0, 1e-6, 2.5), ("kllcbPoisson", -0.0, 0.0, 1e-6, 0.0),
    # an infinite level: the exponential ends are both 0
    ("kllcbExp", 4.0, INF, 1e-6, 0.0),
    ("kllcbGauss", 0.5, 0.1, 0.25, 0.5 - math.sqrt(0.05)), ("kllcbGauss", 2.0, 2.0, 1.0, 0.0),
    ("kllcbGauss", 2.0, 0.0, 1.0, 2.0), ("kllcbGauss", 2.0, -1.0, 1.0, NAN),
    # NaN in, NaN out; a NaN precision lets no iteration run
    ("kllcbBern", NAN, 0.1, 1e-6, NAN), ("kllcbPoisson", NAN, 0.1, 1e-6, NAN),
    ("kllcbExp", NAN, 0.1, 1e-6, NAN), ("kllcbExp", 1.0, NAN, 1e-6, NAN),
    ("kllcbBern", 0.5, 0.1, NAN, (0.5 - math.sqrt(0.05) + 0.5) * 0.5),
])
def test_edges(name, x, d, prec, want):
    r = float(getattr(u, name)(x, d, prec))
    if math.isnan(want):
        assert math.isnan(r)
    else:
        assert r.hex() == want.hex(), (r, want)


@pytest.mark.parametrize("name,x,d,prec,lo,hi", [
    # x = 1: kl(1, q) = -log q up to the clamp of x to 1 - 1e-15, so q = e^-d
    ("kllcbBern", 1.0, 2.0, 1e-6, math.exp(-2.0) - 1e-6, math.exp(-2.0) + 1e-6),
    # an infinite level: the smallest mean there is, 0, up to half a precision
    ("kllcbBern", 0.5, INF, 1e-6, 0.0, 5e-7), ("kllcbPoisson", 0.5, INF, 1e-6, 0.0, 5e-7),
    # a NaN level moves the lower end every time: 0 up to half a precision
    ("kllcbBern", 0.5, NAN, 1e-6, 0.0, 5e-7), ("kllcbPoisson", 2.0, NAN, 1e-6, 0.0, 5e-7),
    # a negative level moves the upper end: x less half a precision
    ("kllcbBern", 0.5, -1.0, 1e-6, 0.5 - 5e-7, 0.5), ("kllcbPoisson", 2.0, -1.0, 1e-6, 2.0 - 5e-7, 2.0),
    # x above 1 is clamped below 1, so the divergence is 0 all along the
    # bracket and the result is its lower end, x - sqrt(d/2)
    ("kllcbBern", 1.5, 0.02, 1e-6, 1.4, 1.4 + 5e-7),
    # precision 0 still ends, at the double next to the root
    ("kllcbBern", 0.3, 0.5, 0.0, None, None), ("kllcbPoisson", 3.0, 0.5, 0.0, None, None),
])
def test_edges_within_bounds(name, x, d, prec, lo, hi):
    r = float(getattr(u, name)(x, d, prec))
    if lo is None:
        div = FAMILIES[name][0]
        with mpmath.workdps(40):
            q = float(root(div, x, d))
        assert abs(r - q) <= 4 * ULP * q, (r, q)
    else:
        assert lo <= r <= hi, r


# Termination: random and special doubles, drawn as for the upper indexes'
# sweeps, through every lower index, in a child process with a time limit, so
# that a search that never ends fails here instead of hanging the run.
def sweep(seed):
    import quorvel_ufunc
    from sweeps import draw
    rnd = random.Random(seed)
    n = 0
    for name in ("kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma"):
        x, d, p = (np.array([draw(rnd) for _ in range(60000)]) for _ in range(3))
        r = getattr(quorvel_ufunc, name)(x, d, p)
        n += r.size
        # for a mean and a level in the domain the result lies in [0, x]
        ok = (x >= 0) & np.isfinite(x) & (d >= 0) & (name != "kllcbBern" or x <= 1)
        bad = ok & ~((r >= 0) & (r <= x))
        assert not bad.any(), (name, x[bad][:3], d[bad][:3], p[bad][:3], r[bad][:3])
    return {"calls": n}


@pytest.mark.parametrize("seed", [1, 2])
def test_sweep_ends(seed):
    env = dict(os.environ, QUORVEL_BUILD=BUILD)
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), str(seed)], cwd=HERE,
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             timeout=240)
    except subprocess.TimeoutExpired:
        pytest.fail("sweep %d did not end within 240 s" % seed)
    assert out.returncode == 0, out.stderr.decode()[-3000:]
    print(json.loads(out.stdout.decode()))


@pytest.mark.parametrize("name,x,d,prec", [
    ("kllcbBern", 0.3, 0.5, 0.0), ("kllcbBern", 0.3, 0.5, -1.0), ("kllcbBern", 0.3, 0.5, 5e-324),
    ("kllcbPoisson", 1e12, 1.0, 1e-6), ("kllcbPoisson", 1e300, 1e300, 1e-6),
    ("kllcbPoisson", BIG, 1.0, 0.0), ("kllcbExp", 1e300, 1.0, 1e-6),
    ("kllcbExp", BIG, 1e-300, -INF), ("kllcbGamma", 5e-324, 3.0, 0.0),
    ("kllcbExp", 1.0, 1e300, 0.0),
])
def test_outside_the_limits_end_inside_the_bracket(name, x, d, prec):
    r = float(getattr(u, name)(x, d, prec))
    assert 0 <= r <= x, r


if __name__ == "__main__":
    import conftest  # noqa: F401  (puts the build on the path)
    sys.stdout.write(json.dumps(sweep(int(sys.argv[1]))))
