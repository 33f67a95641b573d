"""The KL-LCB lower indexes (through quorvel_ufunc, which carries them): the
smallest q <= x whose divergence from x is at most d, against the mpmath root,
the invariances of the divergences, the edges of the domain, and every call
ending whatever doubles it gets.  Their bits against the step-by-step model
are checked in test_ufunc.py."""
import math

import mpmath
import numpy as np
import pytest

import quorvel_ufunc as u  # beside quorvel, on the path conftest set
import reference as ref
import sweeps
from cases import BIG, EXP_SWITCHES, INF, NAN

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


@pytest.mark.parametrize("name,bracket", [
    ("kllcbBern", ref.lcb_bern_bracket), ("kllcbPoisson", ref.lcb_poisson_bracket),
    ("kllcbExp", ref.lcb_exp_bracket),
])
def test_brackets_enclose_the_root(name, bracket):
    """The model's brackets in exact arithmetic: the divergence is at least d
    at the lower end (Pinsker; the Poisson curvature bound; the first log
    bound) and at most d at the upper one."""
    div = FAMILIES[name][0]
    with mpmath.workdps(60):
        for x in [1e-6, 0.01, 0.3, 0.5, 0.9, 0.999] + ([] if name == "kllcbBern" else [7.0, 1e5]):
            for d in [10.0 ** k for k in range(-14, 4)] + EXP_SWITCHES + [4.5]:
                X, D = mpmath.mpf(x), mpmath.mpf(d)
                lo, hi = bracket(X, D, sqrt=mpmath.sqrt)
                if lo > 0:
                    assert div(X, lo) >= D, (name, x, d)
                assert div(X, hi) <= D, (name, x, d)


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


# Termination: random and special doubles through every lower index, in a
# child process with a time limit (sweeps.py), so that a search that never
# ends fails here instead of hanging the run.
@pytest.mark.parametrize("seed", [1, 2])
def test_sweep_ends(seed):
    summary = sweeps.run("lower", seed)
    print(summary)
    assert summary["calls"] == 4 * sweeps.ROUNDS["lower"]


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


@pytest.mark.parametrize("x", [5e-324, 1e-300, 1e-20, math.nextafter(1e-15, 0.0)])
@pytest.mark.parametrize("d,prec", [(1e-6, 1e-30), (0.5, 1e-30), (5.0, 0.0), (700.0, 1e-15)])
def test_exponential_means_below_the_clamp(x, d, prec):
    """The divergence sees a mean below 1e-15, and every q <= x, as 1e-15:
    it is 0 all along the bracket, so the index is the bracket's lower end
    (to the search's width), a q <= x as every lower index is; the ends of
    the clamped mean would put it above x."""
    lo, hi = ref.lcb_exp_bracket(x, d)
    for name in ("kllcbExp", "kllcbGamma"):
        r = float(getattr(u, name)(x, d, prec))
        assert r.hex() == ref.kllcbExp(x, d, prec).hex(), (name, x, d, prec, r)
        assert lo <= r <= x and r - lo <= max(prec, 2 * ULP * lo), (name, x, d, r, lo)
        assert ref.klExp(x, r) == 0.0
