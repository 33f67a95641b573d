"""KL-constrained maximization from outside: the dual of
max sum q V subject to KL(p, q) <= d solved in mpmath, independent of the
kernels' rescaled frame, for the empirical index and the maximizer's weights.

The maximizing q has weights p_i / (l - V_i) at the root l > top of the dual
equation log(sum p_i / (l - V_i)) + sum p_i log(l - V_i) = d (p normalised),
or, where an entry of zero probability holds a value M0 above top and the
left side at M0 is below d, the shape of the weights at M0 with the rest of
the mass on that entry.  The value is then sum q_i V_i, taken primal-side, so
that nothing of the kernel's formula for it is shared.  The root is found by
mpmath's Illinois method on the divergence as a function of t, l = top + S e^t,
at a working precision that grows with what the problem cancels: 50 digits
beyond the budget's own digits and the values' shift over their spread."""
import math

import mpmath

INF = float("inf")


def solve(p, V, d, digits=50):
    """(value, q) as mpf, for 0 < d < inf, some p_i > 0, finite values of
    positive probability (zero-probability entries above them allowed) that
    are not all equal, or all equal below such an entry."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    zero = [i for i in range(len(p)) if not p[i] > 0 and V[i] == V[i]]
    top_f = max(V[i] for i in pos)
    spread = top_f - min(V[i] for i in pos)
    M0_f = max((V[i] for i in zero), default=-INF)
    j = next((i for i in zero if V[i] == M0_f), None)
    big = max(abs(top_f), abs(M0_f) if M0_f > top_f else 0.0, abs(min(V[i] for i in pos)))
    if spread == 0:  # the weights are p at every point: f(M0) = -d
        assert M0_f > top_f
        with mpmath.workdps(digits):
            P = mpmath.fsum(mpmath.mpf(p[i]) for i in pos)
            rb = mpmath.exp(-mpmath.mpf(d))
            q = [mpmath.mpf(p[i]) / P * rb if p[i] > 0 else 0 for i in range(len(p))]
            q[j] = 1 - rb
            return rb * top_f + (1 - rb) * mpmath.mpf(M0_f), q
    extra = max(0.0, -math.log10(d)) + max(0.0, math.log10(max(big, spread) / spread))
    with mpmath.workdps(digits + int(extra) + 10):
        P = mpmath.fsum(mpmath.mpf(p[i]) for i in pos)
        w = [mpmath.mpf(p[i]) / P for i in pos]
        top = mpmath.mpf(top_f)
        S = mpmath.mpf(spread)
        D = [(top - mpmath.mpf(V[i])) / S for i in pos]
        dd = mpmath.mpf(d)

        def K(t):  # the divergence of the weights at l = top + S e^t
            e = mpmath.exp(t)
            return mpmath.log(mpmath.fsum(wi / (e + di) for wi, di in zip(w, D))) + \
                mpmath.fsum(wi * mpmath.log(e + di) for wi, di in zip(w, D))

        def answer(t, rest=None):
            e = mpmath.exp(t)
            a = [wi / (e + di) for wi, di in zip(w, D)]
            A = mpmath.fsum(a)
            q = [0] * len(p)
            for i, ai in zip(pos, a):
                q[i] = ai / A
            value = top - S * mpmath.fsum(ai * di for ai, di in zip(a, D)) / A
            if rest is None:
                return value, q
            rb = mpmath.exp(K(t) - dd)
            q = [qi * rb for qi in q]
            q[j] = 1 - rb
            return rb * value + (1 - rb) * rest, q

        if M0_f > top_f:
            t0 = mpmath.log((mpmath.mpf(M0_f) - top) / S)
            if K(t0) < dd:
                return answer(t0, mpmath.mpf(M0_f))
        # K falls in t from +inf (or log 1/P_top) to 0: a bracket, then Illinois
        hi = mpmath.mpf(1)
        while K(hi) > dd:
            hi = 2 * hi + 10
        lo = mpmath.mpf(-1)
        while K(lo) < dd:
            lo = 2 * lo - 10
            if lo < -1e60:  # x below anything a double shows: all at top
                return answer(lo)
        t = mpmath.findroot(lambda t: K(t) - dd, (lo, hi), solver="illinois", maxsteps=500,
                            tol=mpmath.mpf(10) ** (-(mpmath.mp.dps - 5)), verify=False)
        return answer(t)


def index(p, V, d):
    return solve(p, V, d)[0]
