"""maxEV and klucbEmp on the hard classes of problems, against the 50-digit
solve of the dual (dual_reference.py).  Runs by hand against the build that
QUORVEL_BUILD names, as the suite finds it:

    QUORVEL_BUILD=$PWD/build-mine python tests/extremes_sweep.py [--problems N]
        [--seed S] [--jobs J] [--class NAME ...]

and prints, per class: the worst distance of klucbEmp from the optimum in
units of rounding of the largest |V| that takes part and of the largest |V|
that carries mass; the worst budget excess KL - d of maxEV, on the literal
Newton path and elsewhere; the worst relative error of a normal weight and
the worst error of a weight below the normal doubles, in units of 5e-324;
and the counts of positive p with a weight that is not positive and of sums
off 1 by more than n units of rounding.  The draws are seeded: the same seed
gives the same problems.  test_extremes.py runs a few hundred of them."""
import argparse
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import dual_reference as dr  # noqa: E402

EPS = 2.0 ** -52
TINY = 5e-324
MIN_NORMAL = 2.0 ** -1022
INF = float("inf")


# The hard classes.  Each draw is (p, V, d).

def budget(rnd):
    """1e-12 to 1e3, log-uniform, or near 700, where e^-d nears the end of
    the doubles."""
    if rnd.random() < 0.8:
        return 10.0 ** rnd.uniform(-12, 3)
    return rnd.uniform(690.0, 745.0)


def proper(rnd, n):
    p = [rnd.expovariate(1.0) for _ in range(n)]
    s = math.fsum(p)
    return [x / s for x in p]


def ordinary_values(rnd, n):
    scale = 10.0 ** rnd.uniform(-3, 8)
    shift = rnd.choice([0.0, 0.0, scale, -10 * scale])
    return [shift + scale * rnd.random() for _ in range(n)]


def zero_entry_above(rnd, p, V):
    """At times an entry of zero probability above the rest."""
    if rnd.random() < 0.15:
        top = max(V)
        p.append(0.0)
        V.append(top + (abs(top) + 1.0) * rnd.choice([1e-6, 0.01, 1.0]))
    return p, V


def tiny_below(rnd):
    """p summing to 1 with one to three entries of p 2^-200 to 2^-1000 at
    values -1e30 to -1e307 besides, which leave the sum 1."""
    n = rnd.choice([3, 5, 8, 14, 30])
    k = rnd.choice([1, 1, 2, 3])
    p, V = proper(rnd, n - k), ordinary_values(rnd, n - k)
    for _ in range(k):
        i = rnd.randint(0, len(p))
        p.insert(i, 2.0 ** -rnd.uniform(200, 1000))
        V.insert(i, -(10.0 ** rnd.uniform(30, 307)))
    return zero_entry_above(rnd, p, V) + (budget(rnd),)


def tiny_top(rnd):
    """The largest value with a share of 1e-20 to 1e-300 (1e-100 and below
    half the time), p summing to 1 or counts."""
    n = rnd.choice([2, 3, 5, 10, 40])
    V = ordinary_values(rnd, n)
    top = V.index(max(V))
    share = 10.0 ** -rnd.uniform(100, 300) if rnd.random() < 0.5 else 10.0 ** -rnd.uniform(20, 100)
    if rnd.random() < 0.5:   # the others summing to 1, the top's share added
        p = proper(rnd, n - 1)
        p.insert(top, share)
    else:
        p = [float(rnd.randint(1, 1000)) for _ in range(n)]
        p[top] = share * max(p)
    return p, V, budget(rnd)


def counts(rnd):
    """Counts, as they are or times a factor from 1e-300 to 1e300, with
    zeros among them and at times a count of 1 against a million."""
    n = rnd.choice([2, 3, 5, 10, 50, 200])
    p = [float(rnd.choice([0, rnd.randint(1, 20), rnd.randint(1, 10 ** 6)])) for _ in range(n)]
    if rnd.random() < 0.3:
        p[rnd.randrange(n)] = 1.0
    if not any(p):
        p[0] = 1.0
    if rnd.random() < 0.5:
        f = 10.0 ** rnd.uniform(-300, 300)
        p = [x * f for x in p]
    V = ordinary_values(rnd, n)
    if rnd.random() < 0.3:   # ties
        V = [rnd.choice(V[:3]) for _ in range(n)]
    p, V = zero_entry_above(rnd, p, V)
    return p, V, budget(rnd)


def subnormal(rnd):
    """Half of p or more below the normal doubles, the top among them at
    times, the rest probabilities or counts."""
    n = rnd.choice([2, 3, 5, 10, 30])
    p = proper(rnd, n) if rnd.random() < 0.5 else [float(rnd.randint(1, 100)) for _ in range(n)]
    V = ordinary_values(rnd, n)
    low = rnd.sample(range(n), max(1, (n + 1) // 2 + rnd.randint(0, n // 2)))
    for i in low:
        p[i] = rnd.choice([TINY, (1 + rnd.random()) * 1e-320, 1e-310 * rnd.random() + TINY])
    if all(not p[i] > MIN_NORMAL for i in range(n)) and rnd.random() < 0.5:
        p = [x * 2.0 ** 100 for x in p]   # all subnormal at first: some stay, at times
    return zero_entry_above(rnd, p, V) + (budget(rnd),)


def spread(rnd):
    """Values spread up to 1e300: each of its own magnitude and sign, or a
    sample scaled by up to 1e300 about a shift."""
    n = rnd.choice([2, 3, 5, 10, 30])
    p = proper(rnd, n) if rnd.random() < 0.7 else [float(rnd.randint(1, 50)) for _ in range(n)]
    if rnd.random() < 0.5:
        V = [math.copysign(10.0 ** rnd.uniform(-300, 300), rnd.random() - 0.4) for _ in range(n)]
    else:
        a = 10.0 ** rnd.uniform(100, 300)
        V = [a * (rnd.random() - 0.5) + rnd.choice([0.0, a]) for _ in range(n)]
    return p, V, budget(rnd)


def near_700(rnd):
    """Ordinary problems at budgets 690 to 745, and 1e2 to 1e3."""
    n = rnd.choice([2, 3, 5, 10, 30])
    p = proper(rnd, n) if rnd.random() < 0.7 else [float(rnd.randint(1, 50)) for _ in range(n)]
    p, V = zero_entry_above(rnd, p, ordinary_values(rnd, n))
    d = rnd.uniform(690.0, 745.0) if rnd.random() < 0.7 else 10.0 ** rnd.uniform(2, 3)
    return p, V, d


CLASSES = {"tiny below": tiny_below, "tiny top": tiny_top, "counts": counts,
           "subnormal p": subnormal, "spread": spread, "near 700": near_700}


def draws(name, count, seed):
    rnd = random.Random("%s/%d" % (name, seed))
    out = []
    while len(out) < count:
        p, V, d = CLASSES[name](rnd)
        pos = [v for x, v in zip(p, V) if x > 0]
        if pos and max(pos) > min(pos):   # something to solve
            out.append((p, V, d))
    return out


# Measuring one problem.

def literal_point(p, V, d, top, passes=100):
    """The point where the published Newton iteration on the dual, from
    top + 0.1, ends by its tolerance |f| <= 1e-4 within its passes, or None
    where it ends otherwise (a NaN, a pass that gives back its point or the
    one before).  Each step in double arithmetic as published: the
    derivative's sum over every entry, a point below top replaced by
    ((l + step) + top) / 2, a square that overflows adding 0."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    l = before = top + 0.1
    try:
        for n in range(passes + 1):
            u = y = 0.0
            for i in pos:
                t = l - V[i]
                u += p[i] / t
                y += p[i] * math.log(t)
            f = (math.log(u) - d) + y
            if not abs(f) > 1e-4:
                return l if f == f else None
            if n == passes:
                return None
            yp = 0.0
            for i in range(len(p)):
                yp += p[i] / ((l - V[i]) * (l - V[i]))
            step = f / (u - yp / u)
            nxt = l - step
            if top > nxt:
                nxt = ((nxt + step) + top) * 0.5
            if nxt == l or nxt == before or nxt != nxt:
                return None
            before, l = l, nxt
    except (ArithmeticError, ValueError):   # where doubles give a NaN or an infinity
        return None
    return None


def literal_weights(p, V, l):
    """The published interior outcome's weights at l, in doubles."""
    q = [0.0] * len(p)
    s = 0.0
    for i in range(len(p)):
        if p[i] > 0:
            q[i] = p[i] / (l - V[i])
            s += q[i]
    return [x / s if x else 0.0 for x in q]


def path(p, V, d):
    """Where the README keeps the literal bits, p summing to 1 to the rounding
    of its sum: ('zero-entry', None) where the dual at the largest value of
    zero probability above the rest is below 0, ('newton', l) where the
    values are spread by 1e-8 or more and the iteration ends by its tolerance
    at l (the budget is then met to 1e-4); else ('rescaled', None).  Where
    the kernel hands over on a literal path all the same, its answer is held
    to the looser of the two tests."""
    pos = [i for i in range(len(p)) if p[i] > 0]
    if abs(math.fsum(p[i] for i in pos) - 1.0) > 2 * len(p) * EPS or not 0 < d < INF:
        return "rescaled", None
    top = max(V[i] for i in pos)
    above = [V[i] for i in range(len(p)) if not p[i] > 0 and V[i] > top]
    if above:
        M0 = max(above)
        try:
            f = math.log(math.fsum(p[i] / (M0 - V[i]) for i in pos)) - d + \
                math.fsum(p[i] * math.log(M0 - V[i]) for i in pos)
        except (ArithmeticError, ValueError):
            f = None
        if f is not None and f < 0:
            return "zero-entry", None
    if not top - min(V[i] for i in pos) >= 1e-8:
        return "rescaled", None
    l = literal_point(p, V, d, top)
    return ("newton", l) if l is not None else ("rescaled", None)


def units(p, V, answer, mass_share):
    """Units of rounding of the index: eps times the largest |V| that takes
    part (positive entries, and the entry of zero probability that the
    optimum weighs), and eps times the largest |V| that carries mass (a
    weight of mass_share or more at the optimum), or the optimum's own
    sum q |V| where that is larger.  A weight below the normal doubles can
    only be had from its logarithm, to eps |log q| of itself: where such
    weights carry the value (a value near 0 made of e^-1000 times 1e308),
    their terms q |V| count with that factor."""
    q = answer.q
    part = [abs(V[i]) for i in range(len(p)) if p[i] > 0 or q[i] > 0]
    mass = [abs(V[i]) for i in range(len(p)) if q[i] >= mass_share]
    spread = float(sum(qi * abs(V[i]) for i, qi in enumerate(q) if qi > 0))
    logs = float(sum(qi * abs(V[i]) * (1 + abs(dr.mpmath.log(qi)))
                     for i, qi in enumerate(q) if 0 < qi < MIN_NORMAL))
    return EPS * max(part), EPS * max(mass + [spread, logs])


def weight_errors(got, want, rel, absolute, slack=None):
    """The largest |g - w| / ((rel + slack_i) w + absolute) over the entries,
    the largest |g - w| / w where w is normal, and the largest |g - w| / 5e-324
    where it is not."""
    err = worst_rel = worst_sub = 0.0
    for i, (g, w) in enumerate(zip(got, want)):
        w = float(w)
        err = max(err, abs(g - w) / ((rel + (slack[i] if slack else 0.0)) * w + absolute))
        if w >= MIN_NORMAL:
            worst_rel = max(worst_rel, abs(g - w) / w)
        elif w > 0 or g != 0:
            worst_sub = max(worst_sub, abs(g - w) / TINY)
    return err, worst_rel, worst_sub


def measure(p, V, d, maxEV, klucbEmp, tol, solve=dr.solve):
    """Every figure of one problem, as a dict; tol holds the tolerances
    (test_extremes.TOLERANCES) that the weights' error is measured in, and
    solve gives the optimum (the model itself here, its table in the tests)."""
    answer = solve(p, V, d)
    got = [float(x) for x in maxEV(p, V, d)]
    n = len(p)
    kind, l = path(p, V, d)
    literal = kind != "rescaled"
    excess = float(dr.divergence(p, got) - d)
    # against the optimum, or on the literal Newton path the weights at the
    # iteration's own point where those are nearer: the error in units of
    # its allowance (which grows by weight_cond times what a unit of rounding
    # in the dual's terms moves the weight by), and the raw figures, the
    # largest relative error of a normal weight and the largest error of one
    # below them in units of 5e-324
    slack = [tol["weight_cond"] * x for x in answer.slack]
    if literal:
        allowed = (tol["weight_rel_literal"], tol["weight_abs_literal"], slack)
    else:
        allowed = (tol["weight_rel"], tol["sub_units"] * TINY, slack)
    targets = [answer.q] + ([dr.weights_at(p, V, l)] if l is not None else [])
    werr, rel, sub = min(weight_errors(got, want, *allowed) for want in targets)
    # on the literal path with every literal weight a normal double (where
    # the README promises its bits), whether they are kept
    kept = None
    if l is not None:
        bits = literal_weights(p, V, l)
        if all(MIN_NORMAL <= b < INF for x, b in zip(p, bits) if x > 0):
            kept = all(struct.pack("<d", a) == struct.pack("<d", b) for a, b in zip(got, bits))
    nonpos = sum(1 for x, g in zip(p, got) if x > 0 and not g > 0)
    sum_units = abs(math.fsum(got) - 1.0) / (n * EPS)
    emp = klucbEmp(p, V, d)
    u_all, u_mass = units(p, V, answer, tol["mass_share"])
    off = float(abs(emp - answer.value)) if emp == emp else INF
    return {"path": kind, "literal": kind == "newton", "kept": kept, "excess": excess, "rel": rel,
            "sub": sub, "werr": werr, "nonpos": nonpos, "sum_units": sum_units, "emp": emp,
            "value": answer.value, "outcome": answer.outcome,
            "emp_all": off / u_all if u_all else (0.0 if off == 0 else INF),
            "emp_mass": off / u_mass if u_mass else (0.0 if off == 0 else INF)}


def modules():
    """quorvel.maxEV and quorvel_ufunc.klucbEmp of the build the suite uses."""
    import conftest  # noqa: F401, puts the build of this interpreter on the path
    import quorvel
    import quorvel_ufunc
    return quorvel.maxEV, lambda p, V, d: float(quorvel_ufunc.klucbEmp(p, V, d))


def _run(job):
    name, p, V, d, tol = job
    maxEV, klucbEmp = modules()
    try:
        return name, (p, V, d), measure(p, V, d, maxEV, klucbEmp, tol)
    except Exception as e:   # a crash of the reference is a figure too
        return name, (p, V, d), {"error": repr(e)}


def summarize(results):
    """Per class: the worst of each figure, with the problem that gave it."""
    table = {}
    for name, problem, m in results:
        row = table.setdefault(name, {"problems": 0, "literal": 0, "promised": 0, "kept": 0,
                                      "errors": [], "nonpos": 0, "sums off": 0, "worst": {}})
        row["problems"] += 1
        if "error" in m:
            row["errors"].append((problem, m["error"]))
            continue
        row["literal"] += m["literal"]
        row["promised"] += m["kept"] is not None
        row["kept"] += bool(m["kept"])
        row["nonpos"] += m["nonpos"] > 0
        row["sums off"] += m["sum_units"] > 1
        keys = [("emp_all", abs(m["emp_all"])), ("emp_mass", abs(m["emp_mass"])),
                ("excess literal" if m["literal"] else "excess", m["excess"]),
                ("rel", m["rel"]), ("sub", m["sub"]), ("werr", m["werr"]),
                ("sum_units", m["sum_units"])]
        for key, v in keys:
            if v != v:
                v = INF
            if key not in row["worst"] or v > row["worst"][key][0]:
                row["worst"][key] = (v, problem)
    return table


def report(table, out=sys.stdout):
    head = ("class", "problems", "literal", "bits kept", "emp units |V|", "emp units mass",
            "KL-d literal", "KL-d elsewhere", "weight rel", "subnormal /5e-324",
            "weight / allowed", "weight <= 0", "sum off 1", "errors")
    out.write("| " + " | ".join(head) + " |\n|" + "---|" * len(head) + "\n")

    def w(row, key, fmt="%.3g"):
        return fmt % row["worst"][key][0] if key in row["worst"] else "-"
    for name, row in table.items():
        cells = [name, str(row["problems"]), str(row["literal"]),
                 "%d/%d" % (row["kept"], row["promised"]), w(row, "emp_all"),
                 w(row, "emp_mass"), w(row, "excess literal"), w(row, "excess"), w(row, "rel"),
                 w(row, "sub"), w(row, "werr"), str(row["nonpos"]), str(row["sums off"]),
                 str(len(row["errors"]))]
        out.write("| " + " | ".join(cells) + " |\n")


LEGEND = """\
literal: problems on the literal Newton path; bits kept: of those whose literal
  weights are all normal doubles, those answered with the published bits;
emp units: |klucbEmp - optimum| over eps max|V| (of the values that take part),
  and over eps max|V| of the values of optimal weight >= %g (or sum q|V|);
KL-d: the largest excess of the divergence over the budget, on the literal
  Newton path and elsewhere; weight rel: of the normal weights; subnormal: of
  the others, in units of 5e-324; weight / allowed: in units of the allowance
  of test_extremes; weight <= 0, sum off 1: problems with a positive p weighted
  <= 0, and with |sum q - 1| > n eps.
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--problems", type=int, default=3000, help="problems per class")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4, help="worker processes (at most 4 here)")
    ap.add_argument("--class", dest="classes", action="append", choices=sorted(CLASSES))
    ap.add_argument("--worst", action="store_true",
                    help="print the problem behind each worst figure")
    a = ap.parse_args()
    from test_extremes import TOLERANCES
    jobs = [(name, p, V, d, TOLERANCES) for name in (a.classes or CLASSES)
            for p, V, d in draws(name, a.problems, a.seed)]
    if a.jobs > 1:
        import multiprocessing
        with multiprocessing.Pool(a.jobs) as pool:
            results = pool.map(_run, jobs, chunksize=20)
    else:
        results = [_run(j) for j in jobs]
    table = summarize(results)
    modules()
    import quorvel
    sys.stdout.write("seed %d, %d problems per class, build %s\n%s\n"
                     % (a.seed, a.problems, os.path.dirname(quorvel.__file__),
                        LEGEND % TOLERANCES["mass_share"]))
    report(table)
    for name, row in table.items():
        for problem, err in row["errors"][:3]:
            sys.stdout.write("\n%s: the reference failed on %r: %s\n" % (name, problem, err))
        if a.worst:
            for key, (v, (p, V, d)) in sorted(row["worst"].items()):
                sys.stdout.write("\n%s, worst %s = %.3g:\n  p = %r\n  V = %r\n  d = %r\n"
                                 % (name, key, v, p, V, d))


if __name__ == "__main__":
    main()
