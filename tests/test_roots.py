"""The root estimates of the certified search (kernels/certified.hpp), built
here from tests/roots_driver.cpp: where no Halley step follows, a root is
within the error it claims, against mpmath; and on the inputs recorded from
seeded runs the estimates are good enough that the Poisson and exponential
searches take no step, the clamped Bernoulli means none either, and no
certificate fails.  (A poor estimate keeps every bit, since a failed
certificate runs the plain bisection, so only these checks see it.)"""
import json
import os

import mpmath
import pytest

import helpers
import make_tables

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORDED = os.path.join(ROOT, "bench", "recorded_inputs.txt")
mpmath.mp.prec = 200


@pytest.fixture(scope="module")
def lines():
    out = make_tables.roots_lines(RECORDED)
    if out is None:
        pytest.skip("no C++ compiler")
    return out


def exact(kind, key, solve):
    """The 50-digit root of tables/roots.json (make_tables.py), or, for a
    grid point it lacks, solve()."""
    if not EXACT:
        with open(helpers.table_path("roots")) as f:
            EXACT.update(json.load(f))
    text = EXACT[kind].get(key)
    return mpmath.mpf(text) if text is not None else solve()


EXACT = {}


@pytest.mark.parametrize("sign", ["1", "-1"])
def test_g_root_within_2_to_the_minus_40(lines, sign):
    # with or without the Halley step that D in [8, 1000] above 1 takes;
    # below 1 the root is subnormal beyond D = 707 and 0 beyond 744: there
    # within a few units of 2^-1074
    worst, stepped = 0.0, 0
    for s, D, v, steps in lines["g"]:
        if s != sign:
            continue
        key = "%s %s" % (s, D)
        D, v = float.fromhex(D), float.fromhex(v)
        want = exact("g", key, lambda: make_tables.g_exact(D, int(sign)))
        if want < 2.2250738585072014e-308:
            assert abs(v - want) <= 2 ** -1070, (D, v)
            continue
        worst = max(worst, float(abs(v - want) / want))
        stepped += int(steps) > 0
        assert int(steps) <= (1 if sign == "1" and 8 <= D < 1000 else 0), (D, steps)
    assert worst < 2 ** -40, worst
    assert stepped > 0 if sign == "1" else stepped == 0


def test_bernoulli_roots_without_a_step_are_within_their_bound(lines):
    # halley_root returns without a step only where the series near 1 is
    # within tol or 2^-40 q of the root above p
    unstepped = 0
    for p, d, tol, q, steps in lines["b"]:
        if int(steps) > 0:
            continue
        key = "%s %s" % (p, d)
        p, d, tol, q = (float.fromhex(v) for v in (p, d, tol, q))
        if q == 1.0:  # the root at the clamp, taken as 1
            continue
        unstepped += 1
        want = exact("b", key, lambda: make_tables.bern_root(p, d))
        assert abs(q - want) <= max(tol, 2 ** -40 * q), (p, d, tol, q, float(want))
    assert unstepped > 500, unstepped


@pytest.mark.parametrize("kind", ["c", "C"])
def test_clamped_bernoulli_means_take_no_step_and_certify(lines, kind):
    # means at the clamps or within 2^-40 of them, levels up to 29, at every
    # precision: the series near 1 is the root, within the 2^-40 q the zone
    # allows even where tol is 0 (a bound that did not scale with 1 - q once
    # sent these to a poor start and a failed certificate)
    # (at precisions of 2^-52 and 0 the upper index may step, but fails no
    # certificate; the lower one there rounds its root, 1 - (1 - r), by more
    # than the zone allows near 0, and may fall back to the plain search)
    assert len(lines[kind]) == 64
    for x, d, prec, steps, failed in lines[kind]:
        case = (kind, float.fromhex(x), float.fromhex(d), float.fromhex(prec))
        if float.fromhex(prec) >= 1e-9:
            assert (int(steps), int(failed)) == (0, 0), case
        elif kind == "c":
            assert int(failed) == 0, case


# index: (steps allowed on the recorded inputs, steps allowed at the clamped means)
RECORDED_STEPS = {
    "klucbPoisson": (0, 0), "kllcbPoisson": (0, 0), "klucbExp": (0, 0), "kllcbExp": (0, 0),
    "klucbBern": (None, 0), "kllcbBern": (None, 0),
}


@pytest.mark.parametrize("name", sorted(RECORDED_STEPS))
def test_recorded_inputs_need_no_steps_and_fail_no_certificate(lines, name):
    searches, steps, failed, clamped_steps = lines["r"][name]
    allowed, allowed_clamped = RECORDED_STEPS[name]
    assert searches == 4096 and failed == 0
    assert clamped_steps == allowed_clamped
    if allowed is not None:
        assert steps == allowed
    else:  # Bernoulli: at most one step, where the mean lies in (0, 1)
        assert steps < searches // 2, steps
