"""The root estimates of the certified search (kernels/certified.hpp), built
here from tests/roots_driver.cpp: where no Halley step follows, a root is
within the error it claims, against mpmath; and on the inputs recorded from
seeded runs the estimates are good enough that the Poisson and exponential
searches take no step, the clamped Bernoulli means none either, and no
certificate fails.  (A poor estimate keeps every bit, since a failed
certificate runs the plain bisection, so only these checks see it.)"""
import os
import shutil
import subprocess

import mpmath
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FP_FLAGS = open(os.path.join(ROOT, "cmake", "fp-flags.txt")).read().split()
RECORDED = os.path.join(ROOT, "bench", "recorded_inputs.txt")
mpmath.mp.prec = 200


@pytest.fixture(scope="module")
def lines(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    exe = str(tmp_path_factory.mktemp("roots") / "roots")
    subprocess.check_call(
        [cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror"] + FP_FLAGS
        + ["-I" + os.path.join(ROOT, "kernels"), os.path.join(ROOT, "tests", "roots_driver.cpp"),
           "-o", exe, "-lm"])
    out = {"g": [], "b": [], "c": [], "C": [], "r": {}}
    for line in subprocess.check_output([exe, RECORDED]).decode().splitlines():
        kind, rest = line.split(" ", 1)
        if kind == "r":
            name, *counts = rest.split()
            out["r"][name] = [int(c) for c in counts]
        else:
            out[kind].append(rest.split())
    return out


def g_exact(D, sign):
    """v - 1 - log v = D on the side of 1 given by sign, by bisection in
    log v (below 1 the root spans hundreds of decades)."""
    D = mpmath.mpf(D)
    f = lambda y: mpmath.exp(y) - 1 - y - D  # noqa: E731, y = log v
    lo, hi = (mpmath.mpf(0), mpmath.log(2 * D + 4)) if sign > 0 else (-(2 + D), mpmath.mpf(0))
    for _ in range(300):
        m = (lo + hi) / 2
        lo, hi = (lo, m) if (f(m) > 0) == (sign > 0) else (m, hi)
    return mpmath.exp((lo + hi) / 2)


@pytest.mark.parametrize("sign", ["1", "-1"])
def test_g_root_within_2_to_the_minus_40(lines, sign):
    # with or without the Halley step that D in [8, 1000] above 1 takes;
    # below 1 the root is subnormal beyond D = 707 and 0 beyond 744: there
    # within a few units of 2^-1074
    worst, stepped = 0.0, 0
    for s, D, v, steps in lines["g"]:
        if s != sign:
            continue
        D, v = float.fromhex(D), float.fromhex(v)
        exact = g_exact(D, int(sign))
        if exact < 2.2250738585072014e-308:
            assert abs(v - exact) <= 2 ** -1070, (D, v)
            continue
        worst = max(worst, float(abs(v - exact) / exact))
        stepped += int(steps) > 0
        assert int(steps) <= (1 if sign == "1" and 8 <= D < 1000 else 0), (D, steps)
    assert worst < 2 ** -40, worst
    assert stepped > 0 if sign == "1" else stepped == 0


def kl(p, q):
    return p * mpmath.log(p / q) + (1 - p) * mpmath.log((1 - p) / (1 - q))


def test_bernoulli_roots_without_a_step_are_within_their_bound(lines):
    # halley_root returns without a step only where the series near 1 is
    # within tol or 2^-40 q of the root above p
    unstepped = 0
    for p, d, tol, q, steps in lines["b"]:
        if int(steps) > 0:
            continue
        p, d, tol, q = (float.fromhex(v) for v in (p, d, tol, q))
        if q == 1.0:  # the root at the clamp, taken as 1
            continue
        unstepped += 1
        P, D = mpmath.mpf(p), mpmath.mpf(d)
        lo, hi = P, mpmath.mpf(1)
        for _ in range(260):
            m = (lo + hi) / 2
            lo, hi = (lo, m) if kl(P, m) > D else (m, hi)
        exact = (lo + hi) / 2
        assert abs(q - exact) <= max(tol, 2 ** -40 * q), (p, d, tol, q, float(exact))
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
