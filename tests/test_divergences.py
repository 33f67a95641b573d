"""The six divergences: edge cases, exact identities, bit-for-bit agreement
with the step-by-step model, and accuracy against mpmath."""
import math
import random

import mpmath
import pytest

import reference as ref
from cases import INF, NAN, SPECIAL, same

LOG2 = math.log(2.0)


def test_edge_cases(q):
    assert q.klBern(0.5, 0.5) == 0.0
    assert q.klBern(0, 0) == 0.0
    assert q.klBern(1, 1) == 0.0
    assert q.klBern(NAN, NAN) == 0.0
    # NaN clamps to 1 - eps, not to 1
    assert same(q.klBern(NAN, 0.5), q.klBern(1, 0.5))
    assert q.klBern(NAN, 0.5) < LOG2
    assert q.klBern(0, 1) > q.klBern(1, 0)
    assert same(q.klBern(-INF, INF), q.klBern(0, 1))
    assert 34.5 < q.klBern(0, 1) < 35
    assert q.klBern(0.3, 0.5) != q.klBern(0.5, 0.3)
    assert q.klBin(0.3, 0.5, 0) == 0.0
    assert q.klBin(0.3, 0.5, -3) < 0
    assert 0.99 < q.klPoisson(0, 1) < 1.0
    assert q.klPoisson(NAN, NAN) == 0.0
    assert q.klExp(1, 1) == 0.0
    assert q.klExp(2, 1) == 1 - math.log(2)
    assert q.klExp(1, 0) == pytest.approx(1e15, rel=1e-12)
    assert q.klGamma(2, 1, 0) == 0.0
    assert q.klGauss(3, 1, 2) == 1.0
    assert q.klGauss(-5, 5, 1) == 50.0
    assert math.isnan(q.klGauss(1, 1, 0))
    assert q.klGauss(0, 1, 0) == INF
    assert q.klGauss(0, 1, -1) < 0
    assert math.isnan(q.klPoisson(INF, 1))  # inf + (1 - inf)
    assert math.isnan(q.klExp(INF, INF))


def grid(seed, n=4000):
    rnd = random.Random(seed)
    pts = [(x, y) for x in SPECIAL for y in SPECIAL]
    for _ in range(n):
        pts.append((rnd.random(), rnd.random()))
        pts.append((math.exp(rnd.uniform(-40, 40)), math.exp(rnd.uniform(-40, 40))))
    return pts


@pytest.mark.parametrize("name", ["klBern", "klPoisson", "klExp"])
def test_two_argument_divergences_match_the_model(q, lib, name):
    entry, kernel, model = getattr(q, name), getattr(lib, "_" + name), getattr(ref, name)
    for x, y in grid(name):
        want = model(x, y)
        assert same(entry(x, y), want), (x, y, entry(x, y), want)
        assert same(kernel(x, y), want), (x, y)


def test_three_argument_divergences_match_the_model(q, lib):
    rnd = random.Random(3)
    for x, y in grid(3, 1000):
        a = rnd.choice([1.0, 2.5, 0.0, -1.0, 1e300, NAN, rnd.uniform(0, 10)])
        n = rnd.choice([1, 7, 0, -3, 2 ** 31 - 1, -2 ** 31])
        for got, want in [(q.klBin(x, y, n), ref.klBin(x, y, n)),
                          (lib._klBin(x, y, n), ref.klBin(x, y, n)),
                          (q.klGamma(x, y, a), ref.klGamma(x, y, a)),
                          (lib._klGamma(x, y, a), ref.klGamma(x, y, a)),
                          (q.klGauss(x, y, a), ref.klGauss(x, y, a)),
                          (lib._klGauss(x, y, a), ref.klGauss(x, y, a))]:
            assert same(got, want), (x, y, a, n, got, want)


def test_exact_identities(q):
    rnd = random.Random(4)
    for _ in range(2000):
        x, y = rnd.random(), rnd.random()
        n = rnd.randint(-1000, 1000)
        assert same(q.klBin(x, y, n), q.klBern(x, y) * n)
        x, y, a = rnd.expovariate(0.1), rnd.expovariate(0.1), rnd.uniform(0, 10)
        assert same(q.klGamma(x, y, a), q.klExp(x, y) * a)
        assert same(q.klGamma(x, y, 1.0), q.klExp(x, y))
    assert same(q.klBin(0.3, 0.5, 10), 10 * q.klBern(0.3, 0.5))
    assert same(q.klGamma(2, 1, 3), 3 * q.klExp(2, 1))


def test_bernoulli_and_binomial_are_finite_everywhere(q):
    for x in SPECIAL:
        for y in SPECIAL:
            assert math.isfinite(q.klBern(x, y)), (x, y)
            assert math.isfinite(q.klBin(x, y, 1000)), (x, y)


def true_kl(name, x, y):
    """At the working precision of the caller."""
    x, y = mpmath.mpf(x), mpmath.mpf(y)
    if name == "klBern":
        return x * mpmath.log(x / y) + (1 - x) * mpmath.log((1 - x) / (1 - y))
    if name == "klPoisson":
        return x * mpmath.log(x / y) + y - x
    if name == "klExp":
        return x / y - 1 - mpmath.log(x / y)
    t = x - y
    return t * t / 2


@pytest.mark.parametrize("name", ["klBern", "klPoisson", "klExp", "klGauss"])
def test_accuracy_against_mpmath(q, name):
    """Away from cancellation (where x and y are close) each value is within a
    few ulps of the true divergence."""
    rnd = random.Random(name)
    worst = 0.0
    for _ in range(3000):
        if name == "klBern":
            x, y = rnd.uniform(1e-6, 1 - 1e-6), rnd.uniform(1e-6, 1 - 1e-6)
        else:
            x, y = math.exp(rnd.uniform(-20, 20)), math.exp(rnd.uniform(-20, 20))
        if abs(x - y) < 0.5 * max(x, y):
            continue
        got = q.klGauss(x, y, 1.0) if name == "klGauss" else getattr(q, name)(x, y)
        with mpmath.workprec(200):
            want = true_kl(name, x, y)
            worst = max(worst, float(abs(got - want) / abs(want)))
    assert worst < 1e-13, worst
