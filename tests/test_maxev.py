"""The dual equation solver, the maximizer and the maxEV entry."""
import math
import os
import random
import subprocess
import sys

import mpmath
import numpy as np
import pytest

import reference as ref
from conftest import darr, same

INF = float("inf")
NAN = float("nan")


def kernel(lib, p, V, k):
    out = darr([7.0] * len(p))
    lib._maxEV(len(p), darr(p), darr(V), k, out)
    return list(out)


def reseqp(lib, p, V, k, mV):
    return lib._reseqp(len(p), darr(p), darr(V), k, mV)


def kl(p, q):
    return sum(pi * math.log(pi / qi) for pi, qi in zip(p, q) if pi > 0)


def test_flat_outcome(q):
    for k in (0.0, 0.3, 50.0, NAN):
        assert q.maxEV([0.5, 0.5], [1.0, 1.0], k).tolist() == [1.0, 0.0]
    # a spread of exactly 1e-8 is not flat
    V = [0.0, 1e-8]
    assert V[1] - V[0] == 1e-8
    assert q.maxEV([0.5, 0.5], V, 0.1).tolist() != [1.0, 0.0]
    assert q.maxEV([0.0, 0.5, 0.5], [5.0, 1.0, 1.0 + 5e-9], 0.0).tolist() == [0.0, 1.0, 0.0]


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


def test_negative_probability_never_moves_j(q):
    # the negative entry raises M[0] to 5, but the mass 1 - rb goes to entry 0
    p, V = [0.0, 0.5, -0.1, 0.6], [3.0, 0.0, 5.0, 1.0]
    rb = math.exp(ref.dual(p, V, 1.0, 5.0)[0])
    Uq = q.maxEV(p, V, 1.0).tolist()
    assert Uq[2] == 0.0 and Uq[0] == 1 - rb
    # with no zero-probability entry at all, entry 0 takes it
    p, V = [0.5, -0.1, 0.6], [0.0, 5.0, 1.0]
    Uq = q.maxEV(p, V, 1.0).tolist()
    assert Uq[1] == 0.0 and Uq[0] == 1 - rb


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
    # mV + 0.1 == mV: the entry at mV has a zero difference
    assert same(reseqp(lib, [0.5, 0.5], [2.0 ** 51, 2.0 ** 50], 0.3, 2.0 ** 51), 2.0 ** 51)


def test_zero_probability_entries_do_not_change_the_solver(lib):
    p, V = [0.3, 0.2, 0.5], [0.1, 0.4, 0.8]
    l = reseqp(lib, p, V, 0.4, 0.8)
    assert same(reseqp(lib, p + [0.0, 0.0], V + [0.3, NAN], 0.4, 0.8), l)
    # an iterate equal to a zero-probability value: it adds nothing (0/0 skipped)
    assert math.isfinite(reseqp(lib, [0.5, 0.5, 0.0], [0.0, 1.0, 1.1], 0.0, 1.0))


@pytest.mark.parametrize("p,V,k", [
    ([0.5, 0.5], [0.0, 1e-6], 20.0),                  # root within an ulp of mV
    ([0.5, 0.5], [1e15, 1e15 + 1.0], 0.3),           # large magnitude, small spread
    ([0.5, 0.5], [0.0, 1.0], 700.0),                 # weights overflow near mV
    ([1.0 - 1e-60, 1e-60], [1.0, 0.0], 0.5),         # f all but flat
    ([0.9, 0.1 - 1e-17, 1e-17], [1.0, 0.0, 0.5], 40.0),
    ([1e-300, 1e-300], [0.0, 1.0], 0.1),
    # f all but flat, its derivative lost to rounding: Newton runs off to NaN
    ([5.002416659515763e-57, 1.0], [-751488.0, -4.2154e-320], 52.0),
])
def test_solver_limits_end_with_sound_weights(q, lib, p, V, k):
    l = reseqp(lib, p, V, k, max(V))
    # the solver returns the point it ends with, the NaN of a run-off included
    assert l >= max(V) or math.isnan(l)
    Uq = q.maxEV(p, V, k).tolist()
    assert all(w >= 0 and math.isfinite(w) for w in Uq), Uq
    assert sum(Uq) == pytest.approx(1.0, abs=1e-12)
    assert Uq.index(max(Uq)) == V.index(max(V))


def test_limit_cases_are_sound(q):
    # positive entries sharing the top value share the mass in proportion to p
    # when the budget is so large that the root is within rounding of it
    Uq = q.maxEV([0.25, 0.25, 0.5], [1.0, 0.0, 1.0], 800.0).tolist()
    assert Uq[1] < 1e-300
    assert Uq[0] == pytest.approx(1 / 3) and Uq[2] == pytest.approx(2 / 3)


def test_no_positive_entry_and_empty_input(q, lib):
    for k in (0.1, 0.0, INF, -INF, NAN):
        assert kernel(lib, [0.0, -1.0], [-1e300, -INF], k) == [0.0, 0.0]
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
    checked = 0
    for _ in range(400):
        size = rnd.choice([1, 2, 3, 5, 8, 20, 50])
        p = proper(rnd, size, zeros=rnd.choice([0.0, 0.3]))
        V = [rnd.choice([rnd.random(), float(rnd.randint(0, 3)), rnd.gauss(0, 100)]) for _ in range(size)]
        k = rnd.choice([rnd.expovariate(3.0), 1e-6, 0.0, 2.0])
        try:
            want = ref.maxEV(p, V, k)
        except ref.Endless:
            continue
        got = q.maxEV(p, V, k).tolist()
        if any(w != w for w in want):
            # the plain iteration ended at M[1] itself, where its weights are
            # NaN; the kernel gives their limit instead
            assert sum(got) == pytest.approx(1.0) and got[V.index(max(V))] > 0.5, (p, V, k, got)
            continue
        checked += 1
        assert all(same(a, b) for a, b in zip(got, want)), (p, V, k, got, want)
        assert all(same(a, b) for a, b in zip(kernel(lib, p, V, k), want))
    assert checked > 350


def true_optimum(p, V, k):
    """max sum q V subject to KL(p, q) <= k for p > 0 everywhere: the root of
    the dual equation at 60 digits, then the expected value of its weights."""
    mpmath.mp.dps = 60
    p = [mpmath.mpf(v) for v in p]
    V = [mpmath.mpf(v) for v in V]
    mV = max(V)

    def f(t):  # l = mV + exp(t), so the search runs over all of (mV, inf)
        l = mV + mpmath.exp(t)
        u = sum(pi / (l - vi) for pi, vi in zip(p, V))
        return mpmath.log(u) + sum(pi * mpmath.log(l - vi) for pi, vi in zip(p, V)) - k
    lo, hi = mpmath.mpf(-200), mpmath.mpf(60)
    for _ in range(400):
        mid = (lo + hi) / 2
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
    l = mV + mpmath.exp(lo)
    w = [pi / (l - vi) for pi, vi in zip(p, V)]
    s = sum(w)
    return float(sum(wi / s * vi for wi, vi in zip(w, V)))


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
        ev = sum(w * v for w, v in zip(Uq, V))
        best = true_optimum(p, V, k)
        # the budget is met within 1e-4, and the optimum moves with the budget
        # by at most the spread of the values times the change in it
        gap = abs(ev - best)
        assert gap <= 1e-4 * (max(V) - min(V)) * 10, (p, V, k, ev, best)
        worst = max(worst, gap)
    print("\nlargest distance to the optimal expected value: %.3g" % worst)


# The entry's handling of its arguments.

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


@pytest.mark.parametrize("p,V,exc,words", [
    ([0.5, 0.5], [1.0], ValueError, "2 and 1"),
    (np.zeros((2, 2)), np.zeros((2, 2)), ValueError, "one-dimensional"),
    (0.5, 1.0, ValueError, "one-dimensional"),
    ([[0.5]], [1.0], ValueError, "one-dimensional"),
    (["a", "b"], [1.0, 2.0], ValueError, None),
    ([0.5, 0.5], [None, {}], TypeError, None),
    (np.broadcast_to(0.0, (2 ** 31,)), np.broadcast_to(0.0, (2 ** 31,)), ValueError, "2147483648"),
])
def test_refuses_bad_arrays(q, p, V, exc, words):
    with pytest.raises(exc) as e:
        q.maxEV(p, V, 0.1)
    if words:
        assert words in str(e.value)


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
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import quorvel\n"
            "assert quorvel.klucbBern(0.5, 0.1, 1e-6) > 0.5\n"
            "try:\n    quorvel.maxEV([0.5], [1.0], 0.1)\n"
            "except ImportError as e:\n    print('ImportError:', e)\n")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(q.__file__))
    out = subprocess.check_output([sys.executable, "-c", code], env=env).decode()
    assert "ImportError" in out and "NumPy" in out
