"""The algorithms step by step in plain Python floats, one rounded operation at
a time, with the platform's log and exp: a model that the kernels must match
bit for bit wherever its searches end.  IEEE results replace the exceptions
that Python's float operations raise."""
import math

from cases import BIG as MAX, INF, MIN_NORMAL, NAN

EPS = 1e-15
ONE_MINUS_EPS = 1.0 - EPS


def log(v):
    if v != v or v > 0:
        return math.log(v)
    return -INF if v == 0 else NAN


def exp(v):
    try:
        return math.exp(v)
    except OverflowError:
        return INF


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


def isfinite(v):
    return v - v == 0.0


# An upper end that overflows where the index is a finite double: the largest
# double where the divergence there is above d, else +inf.
def finite_upper(f, x, d):
    return MAX if f(x, MAX) > d else INF


def klucbPoisson(x, d, precision):
    upperbound = (x + d) + sqrt((x + x) * d + d * d)
    if not isfinite(upperbound) and x >= 0 and d >= 0:
        if d == 0 or d == INF:  # x, and +inf
            upperbound = x if d == 0 else d
        elif isfinite(x):  # d * d overflowed: d sqrt(1 + 2x/d) for the square root
            upperbound = (x + d) + d * sqrt(1.0 + div(x + x, d))
            if not isfinite(upperbound):
                upperbound = finite_upper(klPoisson, x, d)
    return klucb(x, d, klPoisson, x, upperbound, precision)


def klucbBern(x, d, precision):
    g = klucbGauss(x, d, 1.0)
    upperbound = g if g < 1.0 else 1.0
    return klucb(x, d, klBern, x, upperbound, precision)


# The brackets' constants are copied here on purpose, not read from the
# kernels' header: the model must not share code with what it checks.
def exp_bracket(x, d):
    if d < 1.61:
        lo = x * exp(d)
    elif d == INF:
        # the limit of the square-root form, whose value is x / NaN: +inf for
        # x >= 0, -inf for x < 0
        lo = -INF if x < 0 else (INF if x >= 0 else x)
    else:
        lo = div(x, (1.0 + d) - sqrt(d * d + 2.0 * d))
    if d < 0.77:
        hi = div(x, (1.0 + 0.6666666666666666 * d) - sqrt(0.4444444444444444 * d * d + 2.0 * d))
    else:
        hi = x * exp(d + 1.0)
    if not isfinite(hi) and x >= 0 and d >= 0:
        if d == INF:
            hi = d
        elif isfinite(x):
            hi = finite_upper(klExp, x, d)
    return lo, hi


def klucbExp(x, d, precision):
    lo, hi = exp_bracket(x, d)
    return klucb(x, d, klExp, lo, hi, precision)


def dual(p, V, klMax, l):
    u = 0.0
    y = 0.0
    for pi, vi in zip(p, V):
        if pi > 0:
            t = l - vi
            u += div(pi, t)
            y += pi * log(t)
    return (log(u) - klMax) + y, u


def reseqp(p, V, klMax, mV, cap=5000):
    """The plain Newton iteration: returns (l, number of Newton passes).
    Raises Endless after cap passes."""
    l = mV + 0.1
    f, u = dual(p, V, klMax, l)
    n = 0
    while abs(f) > 1e-4:
        n += 1
        if n > cap:
            raise Endless()
        yp = 0.0
        for pi, vi in zip(p, V):
            t = l - vi
            yp += div(pi, t * t)
        step = div(f, u - div(yp, u))
        l = l - step
        if mV > l:
            l = ((l + step) + mV) * 0.5
        f, u = dual(p, V, klMax, l)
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
    if M[1] - m < 1e-8 or not M[1] - m < INF or not (M[1] + 0.1) - m < 2.0 ** 512:
        raise Handed()
    try:
        l, n = reseqp(p, V, klMax, M[1], cap=100)
    except Endless:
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
