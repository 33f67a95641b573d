"""The dual equation solver, the maximizer and the maxEV entry.

Beside the bit-for-bit tests against the step-by-step model (reference.py),
which hold wherever Newton's iteration ends by its tolerance, the answers are
checked against the mathematics from outside: an independent root of the dual
equation in mpmath at 50 digits (dual_reference.py, as tables/dual.json
holds its answers), SciPy's SLSQP on the
primal problem, the invariance under a*V + b, and the monotonicity in the
budget."""
import math
import os
import random
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
from cases import INF, NAN, TINY, same, wrong_calls
from conftest import BUILDS, HERE, ROOT, darr
from helpers import compiled, dual, kl


def kernel(lib, p, V, k):
    out = darr([7.0] * len(p))
    lib._maxEV(len(p), darr(p), darr(V), k, out)
    return list(out)


def reseqp(lib, p, V, k, mV):
    return lib._reseqp(len(p), darr(p), darr(V), k, mV)


def ev(q, V):
    return math.fsum(qi * vi for qi, vi in zip(q, V) if qi > 0)


def optimum(p, V, k):
    """The maximizing weights as doubles, from the 50-digit solve of the dual
    (dual_reference.py), as the table holds it."""
    return [float(w) for w in dual(p, V, k).q]


def close(got, want, tol):
    return all(abs(a - b) <= tol for a, b in zip(got, want))


# The three outcomes.

def test_flat_values_give_p(q):
    # every feasible q has the same expected value, and p is feasible
    for k in (0.0, 0.3, 50.0, 1e300, INF, -1.0):
        assert q.maxEV([0.5, 0.5], [1.0, 1.0], k).tolist() == [0.5, 0.5]
    assert q.maxEV([1.0, 0.0, 3.0], [2.0, 9.0, 2.0], -0.5).tolist() == [0.25, 0.0, 0.75]
    # a NaN budget keeps what the formulas make of it: the first positive entry
    assert q.maxEV([0.5, 0.5], [1.0, 1.0], NAN).tolist() == [1.0, 0.0]
    # a spread of 5e-9 is not flat: a budget of 0 gives p
    assert q.maxEV([0.0, 0.5, 0.5], [5.0, 1.0, 1.0 + 5e-9], 0.0).tolist() == [0.0, 0.5, 0.5]
    # nor is one of exactly 1e-8
    V = [0.0, 1e-8]
    assert V[1] - V[0] == 1e-8
    got = q.maxEV([0.5, 0.5], V, 0.1).tolist()
    assert close(got, optimum([0.5, 0.5], V, 0.1), 1e-3)


def test_zero_entry_outcome(q):
    assert q.maxEV([0.0, 0.0], [1.0, 2.0], 0.1).tolist() == [0.0, 1.0]
    Uq = q.maxEV([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], 0.1).tolist()
    f, u = ref.dual([0.3, 0.7], [0.0, 1.0], 0.1, 2.0)
    rb = math.exp(f)
    assert Uq[2] == 1 - rb
    assert Uq[0] / Uq[1] == pytest.approx(0.15 / 0.7, rel=1e-14)
    assert sum(Uq) == pytest.approx(1.0, abs=1e-15)
    assert kl([0.3, 0.7, 0.0], Uq) == pytest.approx(0.1, abs=1e-12)
    # a second zero entry of the same value stays at zero: ties keep the first
    assert q.maxEV([0.3, 0.7, 0.0, 0.0], [0.0, 1.0, 2.0, 2.0], 0.1).tolist() == Uq + [0.0]


def test_dual_value_of_exactly_zero_is_not_the_zero_entry_outcome(q):
    p, V = [0.5, 0.5, 0.0], [0.0, 1.0, 2.0]
    f0, u = ref.dual(p, V, 0.0, 2.0)
    k = f0
    for _ in range(50):  # a budget at which the dual value at 2 is exactly 0
        f, _ = ref.dual(p, V, k, 2.0)
        if f == 0.0:
            break
        k = math.nextafter(k, INF if f > 0 else -INF)
    assert ref.dual(p, V, k, 2.0)[0] == 0.0
    at_zero = q.maxEV(p, V, k).tolist()         # interior outcome
    below = q.maxEV(p, V, math.nextafter(k, INF)).tolist()  # zero-entry outcome
    assert at_zero == ref.maxEV(p, V, k) and at_zero[2] == 0.0
    assert below == ref.maxEV(p, V, math.nextafter(k, INF))
    assert below[:2] != at_zero[:2]


def test_entries_that_are_not_probabilities_on_the_largest_value(q):
    # A negative or NaN p on the largest value opens the zero-entry outcome,
    # and that entry, which raised M[0], takes the mass 1 - rb.
    for p, V, k, j in [([0.5, 0.5, NAN], [0.0, 1.0, 5.0], 0.1, 2),
                       ([0.0, 0.5, -0.1, 0.6], [3.0, 0.0, 5.0, 1.0], 1.0, 2),
                       ([0.5, -0.1, 0.6], [0.0, 5.0, 1.0], 1.0, 1),
                       ([-0.1, 0.0, 0.5, 0.5], [5.0, 5.0, 0.0, 1.0], 0.2, 0)]:
        # the divergence from the proportions of p: the literal bits where
        # the positive entries sum to 1, the rescaled equation's otherwise
        P = sum(x for x in p if x > 0)
        rb = math.exp(ref.dual([x / P if x > 0 else x for x in p], V, k, max(V))[0])
        Uq = q.maxEV(p, V, k).tolist()
        assert Uq[j] == 1 - rb if P == 1 else Uq[j] == pytest.approx(1 - rb, rel=1e-14), \
            (p, V, k, Uq)
        assert all(w == 0 for i, w in enumerate(Uq) if i != j and not p[i] > 0), (p, V, k, Uq)
        assert sum(Uq) == pytest.approx(1.0, abs=1e-15), (p, V, k, Uq)


def test_interior_outcome(q):
    Uq = q.maxEV([0.5, 0.5], [0.0, 1.0], 1.0).tolist()
    assert sum(Uq) == pytest.approx(1.0, abs=1e-15)
    assert Uq[1] > Uq[0]
    assert abs(kl([0.5, 0.5], Uq) - 1.0) <= 1e-4


def test_nan_value_is_ignored_by_the_scan(q):
    Uq = q.maxEV([0.5, 0.0, 0.5], [0.0, NAN, 1.0], 0.5).tolist()
    assert Uq[1] == 0.0 and sum(Uq) == pytest.approx(1.0)


def test_solver_cases(lib):
    # start point already within tolerance
    p, V = [0.5, 0.5], [0.0, 1.0]
    f, _ = ref.dual(p, V, 0.0, 1.1)
    assert same(reseqp(lib, p, V, f, 1.0), 1.1)
    assert same(reseqp(lib, p, V, NAN, 1.0), 1.1)
    l = reseqp(lib, p, V, 0.0, 1.0)
    assert 37.0 < l < 37.6
    assert abs(ref.dual(p, V, 0.0, l)[0]) <= 1e-4
    assert same(l, ref.reseqp(p, V, 0.0, 1.0)[0])
    # mV + 0.1 == mV, where the entry at mV has a zero difference and f is
    # NaN: the root of the rescaled equation instead
    p, V = [0.5, 0.5], [2.0 ** 51, 2.0 ** 50]
    l = reseqp(lib, p, V, 0.3, 2.0 ** 51)
    assert l > 2.0 ** 51 and abs(ref.dual(p, V, 0.3, l)[0]) <= 1e-12


def test_zero_probability_entries_do_not_change_the_solver(lib):
    p, V = [0.3, 0.2, 0.5], [0.1, 0.4, 0.8]
    l = reseqp(lib, p, V, 0.4, 0.8)
    assert same(reseqp(lib, p + [0.0, 0.0], V + [0.3, NAN], 0.4, 0.8), l)
    # an iterate equal to a zero-probability value: it adds nothing (0/0 skipped)
    assert math.isfinite(reseqp(lib, [0.5, 0.5, 0.0], [0.0, 1.0, 1.1], 0.0, 1.0))


# Rows at the limits of Newton's iteration, each with the exit that the plain
# iteration takes there (reference.newton): none ends with a usable answer,
# so the bracketing solver answers, to within 1e-9 of the independent optimum.
EDGES = [
    # (l - step) + step gives l back, or a step below half an ulp
    ([0.5, 0.5], [0.0, 1e-6], 20.0, "unchanged"),
    ([0.5, 0.5], [1e15, 1e15 + 1.0], 0.3, "unchanged"),
    ([0.5, 0.5], [0.0, 1.0], 4e15, "unchanged"),
    # a point where f is NaN: l reaches mV (the weights overflow), or Newton
    # runs off out of a stretch where f is all but flat
    ([0.5, 0.5], [0.0, 1.0], 700.0, "nan"),
    ([1.0 - 1e-60, 1e-60], [1.0, 0.0], 0.5, "nan"),
    ([0.9, 0.1 - 1e-17, 1e-17], [1.0, 0.0, 0.5], 40.0, "nan"),
    ([5.002416659515763e-57, 1.0], [-751488.0, -4.2154e-320], 52.0, "nan"),
    ([0.5, 0.5], [0.0, 1.0], 1e16, "nan"),
    ([0.5, 0.5], [0.0, 1.0], 1e300, "nan"),
    ([0.2, 0.3, 0.5], [0.0, 1e300, 2e300], 0.1, "nan"),   # mV + 0.1 == mV
    ([0.5, 0.5], [0.0, 1.0], 1e17, "cap"),                 # a 4-cycle
    ([0.39772197185943525, 0.6022780281405646], [0.18613990570375238, 0.7368982493520071],
     1.9793346525010332e16, "2-cycle"),
    ([0.5, 0.5], [0.0, -1e300], 0.1, "squares"),           # (l - V_i)^2 overflows
    # ends by its tolerance, but the weight p_0 / (l - V_0) underflows to 0
    ([TINY, 0.5, 0.5], [0.0, 1.0, 2.0], 0.1, "tolerance"),
]


@pytest.mark.parametrize("p,V,k,exit", EDGES)
def test_exits_of_the_iteration_give_the_optimum(q, lib, p, V, k, exit):
    assert ref.newton(p, V, k, max(V), ref.NEWTON_PASSES)[2] == exit
    Uq = q.maxEV(p, V, k).tolist()
    assert all(w > 0 and math.isfinite(w) for w in Uq), Uq
    assert sum(Uq) == pytest.approx(1.0, abs=1e-15)
    assert kl(p, Uq) <= k + 1e-4
    want = optimum(p, V, k)
    assert close(Uq, want, 1e-9), (Uq, want)
    # the weights that the optimum makes too small for a double are 5e-324
    assert all(w == TINY for w, x in zip(Uq, want) if x < TINY / 2)
    # _reseqp's point: the root of the rescaled equation, rounded to a double
    # above every value (and the plain point where that ends by tolerance)
    l = reseqp(lib, p, V, k, max(V))
    assert l > max(V)
    if exit == "tolerance":
        assert same(l, ref.reseqp(p, V, k, max(V))[0])
    elif l > math.nextafter(max(V), INF):
        # f falls across the root, which may lie between two doubles
        f = [ref.dual(p, V, k, x)[0] for x in (math.nextafter(l, -INF), l, math.nextafter(l, INF))]
        assert abs(f[1]) <= 1e-4 or f[0] > 0 > f[2], (l, f)


def test_reseqp_on_the_limits_of_its_iteration(lib):
    # positive entries sharing the value mV: the iteration's last point
    for V, k in [([1.0, 1.0], 0.3), ([0.0, 0.0], INF)]:
        assert reseqp(lib, [0.5, 0.5], V, k, max(V)) == INF
    # no positive entry: the start point
    assert same(reseqp(lib, [0.0, 0.0], [1.0, 2.0], 0.1, 2.0), 2.1)
    # a root within rounding of mV: the next double above it
    assert same(reseqp(lib, [0.5, 0.5], [0.0, 1.0], 1e300, 1.0), math.nextafter(1.0, INF))


def test_limit_cases_are_sound(q):
    # positive entries sharing the top value share the mass in proportion to p
    # when the budget is so large that the root is within rounding of it
    Uq = q.maxEV([0.25, 0.25, 0.5], [1.0, 0.0, 1.0], 800.0).tolist()
    assert Uq[1] < 1e-300
    assert Uq[0] == pytest.approx(1 / 3) and Uq[2] == pytest.approx(2 / 3)


def test_no_positive_entry_and_empty_input(q, lib):
    # the whole mass to entry j, the first of the largest value, whatever it is
    for k in (0.1, 0.0, INF):
        assert kernel(lib, [0.0, -1.0], [-1e300, -INF], k) == [1.0, 0.0]
        assert kernel(lib, [0.0, -1.0, NAN], [-INF, 3.0, 3.0], k) == [0.0, 1.0, 0.0]
    for k in (-INF, NAN):  # f is NaN there
        assert kernel(lib, [0.0, -1.0], [-1e300, -INF], k) == [0.0, 0.0]
    assert kernel(lib, [0.0, 0.0], [NAN, NAN], 0.1) == [0.0, 0.0]
    for k in (0.1, 0.0, INF, -INF, NAN):
        assert math.isfinite(reseqp(lib, [0.0, 0.0], [1.0, 2.0], k, 2.0))
        assert same(lib._reseqp(0, darr([]), darr([]), k, 3.0), 3.1)
        lib._maxEV(0, None, None, k, None)
    assert q.maxEV([], [], 0.1).shape == (0,)


def proper(rnd, size, zeros=0.0):
    p = [rnd.expovariate(1.0) if rnd.random() >= zeros else 0.0 for _ in range(size)]
    if not any(p):
        p[0] = 1.0
    s = sum(p)
    return [v / s for v in p]


def test_kernel_matches_the_model_bit_for_bit(q, lib):
    rnd = random.Random(5)
    checked = handed = 0
    for _ in range(400):
        size = rnd.choice([1, 2, 3, 5, 8, 20, 50])
        p = proper(rnd, size, zeros=rnd.choice([0.0, 0.3]))
        V = [rnd.choice([rnd.random(), float(rnd.randint(0, 3)), rnd.gauss(0, 100)]) for _ in range(size)]
        k = rnd.choice([rnd.expovariate(3.0), 1e-6, 0.0, 2.0])
        try:
            want = ref.maxEV(p, V, k)
        except ref.Handed:
            handed += 1
            continue
        got = q.maxEV(p, V, k).tolist()
        checked += 1
        assert all(same(a, b) for a, b in zip(got, want)), (p, V, k, got, want)
        assert all(same(a, b) for a, b in zip(kernel(lib, p, V, k), want))
    assert checked > 350


@pytest.mark.parametrize("nonzero", [1, 2, 255, 256, 257, 300])
def test_kernel_matches_the_model_with_many_zeros(q, nonzero):
    """Rows of 300 entries with the given number of positive entries (and a
    negative one at times), around the count of entries that are not 0 up to
    which the iteration runs over those entries alone."""
    rnd = random.Random(nonzero)
    checked = 0
    for _ in range(12):
        keep = set(rnd.sample(range(300), nonzero))
        p = [rnd.expovariate(1.0) if i in keep else 0.0 for i in range(300)]
        s = sum(p)
        p = [v / s for v in p]
        if nonzero < 300 and rnd.random() < 0.3:  # a negative entry in place of a zero
            p[min(set(range(300)) - keep)] = -0.25
        V = [rnd.random() for _ in range(300)]
        k = rnd.choice([1e-3, 0.1, 1.0, 5.0])
        try:
            want = ref.maxEV(p, V, k)
        except ref.Handed:
            continue
        checked += 1
        assert all(same(a, b) for a, b in zip(q.maxEV(p, V, k).tolist(), want)), (nonzero, k)
    assert checked >= 6


def test_against_the_true_optimum(q):
    rnd = random.Random(6)
    worst = 0.0
    for _ in range(60):
        size = rnd.choice([2, 3, 5, 10, 30])
        p = proper(rnd, size)
        V = [rnd.random() for _ in range(size)]
        k = rnd.choice([0.01, 0.1, 0.5, 1.0, 3.0])
        Uq = q.maxEV(p, V, k).tolist()
        assert sum(Uq) == pytest.approx(1.0, abs=1e-13)
        assert abs(kl(p, Uq) - k) <= 1e-4 + 1e-12
        best = ev(optimum(p, V, k), V)
        # the budget is met within 1e-4, and the optimum moves with the budget
        # by at most the spread of the values times the change in it
        gap = abs(ev(Uq, V) - best)
        assert gap <= 1e-4 * (max(V) - min(V)) * 10, (p, V, k, ev(Uq, V), best)
        worst = max(worst, gap)
    print("\nlargest distance to the optimal expected value: %.3g" % worst)


def test_against_slsqp_on_the_primal(q):
    """max sum q V subject to KL(p, q) <= k, solved by SciPy's SLSQP over q
    itself (as the softmax of free parameters, so that q stays a
    distribution), knowing nothing of the dual."""
    from scipy.optimize import minimize
    rnd = random.Random(8)
    worst = 0.0
    for _ in range(30):
        size = rnd.choice([2, 3, 5, 8])
        p = np.array(proper(rnd, size))
        scale, shift = 10.0 ** rnd.uniform(-9, 12), rnd.choice([0.0, 1e6])
        V = [shift + scale * rnd.random() for _ in range(size)]
        k = rnd.choice([0.05, 0.3, 1.0, 2.5])
        Vu = (np.array(V) - min(V)) / (max(V) - min(V))   # the same problem, unit spread

        def log_q(th):
            th = th - th.max()
            return th - np.log(np.exp(th).sum())
        res = minimize(lambda th: -Vu @ np.exp(log_q(th)), np.log(p), method="SLSQP",
                       constraints=[{"type": "ineq", "fun": lambda th: k - p @ (np.log(p) - log_q(th))}],
                       options={"ftol": 1e-11, "maxiter": 1000})
        assert res.success, res.message
        Uq = q.maxEV(p.tolist(), V, k)
        gap = abs(Vu @ Uq - Vu @ np.exp(log_q(res.x)))
        # within what a budget met to 1e-4 moves the expected value
        assert gap <= 2e-4, (p, V, k, Uq, np.exp(log_q(res.x)))
        worst = max(worst, gap)
    print("\nlargest distance to SLSQP's expected value, in units of the spread: %.3g" % worst)


# Scale, shift and budget.

UNIT = [([0.2, 0.3, 0.5], [0.0, 1.0, 2.0], 0.1),
        ([0.1, 0.2, 0.3, 0.4], [0.3, 0.0, 1.0, 0.55], 0.5),
        ([0.7, 0.2, 0.1], [1.0, 0.0, 0.5], 2.0),
        ([0.25, 0.25, 0.25, 0.25], [0.0, 0.999, 1.0, 0.2], 0.01),
        ([0.05, 0.95], [1.0, 0.0], 3.0)]


@pytest.mark.parametrize("a", [1e-12, 3e-9, 1e-6, 1.0, 7e4, 1e15, 1e154, 1e200, 1e300 / 3])
@pytest.mark.parametrize("b", [0.0, 1e16, -1e16])
def test_answer_for_scaled_and_shifted_values_is_the_unit_answer(q, a, b):
    for p, V, k in UNIT:
        Vs = [a * v + b for v in V]
        if len(set(Vs)) < len(set(V)):
            continue   # b swallows the spread: another problem
        got = q.maxEV(p, Vs, k).tolist()
        assert sum(got) == pytest.approx(1.0, abs=1e-15)
        assert kl(p, got) <= k + 1e-4
        # against the answer of these very values, and the unit answer: the
        # shift rounds the values to its ulp, 2 at 1e16
        assert close(got, optimum(p, Vs, k), 1e-3), (a, b, p, k, got)
        assert close(got, optimum(p, V, k), 1e-3 + 4 / a if b else 1e-3), (a, b, p, k, got)


def test_answer_is_sound_at_every_scale_to_rounding(q):
    """Where the bracketing solver answers (spreads below 1e-8 or with squares
    beyond the doubles), the answer is the optimum to rounding."""
    for p, V, k in UNIT:
        for a in (1e-300, 1e-20, 1e-12, 3e-9, 1e160, 1e250, 1e300 / 3):
            for b in (0.0, 1e-5 if a < 1e-8 else 0.0):
                Vs = [a * v + b for v in V]
                if len(set(Vs)) < len(set(V)):
                    continue   # b swallows the spread
                got = q.maxEV(p, Vs, k).tolist()
                want = optimum(p, Vs, k)
                assert close(got, want, 1e-12), (a, b, p, k, got, want)
        # values at the ends of the doubles, and a spread that overflows
        Vs = [1.7e308 * (2 * v / max(V) - 1) for v in V]
        assert close(q.maxEV(p, Vs, k).tolist(), optimum(p, Vs, k), 1e-12)


# An entry of negligible probability far below the others must not set the
# scale of the bracketing solver: its offset, not theirs, would then span the
# frame, and theirs would shrink to subnormal sizes and lose their bits.
FAR = [([0.4998038734984065, 0.5001961265015935, 1.04e-322],
        [-2.0293833483332694e-29, -4.6963232043543204e-253, -3.604263751126416e+290]),
       ([0.5, 0.5, 1e-300], [0.0, 1e-12, -1e300]),
       ([0.3, 0.7, 5e-324], [1.0, 2.0, -1e308])]


@pytest.mark.parametrize("p,V", FAR)
def test_a_far_entry_of_negligible_probability_changes_nothing(q, p, V):
    for k in (4.77e-253, 1e-30, 1e-6, 0.1, 10.0):
        got = q.maxEV(p, V, k).tolist()
        # the optimum without the far entry: p itself to 1e-100 for the
        # tiniest budget, where 60 digits cannot resolve the dual equation
        want = p[:2] if k < 1e-40 else optimum(p[:2], V[:2], k)
        assert kl(p, got) <= k + 1e-4, (k, got)
        assert close(got[:2], want, 1e-9), (k, got, want)
        assert 0 < got[2] <= p[2] * 2


BUDGETS = [0.0, 1e-3, 0.01, 0.1, 1.0, 10.0, 100.0, 1e3, 1e5, 1e10, 4e15, 1e16, 1e17,
           1e50, 1e100, 1e200, 1e300, INF]


@pytest.mark.parametrize("p,V", [(p, V) for p, V, _ in UNIT] +
                         [([0.5, 0.5], [0.0, 1.0]), ([0.3, 0.3, 0.4], [1e15, 1e15 + 1, 1e15]),
                          ([0.5, 0.25, 0.25], [0.0, 1e-9, 2e-9])])
def test_a_larger_budget_never_lowers_the_expected_value(q, p, V):
    top = [i for i in range(len(p)) if V[i] == max(V)]
    last = -INF
    for k in BUDGETS:
        Uq = q.maxEV(p, V, k).tolist()
        assert sum(Uq) == pytest.approx(1.0, abs=1e-15)
        if k < INF:
            assert kl(p, Uq) <= k + 1e-4, (k, Uq)
        # budgets at least 2e-4 apart: each is met within 1e-4
        e = ev(Uq, V)
        assert e >= last - 1e-15 * abs(last), (k, e, last)
        last = e
    # an infinite budget: the mass on the entries of the largest value, in
    # proportion to p
    P = sum(p[i] for i in top)
    assert Uq == [p[i] / P if i in top else 0.0 for i in range(len(p))] or \
        close(Uq, [p[i] / P if i in top else 0.0 for i in range(len(p))], 1e-15)
    # a negative one: p itself, which no q betters on the divergence
    assert close(q.maxEV(p, V, -0.1).tolist(), p, 1e-15)


# Cost: the dual evaluations of a call, counted by the solver itself.

def driver(defines=()):
    """A small driver around the maximizer that prints its count."""
    exe = compiled("maxev_runs", [os.path.join(HERE, "maxev_runs.cpp"),
                                  os.path.join(ROOT, "kernels", "maxev.cpp")],
                   ["-O1", "-Wall", "-Wextra"] + ["-D" + d for d in defines])

    def run(problems):
        lines = ["%d %s %s %s" % (len(p), k.hex(), " ".join(v.hex() for v in p),
                                  " ".join(v.hex() for v in V)) for p, V, k in problems]
        out = subprocess.run([exe], input="\n".join(lines) + "\n", stdout=subprocess.PIPE,
                             universal_newlines=True, check=True).stdout.split("\n")
        return [(int(r.split()[0]), r.split()[1] == "1", [float.fromhex(w) for w in r.split()[2:]])
                for r in out if r]
    return run


@pytest.fixture(scope="module")
def runs():
    return driver()


@pytest.fixture(scope="module")
def full_runs():
    """The driver with Newton's iteration run to its own end every time."""
    return driver(["QUORVEL_MAXEV_FULL_LITERAL"])


def test_cost_stays_a_few_dozen_evaluations_at_every_scale(q, runs):
    rnd = random.Random(9)
    problems = []
    for _ in range(1500):
        size = rnd.choice([2, 3, 5, 20, 100])
        p = proper(rnd, size)
        a = 10.0 ** rnd.choice([rnd.uniform(154, 307), rnd.uniform(-300, -8), rnd.uniform(-8, 100)])
        V = [a * (rnd.random() - rnd.random()) for _ in range(size)]
        k = float(rnd.choice([1e-300, 1e-12, 1e-3, 0.1, 1.0, 10.0, 1e10, 1e300,
                              10.0 ** rnd.uniform(-20, 300)]))
        problems.append((p, [float(v) for v in V], k))
    results = runs(problems)
    worst_huge = worst = 0
    for (p, V, k), (n, bracketed, Uq) in zip(problems, results):
        assert Uq == q.maxEV(p, V, k).tolist()
        assert kl(p, Uq) <= k + 1e-4, (p, V, k)
        worst = max(worst, n)
        if max(V) - min(V) > 1e154:
            assert bracketed and n <= 24, (p, V, k, n)
            worst_huge = max(worst_huge, n)
    # the bracketing solver's bound, and Newton's 100 passes (and the test of
    # whether its root is in reach) before it
    assert worst <= 102 + 62
    print("\nworst dual evaluations: %d, on spreads above 1e154: %d" % (worst, worst_huge))


# The early hand-overs: where the literal run provably ends refused, it is cut
# short, and the answer is the full run's.

def tiny_entries(rnd, size):
    """Half of p at subnormal or near-threshold sizes: some p_i near 2^-1026
    of the largest, on either side of it, or far below."""
    tiny = rnd.sample(range(size), size // 2)
    p = [0.0 if i in tiny else 1.0 + rnd.random() for i in range(size)]
    s = sum(p)
    p = [v / s for v in p]  # the tiny entries added after leave the sum 1
    pmax = max(p)
    for i in tiny:
        p[i] = rnd.choice([pmax * 2.0 ** -1026, math.nextafter(pmax * 2.0 ** -1026, 1),
                           pmax * 2.0 ** -1025, 5e-324, (1 + rnd.random()) * 1e-320,
                           1e-310 * rnd.random()])
    return p


def tiny_top(rnd, size):
    """A small but normal p at the largest value: the root lies within an
    ulp of it for large budgets, and the iteration halves its way there."""
    return proper(rnd, size - 1) + [10.0 ** -rnd.uniform(20, 300)]  # still summing to 1


HARD = [("tiny entries", tiny_entries, lambda rnd: rnd.choice([1e-3, 0.1, 1.0, 20.0])),
        ("tiny top", tiny_top, lambda rnd: rnd.choice([1.0, 10.0, 100.0, 1000.0, 1024.0, 1025.0])),
        ("ordinary", proper, lambda rnd: rnd.expovariate(1.0))]


@pytest.mark.skipif(not hasattr(math, "nextafter"), reason="needs math.nextafter")
@pytest.mark.parametrize("name,p_of,k_of", HARD, ids=[h[0] for h in HARD])
def test_early_hand_over_gives_the_full_runs_answer(runs, full_runs, name, p_of, k_of):
    rnd = random.Random(name)
    problems = []
    for _ in range(300):
        size = rnd.choice([2, 3, 10, 40])
        V = sorted(rnd.random() * rnd.choice([1.0, 1e-6, 1e10]) for _ in range(size))
        if rnd.random() < 0.3:
            rnd.shuffle(V)
        problems.append((p_of(rnd, size), V, float(k_of(rnd))))
    fast, full = runs(problems), full_runs(problems)
    cut = 0
    for pr, (n, _, Uq), (m, _, want) in zip(problems, fast, full):
        assert all(same(a, b) for a, b in zip(Uq, want)), pr
        assert n <= m + 1, pr  # the test of a run that goes on costs one evaluation
        cut += n < m
    print("\n%s: %d of %d runs cut short" % (name, cut, len(problems)))
    # the cut fires where it is meant to (and, rarely, on ordinary inputs
    # whose root lies within an ulp of the largest value)
    assert cut > len(problems) // 3 if name != "ordinary" else cut < len(problems) // 20


@pytest.mark.parametrize("d", [1e-12, 1e-8, 1e-4, 0.01, 1.0, 30.0, 700.0])
def test_a_top_value_of_tiny_probability_takes_one_minus_e_to_the_minus_d(q, d):
    """p = [5e-324, 1/2, 1/2] at V = [1, 0, 0]: the optimum moves 1 - e^-d
    of the mass to the top value and halves the rest, e^-d; both to their
    rounding, however small the budget."""
    got = q.maxEV([TINY, 0.5, 0.5], [1.0, 0.0, 0.0], d).tolist()
    top, rest, eps = -math.expm1(-d), math.exp(-d) / 2, 2.0 ** -52
    assert abs(got[0] - top) <= 2 * eps * top, (got, top)
    assert got[1] == got[2] and abs(got[1] - rest) <= 2 * eps * rest, (got, rest)


def test_bracketed_answers_are_the_optimum_to_rounding(runs):
    """Where the bracketing solver answers (half of p subnormal, the top value
    among them; a top value of tiny probability; counts, with a value within
    1e-20 to 1e-300 of the top among them), every weight is the
    optimum's to 1e-12 of itself, at budgets from 1e-12 to 500: the answer of
    the two levels where the root lies far below every offset off top (one
    pass), Halley's root elsewhere."""
    rnd = random.Random(12)
    problems = []
    for _ in range(200):
        size = rnd.choice([2, 3, 10])
        V = [rnd.random() for _ in range(size)]
        kind = rnd.choice(["subnormal", "tiny top", "counts", "near top"])
        if kind == "near top":  # a value within 1e-20 to 1e-300 of the top
            V = [0.0, -(10.0 ** -rnd.uniform(20, 300))] + [-rnd.random() for _ in range(size - 2)]
        if kind in ("counts", "near top"):
            p = [float(rnd.randint(0, 20)) for _ in range(size)]
            p[V.index(max(V))] += 1.0  # no zero-entry outcome
        else:
            p = proper(rnd, size)
            top = V.index(max(V))
            if kind == "tiny top":
                p[top] = 10.0 ** -rnd.uniform(20, 300)
            else:
                for i in range(size):
                    if i == top or (i % 2 and rnd.random() < 0.8):
                        p[i] = (1 + rnd.random()) * 1e-320
            if max(p) < 1e-300:
                p[(top + 1) % size] = 0.5
        problems.append((p, V, rnd.choice([1e-12, 1e-6, 0.01, 0.3, 1.0, 5.0, 50.0, 500.0])))
    # a value far nearer the top than the rest, with budgets that move the
    # root far below it (found by the fuzzer): the mean offset is a poor
    # centre for the divergence of the offsets' own weighting
    third = 1.0 / 3.0
    for V in ([-5.5778467997276741e-222, 1.185333663927814e-314, 8.8147809938293469e-280],
              [-1.0, -1e-60, 0.0], [-1.0, -0.5, -1e-200, 0.0]):
        for k in (92.0, 300.0, 1000.0):
            problems.append(([third] * len(V), V, k))
    one_pass = others = 0
    for (p, V, k), (n, bracketed, got) in zip(problems, runs(problems)):
        if len(set(V[i] for i in range(len(p)) if p[i] > 0)) < 2:
            continue  # flat values: p itself
        want = optimum(p, V, k)
        for g, w, x in zip(got, want, p):
            if x > 0:
                # a subnormal weight is rounded up, never down
                assert abs(g - w) <= 1e-12 * w + 2 * TINY and g > 0, (p, V, k, got, want)
        if bracketed:
            one_pass += n == 1
            others += n > 1
    print("\nbracketed answers: %d in one pass, %d by the root search" % (one_pass, others))
    assert one_pass > 20 and others > 20


# The entry's handling of its arguments.

def test_reentrancy_changes_no_array_under_the_kernel(q):
    """Python code that runs while one argument is converted reshapes or
    retypes the other: a ValueError, not a read through a stale shape."""
    code = """if True:
        import numpy as np, quorvel
        p = np.array([1.0])
        E = type('E', (), {'__float__': lambda s: (setattr(p, 'shape', ()), 1.0)[1]})
        V = np.array([1.0, 2.0])
        F = type('F', (), {'__float__': lambda s: (setattr(V, 'shape', (2, 1)), 0.5)[1]})
        W = np.array([0.0])
        G = type('G', (), {'__float__': lambda s: (setattr(W, 'dtype', np.float32), 1.0)[1]})
        for args in [(p, [E()], 0.1), ([F(), F()], V, 0.1), ([G()], W, 0.1)]:
            try:
                quorvel.maxEV(*args)
                print('no error')
            except ValueError as e:
                print('ValueError', e)
        """
    env = dict(os.environ, PYTHONPATH=os.path.dirname(q.__file__))
    out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    assert lines[0] == "ValueError maxEV: p changed while V was converted to an array"
    assert lines[1].startswith("ValueError") and "V" in lines[1]
    assert lines[2].startswith("ValueError")


def test_accepts_what_numpy_turns_into_doubles(q):
    want = q.maxEV(np.array([0.25, 0.75]), np.array([0.0, 1.0]), 0.3)
    assert want.dtype == np.float64 and want.shape == (2,)
    for p, V in [([0.25, 0.75], [0, 1]), ((0.25, 0.75), (0.0, 1.0)),
                 (np.array([0.25, 0.75], np.float32), np.array([0, 1], np.int64)),
                 (np.array([0.25, 9.0, 0.75])[::2], np.array([[0.0, 1.0], [5, 5]])[0]),
                 (np.array([0.25, 0.75]), np.array([0.0, 1.0], dtype=">f8"))]:
        got = q.maxEV(p, V, 0.3)
        assert got.dtype == np.float64 and got.tolist() == want.tolist()


def test_returns_a_new_array_and_leaves_inputs(q):
    p, V = np.array([0.25, 0.75]), np.array([0.0, 1.0])
    out = q.maxEV(p, V, 0.3)
    assert out is not p and not np.shares_memory(out, p) and not np.shares_memory(out, V)
    assert p.tolist() == [0.25, 0.75] and V.tolist() == [0.0, 1.0]


@pytest.mark.parametrize("call", wrong_calls("maxEV"), ids=repr)
def test_refuses_bad_arrays(q, call):
    call.check(q)


def test_no_reference_is_leaked_or_lost(q):
    p, V = np.array([0.25, 0.75]), np.array([0.0, 1.0])
    lp, lV = [0.25, 0.75], [0.0, 1.0]
    calls = [lambda: q.maxEV(p, V, 0.3), lambda: q.maxEV(lp, lV, 0.3),
             lambda: q.maxEV(p, lV[:1], 0.3), lambda: q.maxEV(p, np.zeros((2, 1)), 0.3),
             lambda: q.maxEV(["x"], V, 0.3), lambda: q.maxEV(p, V, "k")]
    for c in calls:
        try:
            c()
        except (TypeError, ValueError):
            pass
    before = [sys.getrefcount(o) for o in (p, V, lp, lV)]
    total = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else None
    for _ in range(20000):
        for c in calls:
            try:
                c()
            except (TypeError, ValueError):
                pass
    assert [sys.getrefcount(o) for o in (p, V, lp, lV)] == before
    if total is not None:
        assert abs(sys.gettotalrefcount() - total) < 100


def test_without_numpy(q):
    """Under Python 2.7 as under 3: the scalar entries work, and maxEV's
    ImportError gives NumPy's own reason."""
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import quorvel\n"
            "assert quorvel.klucbBern(0.5, 0.1, 1e-6) > 0.5\n"
            "try:\n    quorvel.maxEV([0.5], [1.0], 0.1)\n"
            "except ImportError as e:\n    sys.stdout.write('ImportError: %s' % e)\n")
    builds = [(exe, path) for exe, _, path in BUILDS] or [(sys.executable, q.__file__)]
    for exe, path in builds:
        env = dict(os.environ, PYTHONPATH=os.path.dirname(path))
        out = subprocess.check_output([exe, "-c", code], env=env).decode()
        assert out.startswith("ImportError: maxEV needs NumPy, which cannot be imported: "), (exe, out)
        assert "numpy" in out.split("imported: ")[1], (exe, out)
