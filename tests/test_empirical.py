"""The empirical KL-UCB index _klucbEmp and the maximizer's answers where the
literal iteration does not hold, against the 50-digit solve of the dual
(dual_reference.py) as tables/dual.json holds it: the reproducers as a table, its edge
behaviour, and a few thousand random problems at every scale, shift and
budget, with p holding zeros, subnormals and counts."""
import ctypes
import math
import os
import random

import mpmath
import pytest

from cases import INF, NAN, TINY
from conftest import ROOT, darr
from helpers import compiled, dual, kl

EPS = 2.0 ** -52
# random problems per test; the verification run takes some thousands
PROBLEMS = int(os.environ.get("QUORVEL_EMPIRICAL_PROBLEMS", "600"))


@pytest.fixture(scope="module")
def emp():
    """The index and the maximizer compiled alone, as the libraries carry
    them, with the project's floating-point flags."""
    so = compiled("empirical", [os.path.join(ROOT, "kernels", "empirical.cpp"),
                                os.path.join(ROOT, "kernels", "maxev.cpp")], ["-O2"], shared=True)
    lib = ctypes.CDLL(so)
    lib._klucbEmp.restype = ctypes.c_double
    lib._klucbEmp.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_double),
                              ctypes.POINTER(ctypes.c_double), ctypes.c_double]
    lib._maxEV.restype = None

    class K:
        @staticmethod
        def index(p, V, d):
            return lib._klucbEmp(len(p), darr(p), darr(V), d)

        @staticmethod
        def maxEV(p, V, d):
            out = darr([7.0] * len(p))
            lib._maxEV(len(p), darr(p), darr(V), ctypes.c_double(d), out)
            return list(out)
    return K


def unit(p, V):
    """A unit of rounding of the values: eps times the largest of the spread
    of the values that take part and their magnitudes."""
    vals = [v for v in V if v == v]
    return EPS * max(max(vals) - min(vals), max(abs(v) for v in vals))


# The faults that an independent check found, each with what the answer must
# be: (p, V, d, the maximizer's weights or None, what to check of them).
REPRODUCERS = [
    # a top value of tiny probability and a tiny budget: q_0 = 1 - e^-d
    ([TINY, 0.5, 0.5], [1.0, 0.0, 0.0], 1e-12),
    ([TINY, 0.5, 0.5], [1.0, 0.0, 0.0], 1e-8),
    # p that does not sum to 1, counts among them
    ([0.5, 0.0], [0.0, 1.0], 0.1),
    ([0.6, 0.9, 1.5], [0.0, 1.0, 3.0], 20.0),
    ([3.0, 5.0, 2.0], [0.2, 0.5, 0.9], 0.05),
    # p_i / max p below the doubles
    ([1e10, 1e-320], [0.0, 1.0], 1.0),
    ([1e10, 1e-320], [0.0, 1.0], 1e-12),
]


@pytest.mark.parametrize("p,V,d", REPRODUCERS)
def test_reproducers_against_the_dual(emp, p, V, d):
    answer = dual(p, V, d)
    value, q = answer.value, answer.q
    got = emp.maxEV(p, V, d)
    # every weight to 1e-12 of itself, the budget met to 1e-12 of itself
    # beside what the rounding of the weights makes of it, every positive
    # entry weighted
    for g, w in zip(got, q):
        assert abs(g - float(w)) <= 1e-12 * float(w) + 1e-300, (got, q)
    assert abs(kl(p, got) - d) <= 1e-12 * d + 2 * EPS, (kl(p, got), d)
    assert all(g > 0 for g, x in zip(got, p) if x > 0)
    # the index to a few units of the values' rounding
    assert abs(emp.index(p, V, d) - value) <= 4 * unit(p, V), (emp.index(p, V, d), value)


def test_literal_bits_where_the_iteration_ends_by_its_tolerance(emp, q):
    # p sums to 1 and Newton's iteration ends by its tolerance: maxEV keeps
    # its published answer, over budget as it is; the index is exact
    p, V, d = [0.56, 0.44], [0.486, 0.425], 1.32e-6
    got = emp.maxEV(p, V, d)
    assert got == q.maxEV(p, V, d).tolist()
    assert kl(p, got) > 50 * d
    assert abs(emp.index(p, V, d) - dual(p, V, d, weights=False).value) <= 4 * unit(p, V)


def test_edge_behaviour(emp):
    idx = emp.index
    # flat values: that value, whatever the budget
    for d in (0.0, 0.3, 1e300, INF, -1.0):
        assert idx([0.5, 0.5], [1.0, 1.0], d) == 1.0
    # ... or, with an entry of zero probability above, top + (M0 - top)(1 - e^-d)
    assert idx([0.5, 0.5, 0.0], [1.0, 1.0, 3.0], 0.5) == 1.0 + 2.0 * -math.expm1(-0.5)
    assert idx([0.5, 0.5, 0.0], [1.0, 1.0, 3.0], 0.0) == 1.0
    # a budget of 0 or below: the mean under p; an infinite one: the largest value
    assert idx([1.0, 3.0], [0.0, 1.0], 0.0) == 0.75
    assert idx([1.0, 3.0], [0.0, 1.0], -2.0) == 0.75
    assert idx([1.0, 3.0, 0.0], [0.0, 1.0, 5.0], INF) == 5.0
    assert idx([1.0, 3.0, 0.0], [0.0, 1.0, NAN], INF) == 1.0
    # no positive entry: the largest value; NaN where no q is defined
    assert idx([0.0, -1.0], [2.0, 7.0], 0.1) == 7.0
    for p, V, d in [([0.0], [1.0], NAN), ([0.0], [NAN], 0.1), ([], [], 0.1),
                    ([0.5, 0.5], [0.0, 1.0], NAN), ([0.5, 0.5], [0.0, NAN], 0.1),
                    ([INF, 1.0], [0.0, 1.0], 0.1), ([0.5, 0.5], [-INF, INF], 0.1)]:
        assert math.isnan(idx(p, V, d)), (p, V, d)
    # infinite values: the expectation that every feasible q has
    assert idx([0.5, 0.5], [0.0, INF], 0.1) == INF
    assert idx([0.5, 0.5], [-INF, 1.0], 0.1) == -INF
    assert idx([0.5, 0.5, 0.0], [0.0, 1.0, INF], 0.1) == INF
    assert idx([0.5, 0.5, 0.0], [0.0, 1.0, INF], 0.0) == 0.5


# Entries of tiny share (below 2^-64 of the mass) wait outside the index's
# sums unless what they could add to K matters: at top, where at a small
# budget they take the whole answer; far below the rest, where they hold a
# term of about p_i log u_i; and half of p subnormal, at budgets that the
# normal entries alone cannot spend, where the answer lies at top.
HALF = [0.1, 1e-320, 0.2, 2e-320, 0.3, 1.5e-320, 0.15, 1e-320, 0.25, 1.9e-320]
TINY_SHARES = [
    ([0.5, 0.5, 1e-300], [0.0, 1.0, 2.0], d) for d in (1e-12, 1e-3, 0.3, 5.0, 700.0)
] + [
    ([0.5, 0.5, 1e-30], [0.0, 1.0, -1e12], d) for d in (1e-9, 0.05, 2.0)
] + [
    ([0.4, 0.6, 1e-25, 3e-22], [0.3, 0.7, 0.9, 1.0], d) for d in (1e-300, 1e-6, 0.4, 50.0)
] + [
    (HALF, [i / 9.0 for i in range(10)], d) for d in (1e-4, 0.2, 1.0, 30.0)
]


@pytest.mark.parametrize("p,V,d", TINY_SHARES)
def test_the_index_with_entries_of_tiny_share(emp, p, V, d):
    got, want = emp.index(p, V, d), dual(p, V, d, weights=False).value
    assert abs(got - want) <= 4 * unit(p, V), (got, want, float((got - want) / unit(p, V)))


def problems(rnd, count):
    """Random problems: sizes 2 to 30, values a uniform sample scaled by
    1e-12 to 1e12 and shifted, some ties and some entries of zero probability
    (some above the support), p as probabilities, counts, with subnormals or
    with entries far below the largest; budgets 0, 1e-300 to 1e3 and inf."""
    out = []
    for _ in range(count):
        n = rnd.choice([2, 3, 5, 10, 30])
        scale = 10.0 ** rnd.uniform(-12, 12)
        shift = rnd.choice([0.0, 0.0, scale, -1e3 * scale, 1e6 * scale])
        V = [shift + scale * rnd.choice([rnd.random(), float(rnd.randint(0, 3))]) for _ in range(n)]
        kind = rnd.choice(["prob", "counts", "subnormal", "far", "zeros"])
        if kind == "counts":
            p = [float(rnd.randint(0, 50)) for _ in range(n)]
        else:
            p = [rnd.expovariate(1.0) for _ in range(n)]
            if kind == "subnormal":
                p = [x * 1e-320 if rnd.random() < 0.5 else x for x in p]
            elif kind == "far":
                p = [x * 10.0 ** -rnd.uniform(20, 300) if rnd.random() < 0.3 else x for x in p]
            elif kind == "zeros":
                p = [0.0 if rnd.random() < 0.4 else x for x in p]
            s = math.fsum(p)
            p = [x / s for x in p] if kind == "prob" else p
        if not any(x > 0 for x in p):
            p[0] = 1.0
        if rnd.random() < 0.2:  # an entry of zero probability above the rest
            p.append(0.0)
            V.append(max(V) + scale * rnd.choice([1e-3, 0.5, 3.0]))
        d = rnd.choice([0.0, INF, 1e-300, 10.0 ** rnd.uniform(-300, 3), 10.0 ** rnd.uniform(-8, 1)])
        out.append((p, V, d))
    return out


def test_the_index_at_every_scale_to_rounding(emp):
    rnd = random.Random(20)
    worst = worst_above = 0.0
    checked = 0
    for p, V, d in problems(rnd, PROBLEMS):
        got = emp.index(p, V, d)
        pos = [v for v, x in zip(V, p) if x > 0]
        if d == INF:
            want = mpmath.mpf(max(v for v in V))
        elif max(pos) == min(pos) or d == 0:
            continue  # exact: the edge test covers them
        else:
            want = dual(p, V, d, weights=False).value
        dist = float((got - want) / unit(p, V))
        worst = max(worst, abs(dist))
        worst_above = max(worst_above, dist)
        checked += 1
        assert abs(dist) <= 4, (p, V, d, got, want, dist)
    assert checked > PROBLEMS // 2
    print("\nworst distance of the index from the dual's optimum: %.3g units of rounding of the "
          "values (%.3g above it), over %d problems" % (worst, worst_above, checked))


def test_the_maximizer_where_the_rescaled_equation_answers(emp):
    """Where the literal iteration does not answer (p not summing to 1,
    subnormal weights, extreme scales), the maximizer's weights are the
    dual's optimum and meet the budget to rounding."""
    rnd = random.Random(21)
    worst = 0.0
    for p, V, d in problems(rnd, PROBLEMS // 2):
        # p summing to 1 to the rounding of its sum keeps the literal answer
        if not 0 < d < INF or abs(math.fsum(x for x in p if x > 0) - 1) <= 2 * len(p) * EPS:
            continue
        pos = [v for v, x in zip(V, p) if x > 0]
        if max(pos) == min(pos):
            continue
        got = emp.maxEV(p, V, d)
        answer = dual(p, V, d)
        value, q = answer.value, answer.q
        assert abs(math.fsum(got) - 1.0) <= 1e-14
        assert all(g > 0 for g, x in zip(got, p) if x > 0), (p, V, d, got)
        ev = math.fsum(g * v for g, v in zip(got, V))
        dist = float((ev - value) / unit(p, V))
        worst = max(worst, abs(dist))
        assert abs(dist) <= 64, (p, V, d, got, dist)
    print("\nworst distance of the maximizer's expected value from the optimum: %.3g units" % worst)


def long_row(n, kind, seed):
    """A row of n entries: p summing to 1 with no zeros, or counts with
    zeros and the values' upper bound at weight 0 (a bandit's empirical law
    on a grid), as the index's evaluations take them from one list where the
    entries are up to a thousand or so and from the arrays beyond."""
    rnd = random.Random(seed)
    if kind == "prob":
        p = [rnd.expovariate(1.0) for _ in range(n)]
        s = math.fsum(p)
        return [x / s for x in p], [rnd.random() for _ in range(n)]
    p = [float(rnd.randint(0, 3)) if i < n - 1 else 0.0 for i in range(n)]
    return p, [i / (n - 1) for i in range(n)]


@pytest.mark.parametrize("n", [65, 200, 1100])
@pytest.mark.parametrize("kind", ["prob", "counts"])
@pytest.mark.parametrize("d", [1e-3, 2.0])
def test_the_index_on_long_rows(emp, n, kind, d):
    p, V = long_row(n, kind, n)
    got, want = emp.index(p, V, d), dual(p, V, d, weights=False).value
    assert abs(got - want) <= 4 * unit(p, V), (n, kind, d, got, float(want),
                                                float((got - want) / unit(p, V)))
