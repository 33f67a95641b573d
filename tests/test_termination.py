"""Every call ends, whatever doubles it gets.  The sweeps run in a child
process with a time limit, so that a call that never returns fails here
instead of hanging the run."""
import pytest

from cases import BIG, INF, TINY
from sweeps import DIV, ROUNDS, SOLVER_BOUND, run as run_sweep


@pytest.mark.parametrize("seed", [1, 2])
@pytest.mark.parametrize("name", ["solver", "indexes", "maxev"])
def test_sweep(name, seed):
    summary = run_sweep(name, seed)
    print(name, seed, summary)
    rounds = ROUNDS[name]
    if name == "solver":
        # every search ended, within the bound
        assert summary["searches"] == rounds
        assert summary["bound"] == SOLVER_BOUND
        assert summary["worst_passes"] <= SOLVER_BOUND
        # and the sweep ran the searches that the bound is about: halving a
        # bracket from the top of the range, near 2^1024, down to the least
        # subnormal, 2^-1074, takes about 2098 passes
        assert summary["worst_passes"] >= 2000
        checked = ["in_bracket"]
    elif name == "indexes":
        assert summary["points"] == rounds and summary["calls"] == 10 * rounds
        checked = ["above_the_mean"]
    else:
        assert summary["problems"] == rounds and summary["calls"] == 4 * rounds
        checked = ["distributions"]
    # each of the sweep's conditional checks ran on a fair share of its rounds
    for c in checked:
        assert summary[c] >= rounds // 10, (c, summary)


@pytest.mark.parametrize("name,x,d,prec", [
    ("klucbBern", 0.3, 0.5, 0.0),
    ("klucbBern", 0.3, 0.5, -1.0),
    ("klucbBern", 0.3, 0.5, 5e-324),
    ("klucbPoisson", 1e12, 1.0, 1e-6),
    ("klucbPoisson", 1e300, 1e300, 1e-6),
    ("klucbPoisson", BIG, 1.0, 0.0),
    ("klucbExp", 1.0, 22.0, 1e-6),
    ("klucbExp", 1e10, 0.1, 1e-6),
    ("klucbExp", 1.0, 710.0, 1e-6),
    ("klucbExp", 1e300, 1.0, 1e-6),
    ("klucbExp", 1.0, 0.5, -INF),
    ("klucbGamma", 1e300, 50.0, 0.0),
    ("klucbGamma", TINY, 3.0, 0.0),
])
def test_indexes_outside_the_limits_end_inside_the_bracket(q, name, x, d, prec):
    r = getattr(q, name)(x, d, prec)
    assert r >= x or (name in ("klucbExp", "klucbGamma") and r > 0), r


def test_solver_ends_within_its_bound_at_the_extremes(lib):
    for l, u, r in [(0.0, BIG, 1.0), (0.0, BIG, -1.0), (-BIG, BIG, 1.0), (TINY, BIG, 1.0),
                    (-BIG, -TINY, -1.0), (1.0, INF, -1.0), (-INF, INF, 1.0), (BIG * 0.75, BIG, 1.0)]:
        calls = [0]

        def f(x, m, r=r):
            calls[0] += 1
            return r
        for prec in (0.0, -1.0, 5e-324):
            calls[0] = 0
            m = lib._klucb(0.0, 0.0, DIV(f), l, u, prec)
            assert calls[0] <= SOLVER_BOUND
            if l != -INF:
                assert l <= m <= u, (l, u, m)
    # sum of the ends overflows: the midpoint stays in the bracket
    m = lib._klucb(0.0, 0.0, DIV(lambda x, m: -1.0), BIG * 0.75, BIG, 1e300)
    assert BIG * 0.75 <= m <= BIG
