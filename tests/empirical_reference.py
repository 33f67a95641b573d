"""The empirical index from outside: the dual of max sum q V subject to
KL(p, q) <= d solved in mpmath, independent of the kernels' rescaled frame.

The maximizing q has weights p_i / (l - V_i) at the root l > top of the dual
equation log(sum p_i / (l - V_i)) + sum p_i log(l - V_i) = d (p normalised),
or, where an entry of zero probability holds a value M0 above top and the
left side at M0 is below d, the shape of the weights at M0 with the rest of
the mass on that entry.  The value is then sum q_i V_i, taken primal-side, so
that nothing of the kernel's formula for it is shared.  The working precision
grows with what the problem cancels: 50 digits beyond the budget's own digits
and the values' shift over their spread."""
import math

import mpmath

INF = float("inf")


def index(p, V, d, digits=50):
    """The optimal value, as an mpf, for a finite d > 0, some p_i > 0, finite
    values of positive probability that are not all equal."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    zero = [i for i in range(len(p)) if not p[i] > 0 and V[i] == V[i]]
    top_f = max(V[i] for i in pos)
    spread = top_f - min(V[i] for i in pos)
    M0_f = max((V[i] for i in zero), default=-INF)
    big = max(abs(top_f), abs(M0_f) if M0_f > top_f else 0.0)
    extra = max(0.0, -math.log10(d)) + max(0.0, math.log10(max(big, spread) / spread))
    with mpmath.workdps(digits + int(extra) + 10):
        P = mpmath.fsum(mpmath.mpf(p[i]) for i in pos)
        w = [mpmath.mpf(p[i]) / P for i in pos]
        top = mpmath.mpf(top_f)
        D = [top - mpmath.mpf(V[i]) for i in pos]
        S = mpmath.mpf(spread)
        dd = mpmath.mpf(d)

        def K(t):  # the divergence of the weights at l = top + S e^t
            e = mpmath.exp(t)
            a = [wi / (e + di / S) for wi, di in zip(w, D)]
            return mpmath.log(mpmath.fsum(a)) + mpmath.fsum(
                wi * mpmath.log(e + di / S) for wi, di in zip(w, D))

        def value(t, rest=None):
            e = S * mpmath.exp(t)
            a = [wi / (e + di) for wi, di in zip(w, D)]
            A = mpmath.fsum(a)
            ev = top - mpmath.fsum(ai * di for ai, di in zip(a, D)) / A
            if rest is None:
                return ev
            rb = mpmath.exp(K(t) - dd)
            return rb * ev + (1 - rb) * rest

        if M0_f > top_f:
            t0 = mpmath.log((mpmath.mpf(M0_f) - top) / S)
            if K(t0) < dd:
                return value(t0, mpmath.mpf(M0_f))
        # K falls in t from +inf (or log 1/P_top) to 0: bracket, then bisect
        # in t to the working precision (no derivative, no shared formula).
        hi = mpmath.mpf(1)
        while K(hi) > dd:
            hi = 2 * hi + 10
        lo = mpmath.mpf(-1)
        while K(lo) < dd:
            if lo < -1e7:  # the mass at top already: the value is top
                return top
            lo = 2 * lo - 10
        for _ in range(mpmath.mp.prec + 40):
            mid = (lo + hi) / 2
            if mid == lo or mid == hi:
                break
            if K(mid) > dd:
                lo = mid
            else:
                hi = mid
        return value((lo + hi) / 2)
