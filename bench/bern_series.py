"""Derives the root series of the certified search (kernels/certified.hpp) and
measures the error bounds its comments state; prints both.

1. The Bernoulli series.  With v = p (1 - p), t = sqrt(2 d v), z = t / v and
   q = p + t y, kl(p, q) = d reads

       y^2 + sum_{k>=3} b_k z^(k-2) y^k = 1,
       b_k = (2/k) ((-1)^k (1-p)^(k-1) + p^(k-1)),

   whose root y = 1 + c_1 z + c_2 z^2 + ... has each c_j a polynomial in
   r = 1 - 2p.  The c_j come out exactly (rationals) by fixed-point
   iteration on truncated series, and are printed as the doubles the kernel
   holds, lowest power of r^2 first.
2. The measured bound of the series taken to c_8: max |q_series - q| / (|t|
   |z|^9) over random p, log-uniform to 2^-40 from either end, and |z| <= 1.5
   and |z| <= 3, on both sides of p, series and root in mpmath (kernel
   comment: below 3.4e-7 and 4.3e-7; the kernel uses 1e-6).
3. The series near 1 (near_one): r = 1 - q solves r = r0 (1 - r)^-k with
   k = p/(1 - p), r0 = exp(-(d + H(p))/(1 - p)), and r = sum a_n r0^n,
   a_n = k (kn + 1) ... (kn + n - 2)/(n - 1)!.  Checks that a_{n+1}/a_n stays
   below e (k + 1) (n to 400, k log-uniform over 1e-16 .. 1e16), and
   measures the sum to a_8 r0^8 against the root in mpmath, as a share of the
   kernel's bound a_9 r0^9 / (1 - rho), rho = e (k + 1) r0 in (1e-3, 1)
   (largest share printed; it must stay below 1).

The root of v - 1 - log v = D has its own script, g_root_fit.py.

    python bench/bern_series.py [--samples N]
"""
import argparse
import math
from fractions import Fraction

ORDER = 8  # c_1 .. c_8


# Polynomials in r: lists of Fractions, lowest power first.
def padd(a, b):
    n = max(len(a), len(b))
    return [(a[i] if i < len(a) else 0) + (b[i] if i < len(b) else 0) for i in range(n)]


def pmul(a, b):
    out = [Fraction(0)] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            out[i + j] += x * y
    return out


def pscale(a, c):
    return [x * c for x in a]


def ppow(a, k):
    out = [Fraction(1)]
    for _ in range(k):
        out = pmul(out, a)
    return out


# Series in z with polynomial coefficients, truncated after z^ORDER.
def smul(a, b):
    out = [[Fraction(0)] for _ in range(ORDER + 1)]
    for i in range(ORDER + 1):
        for j in range(ORDER + 1 - i):
            out[i + j] = padd(out[i + j], pmul(a[i], b[j]))
    return out


def sconst(c):
    return [[Fraction(c)]] + [[Fraction(0)] for _ in range(ORDER)]


def bern_coefficients():
    p = [Fraction(1, 2), Fraction(-1, 2)]   # (1 - r)/2
    q = [Fraction(1, 2), Fraction(1, 2)]    # 1 - p = (1 + r)/2
    b = {k: pscale(padd(pscale(ppow(q, k - 1), (-1) ** k), ppow(p, k - 1)), Fraction(2, k))
         for k in range(3, ORDER + 3)}
    y = sconst(1)
    # y = 1 - S/2 - S^2/8 - ... = sqrt(1 - S), S = sum b_k z^(k-2) y^k; each
    # pass fixes one more power of z, so ORDER + 1 passes give them all
    for _ in range(ORDER + 1):
        S = [[Fraction(0)] for _ in range(ORDER + 1)]
        yk = smul(smul(y, y), y)
        for k in range(3, ORDER + 3):
            shift = k - 2
            for i in range(ORDER + 1 - shift):
                S[i + shift] = padd(S[i + shift], pmul(b[k], yk[i]))
            yk = smul(yk, y)
        # sqrt(1 - S) by its binomial series, S having no constant term
        root, term = sconst(1), sconst(1)
        coef = Fraction(1)
        for n in range(1, ORDER + 1):
            coef = coef * (Fraction(1, 2) - (n - 1)) / n
            term = smul(term, [[-c for c in s] for s in S])
            root = [padd(root[i], pscale(term[i], coef)) for i in range(ORDER + 1)]
        y = root
    return [y[j] for j in range(1, ORDER + 1)]


def show(cs):
    for j, c in enumerate(cs, 1):
        # c_j(r) = r^(j mod 2) * sum_i a_i r^(2i)
        odd = j % 2
        assert all(c[i] == 0 for i in range(len(c)) if i % 2 != odd), "parity"
        a = [c[i] for i in range(odd, len(c), 2)]
        while a and a[-1] == 0:
            a.pop()
        print("c_%d = %s(%s)" % (j, "r * " if odd else "",
                                 " + ".join("%r rr^%d" % (float(v), i) for i, v in enumerate(a))))


def measure_bern(cs, n, rnd, zmax):
    """The truncation error of the series, both in mpmath: the roundings of
    doubles near p = 1 would swamp |t| |z|^9 there."""
    import mpmath
    mpmath.mp.prec = 160
    worst = 0.0
    for _ in range(n):
        e = rnd.uniform(-40, -1) * math.log(2)
        p = mpmath.mpf(math.exp(e) if rnd.random() < 0.5 else 1 - math.exp(e))
        z = mpmath.mpf(rnd.uniform(0.01, zmax) * rnd.choice((-1, 1)))  # the side of p
        v = p * (1 - p)
        t = z * v
        d = t * t / (2 * v)
        r = 1 - 2 * p
        y = 1 + sum(sum(mpmath.mpf(c.numerator) / c.denominator * r ** i
                        for i, c in enumerate(cj)) * z ** j
                    for j, cj in enumerate(cs, 1))
        qs = p + t * y
        kl = lambda q: p * mpmath.log(p / q) + (1 - p) * mpmath.log((1 - p) / (1 - q)) - d  # noqa: E731
        # the root on the side of p, by bisection (Newton's iteration from
        # a far series can reach the root on the other side)
        lo, hi = (p, min(1, p + 3 * abs(t))) if z > 0 else (max(0, p - 3 * abs(t)), p)
        for _ in range(mpmath.mp.prec + 20):
            m = (lo + hi) / 2
            lo, hi = (lo, m) if (kl(m) > 0) == (z > 0) else (m, hi)
        q = (lo + hi) / 2
        worst = max(worst, float(abs(qs - q) / (abs(t) * abs(z) ** 9)))
    return worst


def near_one_coefficient(k, n):
    a = k if n > 1 else 1
    for j in range(1, n - 1):
        a *= k * n + j
    return a / math.factorial(n - 1)


def check_near_one_ratios(rnd):
    import mpmath
    worst = 0.0
    for _ in range(200):
        k = mpmath.mpf(10) ** rnd.uniform(-16, 16)
        a = [mpmath.mpf(1)] + [near_one_coefficient(k, n) for n in range(2, 402)]
        worst = max(worst, max(float(a[i + 1] / a[i] / (mpmath.e * (k + 1))) for i in range(400)))
    return worst


def measure_near_one(n, rnd):
    import mpmath
    mpmath.mp.prec = 160
    worst = 0.0
    for _ in range(n):
        e = rnd.uniform(-40, -0.01) * math.log(2)
        p = mpmath.mpf(math.exp(e) if rnd.random() < 0.5 else 1 - math.exp(e))
        k = p / (1 - p)
        # r0 so that rho = e (k + 1) r0 is log-uniform in (1e-3, 1), where
        # the bound a_9 r0^9 stays far above the working precision
        rho = mpmath.mpf(10) ** rnd.uniform(-3, -0.005)
        r0 = rho / (mpmath.e * (k + 1))
        H = -(p * mpmath.log(p) + (1 - p) * mpmath.log(1 - p))
        d = -mpmath.log(r0) * (1 - p) - H
        if d <= 0:
            continue
        r = sum(near_one_coefficient(k, j) * r0 ** j for j in range(1, 9))
        bound = near_one_coefficient(k, 9) * r0 ** 9 / (1 - rho)
        # the root above p, in r, by bisection: kl falls as r grows to 1 - p
        f = lambda r: p * mpmath.log(p / (1 - r)) + (1 - p) * mpmath.log((1 - p) / r) - d  # noqa: E731
        lo, hi = r0, 1 - p
        for _ in range(mpmath.mp.prec + 20):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if f(mid) > 0 else (lo, mid)
        exact = (lo + hi) / 2
        worst = max(worst, float(abs(r - exact) / bound))
    return worst


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--samples", type=int, default=20000)
    args = ap.parse_args()
    import random
    rnd = random.Random(1)
    cs = bern_coefficients()
    print("Bernoulli series coefficients, polynomials in rr = r^2:")
    show(cs)
    for zmax in (1.5, 3.0):
        print("series to c_8: max error / (|t| |z|^9) for |z| <= %g over %d samples: %.3g"
              % (zmax, args.samples, measure_bern(cs, args.samples, rnd, zmax)))
    print("near 1: largest a_{n+1}/a_n / (e (k + 1)): %.6f; error of the sum to a_8 as a share "
          "of its bound, largest over %d samples: %.6f"
          % (check_near_one_ratios(rnd), args.samples // 10, measure_near_one(args.samples // 10, rnd)))
