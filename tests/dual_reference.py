"""The maximization of an expected value within a budget on the KL divergence,
solved from the mathematics in mpmath: the one independent reference of the
tests for maxEV's weights and for the empirical index klucbEmp.  It shares no
code with the kernels nor with the step-by-step model of the literal iteration
(reference.py), and must not: it is what both are checked against.

The problem: maximize sum q_i V_i over distributions q with
KL(w, q) = sum w_i log(w_i / q_i) <= d, where w is p normalised over its
positive entries (p_i > 0; zero, negative and NaN entries are entries of zero
probability, which q may still weigh), so that counts and proportions serve
as probabilities do.

The optimality conditions give three outcomes:
- interior: q_i = w_i / ((l - V_i) u(l)) with u(l) = sum w_i / (l - V_i), at
  the root l > top (the largest value of positive probability) of
  K(l) = log u(l) + sum w_i log(l - V_i) = d.  K(l) is the divergence of
  those weights from w; it falls strictly from +inf at top to 0 at +inf
  (values not all equal), so the root is unique for every 0 < d < inf;
- zero-entry: an entry of zero probability holds M0 > top and K(M0) < d;
  then the positive entries keep the shape of the weights at M0 and the total
  rb = exp(K(M0) - d), and the first entry holding M0 takes 1 - rb;
- the rest: values of positive probability all equal (q = w, or with such an
  entry the zero-entry outcome with rb = e^-d), d <= 0 (q = w: at d = 0 the
  only feasible q, below 0 none is and w is the nearest), d = inf (all the
  mass on the largest value, in proportion to w).

Entries of equal value enter every sum through their total share only, so
they are merged first (exact in the mathematics) and their weights split in
proportion to w at the end.

The root is sought in t = log(l - top).  With s = l - top, D_i = top - V_i,
x_i = D_i / s and z_i = x_i / (1 + x_i),
  K = log U + sum w_i log1p(x_i),  U = sum w_i / (1 + x_i) = 1 - sum w_i z_i,
  dK/dt = -Var_w(z) / U,
every sum over terms of one sign, so that each is exact to the working
precision at every scale, and the only cancellation is that of log U <= 0
against the rest, |log U| / d, which the precision covers.  Two bounds on
t enclose the root (proved where they are computed), and a safeguarded
Newton iteration narrows the bracket to 2^-bits in t: the bracket at least
halves every three evaluations, so it ends within a count fixed by the
bracket's width.  The working precision grows with the magnitude of t (a
tiny share below the top puts the root at t of about -d / share), with the
cancellation and with the digits asked for."""
import math
from collections import namedtuple

import mpmath
from mpmath import mpf

DIGITS = 50

Answer = namedtuple("Answer", "q value outcome l s t cond slack bits")
Answer.__doc__ = """The optimum:
q        the weights, an mpf per entry (0 for entries that get none);
value    the optimal expected value sum q_i V_i (the empirical index);
outcome  'interior', 'zero-entry', 'flat', 'flat zero-entry', 'zero budget',
         'infeasible' (d < 0: q = w) or 'infinite budget';
l, s, t  the root l of the dual, s = l - top, t = log s (interior), the
         point M0 for the zero-entry outcome (t None), else None;
cond     (|log U| + sum w log1p(x)) / |dK/dt| at the root: how far in t a
         relative error of the dual's terms moves it (at M0: the terms' size,
         by which a relative error moves rb), 0 where nothing is solved;
slack    per entry, the relative change of its weight that a relative error
         of one unit of rounding (2^-52) in the dual's terms makes: through
         the root, |d log q_i / dt| eps cond, or through rb at M0 (a float,
         0 where nothing is solved);
bits     the working precision of the solve."""

EPS = 2.0 ** -52


class Problem(object):
    """p, V taken apart: the positive entries merged by value into groups of
    share W_g at offset D_g = top - V_g, and the zero-probability entry of the
    largest value above top, if any (index j, value M0)."""

    def __init__(self, p, V):
        if len(p) != len(V):
            raise ValueError("p and V differ in length")
        pos = [i for i in range(len(p)) if p[i] > 0]
        if not pos:
            raise ValueError("no entry of positive probability")
        if any(not math.isfinite(p[i]) for i in pos):
            raise ValueError("an infinite probability")
        if any(not math.isfinite(V[i]) for i in pos):
            raise ValueError("a value of positive probability that is not finite")
        self.n, self.pos = len(p), pos
        self.p = [mpf(p[i]) for i in range(len(p))]   # exact: doubles convert exactly
        self.V = list(V)
        self.top = max(V[i] for i in pos)
        self.bottom = min(V[i] for i in pos)
        zero = [i for i in range(len(p)) if not p[i] > 0 and V[i] == V[i]]
        self.M0 = max((V[i] for i in zero), default=-math.inf)
        if self.M0 == math.inf:
            raise ValueError("an infinite value of zero probability")
        self.j = next((i for i in zero if V[i] == self.M0), None)
        # the groups, the largest value first: equal values (0.0 and -0.0
        # among them) share a key
        groups = {}
        for i in pos:
            groups.setdefault(V[i], []).append(i)
        self.members = sorted(groups.values(), key=lambda m: -V[m[0]])

    def setup(self):
        """Shares and offsets at the current working precision."""
        P = mpmath.fsum(self.p[i] for i in self.pos)
        self.P = P
        top = mpf(self.top)
        self.G = []   # (W_g, D_g) with D_g >= 0, the top group first
        for members in self.members:
            W = mpmath.fsum(self.p[i] for i in members) / P
            self.G.append((W, top - mpf(self.V[members[0]])))
        self.W_top = self.G[0][0]
        self.B = mpmath.fsum(W for W, D in self.G[1:])   # the share below top


def terms(G, s):
    """At l = top + s: (K, dK/dt, U, Z, A, C) with A = log U and C the sum of
    w log1p(x), each sum over terms of one sign."""
    U = Z = C = mpf(0)
    zs = []
    for W, D in G:
        if D == 0:
            U += W
            zs.append((W, mpf(0)))
            continue
        z = D / (D + s)
        U += W * (s / (D + s))
        Z += W * z
        C += W * mpmath.log1p(D / s)
        zs.append((W, z))
    A = mpmath.log(U) if U < 0.5 else mpmath.log1p(-Z)
    var = mpmath.fsum(W * (z - Z) ** 2 for W, z in zs)
    return A + C, -var / U, U, Z, A, C


def bracket(pr, d):
    """(lo, hi) in t with K(lo) >= d >= K(hi).
    hi: q_i / w_i >= s / (D_i + s) >= s / (Dmax + s), so
        K <= log(1 + Dmax / s) <= Dmax / s, which is d at s = Dmax / d.
    lo: the top's share W and the rest's B, Dmin the least positive offset.
        The coarsening to {top, below} lowers the divergence (log-sum
        inequality), and the mass below is at most B s / (W Dmin), so
        K >= W log W + B log(B / Q_below) >= W log W + B (log W + log Dmin - t),
        which is d at t = log W + log Dmin + (W log W - d) / B."""
    Dmax = max(D for W, D in pr.G)
    Dmin = min(D for W, D in pr.G if D > 0)
    W, B = pr.W_top, pr.B
    hi = mpmath.log(Dmax) - mpmath.log(d)
    lo = mpmath.log(W) + mpmath.log(Dmin) + (W * mpmath.log(W) - d) / B
    return lo, hi


def root(pr, d, lo, hi, tol):
    """The root of K(t) = d in [lo, hi] to within tol, by Newton's steps kept
    inside the bracket.  A step that lands within tol of the root is pushed a
    quarter of tol on, so that it crosses and closes the bracket.  Every third
    evaluation that finds the bracket not halved since the last halving is a
    bisection, so the bracket at least halves every three evaluations: the
    loop ends within 3 (log2((hi - lo) / tol) + 2) evaluations."""
    G = pr.G
    # start: the small-budget asymptote s^2 = Var_w(D) / (2 d), inside the bracket
    mean = mpmath.fsum(W * D for W, D in G)
    var = mpmath.fsum(W * (D - mean) ** 2 for W, D in G)
    t = (mpmath.log(var) - mpmath.log(2 * d)) / 2 if var > 0 else (lo + hi) / 2
    t = min(max(t, lo), hi)
    width = mark = hi - lo
    stale = 0
    cap = 3 * (int(mpmath.log(max(width / tol, 2), 2)) + 2)
    for _ in range(cap):
        K, dK, U, Z, A, C = terms(G, mpmath.exp(t))
        f = K - d
        if f > 0:
            lo = t
        elif f < 0:
            hi = t
        else:
            return t
        width = hi - lo
        if width <= tol:
            break
        if width <= mark / 2:
            mark, stale = width, 0
        else:
            stale += 1
        nxt = None
        if stale < 2 and dK < 0:
            step = -f / dK
            nxt = t + step + mpmath.sign(step) * tol / 4
            if not lo < nxt < hi:
                nxt = None
        t = (lo + hi) / 2 if nxt is None else nxt
    else:
        raise AssertionError("the root search did not end within its bound")
    return (lo + hi) / 2


def _weights(pr, factor):
    """q_i = share of the entry in its group times factor(g) for the group."""
    q = [mpf(0)] * pr.n
    for g, members in enumerate(pr.members):
        f = factor(g)
        for i in members:
            q[i] = pr.p[i] / pr.P * f
    return q


def _bits(digits):
    return int(math.ceil(digits * math.log2(10))) + 16


def solve(p, V, d, digits=DIGITS):
    """The optimum (an Answer) for p with a positive entry and finite values
    of positive probability, any d but NaN.  Raises ValueError outside."""
    if d != d:
        raise ValueError("a NaN budget")
    pr = Problem(p, V)
    target = _bits(digits)
    flat = len(pr.members) == 1
    above = pr.M0 > pr.top
    with mpmath.workprec(target + 32):
        pr.setup()
        if d == math.inf:
            if above:
                q = [mpf(0)] * pr.n
                q[pr.j] = mpf(1)
                return Answer(q, mpf(pr.M0), "infinite budget", None, None, None, 0, [0.0] * pr.n,
                              target + 32)
            W = pr.W_top
            return Answer(_weights(pr, lambda g: 1 / W if g == 0 else mpf(0)), mpf(pr.top),
                          "infinite budget", None, None, None, 0, [0.0] * pr.n, target + 32)
        if d <= 0 or (flat and not above):
            q = _weights(pr, lambda g: mpf(1))
            value = mpmath.fsum(qi * mpf(pr.V[i]) for i, qi in enumerate(q) if qi)
            outcome = "flat" if d > 0 else "zero budget" if d == 0 else "infeasible"
            return Answer(q, value, outcome, None, None, None, 0, [0.0] * pr.n, target + 32)
        if flat:   # below an entry of zero probability: rb = e^-d
            dd = mpf(d)
            rb = mpmath.exp(-dd)
            q = _weights(pr, lambda g: rb)
            q[pr.j] = -mpmath.expm1(-dd)
            s0 = mpf(pr.M0) - mpf(pr.top)
            slack = [EPS * d if p[i] > 0 else 0.0 for i in range(pr.n)]
            slack[pr.j] = EPS * d * float(rb / q[pr.j])
            return Answer(q, mpf(pr.M0) - rb * s0, "flat zero-entry", mpf(pr.M0), s0, None,
                          0, slack, target + 32)
        lo, hi = bracket(pr, mpf(d))
    # the working precision: the digits asked for, the magnitude of t, and
    # the cancellation of log U against the rest, |log U| <= -log W_top
    # (U >= W_top); the last bounded a priori by 128 bits and checked after
    with mpmath.workprec(target + 32):
        span = int(mpmath.log(1 + max(abs(lo), abs(hi)), 2))
        cancel = float(mpmath.log(1 + -mpmath.log(pr.W_top) / d, 2))
    base = target + 32 + span
    bits = base + int(min(cancel, 128))
    while True:
        with mpmath.workprec(bits):
            pr.setup()
            dd = mpf(d)
            G = pr.G
            lo, hi = bracket(pr, dd)
            answer = None
            if above:
                s0 = mpf(pr.M0) - mpf(pr.top)
                K, dK, U, Z, A, C = terms(G, s0)
                if K < dd:
                    rb = mpmath.exp(K - dd)
                    q = _weights(pr, lambda g: rb * (s0 / (G[g][1] + s0)) / U)
                    q[pr.j] = -mpmath.expm1(K - dd)
                    # rb = exp(K - d) moves by the error of K - d
                    err = EPS * float(abs(A) + C + abs(K - dd))
                    slack = [err if p[i] > 0 else 0.0 for i in range(pr.n)]
                    slack[pr.j] = err * float(rb / q[pr.j])
                    answer = Answer(q, mpf(pr.M0) - rb * s0 / U, "zero-entry", mpf(pr.M0), s0,
                                    None, float(abs(A) + C), slack, bits)
                else:   # K falls: the root lies at or beyond M0
                    lo = max(lo, mpmath.log(s0))
            if answer is None:
                t = root(pr, dd, lo, hi, mpf(2) ** -target)
                s = mpmath.exp(t)
                K, dK, U, Z, A, C = terms(G, s)
                q = _weights(pr, lambda g: (s / (G[g][1] + s)) / U)
                cond = (abs(A) + C) / abs(dK) if dK else mpf("inf")
                # d log q_i / dt = z_i - (dU/dt) / U, dU/dt = sum w z (1 - z)
                dU = mpmath.fsum(W * (D / (D + s)) * (s / (D + s)) for W, D in G) / U
                slack = [0.0] * pr.n
                for g, members in enumerate(pr.members):
                    D = G[g][1]
                    e = float(EPS * cond * abs(D / (D + s) - dU))
                    for i in members:
                        slack[i] = e
                answer = Answer(q, mpf(pr.top) - s * Z / U, "interior", mpf(pr.top) + s, s, t,
                                float(cond), slack, bits)
            need = base + float(mpmath.log(1 + abs(A) / dd, 2))
        if need <= bits:
            return answer
        bits = int(need) + 32


def index(p, V, d, digits=DIGITS):
    """The empirical index, the optimal value max sum q_i V_i."""
    return solve(p, V, d, digits).value


def divergence(p, q, digits=DIGITS + 10):
    """KL(w, q) of the doubles q from p normalised over its positive entries,
    exact to the digits asked for (inf where a positive entry has q_i <= 0)."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    if any(not q[i] > 0 for i in pos):
        return mpf("inf")
    with mpmath.workdps(digits):
        P = mpmath.fsum(mpf(p[i]) for i in pos)
        return mpmath.fsum(mpf(p[i]) / P * mpmath.log(mpf(p[i]) / (P * mpf(q[i]))) for i in pos)


def weights_at(p, V, l, digits=DIGITS):
    """The weights p_i / (l - V_i) normalised over the positive entries, at a
    point l above their values, exactly: the optimum of the budget that the
    divergence of these weights reaches (as a point of the dual's iteration
    gives them)."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    with mpmath.workprec(_bits(digits) + 32):
        L = mpf(l)
        raw = {i: mpf(p[i]) / (L - mpf(V[i])) for i in pos}
        S = mpmath.fsum(raw.values())
        return [raw[i] / S if i in raw else mpf(0) for i in range(len(p))]
