"""The correctly rounded functions of kernels/crmath.hpp, built here with the
driver tests/crmath_driver.cpp: every result is the double nearest the exact
value, checked against mpmath on random arguments over each function's
range (by exponent), through the fast path and through the accurate path
alone; the fast path against the accurate path on every double of the
intervals where its margin is thinnest; hard-to-round arguments found by
bench/crmath_check.py; and the special values of C's Annex F.

bench/crmath_check.py runs the same mpmath check on 10^7 and more arguments."""
import math
import os
import platform
import struct
import subprocess
import sys

import mpmath
import pytest

from helpers import compiled

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FUNCTIONS = ["log", "exp", "log1p", "expm1", "sinh", "asinh"]
MP = {"log": mpmath.log, "exp": mpmath.exp, "log1p": mpmath.log1p, "expm1": mpmath.expm1,
      "sinh": mpmath.sinh, "asinh": mpmath.asinh}
DBL_MAX = sys.float_info.max
INF = float("inf")


def _next(y, up):
    """The double after y towards +inf (up) or -inf (math.nextafter is 3.9's)."""
    if y == 0:
        return (5e-324 if up else -5e-324)
    u = struct.unpack("<q", struct.pack("<d", y))[0]
    u += 1 if (y > 0) == up else -1
    return struct.unpack("<d", struct.pack("<q", u))[0]


def correctly_rounded(name, x, y, prec=256):
    """Whether y is the double nearest name(x), the exact value from mpmath
    at prec bits (the hardest cases below lie 2^-110 from a midpoint,
    relative, so 256 decide)."""
    with mpmath.workprec(prec):
        v = MP[name](mpmath.mpf(x))
        top = mpmath.mpf(2) ** 1024 - mpmath.mpf(2) ** 970  # the rounding to infinity
        if math.isinf(y):
            return (v >= top) if y > 0 else (v <= -top)
        if y == 0:
            return abs(v) < mpmath.mpf(2) ** -1075 and (math.copysign(1, y) == (1 if v > 0 else -1) or v == 0)
        lo = (mpmath.mpf(y) + mpmath.mpf(_next(y, False))) / 2 if y != -DBL_MAX else -top
        hi = (mpmath.mpf(y) + mpmath.mpf(_next(y, True))) / 2 if y != DBL_MAX else top
        return lo < v < hi


def build(defines=()):
    exe = compiled("crmath_driver", [os.path.join(ROOT, "tests", "crmath_driver.cpp")],
                   ["-O2", "-Wall", "-Wextra", "-Werror"] + list(defines))
    if exe is None:
        pytest.skip("no C++ compiler")
    return lambda *args: subprocess.check_output([exe] + [str(a) for a in args]).decode().split("\n")


@pytest.fixture(scope="module")
def driver():
    return build()


def wrong_results(name, lines):
    wrong = []
    for line in lines:
        parts = line.split()
        if len(parts) >= 2 and parts[0] != "slow":
            x, y = float.fromhex(parts[0]), float.fromhex(parts[1])
            if not correctly_rounded(name, x, y):
                wrong.append((parts[0], parts[1]))
    return wrong


RANDOM = 100000


@pytest.mark.parametrize("name", FUNCTIONS)
def test_random_arguments_against_mpmath(driver, name):
    lines = driver("random", name, RANDOM, 1)
    wrong = wrong_results(name, lines[:RANDOM])
    assert not wrong, (name, len(wrong), wrong[:5])
    # the fast path decides all but a few in 10^5 (margins far wider than
    # their bounds would send many more to the accurate path)
    assert lines[RANDOM].split()[0] == "slow" and int(lines[RANDOM].split()[1]) < 20, lines[RANDOM]


@pytest.mark.parametrize("name", FUNCTIONS)
def test_accurate_path_alone_against_mpmath(driver, name):
    # the path that the fast one hands its undecided arguments to, run on
    # arguments of its whole domain
    wrong = wrong_results(name, driver("accurate", name, 3000, 2))
    assert not wrong, (name, len(wrong), wrong[:5])


# Every double of each interval: the fast result (where it decides) against
# the accurate path.  Near 1 for log (the result tiny, its margin relative to
# r = x - 1; and across 1 - 2^-10 and 1 + 2^-9, where the quick path leaves
# its own polynomial near 1 for the table and its bound is loosest), near 0
# for log1p and expm1 (above the shortcut for |x| < 2^-54, across |x| =
# 2^-10 and 0x1.6p-9 where the quick paths end, and around ln 2/256, where
# expm1 leaves its polynomial for the table), near exp's overflow threshold,
# sinh's and asinh's shortcut thresholds.
INTERVALS = [
    ("log", "0x1p+0", 1 << 17), ("log", "0x1.fffffffff0000p-1", 1 << 16),
    ("log", "0x1.0080000000000p+0", 1 << 16), ("log", "0x1.ff7fffffff000p-1", 1 << 16),
    ("log1p", "0x1p-54", 1 << 16), ("log1p", "-0x1p-54", 1 << 16), ("log1p", "0x1.fff0000000000p-10", 1 << 16),
    ("log1p", "-0x1.fffffffff8000p-11", 1 << 16),
    ("expm1", "0x1p-54", 1 << 16), ("expm1", "-0x1p-54", 1 << 16),
    ("expm1", "0x1.5ffffffff8000p-9", 1 << 16), ("expm1", "-0x1.5ffffffff8000p-9", 1 << 16),
    ("expm1", "0x1.62e42fefa0000p-9", 1 << 16), ("expm1", "-0x1.62e42fefa0000p-9", 1 << 16),
    ("exp", "0x1.62e42fefa0000p+9", 1 << 17), ("exp", "-0x1.6232bdd7a0000p+9", 1 << 16),
    ("sinh", "0x1p-26", 1 << 16), ("sinh", "0x1.633ce8fb9f000p+9", 1 << 16),
    ("asinh", "0x1p-26", 1 << 16), ("asinh", "0x1.fffffffff0000p+27", 1 << 16),
]


# The doubles next to 1 (log) and next to 0 (log1p, expm1), among them the
# near-ties log(1 - 2^-52), log1p(-2^-52) and expm1(2^-52): decided by the
# series against the rounding thresholds, none left to the accurate path.
@pytest.mark.parametrize("name,start,count", [
    ("log", "0x1.fffffffffff00p-1", 256), ("log", "0x1p+0", 256),
    ("log1p", "0x1p-53", 4096), ("log1p", "-0x1p-53", 4096), ("log1p", "0x1.fffffffffff00p-31", 4096),
    ("expm1", "0x1p-53", 4096), ("expm1", "-0x1p-53", 4096),
])
def test_tiny_arguments_are_decided_without_the_accurate_path(driver, name, start, count):
    out = driver("versus", name, start, count)[0].split()
    assert out[2:6] == ["slow", "0", "wrong", "0"], out


@pytest.mark.parametrize("name,start,count", INTERVALS)
def test_every_double_of_an_interval(driver, name, start, count):
    out = driver("versus", name, start, count)[0].split()
    assert out[4:6] == ["wrong", "0"], out
    assert int(out[1]) == count


# Arguments whose exact value lies close to a midpoint between doubles:
# argument, the correctly rounded result, and the distance to the midpoint in
# ulps (mpmath's).  First those that the series show: exp(2^-53) = 1 + 2^-53
# + 2^-107 + ... lies 2^-55 ulp above the midpoint 1 + 2^-53, and likewise
# exp(-2^-54), expm1(2^-52), expm1(-2^-53), log1p(2^-53), log1p(-2^-52);
# log(1 + k 2^-52) = k 2^-52 - k^2 2^-105 + k^3 2^-156/3 with k = 2^m +
# 2^(m/2) has k^2 2^-105 an odd number of half ulps, so the cubic term alone
# (2^(2m - 52)/3 ulp) parts it from a midpoint, and so for log1p and expm1 at
# +-k 2^-52; sinh and asinh at 21 2^-24 by a search over k 2^-q with mpmath.
# Then the nearest found by bench/crmath_check.py among the arguments that
# the fast path could not decide (some 2 in 10^5), in 2 10^7 random ones.
HARD = {
    "log": [("0x1.0000000000006p+0", "0x1.7fffffffffffcp-50", 4.0e-15),
            ("0x1.ffffffffffffep-1", "-0x1.0000000000001p-52", 7.4e-17),
            ("0x1.0000000000014p+0", "0x1.3fffffffffff4p-48", 3.7e-14),
            ("0x0.000002922d629p-1022", "-0x1.6a0b383eeaf47p+9", 1.5e-09),
            ("0x1.75440369dd59p-999", "-0x1.5a09d886f8c1fp+9", 7.0e-09),
            ("0x1.0cba76929412bp+885", "0x1.32bdec73c6f66p+9", 3.4e-08)],
    "exp": [("0x1p-53", "0x1.0000000000001p+0", 2.8e-17),
            ("-0x1p-54", "0x1p+0", 1.4e-17),
            ("-0x1.031ff0b049a45p-23", "0x1.fffffbf380415p-1", 1.6e-09),
            ("-0x1.6b02057633264p+9", "0x0.0000005fb6197p-1022", 1.7e-05),
            ("-0x1.6c294d3842d7fp+9", "0x0.0000000987b72p-1022", 1.6e-04)],
    "log1p": [("0x1p-53", "0x1p-53", 3.7e-17),
              ("-0x1p-52", "-0x1.0000000000001p-52", 7.4e-17),
              ("0x1.8p-50", "0x1.7fffffffffffcp-50", 4.0e-15),
              ("-0x1.8p-50", "-0x1.8000000000005p-50", 4.0e-15),
              ("0x1.2408932a678e4p+603", "0x1.a21974f61ff1bp+8", 1.4e-08),
              ("0x1.b09397ca1df14p+354", "0x1.ebcc204691509p+7", 4.6e-08),
              ("0x1.bb67b142be719p-52", "0x1.bb67b142be717p-52", 2.8e-07)],
    "expm1": [("0x1p-52", "0x1.0000000000001p-52", 3.7e-17),
              ("-0x1p-53", "-0x1p-53", 1.9e-17),
              ("0x1.8p-50", "0x1.8000000000005p-50", 2.0e-15),
              ("-0x1.8p-50", "-0x1.7fffffffffffcp-50", 2.0e-15),
              ("-0x1.3ab532720149cp-36", "-0x1.3ab53271f532bp-36", 1.2e-08),
              ("-0x1.d424ca855f7d8p-27", "-0x1.d424ca4fde14ep-27", 2.8e-07),
              ("-0x1.2d22086931be8p-7", "-0x1.2bc0e481ecbd2p-7", 5.4e-07)],
    "sinh": [("0x1.5p-20", "0x1.5000000000608p-20", 1.2e-10),
             ("-0x1.fe117625ff7b7p+2", "-0x1.698a5f13dc3c1p+10", 2.8e-10),
             ("0x1.943f3c5c0ad6ap-24", "0x1.943f3c5c0ad75p-24", 4.0e-08),
             ("-0x1.7fa0fb6308d41p-10", "-0x1.7fa1045c5c383p-10", 8.4e-08),
             ("0x1.71373d6656b67p-26", "0x1.71373d6656b67p-26", 4.4e-07)],
    "asinh": [("0x1.5p-20", "0x1.4fffffffff9f9p-20", 1.1e-09),
              ("-0x1.29d564666175fp+293", "-0x1.97df8dc3e706ap+7", 1.9e-08),
              ("0x1.60ff9d5f81571p+55", "0x1.3919a88582adp+5", 4.1e-08),
              ("-0x1.7ef6b9b35685ep+228", "-0x1.3e4455d34e426p+7", 5.1e-08)],
}

@pytest.mark.parametrize("name", FUNCTIONS)
def test_hard_to_round_arguments(driver, name):
    got = [line.split() for line in driver("values", name, *[x for x, _, _ in HARD[name]]) if line]
    for (x, y, _), (_, z) in zip(HARD[name], got):
        assert float.fromhex(z) == float.fromhex(y), (name, x, y, z)
        assert correctly_rounded(name, float.fromhex(x), float.fromhex(y)), (name, x, y)
    assert len(got) == len(HARD[name])


# the lane forms of lanes.hpp: the SSE2 instructions (or the compiler's
# vectors off x86-64), the compiler's vectors, the plain pair
@pytest.mark.parametrize("defines", [[], ["-DQUORVEL_LANES_GENERIC"], ["-DQUORVEL_LANES_PORTABLE"]])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_two_lane_forms_have_the_one_argument_bits(defines, name):
    out = build(defines)("lanes", name, 200000, 4)[0].split()
    assert out[2:] == ["differ", "0"] and int(out[1]) > 200000, out


# log and exp on the wide lanes (AVX2, AVX-512), where this processor runs them
@pytest.mark.parametrize("name", ["log", "exp"])
@pytest.mark.parametrize("form, flag, cpu", [("avx2", "-mavx2", "avx2"), ("avx512", "-mavx512f", "avx512f")])
def test_wide_forms_have_the_one_argument_bits(form, flag, cpu, name):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the forms of x86-64")
    try:
        flags = open("/proc/cpuinfo").read().split()
    except OSError:
        flags = []
    if cpu not in flags:
        pytest.skip("this processor has no %s" % cpu)
    out = build([flag])("wide", name, 400000, 11)[0].split()
    assert out[2:] == ["differ", "0", "form", form] and int(out[1]) > 400000, out


def test_switch_header_routes_unqualified_calls(driver):
    # crmath_switch.hpp in namespace quorvel: every call gets crmath's bits,
    # and some of them are not the C runtime's
    out = driver("switch", 100000, 7)[0].split()
    assert out[2:4] == ["differ", "0"] and int(out[5]) > 0, out


NAN = float("nan")
TINY = 5e-324
SPECIAL = [
    # name, argument, result (NaN: any NaN; zeros by sign)
    ("log", 0.0, -INF), ("log", -0.0, -INF), ("log", 1.0, 0.0), ("log", INF, INF), ("log", -1.0, NAN),
    ("log", -INF, NAN), ("log", NAN, NAN), ("log", TINY, -744.4400719213812), ("log", DBL_MAX, 709.782712893384),
    ("exp", 0.0, 1.0), ("exp", -0.0, 1.0), ("exp", INF, INF), ("exp", -INF, 0.0), ("exp", NAN, NAN),
    ("exp", 709.782712893384, 1.7976931348622732e308), ("exp", 709.7827128933841, INF),
    ("exp", -745.1332191019411, TINY), ("exp", -745.1332191019412, 0.0), ("exp", -708.3964185322641, float.fromhex("0x1.000000000007cp-1022")),
    ("exp", 1e-300, 1.0), ("exp", -1e-300, 1.0),
    ("log1p", 0.0, 0.0), ("log1p", -0.0, -0.0), ("log1p", -1.0, -INF), ("log1p", -2.0, NAN), ("log1p", INF, INF),
    ("log1p", -INF, NAN), ("log1p", NAN, NAN), ("log1p", TINY, TINY), ("log1p", -TINY, -TINY),
    ("log1p", DBL_MAX, 709.782712893384),
    ("expm1", 0.0, 0.0), ("expm1", -0.0, -0.0), ("expm1", INF, INF), ("expm1", -INF, -1.0), ("expm1", NAN, NAN),
    ("expm1", TINY, TINY), ("expm1", -TINY, -TINY), ("expm1", -40.0, -1.0), ("expm1", 709.782712893384, 1.7976931348622732e308),
    ("expm1", 709.7827128933841, INF),
    ("sinh", 0.0, 0.0), ("sinh", -0.0, -0.0), ("sinh", INF, INF), ("sinh", -INF, -INF), ("sinh", NAN, NAN),
    ("sinh", TINY, TINY), ("sinh", 710.4758600739439, 1.7976931348621744e308), ("sinh", 710.475860073944, INF),
    ("sinh", -710.475860073944, -INF),
    ("asinh", 0.0, 0.0), ("asinh", -0.0, -0.0), ("asinh", INF, INF), ("asinh", -INF, -INF), ("asinh", NAN, NAN),
    ("asinh", TINY, TINY), ("asinh", -DBL_MAX, -710.475860073944),
]


@pytest.mark.parametrize("name,x,expected", SPECIAL)
def test_special_values(driver, name, x, expected):
    y = float.fromhex(driver("values", name, repr(x) if not math.isnan(x) else "nan")[0].split()[1])
    if math.isnan(expected):
        assert math.isnan(y), (name, x, y)
    else:
        assert y == expected and math.copysign(1, y) == math.copysign(1, expected), (name, x, y, expected)
        if not math.isinf(x):
            assert correctly_rounded(name, x, y), (name, x, y)
