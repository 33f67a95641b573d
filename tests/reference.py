"""An independent reference: it must share no code with what it checks, and
reads nothing from the kernels but the named constants of their brackets.

The algorithms step by step in plain Python floats, one rounded operation at
a time, with correctly rounded log and exp: a model that the kernels must
match bit for bit wherever its searches end.  IEEE results replace the
exceptions that Python's float operations raise."""
import math

from mpmath.libmp import from_float, mpf_exp, mpf_log, normalize, round_nearest, to_float

from cases import BIG as MAX, INF, MIN_NORMAL, NAN, kernel_constant

EPS = 1e-15
ONE_MINUS_EPS = 1.0 - EPS


def nearest_double(t):
    """The double nearest the mpf t (a libmp tuple), subnormals and overflow
    included: t rounded once, to the bits that a double has at its size."""
    sign, man, exp, bc = t
    if not man:
        return 0.0
    top = exp + bc - 1                      # 2^top <= |t| < 2^(top + 1)
    if top >= 1024:
        return -INF if sign else INF
    bits = 53 if top >= -1022 else 53 - (-1022 - top)
    if bits <= 0:                           # below 2^-1074: 0 or 2^-1074
        above_half = top == -1075 and man != 1 << (bc - 1)
        v = 2.0 ** -1074 if above_half else 0.0
        return -v if sign else v
    r = normalize(sign, man, exp, bc, bits, round_nearest)
    if r[2] + r[3] - 1 >= 1024:
        return -INF if sign else INF
    return to_float(r)


def correctly_rounded(platform, accurate, v):
    """The double nearest f(v): the platform's f(v) where f(v) at 90 bits
    rounds to it and lies clear, by far more than its own error (a unit or
    two of its last bit), of the midpoint between doubles; else f(v) at 200
    bits rounded to nearest (the hardest doubles of log and exp lie about
    2^-118 of their size from a midpoint).  The exact value at a double other
    than exp(0) and log(1) is transcendental, so it is never a midpoint."""
    y = platform(v)
    if 2.0 ** -1000 < abs(y) < 2.0 ** 1000:
        sign, man, exp, bc = accurate(from_float(v), 90, round_nearest)
        d = bc - 53                          # the bits that rounding to a double drops
        if d >= 8:
            frac, half = man & ((1 << d) - 1), 1 << (d - 1)
            if abs(frac - half) > 16:
                r = math.ldexp((man >> d) + (frac > half), exp + d)
                if (-r if sign else r) == y:
                    return y
    return nearest_double(accurate(from_float(v), 200, round_nearest))


def log(v):
    if v != v:
        return v
    if v > 0:
        if v == INF:
            return INF
        return correctly_rounded(math.log, mpf_log, v) if v != 1.0 else 0.0
    return -INF if v == 0 else NAN


def exp(v):
    if v != v:
        return v
    if v > 710.0:
        return INF
    if v < -746.0:
        return 0.0
    if v == 0:
        return 1.0

    def platform(x):
        try:
            return math.exp(x)
        except OverflowError:
            return INF
    return correctly_rounded(platform, mpf_exp, v)


def sqrt(v):
    return math.sqrt(v) if (v != v or v >= 0) else NAN


def div(a, b):
    try:
        return a / b
    except ZeroDivisionError:
        if a != a or a == 0:
            return NAN
        neg = (a < 0) != (math.copysign(1.0, b) < 0)
        return -INF if neg else INF


def clamp_prob(v):
    if v < ONE_MINUS_EPS:
        return v if v > EPS else EPS
    return ONE_MINUS_EPS


def clamp_low(v):
    return v if v > EPS else EPS


def klBern(p, q):
    p = clamp_prob(p)
    q = clamp_prob(q)
    t1 = log(p / q)
    t2 = log((1.0 - p) / (1.0 - q))
    return p * t1 + (1.0 - p) * t2


def klBin(p, q, n):
    return klBern(p, q) * float(n)


def klPoisson(x, y):
    x = clamp_low(x)
    y = clamp_low(y)
    return x * log(div(x, y)) + (y - x)


def klExp(x, y):
    x = clamp_low(x)
    y = clamp_low(y)
    r = div(x, y)
    return (r - 1.0) - log(r)


def klGamma(x, y, a):
    return klExp(x, y) * a


def klGauss(x, y, sig2):
    t = x - y
    return div(t * t, sig2 + sig2)


class Endless(Exception):
    """The search as written would not have ended within the cap."""


def klucb(x, d, f, l, u, precision, cap=5000):
    n = 0
    # ends by the width test or after cap passes
    while u - l > precision:
        n += 1
        if n > cap:
            raise Endless()
        m = (l + u) * 0.5
        if f(x, m) > d:
            u = m
        else:
            l = m
    return (l + u) * 0.5


def klucbGauss(x, d, sig2):
    return x + sqrt(d * (sig2 + sig2))


# The search brackets, formulas written here as the model's own; their
# constants are the kernels', read by name.
BERN_SIG2 = kernel_constant("bern_sig2")          # the Gaussian index above Pinsker's
BERN_CAP = kernel_constant("bern_cap")            # the largest probability
EXP_LOWER_SWITCH = kernel_constant("exp_lower_switch")
EXP_UPPER_SWITCH = kernel_constant("exp_upper_switch")
TWO_THIRDS = kernel_constant("two_thirds")
FOUR_NINTHS = kernel_constant("four_ninths")
LCB_BERN_SIG2 = kernel_constant("lcb_bern_sig2")  # Pinsker's bound below x


def isfinite(v):
    return v - v == 0.0


# An upper end that overflows where the index is a finite double: the largest
# double where the divergence there is above d, else +inf.
def finite_upper(f, x, d):
    return MAX if f(x, MAX) > d else INF


def bern_bracket(x, d):
    g = klucbGauss(x, d, BERN_SIG2)
    return x, (g if g < BERN_CAP else BERN_CAP)


def poisson_bracket(x, d):
    hi = (x + d) + sqrt((x + x) * d + d * d)
    if not isfinite(hi) and x >= 0 and d >= 0:
        if d == 0 or d == INF:  # x, and +inf
            hi = x if d == 0 else d
        elif isfinite(x):  # d * d overflowed: d sqrt(1 + 2x/d) for the square root
            hi = (x + d) + d * sqrt(1.0 + div(x + x, d))
            if not isfinite(hi):
                hi = finite_upper(klPoisson, x, d)
    return x, hi


def exp_bracket(x, d):
    # the divergence sees a mean in (0, 1e-15) as 1e-15: the ends of that
    # mean, where a search runs (d > 0)
    if 0 < x < EPS and d > 0:
        x = EPS
    if d < EXP_LOWER_SWITCH:
        lo = x * exp(d)
    elif d == INF:
        # the limit of the square-root form, whose value is x / NaN: +inf for
        # x >= 0, -inf for x < 0
        lo = -INF if x < 0 else (INF if x >= 0 else x)
    else:
        lo = div(x, (1.0 + d) - sqrt(d * d + 2.0 * d))
    if d < EXP_UPPER_SWITCH:
        hi = div(x, (1.0 + TWO_THIRDS * d) - sqrt(FOUR_NINTHS * d * d + 2.0 * d))
    else:
        hi = x * exp(d + 1.0)
    if not isfinite(hi) and x >= 0 and d >= 0:
        if d == INF:
            hi = d
        elif isfinite(x):
            hi = finite_upper(klExp, x, d)
    return lo, hi


def bisection_index(search, divergence, bracket):
    """The index that runs search for the divergence over the bracket of x
    and d; the three parts stay readable on it, for tests that count calls."""
    def f(x, d, precision):
        lo, hi = bracket(x, d)
        return search(x, d, divergence, lo, hi, precision)
    f.search, f.divergence, f.bracket = search, divergence, bracket
    return f


klucbBern = bisection_index(klucb, klBern, bern_bracket)
klucbPoisson = bisection_index(klucb, klPoisson, poisson_bracket)
klucbExp = bisection_index(klucb, klExp, exp_bracket)


# The lower indexes: the smallest q <= x whose divergence from x is at most
# d, by the direct search downwards (not mirrored), which stops where a
# midpoint is an end; a zero result is always +0.

def midpoint(l, u):
    """(l + u) * 0.5, halved first where the sum of two finite ends overflows."""
    s = l + u
    if abs(s) == INF and abs(l) < INF and abs(u) < INF:
        return l * 0.5 + u * 0.5
    return s * 0.5


def lower_search(x, d, f, l, u, precision, cap=5000):
    n = 0
    # ends by the width test, by a midpoint that is an end, or after cap passes
    while u - l > precision:
        m = midpoint(l, u)
        if m == l or m == u:
            return m + 0.0
        n += 1
        if n > cap:
            raise Endless()
        if f(x, m) > d:
            l = m
        else:
            u = m
    return midpoint(l, u) + 0.0


def at_least_zero(v):
    return v if v > 0.0 else 0.0


# The lower brackets take the square root as an argument, so that the same
# formulas evaluate in exact arithmetic (mpmath) as well as in doubles.
def lcb_bern_bracket(x, d, sqrt=sqrt):
    return at_least_zero(x - sqrt(d * (LCB_BERN_SIG2 + LCB_BERN_SIG2))), x


def lcb_poisson_bracket(x, d, sqrt=sqrt):
    return at_least_zero(x - sqrt((x + x) * d)), x


def lcb_exp_bracket(x, d, sqrt=sqrt):
    def root(k):  # sqrt(d^2 + k d), as d sqrt(1 + k/d) where d * d overflows and x > 0
        s = d * d + k * d
        if s == INF and x > 0 and 0 < d < INF:
            return d * sqrt(1.0 + k / d)
        return sqrt(s)
    lo = div(x, (1.0 + d) + root(2.0))
    hi = div(x, 1.0 + (d + root(8.0)) * 0.5)
    return lo, hi


def kllcbGauss(x, d, sig2):
    return x - sqrt(d * (sig2 + sig2))


kllcbBern = bisection_index(lower_search, klBern, lcb_bern_bracket)
kllcbPoisson = bisection_index(lower_search, klPoisson, lcb_poisson_bracket)
kllcbExp = bisection_index(lower_search, klExp, lcb_exp_bracket)
kllcbGamma = bisection_index(lower_search, lambda x, y: klGamma(x, y, 1.0), lcb_exp_bracket)


# maxEV: the dual function, Newton's iteration on it, and the maximizer where
# it keeps that iteration's answer.

def dual(p, V, klMax, l):
    u = 0.0
    y = 0.0
    for pi, vi in zip(p, V):
        if pi > 0:
            t = l - vi
            u += div(pi, t)
            y += pi * log(t)
    return (log(u) - klMax) + y, u


TOLERANCE = 1e-4        # on |f|, where Newton's iteration ends
SQUARES = 2.0 ** 512    # beyond this distance (l - V_i)^2 overflows
NEWTON_PASSES = 100     # the maximizer's passes of Newton before it hands over


def newton(p, V, klMax, mV, cap):
    """The plain Newton iteration on the dual from mV + 0.1, a step that
    lands below mV replaced by the midpoint of the previous point and mV
    (halved from the point itself where that too rounds below mV).  Returns
    (l, passes, how), how naming the way it ended:
      "tolerance"  |f| <= 1e-4 at l;
      "nan"        f is NaN at l;
      "cap"        cap passes ran;
      "squares"    l is 2^512 or more above the least value of positive
                   probability, where the derivative loses that entry;
      "unchanged"  a pass would give l back;
      "2-cycle"    a pass would give back the point before l."""
    lo = min([v for pi, v in zip(p, V) if pi > 0] or [INF])
    l = before = mV + 0.1
    f, u = dual(p, V, klMax, l)
    n = 0
    # every pass counts towards cap
    while True:
        if not abs(f) > TOLERANCE:
            return l, n, ("tolerance" if f == f else "nan")
        if n == cap:
            return l, n, "cap"
        if not l - lo < SQUARES:
            return l, n, "squares"
        yp = 0.0
        for pi, vi in zip(p, V):
            if pi != 0:
                yp += div(pi, (l - vi) * (l - vi))
        step = div(f, u - div(yp, u))
        nxt = l - step
        if mV > nxt:
            nxt = ((nxt + step) + mV) * 0.5
            if mV > nxt:
                nxt = (l + mV) * 0.5
        if nxt == l:
            return l, n, "unchanged"
        if nxt == before:
            return l, n, "2-cycle"
        before, l = l, nxt
        n += 1
        f, u = dual(p, V, klMax, l)


def reseqp(p, V, klMax, mV, cap=5000):
    """The point where the plain Newton iteration ends by its tolerance (or
    at a NaN), and its number of passes.  Raises Endless where it would not
    end so, within cap passes."""
    l, n, how = newton(p, V, klMax, mV, cap)
    if how not in ("tolerance", "nan"):
        raise Endless()
    return l, n


class Handed(Exception):
    """The kernel does not keep the plain iteration's answer here: the iteration
    does not end by its tolerance test within 100 passes, its weights overflow
    or fall below the normal doubles, or the values are spread by less than
    1e-8 but not equal.
    The bracketing solver that answers instead is checked against the
    mathematics, not against this model."""


def maxEV(p, V, klMax):
    """The maximizer where it keeps the plain iteration, for a budget and
    positive values that are numbers: raises Handed where it does not."""
    size = len(p)
    Uq = [0.0] * size
    pos = [i for i in range(size) if p[i] > 0]
    assert pos and klMax == klMax and all(V[i] == V[i] for i in pos)
    if klMax < 0 or klMax == INF:
        raise Handed()
    M = [None, None]   # set by the first value that is a number
    m = INF
    j = 0
    for i in range(size):
        k = 1 if p[i] > 0 else 0
        if V[i] == V[i] and (M[k] is None or V[i] > M[k]):
            M[k] = V[i]
            if k == 0:
                j = i
        if p[i] > 0 and V[i] < m:
            m = V[i]
    if M[0] is not None and M[0] > M[1]:
        f, u = dual(p, V, klMax, M[0])
        if not (-INF < f < INF and 0 < u < INF):
            raise Handed()
        if f < 0:
            rb = exp(f)
            s = 0.0
            for i in pos:
                Uq[i] = div(p[i], M[0] - V[i])
                s += Uq[i]
            if not MIN_NORMAL <= div(rb, s) < INF:
                raise Handed()
            for i in pos:
                Uq[i] = div(rb, s) * Uq[i]
                if not Uq[i] >= MIN_NORMAL:
                    raise Handed()
            Uq[j] = 1.0 - rb
            return Uq
    if M[1] - m == 0:   # p normalised, by its largest entry first
        pmax = max(p)
        w = [p[i] / pmax if p[i] > 0 else 0.0 for i in range(size)]
        t = 0.0
        for v in w:
            t += v
        return [v / t for v in w]
    if M[1] - m < 1e-8 or not M[1] - m < INF or not (M[1] + 0.1) - m < SQUARES:
        raise Handed()
    l, n, how = newton(p, V, klMax, M[1], NEWTON_PASSES)
    if how != "tolerance":
        raise Handed()
    s = 0.0
    for i in pos:
        Uq[i] = div(p[i], l - V[i])
        s += Uq[i]
    if not 0 < s < INF:
        raise Handed()
    for i in pos:
        Uq[i] = div(Uq[i], s)
        if not Uq[i] >= MIN_NORMAL:
            raise Handed()
    return Uq
