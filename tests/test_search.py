"""The index searches where their brackets' formulas used to overflow: the
roots against mpmath, and the ends that give +inf only where no finite double
is the index; and the lower indexes on the inputs the certified search now
takes (clamped means, large levels), against mpmath.

The divergences are those of the kernels, with the means raised to (or, for
Bernoulli, held inside) the clamp 1e-15, written here in exact arithmetic."""
import math

import mpmath
import pytest

import quorvel
import quorvel_ufunc as u
from cases import INF

EPS = mpmath.mpf("1e-15")
mpmath.mp.prec = 200


def kl_poisson(x, q):
    x, q = max(x, EPS), max(q, EPS)
    return x * mpmath.log(x / q) + q - x


def kl_exp(x, q):
    x, q = max(x, EPS), max(q, EPS)
    return x / q - 1 - mpmath.log(x / q)


def kl_bern(x, q):
    x, q = min(max(x, EPS), 1 - EPS), min(max(q, EPS), 1 - EPS)
    return x * mpmath.log(x / q) + (1 - x) * mpmath.log((1 - x) / (1 - q))


def root(div, x, d, lo, hi):
    """The q in [lo, hi] at which div(x, q) crosses d, by bisection in log q
    (the ends span hundreds of decades)."""
    x, d = mpmath.mpf(x), mpmath.mpf(d)
    a, b = mpmath.log(lo), mpmath.log(hi)
    up = div(x, mpmath.exp(b)) > d  # the divergence grows towards hi
    for _ in range(400):  # the bracket shrinks to 2^-400 of its width
        m = (a + b) / 2
        if (div(x, mpmath.exp(m)) > d) == up:
            b = m
        else:
            a = m
    return mpmath.exp((a + b) / 2)


# index, x, d, divergence, bracket for the reference root
OVERFLOWED = [
    (quorvel.klucbPoisson, 1.0, 2.92e298, kl_poisson, (1.0, 1e308)),   # d * d overflowed
    (quorvel.klucbPoisson, 3.0, 1e200, kl_poisson, (3.0, 1e308)),
    (quorvel.klucbPoisson, 0.0, 1e160, kl_poisson, (1e-300, 1e308)),
    (quorvel.klucbExp, 4.2e-135, 720.0, kl_exp, (1e-300, 1e308)),      # x e^(d+1) overflowed
    (quorvel.klucbExp, 1e300, 0.8, kl_exp, (1e300, 1.79e308)),
    (quorvel.klucbGamma, 4.2e-135, 720.0, kl_exp, (1e-300, 1e308)),
    (u.kllcbExp, 1e300, 5.29e237, kl_exp, (1e-300, 1e300)),            # both ends were 0
    (u.kllcbExp, 1e300, 1e200, kl_exp, (1e-300, 1e300)),
    (u.kllcbGamma, 1e300, 5.29e237, kl_exp, (1e-300, 1e300)),
]


@pytest.mark.parametrize("f, x, d, div, bracket", OVERFLOWED)
def test_overflowed_brackets_give_the_root(f, x, d, div, bracket):
    got = f(x, d, 1e-6)
    want = root(div, x, d, *bracket)
    assert math.isfinite(got), (f.__name__, x, d, got)
    # a few units in the last place, and where the quotient x/q of the
    # divergence is subnormal the spacing of those quotients, which moves
    # the computed divergence by that much relative to x/q
    rel = 4 * 2.0 ** -52 + 2.0 ** -1074 * want / max(x, EPS)
    assert abs(mpmath.mpf(got) - want) <= rel * want, (f.__name__, x, d, got, want)


@pytest.mark.parametrize("f, x, d, want", [
    # d = +inf: every finite q has a finite divergence, so the index is +inf
    (quorvel.klucbExp, 0.0, INF, INF),
    (quorvel.klucbPoisson, 0.0, INF, INF),
    (quorvel.klucbPoisson, 1e-300, INF, INF),
    (quorvel.klucbGamma, 0.0, INF, INF),
    # d = 0 gives x, an infinite one too
    (quorvel.klucbPoisson, INF, 0.0, INF),
    (quorvel.klucbPoisson, 2.5, 0.0, 2.5),
    # the divergence at the largest double is at most d: no finite index
    (quorvel.klucbExp, 1.0, 2000.0, INF),
    (quorvel.klucbPoisson, 1.0, 1.7976931348623157e308, INF),
    (quorvel.klucbExp, 5e307, 0.6, INF),
])
def test_infinite_only_where_no_double_is_the_index(f, x, d, want):
    assert f(x, d, 1e-6) == want


def test_largest_double_as_an_end_keeps_the_root_below_it():
    # x e^(d + 1) overflows, yet the root lies below the largest double
    x, d = 5e307, 0.5
    got = quorvel.klucbExp(x, d, 1e-6)
    want = root(kl_exp, x, d, x, 1.79e308)
    assert abs(mpmath.mpf(got) - want) <= 4 * 2.0 ** -52 * want


# The lower indexes on clamped means and large levels, the inputs of early
# rounds: within the bisection's precision of the root of the clamped
# divergence.
LOWER = [
    (u.kllcbBern, kl_bern, [1.0, 1 - 1e-16, 0.999, 0.5, 0.1, 1e-3], [0.05, 1.0, 3.0, 8.0, 29.0]),
    (u.kllcbPoisson, kl_poisson, [5.0, 1.0, 0.2], [0.05, 1.0, 3.0, 8.0]),
    (u.kllcbExp, kl_exp, [5.0, 1.0, 0.2], [0.05, 1.0, 3.0, 8.0, 300.0]),
]


@pytest.mark.parametrize("f, div, xs, ds", LOWER)
def test_lower_index_at_clamps_and_large_levels(f, div, xs, ds):
    prec = 1e-6
    for x in xs:
        for d in ds:
            got = f(x, d, prec)
            if div(x, EPS) <= d:  # the clamped divergence never reaches d: the lower end
                assert got <= prec, (x, d, got)
                continue
            want = root(div, x, d, EPS, x)
            assert abs(mpmath.mpf(got) - want) <= prec, (f.__name__, x, d, got, want)
