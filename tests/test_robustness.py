"""Property-based tests over every kernel and entry with doubles from the
whole range, concurrency, the Python boundary on wrong calls, and memory."""
import math
import random
import sys
import threading

import mpmath
import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

import reference as ref
from cases import INF, SPECIAL, WRONG_CALLS, bits, same
from conftest import darr

doubles = st.one_of(st.sampled_from(SPECIAL), st.floats(), st.floats(-10, 10))
EXAMPLES = 1500
cfg = settings(max_examples=EXAMPLES, deadline=None, derandomize=True,
               suppress_health_check=list(HealthCheck))


@cfg
@given(doubles, doubles, st.integers(-2 ** 31, 2 ** 31 - 1))
def test_divergences(q, lib, x, y, n):
    assert math.isfinite(q.klBern(x, y))
    assert math.isfinite(q.klBin(x, y, n))
    # the entry, its kernel through ctypes and the step-by-step model
    for name in ("klBern", "klPoisson", "klExp"):
        a = getattr(q, name)(x, y)
        assert same(a, getattr(lib, "_" + name)(x, y)) and same(a, getattr(ref, name)(x, y))
    for name in ("klGamma", "klGauss"):
        a = getattr(q, name)(x, y, 2.5)
        assert same(a, getattr(lib, "_" + name)(x, y, 2.5)) and same(a, getattr(ref, name)(x, y, 2.5))
    a = q.klBin(x, y, n)
    assert same(a, lib._klBin(x, y, n)) and same(a, ref.klBin(x, y, n))


def brackets(x, d):
    g = ref.klucbGauss(x, d, 1.0)
    return {
        "klucbBern": (x, g if g < 1.0 else 1.0),
        "klucbPoisson": (x, (x + d) + ref.sqrt((x + x) * d + d * d)),
        "klucbExp": ref.exp_bracket(x, d),
        "klucbGamma": ref.exp_bracket(x, d),
    }


@cfg
@given(doubles, doubles, doubles)
def test_indexes_end_inside_their_brackets(q, lib, x, d, prec):
    for name, (lo, hi) in brackets(x, d).items():
        r = getattr(q, name)(x, d, prec)
        assert same(r, getattr(lib, "_" + name)(x, d, prec))
        if math.isfinite(lo) and math.isfinite(hi) and lo <= hi:
            assert lo <= r <= hi, (name, x, d, prec, lo, hi, r)
        # the model's plain bisection, where its width test ends it (a search
        # from 0 to the largest double ends within 2098 passes) and no sum of
        # two finite ends can overflow (the model takes (l + u) * 0.5 as it is)
        model = getattr(ref, "klucbExp" if name == "klucbGamma" else name)
        l, u = model.bracket(x, d)
        if any(2.0 ** 1022 < abs(e) < INF for e in (l, u)):
            continue
        try:
            want = model.search(x, d, model.divergence, l, u, prec, cap=2100)
        except ref.Endless:
            continue
        assert same(r, want), (name, x, d, prec, r, want)
    assert same(q.klucbGauss(x, d, prec), lib._klucbGauss(x, d, prec))


def check_reseqp(lib, p, V, k, mV):
    """_reseqp against the plain Newton iteration of the model (reference.newton)
    and, where it hands over, the place of the rescaled root."""
    l = lib._reseqp(len(p), darr(p), darr(V), k, mV)
    pos = [i for i in range(len(p)) if p[i] > 0]
    if not pos:  # the start point, at once
        assert same(l, mV + 0.1)
        return
    point, _, how = ref.newton(p, V, k, mV, ref.NEWTON_PASSES)
    top, low = max(V[i] for i in pos), min(V[i] for i in pos)
    rescaled = (k == k and all(V[i] == V[i] for i in pos) and math.isfinite(top)
                and math.isfinite(low) and top > low and max(p[i] for i in pos) < INF)
    # The plain iteration's point where it ends by its tolerance, and where no
    # rescaled root is taken, wherever it ends before its cap of passes (a run
    # that ends so repeats no point, so the kernel's cycle test stays silent).
    if how == "tolerance" or (not rescaled and how != "cap"):
        assert same(l, point), (p, V, k, mV, l, point, how)
    elif rescaled:
        # the rescaled root: above the largest value of positive probability
        # for a positive budget, none for the others (the weights tend to p)
        if mV != mV:  # raised to mV: what the comparison makes of a NaN
            assert l != l, (p, V, k, mV, l)
        elif k > 0:
            assert l > top and not l < mV, (p, V, k, mV, l)
        else:
            assert l == INF, (p, V, k, mV, l)
    return l


def normalised_dual(p, V, k, l):
    """The dual of p normalised over its positive entries at l, in mpmath."""
    pos = [(mpmath.mpf(pi), mpmath.mpf(vi)) for pi, vi in zip(p, V) if pi > 0]
    P, L = mpmath.fsum(pi for pi, _ in pos), mpmath.mpf(l)
    u = mpmath.fsum(pi / P / (L - vi) for pi, vi in pos)
    return mpmath.log(u) - k + mpmath.fsum(pi / P * mpmath.log(L - vi) for pi, vi in pos)


def test_reseqp_hands_over_to_the_root_of_the_dual(lib):
    """Where Newton's iteration does not end by its tolerance, _reseqp gives
    the root of the dual of p normalised, to rounding: the dual, which falls
    as l rises, changes sign between the doubles either side of the point
    (checked in mpmath), or is within 1e-12 of 0 there."""
    rnd = random.Random(12)
    rows = [([0.5, 0.5], [0.0, 1e-6], 20.0), ([0.5, 0.5], [1e15, 1e15 + 1.0], 0.3),
            ([0.5, 0.5], [0.0, 1.0], 4e15), ([0.5, 0.5], [0.0, 1.0], 700.0),
            ([1.0 - 1e-60, 1e-60], [1.0, 0.0], 0.5), ([0.5, 0.5], [0.0, 1.0], 1e17),
            ([0.5, 0.5], [0.0, -1e300], 0.1), ([3.0, 5.0], [0.0, 1.0], 30.0),
            ([1e-300, 2e-300], [0.0, 1.0], 0.2)]
    for _ in range(300):
        n = rnd.choice([2, 3, 5, 20])
        rows.append(([rnd.choice([rnd.random(), 2.0 ** -rnd.randint(60, 1000), float(rnd.randint(1, 100))])
                      for _ in range(n)],
                     [rnd.choice([rnd.random(), rnd.gauss(0, 1e6)]) for _ in range(n)],
                     rnd.choice([1e-12, 1e-3, 0.5, 5.0, 50.0, 700.0, 1e3])))
    handed = 0
    with mpmath.workdps(60):
        for p, V, k in rows:
            l = check_reseqp(lib, p, V, k, max(V))
            if ref.newton(p, V, k, max(V), ref.NEWTON_PASSES)[2] == "tolerance":
                continue
            handed += 1
            below, above = math.nextafter(l, -INF), math.nextafter(l, INF)
            f_below = normalised_dual(p, V, k, below) if below > max(V) else mpmath.inf
            f_above = normalised_dual(p, V, k, above)
            assert f_below >= 0 >= f_above or abs(normalised_dual(p, V, k, l)) <= 1e-12, \
                (p, V, k, l, float(f_below), float(f_above))
    assert handed >= 150, handed


@st.composite
def problems(draw):
    size = draw(st.integers(1, 12))
    p = draw(st.lists(st.one_of(doubles, st.floats(0, 1)), min_size=size, max_size=size))
    V = draw(st.lists(st.one_of(doubles, st.floats(-3, 3)), min_size=size, max_size=size))
    return p, V, draw(st.one_of(doubles, st.floats(0, 5)))


@cfg
@given(problems())
def test_maxev_on_any_doubles(q, lib, problem):
    p, V, k = problem
    Uq = q.maxEV(p, V, k).tolist()
    out = darr([0.0] * len(p))
    lib._maxEV(len(p), darr(p), darr(V), k, out)
    assert [bits(v) for v in out] == [bits(v) for v in Uq]
    check_reseqp(lib, p, V, k, max(V))
    # entries that are not positive get nothing, but for the one entry j of
    # the zero-entry outcome (the first zero entry holding the largest value
    # of the non-positive entries, or entry 0)
    others = [i for i in range(len(p)) if not p[i] > 0 and Uq[i] != 0]
    assert len(others) <= 1, Uq


@st.composite
def distributions(draw):
    size = draw(st.integers(1, 30))
    w = draw(st.lists(st.one_of(st.just(0.0), st.floats(1e-6, 1.0), st.sampled_from([1e-300, 5e-57])),
                      min_size=size, max_size=size))
    if not any(w):
        w[0] = 1.0
    s = sum(w)
    V = draw(st.lists(st.one_of(st.floats(-1e6, 1e6),
                                st.sampled_from([0.0, 1.0, 5e-324, -4e-320, 1e-300, 1e15])),
                      min_size=size, max_size=size))
    return [v / s for v in w], V, draw(st.one_of(st.floats(0, 50), st.sampled_from([0.0, 1e-12, 700.0])))


@cfg
@given(distributions())
def test_maxev_weights_form_a_distribution(q, problem):
    p, V, k = problem
    Uq = q.maxEV(p, V, k).tolist()
    assert all(w >= 0 and math.isfinite(w) for w in Uq), (p, V, k, Uq)
    assert abs(sum(Uq) - 1) <= 1e-12, (p, V, k, Uq)


# Threads.

def in_threads(n, work):
    """The results of work() run on n threads at once, in thread order."""
    got = [None] * n

    def run(i):
        got[i] = work()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


def test_kernels_from_16_threads_agree_with_one(lib):
    rnd = np.random.default_rng(7)
    inputs = [tuple(float(v) for v in row) for row in rnd.choice(SPECIAL + list(rnd.uniform(-2, 3, 40)), (3000, 3))]
    names = ["_klucbPoisson", "_klucbBern", "_klucbExp", "_klucbGamma", "_klGamma", "_klGauss"]

    def work():
        return [bits(getattr(lib, nm)(*a)) for nm in names for a in inputs]
    want = work()
    assert all(g == want for g in in_threads(16, work))
    print("\n16 threads x %d kernel calls, all equal to one thread's" % len(want))


def test_maxev_from_8_threads_on_large_arrays(q):
    rnd = np.random.default_rng(8)
    cases = []
    for n in (5000, 200000):
        p = rnd.exponential(size=n)
        cases.append((p / p.sum(), rnd.random(n), 0.2))
    want = [q.maxEV(*c).tobytes() for c in cases]
    got = in_threads(8, lambda: [q.maxEV(*c).tobytes() for c in cases for _ in range(3)])
    assert all(g == [w for w in want for _ in range(3)] for g in got)


# The Python boundary.

@pytest.mark.parametrize("wrong", WRONG_CALLS, ids=repr)
def test_wrong_calls_raise_and_leave_the_interpreter_sound(q, wrong):
    wrong.check(q)
    assert sys.exc_info() == (None, None, None)
    # a good call right after succeeds with no exception left behind
    assert q.klBern(0.3, 0.5) == ref.klBern(0.3, 0.5)
    assert q.maxEV([0.5, 0.5], [0.0, 1.0], 0.1).shape == (2,)


def test_accepted_conversions(q):
    class F(float):
        pass

    class G(object):
        def __float__(self):
            return 0.3
    assert same(q.klBern(F(0.3), 0.5), q.klBern(0.3, 0.5))
    assert same(q.klBern(G(), 0.5), q.klBern(0.3, 0.5))
    assert same(q.klBern(np.float64(0.3), 0.5), q.klBern(0.3, 0.5))
    assert same(q.klBin(0.3, 0.5, np.int32(7)), q.klBin(0.3, 0.5, 7))
    assert q.maxEV([], [], 0.1).shape == (0,)
    assert q.maxEV([0.5], [None], 0.1).tolist() == [1.0]  # None as NaN


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_a_million_calls_do_not_grow_memory(q):
    p, V = np.array([0.25, 0.25, 0.5, 0.0]), np.array([0.1, 0.4, 0.3, 0.9])
    lp, lV = p.tolist(), V.tolist()
    good = [(q.klBern, (0.3, 0.5)), (q.klBin, (0.3, 0.5, 9)), (q.klPoisson, (1.0, 2.0)),
            (q.klExp, (1.0, 2.0)), (q.klGamma, (1.0, 2.0, 2.0)), (q.klGauss, (1.0, 2.0, 0.5)),
            (q.klucbGauss, (0.5, 0.1, 0.25)), (q.klucbPoisson, (1.0, 0.5, 1e-3)),
            (q.klucbBern, (0.5, 0.1, 1e-3)), (q.klucbExp, (1.0, 0.5, 1e-3)),
            (q.klucbGamma, (1.0, 0.5, 1e-3)), (q.maxEV, (p, V, 0.1)), (q.maxEV, (lp, lV, 0.1))]

    def burst(n):
        for _ in range(n):
            for f, a in good:
                f(*a)
            for w in WRONG_CALLS:
                w.check(q)
    calls = len(good) + len(WRONG_CALLS)
    burst(100000 // calls)  # warm up: caches, free lists, the allocator's arenas
    before = rss()
    rounds = 1000000 // calls
    burst(rounds)
    grown = rss() - before
    print("\n%d calls, resident memory grew by %d KiB" % (rounds * calls, grown // 1024))
    assert grown < 1024 * 1024
