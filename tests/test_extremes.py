"""maxEV and klucbEmp at the extremes, against the 50-digit solve of the dual
(dual_reference.py, its answers read from tables/dual.json): a table of
reproducers, each row checked for every property of both contracts, a
quick run of the random hard classes of extremes_sweep.py
(QUORVEL_EXTREMES_PROBLEMS of each), and the reference itself checked
first.  Every failure message gives the measured figures.

maxEV: the divergence of its weights from p (normalised) meets the budget,
to LITERAL_BUDGET on the literal Newton path (p summing to 1 to the rounding
of its sum, the published iteration ending by its tolerance) and to rounding
elsewhere; every entry of positive p gets a positive weight; the weights sum
to 1 to rounding; and each weight lies within its allowance of the optimum's
(on the literal path, of the optimum's or of the weights at the iteration's
own point, which are the optimum of the budget that point reaches).
klucbEmp: within EMP_UNITS units of rounding of the values that carry mass,
eps times the largest |V_i| whose optimal weight is at least mass_share (or
the optimum's sum q |V| where that is larger); the messages also give the
distance in units of eps times the largest |V| that takes part."""
import math
import os
import struct

import numpy as np
import pytest

import dual_reference as dr
import extremes_sweep as sweep
from conftest import HERE
from helpers import dual

# The tolerances.
EPS = 2.0 ** -52
TINY = 5e-324
LITERAL_BUDGET = 1e-4    # KL - d on the literal Newton path (plus BUDGET_ULPS)
# KL - d elsewhere: BUDGET_ULPS eps max(1, d).  The rescaled solver seeks
# its root in z, the logarithm of the distance above the top in units of
# the mean offset, which is itself a double: the root is known to eps |z|,
# and K to that times its slope in z (at most 1), with |z| up to a few dozen
# on these rows.
BUDGET_ULPS = 32
SUM_ULPS = 1.0           # |sum q - 1| <= SUM_ULPS n eps
TOLERANCES = {
    # a weight g against the optimum's w: |g - w| <= (rel + weight_cond slack) w
    # + abs, slack the relative change of w that a unit of rounding in the
    # dual's terms makes (dual_reference.Answer.slack).  Where the rescaled
    # solver answers: rel = weight_rel, abs = sub_units 5e-324 (a weight below
    # the normal doubles is rounded up, never down, so that the divergence
    # stays within the budget: it lies up to two units above the optimum's)
    "weight_rel": 1e-12, "sub_units": 2.0, "weight_cond": 4.0,
    # on the literal paths (p summing to 1): Newton's iteration ending by its
    # tolerance, held against the optimum or the weights at its own point,
    # whichever are nearer, and the zero-entry outcome, whose 1 - rb is exact
    # to eps only
    "weight_rel_literal": 1e-12, "weight_abs_literal": 2 * EPS,
    # a value carries mass where the optimum weighs it this much
    "mass_share": 2.0 ** -53,
}
EMP_UNITS = 1.5          # klucbEmp: units of rounding of the mass-carrying values
# random problems of each hard class in the suite's quick run
QUICK = int(os.environ.get("QUORVEL_EXTREMES_PROBLEMS", "40"))

DATA = os.path.join(HERE, "data")
h = float.fromhex


def fuzz_maxev_problem(path):
    """The problem fuzz_maxev.cpp checks the budget on, from its input bytes:
    n = byte 0 mod 33, then n doubles of p, n of V and the budget (little
    endian, zero once the bytes run out), made a proper distribution over
    finite values: p_i = |fmod(p_i, 1)| (0 if not finite) over their sum, in
    index order, V_i = 0 where not finite, d = |fmod(klMax, 100)| (0.5 if
    not finite)."""
    with open(path, "rb") as f:
        data = f.read()
    n, rest = data[0] % 33, data[1:]
    vals = [struct.unpack("<d", rest[8 * i:8 * i + 8])[0] if 8 * i + 8 <= len(rest) else 0.0
            for i in range(2 * n + 1)]
    p = [abs(math.fmod(x, 1.0)) if math.isfinite(x) else 0.0 for x in vals[:n]]
    V = [x if math.isfinite(x) else 0.0 for x in vals[n:2 * n]]
    s = 0.0
    for x in p:
        s += x
    k = vals[2 * n]
    return [x / s for x in p], V, abs(math.fmod(k, 100.0)) if math.isfinite(k) else 0.5


def merged(p, V):
    """The same law with equal values merged, their p summed."""
    out = {}
    for x, v in zip(p, V):
        out[v] = out.get(v, 0.0) + x
    return list(out.values()), list(out.keys())


def tail_70():
    return (np.r_[1, .6, 5e-4, np.full(100000, 2. ** -70)].tolist(),
            np.r_[.3, .7, .2, np.ones(100000)].tolist(), 1.0)


def rng_19():
    r = np.random.default_rng(19)
    vals = r.random(5)
    V = vals[r.integers(0, 5, 100000)]
    p = r.choice([0., 1e300, 1.], 100000)
    return p.tolist(), V.tolist(), 0.05


def bandit_law():
    z = np.load(os.path.join(DATA, "klucbEmp-3.5-units.npz"))
    return z["p"].tolist(), z["V"].tolist(), float(z["d"])


FUZZ_14 = (
    [h("0x1.2be92df527c09p-885"), h("0x1.e6fdb3a926a68p-8")] + [h("0x1.520770a899872p-4")] * 7 +
    [h("0x1.5b3e4d86d4c6cp-4")] + [h("0x1.520770a899872p-4")] * 4,
    [h(x) for x in ("-0x1.00000ac000000p+1009 0x0.0p+0 0x0.0p+0 0x1.bff00c00000ffp-255 "
                    "0x0.000000000005ep-1022 -0x1.adc6e00340000p+461 -0x1.c9c9c9c9c279cp-566 "
                    "0x0.000009c40639cp-1022 -0x1.c9c0723000000p-566 0x1.00000006b9c62p+17 "
                    "0x1.9414141414141p+24 0x1.1414141414141p+21 0x1.1414141414141p+21 "
                    "0x1.1494141414141p+21").split()],
    34.50980392144993)
TINY_OUTLIER_5 = (
    [h(x) for x in ("0x1.8680d5af6bb98p-3 0x1.36711619aef5cp-3 0x1.97d2a281e35c5p-8 "
                    "0x1.d34a2e670a81ep-4 0x1.5b43c5b60b745p-248 0x1.690cea6aa760ap-3 "
                    "0x1.6a8156d13b4c0p-6 0x1.5b26a95541157p-2").split()],
    [h(x) for x in ("0x1.adae1a56bcaa2p+24 -0x1.518e6e79b5875p-1 -0x1.4d4f56320f8b0p+18 "
                    "-0x1.9062146155f7ap-7 -0x1.e6a92cea403c3p+732 0x1.c8de538c1d75ep-2 "
                    "-0x1.14429a3cca6afp+23 0x1.bef789d98fd81p+12").split()],
    5.0)

# The reproducers: (name, a function giving (p, V, d)).
ROWS = [
    ("fuzzer input", lambda: fuzz_maxev_problem(os.path.join(DATA, "fuzz_maxev-over-budget.bin"))),
    ("fuzzer input less its three entries of p below 2^-870", lambda: FUZZ_14),
    ("tiny outlier far below, budget 5", lambda: TINY_OUTLIER_5),
    ("two points, top share 1.6e-51",
     lambda: ([3.108142320377192e+137, 1.9016609815793154e+188], [1.0, 0.0], 6.5421332305172095)),
    ("1e5 entries of p 2^-70 at the top", tail_70),
    ("1e5 entries of p 2^-70 at the top, merged", lambda: merged(*tail_70()[:2]) + (1.0,)),
    ("1e5 entries of p 0, 1 or 1e300", rng_19),
    ("1e5 entries of p 0, 1 or 1e300, merged", lambda: merged(*rng_19()[:2]) + (0.05,)),
    ("bandit-like law, n = 1000", bandit_law),
    ("weights near the end of the doubles, d = 695",
     lambda: ([1.0, 1.0, 0.0], [0.0, 1.0, 2.0], 695.0)),
    ("weights near the end of the doubles, d = 700",
     lambda: ([1.0, 1.0, 0.0], [0.0, 1.0, 2.0], 700.0)),
    ("the weight e^-d below the normal doubles",
     lambda: ([1.0, 0.0], [0.0, 1.0], 744.0412958014239)),
    ("top share 2.5e-378", lambda: ([4.60654841300773e+277, 1.168318797325478e-100], [2.0, 4.0],
                                    0.7111384237644173)),
    ("subnormal p at the top, 1e300 far below",
     lambda: ([5e-324, 5e-324, 1e300], [0.0, 0.0, -1e308], 1000.0)),
    ("flat values, p of 1e-321 against 1000", lambda: ([1000.0, 1e-321], [0.5, 0.5], 0.1)),
]
IDS = [r[0] for r in ROWS]


@pytest.fixture(scope="module")
def mods():
    import quorvel
    import quorvel_ufunc
    return quorvel, quorvel_ufunc


def verdicts(m, d):
    """Each property of maxEV as (name, measured, allowed, holds)."""
    budget = (LITERAL_BUDGET if m["literal"] else 0.0) + BUDGET_ULPS * EPS * max(1.0, d)
    rows = [("KL - d", m["excess"], budget), ("weight error / allowed", m["werr"], 1.0),
            ("positive p with weight <= 0", m["nonpos"], 0),
            ("|sum - 1| / (n eps)", m["sum_units"], SUM_ULPS)]
    return [(name, v, tol, v <= tol) for name, v, tol in rows]


def describe(m, checks):
    return "; ".join("%s %.4g (allowed %.3g)%s" % (name, v, tol, "" if ok else " FAILS")
                     for name, v, tol, ok in checks) + \
        "; largest relative error of a normal weight %.3g, of one below them %.3g x 5e-324; " \
        "%s path, outcome %s" % (m["rel"], m["sub"], m["path"], m["outcome"])


@pytest.fixture(scope="module")
def measured(mods):
    q, u = mods
    cache = {}

    def get(name, make):
        if name not in cache:
            p, V, d = make()
            cache[name] = (p, V, d, sweep.measure(p, V, d, q.maxEV,
                                                  lambda *a: float(u.klucbEmp(*a)), TOLERANCES,
                                                  dual))
        return cache[name]
    return get


@pytest.mark.parametrize("name,make", ROWS, ids=IDS)
def test_maxev_on_the_reproducers(mods, measured, name, make):
    q, u = mods
    p, V, d, m = measured(name, make)
    checks = verdicts(m, d)
    assert all(ok for *_, ok in checks), "%s: %s" % (name, describe(m, checks))
    # the gufunc gives the scalar entry's row
    assert np.array_equal(u.maxEV(p, V, d).view(np.uint64), q.maxEV(p, V, d).view(np.uint64))


@pytest.mark.parametrize("name,make", ROWS, ids=IDS)
def test_klucbEmp_on_the_reproducers(measured, name, make):
    p, V, d, m = measured(name, make)
    assert abs(m["emp_mass"]) <= EMP_UNITS, \
        "%s: klucbEmp %r, the optimum %s: %.4g units of the mass-carrying values (allowed %g), " \
        "%.4g units of the largest |V|" % (name, m["emp"], dr.mpmath.nstr(m["value"], 20),
                                            m["emp_mass"], EMP_UNITS, m["emp_all"])


@pytest.mark.parametrize("cls", sorted(sweep.CLASSES))
def test_quick_run_of_the_hard_classes(mods, cls):
    q, u = mods
    failures, worst = [], {}
    for p, V, d in sweep.draws(cls, QUICK, seed=1):
        m = sweep.measure(p, V, d, q.maxEV, lambda *a: float(u.klucbEmp(*a)), TOLERANCES, dual)
        emp = abs(m["emp_mass"])
        checks = verdicts(m, d) + [("klucbEmp units", emp, EMP_UNITS, emp <= EMP_UNITS)]
        for name, v, tol, ok in checks:
            worst[name] = max(worst.get(name, 0.0), v)
        if not all(ok for *_, ok in checks):
            failures.append("p = %r, V = %r, d = %r: %s" % (p, V, d, describe(m, checks)))
    print("\n%s: worst %s" % (cls, ", ".join("%s %.3g" % kv for kv in sorted(worst.items()))))
    assert not failures, "%d of %d problems fail; worst %s; the first:\n%s" % (
        len(failures), QUICK, ", ".join("%s %.3g" % kv for kv in sorted(worst.items())),
        "\n".join(failures[:3]))


# The reference itself, as the table holds it: its answer meets the
# conditions of the optimum at its digits, and agrees with a solve at 80
# digits.
SELF = [([0.5, 0.5], [0.0, 1.0], 1.0), ([0.5, 0.5], [0.0, 1.0], 1e-12),
        ([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], 0.1),               # zero-entry outcome
        ([0.3, 0.7, 0.0], [0.0, 1.0, 1.0001], 3.0),            # the root beyond M0
        ([3.108142320377192e+137, 1.9016609815793154e+188], [1.0, 0.0], 6.5421332305172095),
        ([1.0 - 2.0 ** -52, 2.0 ** -1000], [0.0, -1e300], 5.0),   # t near -5e301
        ([1.0] + [2.0 ** -70] * 5, [1.0, 0.0, -1.0, -2.0, -3.0, -4.0], 5.0),
        ([5e-324, 5e-324, 1e300], [0.0, 0.0, -1e308], 1000.0),
        ([1.0, 1e-300], [0.0, 1e300], 1e-12), ([2.0, 3.0, 5.0], [-1e-300, 0.0, 1e-300], 700.0),
        FUZZ_14, TINY_OUTLIER_5]


@pytest.mark.parametrize("p,V,d", SELF)
def test_the_reference_meets_the_conditions_of_the_optimum(p, V, d):
    a, b = dual(p, V, d), dual(p, V, d, digits=80)
    mp = dr.mpmath
    with mp.workdps(80):
        P = mp.fsum(mp.mpf(x) for x in p if x > 0)
        w = [mp.mpf(x) / P if x > 0 else 0 for x in p]
        for x, y in zip(a.q, b.q):
            assert abs(x - y) <= mp.mpf(10) ** -45 * y, (x, y)
        assert abs(a.value - b.value) <= mp.mpf(10) ** -45 * max(abs(b.value), abs(b.l or 0)), \
            (a.value, b.value)
        assert abs(mp.fsum(b.q) - 1) < mp.mpf(10) ** -75
        # the divergence spends the budget (or nothing is left to spend)
        kl = mp.fsum(wi * mp.log(wi / qi) for wi, qi in zip(w, b.q) if wi > 0)
        assert abs(kl - d) <= mp.mpf(10) ** -70 * max(d, 1), (kl, d)
        # the weights' form: q_i (l - V_i) / w_i the same for every positive
        # entry, with l - V_i as s + (top - V_i), which stays exact near top
        top = max(mp.mpf(v) for v, x in zip(V, p) if x > 0)
        c = [qi * (b.s + (top - mp.mpf(v))) / wi for qi, v, wi in zip(b.q, V, w) if wi > 0]
        assert max(c) - min(c) <= mp.mpf(10) ** -70 * max(c), (b.outcome, c)
        # the value is the weights' expectation
        ev = mp.fsum(qi * mp.mpf(v) for qi, v in zip(b.q, V) if qi > 0)
        assert abs(ev - b.value) <= mp.mpf(10) ** -70 * max(abs(mp.mpf(v)) for v in V)
