"""Tables and error bounds of the correctly rounded functions (kernels/crmath.hpp).

Writes kernels/crmath_tables.hpp and prints the bounds that crmath.hpp ties
to its margins by static_assert:
    python3 bench/crmath_fit.py            # check the checked-in header
    python3 bench/crmath_fit.py --write    # regenerate it

Everything is exact or evaluated in 400-bit arithmetic; doubles are rounded
to nearest from exact rationals (Fraction), so the output does not depend on
the platform.

The polynomials are the Taylor series of log(1 + r) and exp(r) on |r| <= R
with coefficients rounded to double; their error bounds (truncation and
coefficient rounding, relative to |r| or to 1) are computed here.
"""
import os
import sys
from fractions import Fraction

import mpmath
from mpmath import mpf

mpmath.mp.prec = 400
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "kernels", "crmath_tables.hpp")


def frac(x):
    """The exact value of a double, rational or mpf as a Fraction."""
    if isinstance(x, mpmath.mpf):
        sign, man, exp, _ = x._mpf_
        return (-1) ** sign * Fraction(man) * Fraction(2) ** exp
    return Fraction(x)


def rn(q):
    """The double nearest to q (Fraction's conversion rounds to nearest)."""
    return float(frac(q))


def round_bits(x, bits):
    """x rounded to a double of `bits` significant bits."""
    e = int(mpmath.floor(mpmath.log(abs(x), 2)))
    q = 2 ** (bits - 1 - e)
    return float(Fraction(int(mpmath.nint(x * q))) / q)


def split(c):
    """Veltkamp's split of a double into two halves of 26 bits, as
    crmath.hpp's two_prod computes it (Python's floats are IEEE doubles)."""
    t = 134217729.0 * c
    h = t - (t - c)
    return h, c - h


def lg(x):
    return float(mpmath.log(abs(mpf(x)), 2))


LN2 = mpmath.log(2)
SQRT_HALF, SQRT2 = mpmath.sqrt(mpf(1) / 2), mpmath.sqrt(2)

# log: m in [sqrt(1/2), sqrt(2)) in cells of 1/512 around i/512, c_i = 1/(i/512)
# rounded, L_i = -log c_i as a double-double; r = m c_i - 1.
LOG_STEP = 512
LOG_FIRST, LOG_LAST = 362, 724
log_rows, log_table_err, R_log, ratio = [], mpf(0), mpf(0), mpf(0)
for i in range(LOG_FIRST, LOG_LAST + 1):
    c = 1.0 if i == LOG_STEP else rn(Fraction(LOG_STEP, i))
    L = -mpmath.log(mpf(c))
    lh = rn(L)
    ll = rn(L - lh)
    log_table_err = max(log_table_err, abs(L - lh - ll))
    lo = max(mpf(i - 0.5) / LOG_STEP, SQRT_HALF)
    hi = min(mpf(i + 0.5) / LOG_STEP, SQRT2)
    # |r| at the cell's ends, widened by the low part b of a double-double
    # argument (|b| <= 2^-53 m) and the rounding of b c
    Ri = max(abs(lo * c - 1), abs(hi * c - 1)) + mpf(2) ** -52
    R_log = max(R_log, Ri)
    if i != LOG_STEP:
        ratio = max(ratio, Ri / min(abs(mpmath.log(lo)), abs(mpmath.log(hi))))
    log_rows.append((c, lh, ll))

# The quick log: a = 2^e m, m in [C', 2 C'), C' = 181/256 (sqrt(1/2) with its
# bits below 2^43 cleared), in 512 cells of equal bit width: the cell of m is
# bits 43..51 of bits(a) - bits(C'), 2^-10 wide below 1 and 2^-9 above.
# c_j: 2 / (cell's ends) on the grid 2^-10 (at most 11 bits, so that m_h c_j
# is exact for the 33-bit head m_h of m, and r_a = m_h c_j - 1 lies on the
# grid 2^-43), and 1 for the two cells beside 1; -log c_j = th + tl with th on
# the grid 2^-43 (so that e LN2H + th + r_a is exact).  |r| bounded at the
# cells' ends, widened by the low part b of a double-double argument.
def from_bits(v):
    import struct
    return struct.unpack("<d", struct.pack("<Q", v))[0]


QLOG_BASE = 0x3fe6a00000000000
QLOG_CELLS, QLOG_SHIFT = 512, 43
QLOG_GRID = 2 ** 10
qlog_rows, qlog_table_err, R_qlog = [], mpf(0), mpf(0)
for j in range(QLOG_CELLS):
    lo = mpf(from_bits(QLOG_BASE + (j << QLOG_SHIFT)))
    hi = mpf(from_bits(QLOG_BASE + ((j + 1) << QLOG_SHIFT)))
    if lo <= 1 <= hi:
        c = 1.0
    else:
        c = float(Fraction(int(mpmath.nint(2 / (lo + hi) * QLOG_GRID)), QLOG_GRID))
    L = -mpmath.log(mpf(c))
    th = float(Fraction(int(mpmath.nint(L * 2 ** 43)), 2 ** 43))
    tl = rn(L - th)
    qlog_table_err = max(qlog_table_err, abs(L - th - tl))
    R_qlog = max(R_qlog, max(abs(lo * c - 1), abs(hi * c - 1)) + mpf(2) ** -52)
    qlog_rows.append((c, th, tl))
# log(1 + r) - r = -r^2/2 + r^3/3 - ... + r^7/7: truncation and coefficient
# rounding relative to r^2
QLOG_DEG = 7
qlog_trunc = R_qlog ** (QLOG_DEG - 1) / (QLOG_DEG + 1) / (1 - R_qlog)
qlog_coef = sum(abs(frac(rn(Fraction(1, k))) - Fraction(1, k)) * R_qlog ** (k - 2) for k in range(3, QLOG_DEG + 1))

# 1/k rounded, k = 3..9: truncation after r^9 and coefficient rounding,
# relative to |r|, for |r| <= R_log
LOG_DEG = 9
log_trunc = R_log ** LOG_DEG / (LOG_DEG + 1) / (1 - R_log)
log_coef = sum(abs(frac(rn(Fraction(1, k))) - Fraction(1, k)) * R_log ** (k - 1) for k in range(3, LOG_DEG + 1))

# ln 2 for e ln 2 with |e| <= 1100: a 42-bit high part (e LN2H exact) and a
# low part; the double-double nearest ln 2 for asinh's large arguments
LN2H = round_bits(LN2, 42)
LN2L = rn(LN2 - LN2H)
ln2_split_err = abs(LN2 - LN2H - LN2L)
LN2_HI = rn(LN2)
LN2_LO = rn(LN2 - LN2_HI)
ln2_dd_err = abs(LN2 - LN2_HI - LN2_LO)

# exp: x = k ln2/128 + r, |k| < 2^18, C = ln2/128 = CH + CL + CL2, CH of 35
# bits (k CH exact); T_j = 2^(j/128) as double-doubles
EXP_N = 128
C = LN2 / EXP_N
CH = round_bits(C, 35)
CL = rn(C - CH)
CL2 = rn(C - CH - CL)
c_err = abs(C - CH - CL - CL2)
INV = rn(EXP_N / LN2)
exp_rows, exp_table_err = [], mpf(0)
for j in range(EXP_N):
    T = mpf(2) ** (mpf(j) / EXP_N)
    th = rn(T)
    tl = rn(T - th)
    exp_table_err = max(exp_table_err, abs(T - th - tl) / T)
    exp_rows.append((th, tl))
# |r| <= C/2 widened by the roundings of x INV (|x INV| < 2^17.1, so the
# product is within 2^-35 of x 128/ln 2 and k within 1/2 + 2^-35 of it)
R_exp = C * (mpf(1) / 2 + mpf(2) ** -30) + 2 ** 18 * c_err
EXP_DEG = 7
exp_trunc = R_exp ** (EXP_DEG + 1) / mpmath.factorial(EXP_DEG + 1) / (1 - R_exp)
exp_coef = sum(abs(frac(rn(Fraction(1, int(mpmath.factorial(k))))) - Fraction(1, int(mpmath.factorial(k))))
               * R_exp ** k for k in range(3, EXP_DEG + 1))

# The quick exp: e^r - 1 = r + r^2 (1/2 + r (1/6 + ... + r^3/720)), its
# truncation and coefficient rounding, absolute, for |r| <= R_exp
QEXP_DEG = 6
qexp_trunc = R_exp ** (QEXP_DEG + 1) / mpmath.factorial(QEXP_DEG + 1) / (1 - R_exp)
qexp_coef = sum(abs(frac(rn(Fraction(1, int(mpmath.factorial(k))))) - Fraction(1, int(mpmath.factorial(k))))
                * R_exp ** k for k in range(3, QEXP_DEG + 1))

# ln 2 in 32-bit limbs, truncated: ln2 = 0.l0 l1 l2 ... (base 2^32)
LIMBS = 32
ln2_limbs = []
t = LN2
for _ in range(LIMBS):
    t *= 2 ** 32
    d = int(mpmath.floor(t))
    ln2_limbs.append(d)
    t -= d

BOUNDS = [
    ("kLogR", R_log), ("kLogRatio", ratio), ("kLogTableErr", log_table_err),
    ("kLogTrunc", log_trunc), ("kLogCoef", log_coef),
    ("kLn2SplitErr", ln2_split_err), ("kLn2DdErr", ln2_dd_err),
    ("kExpR", R_exp), ("kExpTableErr", exp_table_err), ("kExpArgErr", c_err * 2 ** 18),
    ("kExpTrunc", exp_trunc), ("kExpCoef", exp_coef),
    ("kLogQR", R_qlog), ("kLogQTableErr", qlog_table_err), ("kLogQTrunc2", qlog_trunc), ("kLogQCoef2", qlog_coef),
    ("kExpQTrunc", qexp_trunc), ("kExpQCoef", qexp_coef),
]


def up(x):
    """x rounded up to 6 significant binary digits, as a power-of-two product."""
    x = mpf(x)
    if x == 0:
        return "0.0"
    e = int(mpmath.floor(mpmath.log(x, 2))) - 5
    m = int(mpmath.ceil(x / mpf(2) ** e))
    return "%d * 0x1p%d" % (m, e)


def header():
    h = lambda v: float.hex(v)
    out = ["// Generated by bench/crmath_fit.py: do not edit.",
           "// Tables of kernels/crmath.hpp and the bounds its static_asserts check.",
           "#pragma once", "", "#include <stdint.h>", "", '#include "compiler.hpp"', "",
           "QUORVEL_NAMESPACE_BEGIN", "namespace crmath {", "namespace tables {", ""]
    out.append("// Bounds computed by the script, each rounded up.")
    for name, v in BOUNDS:
        out.append("constexpr double %s = %s;  // %.3g = 2^%.2f" % (name, up(v), float(v), lg(v)))
    out += ["",
            "// ln 2 = LN2H + LN2L (+ kLn2SplitErr), LN2H of 42 bits; ln 2 = LN2_HI + LN2_LO",
            "constexpr double LN2H = %s, LN2L = %s;" % (h(LN2H), h(LN2L)),
            "constexpr double LN2_HI = %s, LN2_LO = %s;" % (h(LN2_HI), h(LN2_LO)),
            "// ln 2 / 128 = CH + CL + CL2 (+ kExpArgErr / 2^18), CH of 35 bits; INV = 128 / ln 2",
            "constexpr double CH = %s, CL = %s, CL2 = %s, INV = %s;" % (h(CH), h(CL), h(CL2), h(INV)),
            "",
            "// CL split as two_prod splits it (kd CL then takes four operations)",
            "constexpr double CLH = %s, CLL = %s;" % tuple(h(v) for v in split(CL)),
            "",
            "// log: c_i = 512 / i rounded and its split (ch + cl), -log c_i = hi + lo,",
            "// i = %d .. %d" % (LOG_FIRST, LOG_LAST),
            "constexpr int kLogFirst = %d, kLogStep = %d;" % (LOG_FIRST, LOG_STEP),
            "struct LogRow { double c, ch, cl, hi, lo; };",
            "constexpr LogRow kLog[%d] = {" % len(log_rows)]
    out += ["    {%s, %s, %s, %s, %s}," % ((h(c),) + tuple(h(v) for v in split(c)) + (h(a), h(b)))
            for c, a, b in log_rows]
    out += ["};", "", "// the quick log: cell j of m (bits 43..51 of bits(a) - kLogQBase), c_j on the",
            "// grid 2^-10, -log c_j = th + tl, th on the grid 2^-43",
            "constexpr uint64_t kLogQBase = 0x%016xull;" % QLOG_BASE,
            "struct LogQRow { double c, th, tl; };",
            "constexpr LogQRow kLogQ[%d] = {" % len(qlog_rows)]
    out += ["    {%s, %s, %s}," % (h(c), h(a), h(b)) for c, a, b in qlog_rows]
    out += ["};", "", "// exp: 2^(j/128) = hi + lo, and hi's split (hh + hl)",
            "struct ExpRow { double hi, lo, hh, hl; };",
            "constexpr ExpRow kExp[%d] = {" % EXP_N]
    out += ["    {%s, %s, %s, %s}," % ((h(a), h(b)) + tuple(h(v) for v in split(a))) for a, b in exp_rows]
    out += ["};", "", "// ln 2 in base 2^32, truncated: ln 2 = sum kLn2Limbs[i] 2^(-32 (i + 1))",
            "constexpr uint32_t kLn2Limbs[%d] = {" % LIMBS]
    for k in range(0, LIMBS, 8):
        out.append("    " + " ".join("0x%08xu," % d for d in ln2_limbs[k:k + 8]))
    out += ["};", "", "}  // namespace tables", "}  // namespace crmath", "QUORVEL_NAMESPACE_END  // quorvel", ""]
    return "\n".join(out)


if __name__ == "__main__":
    for name, v in BOUNDS:
        print("%-14s %.6g = 2^%.3f" % (name, float(v), lg(v)))
    text = header()
    if "--write" in sys.argv:
        with open(OUT, "w") as f:
            f.write(text)
        print("wrote", OUT)
    else:
        same = os.path.exists(OUT) and open(OUT).read() == text
        print("checked-in tables", "match" if same else "DIFFER (run with --write)")
        sys.exit(0 if same else 1)
