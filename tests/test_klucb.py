"""The bisection solver and the five KL-UCB indexes."""
import ctypes
import math
import random

import mpmath
import numpy as np
import pytest

import reference as ref
from cases import EXP_SWITCHES, INF, NAN, same
from conftest import DIV


class Counting(object):
    """A divergence through ctypes that counts its calls."""

    def __init__(self, f):
        self.f, self.calls, self.points = f, 0, []
        self.c = DIV(self)

    def __call__(self, x, m):
        self.calls += 1
        self.points.append(m)
        return self.f(x, m)


@pytest.mark.parametrize("f,d,l,u,prec,want,calls", [
    (lambda x, m: m, 0.5, 0.0, 1.0, 0.25, 5 / 8, 2),           # a tie moves the lower end
    (lambda x, m: NAN, 0.5, 0.0, 1.0, 0.25, 7 / 8, 2),         # so does NaN
    (lambda x, m: m, -1.0, 0.0, 1.0, 0.25, 1 / 8, 2),
    (lambda x, m: m, 0.5, 0.0, 1.0, 1.0, 0.5, 0),              # width equal to precision
    (lambda x, m: m, 0.5, 0.3, 0.3, 0.0, 0.3, 0),
    (lambda x, m: m, 0.5, 0.9, 0.1, 1e-6, 0.5, 0),             # reversed bracket
    (lambda x, m: m, 0.5, NAN, 1.0, 1e-6, NAN, 0),
    (lambda x, m: m, 0.5, 0.0, 1.0, NAN, 0.5, 0),
    (lambda x, m: m, 0.5, 0.0, 1.0, INF, 0.5, 0),
    (lambda x, m: m, 0.5, 0.0, 1.0, 2.0 ** -20, None, 20),     # every midpoint exact
    (lambda x, m: m, 0.5, 0.0, 1.0, 1e-6, None, 20),
    (lambda x, m: m, 0.5, 0.0, 0.5, 1e-6, None, 19),
])
def test_solver_cases(lib, f, d, l, u, prec, want, calls):
    div = Counting(f)
    got = lib._klucb(0.7, d, div.c, l, u, prec)
    if want is not None:
        assert same(got, want), (got, want)
    assert div.calls == calls
    assert same(got, ref.klucb(0.7, d, f, l, u, prec))


def test_solver_passes_the_reference_mean_unchanged(lib):
    seen = []
    lib._klucb(0.123, 0.5, DIV(lambda x, m: seen.append(x) or m), 0.0, 1.0, 1e-3)
    assert seen and set(seen) == {0.123}


def poisson_root(x, d):
    x, d = mpmath.mpf(x), mpmath.mpf(d)
    f = lambda q: x * mpmath.log(x / q) + q - x - d
    return mpmath.findroot(f, (x, x + d + mpmath.sqrt(2 * x * d + d * d) + 1), solver="anderson")


def test_solver_on_the_poisson_divergence(lib):
    div = Counting(lib._klPoisson)
    got = lib._klucb(1.0, 0.5, div.c, 1.0, 10.0, 1e-6)
    assert div.calls == 24
    with mpmath.workprec(120):
        assert abs(got - poisson_root(1, 0.5)) <= 5e-7


def test_kernel_and_solver_over_a_pointer_agree(lib):
    """The index kernels inline their divergence; _klucb over the exported
    kernel gives the same bits."""
    bern = ctypes.cast(lib._klBern, DIV)
    poisson = ctypes.cast(lib._klPoisson, DIV)
    rnd = random.Random(1)
    for _ in range(300):
        x, d, prec = rnd.random(), rnd.expovariate(1.0), rnd.choice([1e-6, 1e-9, 1e-3, 0.0])
        lb, ub = ref.bern_bracket(x, d)
        assert same(lib._klucb(x, d, bern, lb, ub, prec), lib._klucbBern(x, d, prec))
        x = rnd.expovariate(0.1)
        lb, ub = ref.poisson_bracket(x, d)
        assert same(lib._klucb(x, d, poisson, lb, ub, prec), lib._klucbPoisson(x, d, prec))


def counted(model, x, d, prec):
    """Result and divergence evaluations of the model's search."""
    calls = [0]

    def f(a, b):
        calls[0] += 1
        return model.divergence(a, b)
    lo, hi = model.bracket(x, d)
    return model.search(x, d, f, lo, hi, prec), calls[0]


@pytest.mark.parametrize("name,x,d,calls", [
    ("klucbBern", 0.5, 0.1, 19),
    ("klucbBern", 0.0, 10.0, 20),
    ("klucbPoisson", 1.0, 0.5, 21),
    ("klucbExp", 1.0, 1.0, 23),
    ("klucbExp", 1.0, 0.5, 21),
])
def test_iteration_counts_show_the_brackets(q, name, x, d, calls):
    want, n = counted(getattr(ref, name), x, d, 1e-6)
    assert n == calls
    assert same(getattr(q, name)(x, d, 1e-6), want)


def index_grid(seed):
    rnd = random.Random(seed)
    pts = []
    for _ in range(1500):
        x = rnd.choice([rnd.random(), math.exp(rnd.uniform(-12, 12)), 0.0, 1.0])
        d = rnd.choice([rnd.expovariate(1.0), math.exp(rnd.uniform(-15, 3)), 0.0, -0.0] +
                       EXP_SWITCHES + [rnd.uniform(-6, 0)])
        prec = rnd.choice([1e-6, 1e-4, 1e-9, 2.0 ** -52, 0.3, NAN])
        pts.append((x, d, prec))
    return pts


def bandit_grid(seed):
    """x uniform in [0, 1] (for the Bernoulli index) or exponential with mean
    5, d = log(t)/n, as a policy calls the indexes, with precisions from
    coarse to the finest: where the kernels find the root first and replay
    the bisection, the result is still the model's plain bisection."""
    rnd = random.Random(seed)
    prob = seed == "klucbBern"
    for _ in range(1500):
        x = rnd.random() if prob else rnd.expovariate(0.2)
        d = math.log(rnd.randint(1, 10 ** 5)) / rnd.randint(1, 10 ** 4)
        yield x, d, rnd.choice([1e-6, 1e-6, 1e-9, 1e-3, 2.0 ** -40])


def series_grid(name):
    """The Bernoulli root starts from a series in z = sqrt(2d / (x(1 - x)))
    taken alone below z = 1.5: about that bound, for means near 0 and 1 and
    roots near the clamp 1 - 1e-15, at every kind of precision (the same
    points for any name)."""
    for x in [2.0 ** -40, 1e-9, 1e-4, 0.3, 0.5, 0.7, 1 - 1e-4, 1 - 1e-9, 1 - 2.0 ** -40]:
        v = x * (1 - x)
        for z in [1e-3, 0.5, 1.49, 1.5, 1.51, 3.0]:
            for prec in [1e-3, 1e-6, 1e-9, 2.0 ** -40, 0.0]:
                yield x, z * z * v / 2, prec


@pytest.mark.parametrize("grid,name,model,least", [
    # (inputs, entry, model, fewest points on which the model's search ends)
    (index_grid, "klucbBern", "klucbBern", 1001),
    (index_grid, "klucbPoisson", "klucbPoisson", 1001),
    (index_grid, "klucbExp", "klucbExp", 1001),
    (bandit_grid, "klucbBern", "klucbBern", 1500),   # every point
    (bandit_grid, "klucbPoisson", "klucbPoisson", 1500),
    (bandit_grid, "klucbExp", "klucbExp", 1500),
    (bandit_grid, "klucbGamma", "klucbExp", 1500),
    (series_grid, "klucbBern", "klucbBern", 1),
], ids=lambda v: v.__name__ if callable(v) else str(v))
def test_indexes_match_the_model_bit_for_bit(q, lib, grid, name, model, least):
    """The entry and the kernel give the model's plain bisection, bit for bit,
    on every point where the model's search ends within its cap (the others
    are outside the solver's limits: covered by the termination tests)."""
    entry, kernel, model = getattr(q, name), getattr(lib, "_" + name), getattr(ref, model)
    checked = 0
    for x, d, prec in grid(name):
        try:
            want = model(x, d, prec)
        except ref.Endless:
            continue
        checked += 1
        assert same(entry(x, d, prec), want), (x, d, prec, entry(x, d, prec), want)
        assert same(kernel(x, d, prec), want)
    assert checked >= least


def test_gamma_index_is_the_exponential_one_at_shape_one(q, lib):
    for x, d, prec in index_grid("gamma") + [(1e7, 0.3, 1e-3), (250.0, 2.0, 1e-6), (-1.0, 1.0, 1e-6)]:
        assert same(q.klucbGamma(x, d, prec), q.klucbExp(x, d, prec)), (x, d, prec)
        assert same(lib._klucbGamma(x, d, prec), q.klucbExp(x, d, prec))


@pytest.mark.parametrize("x,d,sig2,want", [
    (0.5, 0.1, 0.25, 0.5 + math.sqrt(0.05)),
    (0.0, 2.0, 1.0, 2.0),
    (0.3, 0.0, 7.0, 0.3),
    (0.3, 0.1, 0.0, 0.3),
    (0.3, -0.1, 1.0, NAN),
    (NAN, 0.1, 1.0, NAN),
])
def test_gaussian_index(q, lib, x, d, sig2, want):
    assert same(q.klucbGauss(x, d, sig2), want)
    assert same(lib._klucbGauss(x, d, sig2), want)


E1 = math.exp(-4.5)


@pytest.mark.parametrize("name,x,d,prec,want", [
    ("klucbBern", 0.3, 0.0, 1e-6, 0.3),
    ("klucbBern", 0.3, -0.0, 0.0, 0.3),
    ("klucbBern", 1.0, 0.4, 1e-6, 1.0),
    ("klucbBern", 1.0, 0.4, 0.0, 1.0),
    ("klucbBern", 1.5, 0.1, 1e-6, 1.25),
    ("klucbBern", NAN, 0.1, 1e-6, NAN),
    ("klucbPoisson", 2.5, 0.0, 1e-6, 2.5),
    ("klucbPoisson", 2.0, -4.0, 1e-6, 0.0),  # upper end -2: no iteration
    ("klucbPoisson", 2.0, -1.0, 1e-6, NAN),
    ("klucbPoisson", NAN, 1.0, 1e-6, NAN),
    ("klucbExp", 1.0, 0.0, 1e-6, 1.0),
    ("klucbExp", 1.0, -0.0, 1e-6, 1.0),
    ("klucbExp", 0.0, 3.0, 1e-6, 0.0),
    ("klucbExp", 1.0, -1.0, 1e-6, NAN),
    ("klucbExp", 1.0, -4.5, 1e-6, (E1 - 0.5) * 0.5),
    ("klucbExp", -1.0, 1.0, 1e-6, (-math.e - math.exp(2.0)) * 0.5),
    ("klucbExp", INF, 1.0, 1e-6, INF),
    ("klucbExp", -INF, 1.0, 1e-6, -INF),
    # d = +inf: the lower end is the limit of its square-root form, +inf for x >= 0
    ("klucbExp", 1.0, INF, 1e-6, INF),
    ("klucbGamma", 1.0, INF, 1e-6, INF),
    ("klucbExp", 1e-300, INF, 0.0, INF),
    ("klucbExp", -1.0, INF, 1e-6, -INF),
    ("klucbExp", 0.0, INF, 1e-6, INF),  # no finite q is too far: +inf, as for x > 0
    ("klucbExp", NAN, INF, 1e-6, NAN),
    ("klucbPoisson", 1.0, INF, 1e-6, INF),
    ("klucbPoisson", 0.0, INF, 1e-6, INF),  # +inf, as for x = 1e-300
    ("klucbPoisson", INF, 0.0, 1e-6, INF),  # d = 0 gives x
    ("klucbExp", NAN, 1.0, 1e-6, NAN),
    ("klucbExp", 1.0, NAN, 1e-6, NAN),
])
def test_index_edge_cases(q, name, x, d, prec, want):
    assert same(getattr(q, name)(x, d, prec), want), getattr(q, name)(x, d, prec)


def test_index_edge_properties(q):
    assert abs(q.klucbPoisson(0.0, 1.0, 1e-6) - 1.0) <= 5e-7
    upper, lower = EXP_SWITCHES  # 0.77 and 1.61
    lo, hi = ref.exp_bracket(1.0, math.nextafter(lower, 0.0))
    assert 4.99 < lo < 5.01
    lo, hi = ref.exp_bracket(1.0, lower)
    assert 5.01 < lo < 5.03
    assert ref.exp_bracket(1.0, upper)[1] == math.exp(upper + 1.0)
    # NaN precision: the midpoint of the two ends
    lo, hi = ref.exp_bracket(2.0, 0.5)
    assert same(q.klucbExp(2.0, 0.5, NAN), (lo + hi) * 0.5)


def exp_root(x, d):
    # r = x/q in (0, 1] with r - 1 - log r = d
    d = mpmath.mpf(d)
    r = mpmath.findroot(lambda r: r - 1 - mpmath.log(r) - d, (mpmath.mpf(10) ** -400, 1), solver="anderson")
    return mpmath.mpf(x) / r


def bern_root(x, d):
    x, d = mpmath.mpf(x), mpmath.mpf(d)
    f = lambda q: x * mpmath.log(x / q) + (1 - x) * mpmath.log((1 - x) / (1 - q)) - d
    return mpmath.findroot(f, (x, 1 - mpmath.mpf(10) ** -30), solver="anderson")


def root_grid():
    for x in [1e-4, 0.01, 0.2, 0.5, 0.9]:
        for d in [1e-5, 1e-3, 0.05, 0.3, 1.0, 3.0]:
            if ref.klBern(x, 1 - 1e-9) > d + 1e-6:
                yield "klucbBern", x, d, 1e-6, bern_root
    for x in [1e-3, 0.1, 1.0, 10.0, 100.0, 1e4, 1e6]:
        for d in [1e-4, 0.01, 0.1, 1.0, 5.0, 20.0]:
            yield "klucbPoisson", x, d, 1e-6, poisson_root
    for x in [1e-3, 0.1, 1.0, 10.0, 150.0, 1e3, 1e5]:
        for d in sorted([1e-4, 0.01, 0.1, 0.5, 1.0, 3.0, 10.0, 15.0] + EXP_SWITCHES):
            lo, hi = ref.exp_bracket(x, d)
            if hi < 2.0 ** 52 * 1e-6:
                yield "klucbExp", x, d, 1e-6, exp_root
                yield "klucbGamma", x, d, 1e-6, exp_root
    for x in [1e7, 1e9]:
        for d in [0.01, 1.0, 10.0]:
            yield "klucbGamma", x, d, x * 1e-9, exp_root


def conditioning(name, x, q):
    """How far from the root a search can be sent by the rounding of the
    divergence itself: a bound on its error over its slope at the root."""
    u = 2.0 ** -52
    if name == "klucbPoisson":
        err, slope = 4 * u * (x * abs(math.log(x / q)) + q + x), 1 - x / q
    elif name == "klucbBern":
        err = 4 * u * (x * abs(math.log(x / q)) + (1 - x) * abs(math.log((1 - x) / (1 - q))) + 1)
        slope = (q - x) / (q * (1 - q))
    else:
        r = x / q
        err, slope = 4 * u * (r + 1 + abs(math.log(r))), (q - x) / (q * q)
    return err / slope


def test_indexes_against_mpmath_roots(q):
    """Within precision/2 of the true root, plus the rounding of the last
    midpoint and what the rounding of the divergence near the root allows."""
    with mpmath.workprec(150):
        worst = worst_cond = 0.0
        for name, x, d, prec, root in root_grid():
            got = getattr(q, name)(x, d, prec)
            true = root(x, d)
            dist = float(abs(got - true)) / prec
            cond = conditioning(name, x, float(true)) / prec
            slack = 2 * 2.0 ** -52 * abs(got) / prec
            assert dist <= 0.5 + slack + cond, (name, x, d, got, true, dist, cond)
            if cond < 0.01:
                worst = max(worst, dist)
            else:
                worst_cond = max(worst_cond, dist)
    print("\nworst distance to the mpmath root: %.4f precision where the divergence is well "
          "conditioned, %.4f elsewhere" % (worst, worst_cond))


@pytest.mark.parametrize("prec", [0.0, -1.0])
def test_early_stop_keeps_the_sign_of_zero(q, lib, prec):
    """Bracket [-1, 0]: the lower end climbs to -2^-1074, whose midpoint with
    +0.0 is -0.0.  That is a new lower end, not the upper end +0.0, and the
    search ends at the midpoint of the two zeros, +0.0, as the width test
    alone ends it."""
    zero = DIV(lambda x, m: 0.0)
    got = lib._klucb(0.3, 0.5, zero, -1.0, 0.0, prec)
    assert same(got, 0.0)
    if prec >= 0:  # below 0 the width test alone never ends
        assert same(got, ref.klucb(0.3, 0.5, lambda x, m: 0.0, -1.0, 0.0, prec))
    # klucbBern(-1, 0.5, p): x clamps to eps, every divergence is 0, the bracket is [-1, 0]
    assert same(q.klucbBern(-1.0, 0.5, prec), 0.0)


def ulps_off(computed, exact):
    """|computed - exact| in units in the last place of exact (mpmath)."""
    if exact == 0:
        return 0.0 if computed == 0 else INF
    e = int(mpmath.floor(mpmath.log(abs(exact), 2)))
    return float(abs(mpmath.mpf(computed) - exact) / mpmath.mpf(2) ** (max(e, -1022) - 52))


def test_platform_log_is_within_one_ulp():
    """The certified searches bound the rounding error of the divergences on
    the assumption that log is within one unit in the last place; math.log is
    the same C library function the kernels call."""
    rnd = random.Random(11)
    samples = [1.0 + rnd.uniform(-1, 1) * 2.0 ** -rnd.randint(1, 52) for _ in range(3000)]
    samples += [math.exp(rnd.uniform(-700, 700)) for _ in range(3000)]
    samples += [rnd.uniform(1e-15, 1.0) for _ in range(2000)]
    worst = 0.0
    with mpmath.workprec(200):
        for v in samples:
            off = ulps_off(math.log(v), mpmath.log(mpmath.mpf(v)))
            assert off <= 1.0, (v.hex(), off)
            worst = max(worst, off)
    print("\nworst error of log: %.3f ulp" % worst)


U = 2.0 ** -53


def exact_divergence(name, x, y):
    """The divergence of the clamped doubles in exact arithmetic (mpmath)."""
    X, Y = mpmath.mpf(x), mpmath.mpf(y)
    if name == "bern":
        X, Y = mpmath.mpf(ref.clamp_prob(x)), mpmath.mpf(ref.clamp_prob(y))
        return X * mpmath.log(X / Y) + (1 - X) * mpmath.log((1 - X) / (1 - Y))
    X, Y = mpmath.mpf(ref.clamp_low(x)), mpmath.mpf(ref.clamp_low(y))
    if name == "poisson":
        return X * mpmath.log(X / Y) + (Y - X)
    return X / Y - 1 - mpmath.log(X / Y)


# The bounds on |computed - exact| that the certified searches rely on, for a
# candidate y at or above the reference mean x (D the exact divergence).
ERROR_BOUNDS = {
    "bern": lambda x, y, D: 200 * U,
    "poisson": lambda x, y, D: 5.1 * U * max(y, 1e-15),
    "exp": lambda x, y, D: U * (4.1 + 3 * D),
}


@pytest.mark.parametrize("name", sorted(ERROR_BOUNDS))
def test_divergence_rounding_within_the_certified_bound(lib, name):
    kernel = {"bern": lib._klBern, "poisson": lib._klPoisson, "exp": lib._klExp}[name]
    rnd = random.Random(name)
    worst = 0.0
    with mpmath.workprec(160):
        for _ in range(3000):
            if name == "bern":
                x = rnd.choice([rnd.random(), math.exp(rnd.uniform(-28, 0)), 1 - math.exp(rnd.uniform(-28, 0))])
                y = x + (1 - x) * rnd.choice([rnd.random(), math.exp(rnd.uniform(-40, 0))])
            else:
                x = math.exp(rnd.uniform(-23, 40))
                y = x * math.exp(rnd.choice([rnd.uniform(0, 5), math.exp(rnd.uniform(-30, 6))]))
            if not y >= x:
                continue
            D = exact_divergence(name, x, y)
            err = abs(mpmath.mpf(kernel(x, y)) - D)
            bound = ERROR_BOUNDS[name](x, y, float(D))
            assert err <= bound, (name, x.hex(), y.hex(), float(err), bound)
            worst = max(worst, float(err / bound))
    print("\n%s: worst error %.3f of the bound" % (name, worst))


# The exponential divergence raises a mean below 1e-15 to 1e-15, so from such
# a mean the index is that of 1e-15, whose root can lie far beyond the ends
# the mean itself gives (klucbExp(1e-300, 700, 1e-15) once stopped at the
# upper end x e^701 = 27569.69, the root being 2.757e289).  Each row against
# the root of the clamped divergence in mpmath, and bit for bit against the
# index of 1e-15, the model, and the ufunc's batched loop.
CLAMPED_MEANS = [5e-324, 1e-300, 1e-20, 1e-16, math.nextafter(1e-15, 0.0)]


@pytest.mark.parametrize("x,d,prec", [
    (1e-300, 700.0, 1e-15),    # the reproducer
    (1e-300, 500.0, 1e-6),     # root 3.8e202, the old upper end 3.8e-83
    (5e-324, 700.0, 1e-15),
    (1e-20, 30.0, 1e-20),
    (1e-16, 5.0, 1e-20),
    (math.nextafter(1e-15, 0.0), 700.0, 1e-6),
] + [(x, d, 1e-22) for x in CLAMPED_MEANS for d in [1e-6, 0.5, 0.77, 1.61, 20.0]])
def test_means_below_the_clamp_take_the_clamped_mean(q, lib, x, d, prec):
    import quorvel_ufunc as u
    with mpmath.workprec(200):
        # r - 1 - log r = d with r = 1e-15 / q < 1: r = -W0(-e^-(1 + d))
        true = mpmath.mpf(1e-15) / -mpmath.lambertw(-mpmath.exp(-(1 + mpmath.mpf(d))), 0).real
    for name in ("klucbExp", "klucbGamma"):
        got = getattr(q, name)(x, d, prec)
        dist = float(abs(got - true))
        # half a precision, two units of the result, and what the rounding of
        # the divergence, 4u (r + 1 + |log r|), moves the root by over its
        # slope (1 - r)/q
        r = float(mpmath.mpf(1e-15) / true)
        cond = 4 * 2.0 ** -52 * (r + 1 - math.log(r)) / (1 - r) * float(true)
        assert dist <= prec / 2 + 2 * 2.0 ** -52 * got + cond, \
            (name, x, d, prec, got, float(true))
        assert same(got, getattr(q, name)(1e-15, d, prec))
        assert same(getattr(lib, "_" + name)(x, d, prec), got)
        # the model's search ends by its width test alone: at this precision
        # where it can, and at 2^-50 of the upper end
        coarse = 2.0 ** -50 * ref.exp_bracket(x, d)[1]
        for p in ([prec] if prec >= coarse else []) + [coarse]:
            assert same(getattr(q, name)(x, d, p), ref.klucbExp(x, d, p)), (name, x, d, p)
        # the same input among ordinary ones, through the batched loop
        xs = np.array([0.5, x, 2.0] * 4)
        ds = np.array([0.3, d, 1.1] * 4)
        want = [q.klucbExp(a, b, prec) for a, b in zip(xs, ds)]
        assert np.array_equal(getattr(u, name)(xs, ds, prec).view(np.uint64),
                              np.array(want).view(np.uint64))


@pytest.mark.parametrize("x,d,prec,want", [
    (1e-300, 0.0, 1e-6, 1e-300),            # d = 0: x itself
    (1e-300, -0.0, 0.0, 1e-300),
    (0.0, 700.0, 1e-6, 0.0),                # outside the domain: both ends 0
    (-1e-300, 1.0, 1e-6, (-1e-300 * math.e + -1e-300 * math.exp(2.0)) * 0.5),  # reversed ends
    (1e-300, -4.5, 1e-6, (1e-300 * E1 - 0.5e-300) * 0.5),
    (1e-300, -1.0, 1e-6, NAN),              # the square root of a negative
    (NAN, 0.5, 1e-6, NAN),
])
def test_clamped_mean_leaves_every_other_input_alone(q, x, d, prec, want):
    """Only means in (0, 1e-15) at d > 0 take the clamped mean's ends."""
    for name in ("klucbExp", "klucbGamma"):
        assert same(getattr(q, name)(x, d, prec), want), (name, getattr(q, name)(x, d, prec))
