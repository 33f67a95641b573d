"""Fits the root of v - 1 - log v = D that the certified search
(kernels/certified.hpp, g_root) evaluates without a Halley step, and measures
the error bounds its comments state; prints the coefficients as the kernel
holds them and the measured errors.

The root on either side of 1 (v > 1 and v < 1) is an analytic function of
t = sqrt(2 D): v = 1 + t + t^2/3 + ... for v > 1 and the same series in -t for
v < 1, whose nearest singularities, at t^2 = +-4 pi i (where log v leaves its
principal branch), lie 2.5 away from the real axis.  So on pieces of t of
width 1/2 a polynomial of low degree is within 1e-13 of it:

    piece k covers t in [k/2, (k + 1)/2], s = 4 t - (2 k + 1) in [-1, 1]
    (s = t for k = 0, whose polynomial then waits for nothing but t),
    v = 1 + t P_k(s), P_k the polynomial of degree DEGREE interpolating
    (v - 1)/t at the Chebyshev points of the piece (computed in mpmath), its
    coefficients rounded to doubles, evaluated by Estrin's scheme as the
    kernel writes it.

1. The pieces of v > 1 up to t = 4 (D = 8) and of v < 1 up to t = 2.5
   (D = 3.125): their coefficients, and the largest relative error of the
   evaluation in doubles against mpmath on random t in each piece.
2. v < 1 beyond: v = c e^v with c = e^-(1 + D), whose series in c is
   v = sum_{n>=1} n^(n-1)/n! c^n; taken to n = 9, the largest relative
   error for D >= 3 (the terms shrink by e c = e^-D per order).
3. v > 1 beyond: with A = 1 + D and L = log A,
   v = A + L + L/A + L (2 - L)/(2 A^2) + L (6 - 9 L + 2 L^2)/(6 A^3) + ...,
   the largest relative error for D in [8, 1000] and for D >= 1000.

    python bench/g_root_fit.py [--samples N]
"""
import argparse
import math
import random

import mpmath

DEGREE = 11
WIDTH = 0.5                 # of a piece, in t
PIECES = {1: 8, -1: 5}      # v > 1 up to t = 4, v < 1 up to t = 2.5
C_TERMS = 9


def exact(t, sign):
    """The root v on the side of 1 given by sign at D = t^2/2, in mpmath."""
    t = mpmath.mpf(t)
    D = t * t / 2
    if D == 0:
        return mpmath.mpf(1)
    f = lambda v: v - 1 - mpmath.log(v) - D  # noqa: E731
    if sign > 0:
        lo, hi = mpmath.mpf(1), 2 * D + 4
    else:
        lo, hi = mpmath.exp(-(1 + D)) / 2, mpmath.mpf(1)
    # bisection to the working precision, then a polish: no start to trust
    for _ in range(mpmath.mp.prec + 10):
        m = (lo + hi) / 2
        if (f(m) > 0) == (sign > 0):
            hi = m
        else:
            lo = m
    return (lo + hi) / 2


def fit_piece(k, sign):
    """Monomial coefficients of the interpolant of (v - 1)/t on piece k, in s
    (in t itself for the first piece)."""
    n = DEGREE + 1
    nodes = [mpmath.cos(mpmath.pi * (j + mpmath.mpf(1) / 2) / n) for j in range(n)]
    ts = [(s + 2 * k + 1) / 4 for s in nodes]
    vals = [(exact(t, sign) - 1) / t for t in ts]
    V = mpmath.matrix([[(s if k else t) ** i for i in range(n)] for s, t in zip(nodes, ts)])
    c = mpmath.lu_solve(V, mpmath.matrix(vals))
    return [float(c[i]) for i in range(n)]


def estrin(c, s):
    """The kernel's evaluation order, in doubles (Python floats round the same
    way and fuse nothing)."""
    s2 = s * s
    s4 = s2 * s2
    s8 = s4 * s4
    p01 = c[0] + c[1] * s
    p23 = c[2] + c[3] * s
    p45 = c[4] + c[5] * s
    p67 = c[6] + c[7] * s
    p89 = c[8] + c[9] * s
    pab = c[10] + c[11] * s
    return (p01 + s2 * p23) + s4 * (p45 + s2 * p67) + s8 * (p89 + s2 * pab)


def piece_value(table, t):
    k = int(t * 2.0)
    s = t * 4.0 - (2 * k + 1) if k else t
    return 1.0 + t * estrin(table[k], s)


def measure_pieces(table, sign, n, rnd):
    worst = 0.0
    for k in range(len(table)):
        for _ in range(n):
            t = rnd.uniform(k * WIDTH, (k + 1) * WIDTH)
            if t <= 0.0:
                continue
            e = exact(t, sign)
            worst = max(worst, float(abs(piece_value(table, t) - e) / e))
    return worst


def c_series(D):
    c = math.exp(-(1.0 + D))
    coef = [n ** (n - 1) / math.factorial(n) for n in range(1, C_TERMS + 1)]
    return c * sum(coef[i] * c ** i for i in range(C_TERMS)), coef


def measure_c(n, rnd):
    worst = 0.0
    for _ in range(n):
        D = 3.0 + rnd.expovariate(1.0) * 2.0
        v, _ = c_series(D)
        e = exact(math.sqrt(2 * D), -1)
        worst = max(worst, float(abs(v - e) / e))
    return worst


def asymptotic(D):
    A = 1.0 + D
    L = math.log(A)
    iA = 1.0 / A
    return A + L + L * iA * (1.0 + iA * ((2.0 - L) * 0.5 + iA * (L * (L * 2.0 - 9.0) + 6.0) / 6.0))


def measure_asymptotic(lo, hi, n, rnd):
    worst = 0.0
    for _ in range(n):
        D = math.exp(rnd.uniform(math.log(lo), math.log(hi)))
        e = exact(math.sqrt(2 * D), 1)
        worst = max(worst, float(abs(asymptotic(D) - e) / e))
    return worst


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=200, help="per piece or range")
    args = ap.parse_args()
    mpmath.mp.prec = 120
    rnd = random.Random(1)
    for sign in (1, -1):
        table = [fit_piece(k, sign) for k in range(PIECES[sign])]
        print("v %s 1, %d pieces of degree %d, s = 4 t - (2 k + 1):"
              % (">" if sign > 0 else "<", len(table), DEGREE))
        for row in table:
            print("    {" + ", ".join(repr(c) for c in row) + "},")
        print("  largest relative error: %.3g" % measure_pieces(table, sign, args.samples, rnd))
    print("v < 1, series in c to n = %d, coefficients %s" % (C_TERMS, c_series(3.0)[1]))
    print("  largest relative error for D >= 3: %.3g" % measure_c(args.samples, rnd))
    print("v > 1, asymptotic series: largest relative error for D in [8, 1000]: %.3g, "
          "for D in [1000, 1e12]: %.3g"
          % (measure_asymptotic(8.0, 1000.0, args.samples, rnd),
             measure_asymptotic(1000.0, 1e12, args.samples, rnd)))
