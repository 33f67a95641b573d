"""Runs under every interpreter that quorvel is built for (Python 2.7 and 3.x)
and prints, as JSON, what the module looks like there and what it computes on
a fixed table of inputs, so that the builds can be compared bit for bit.
Usage: python probe.py LIBRARY_DIR"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import quorvel  # noqa: E402

from cases import INF, NAN, SPECIAL, WRONG_CALLS  # noqa: E402

SHORT = [0.0, -0.0, 1e-15, 0.3, 0.5, 1.0, 2.5, 150.0, 1e9, -1.0, INF, -INF, NAN]
LEVELS = [0.0, -0.0, 1e-6, 0.1, 0.77, 1.0, 1.61, 5.0, 30.0, 800.0, -0.5, -5.0, INF, NAN]
PRECISIONS = [1e-6, 1e-3, 0.0, -1.0, NAN]


def h(v):
    return v.hex() if v == v else "nan"


def main():
    out = {}
    out["version"] = "%d.%d" % sys.version_info[:2]
    out["doc"] = repr(quorvel.__doc__)
    names = [n for n in vars(quorvel) if not n.startswith("__")]
    out["names"] = names
    out["builtin"] = [type(getattr(quorvel, n)).__name__ for n in names]
    out["docs"] = dict((n, getattr(quorvel, n).__doc__) for n in names)

    errors = []
    for w in WRONG_CALLS:
        try:
            w.call(quorvel)
            errors.append(["no error", ""])
        except Exception as e:
            errors.append([type(e).__name__, str(e)])
    out["errors"] = errors

    results = []
    for x in SPECIAL:
        for y in SPECIAL:
            for name in ("klBern", "klPoisson", "klExp"):
                results.append([name, h(x), h(y), h(getattr(quorvel, name)(x, y))])
            results.append(["klBin", h(x), h(y), h(quorvel.klBin(x, y, 7))])
            results.append(["klGamma", h(x), h(y), h(quorvel.klGamma(x, y, 2.5))])
            results.append(["klGauss", h(x), h(y), h(quorvel.klGauss(x, y, 0.25))])
    for x in SHORT:
        for d in LEVELS:
            results.append(["klucbGauss", h(x), h(d), h(quorvel.klucbGauss(x, d, 0.25))])
            for prec in PRECISIONS:
                for name in ("klucbPoisson", "klucbBern", "klucbExp", "klucbGamma"):
                    results.append([name, h(x), h(d), h(prec),
                                    h(getattr(quorvel, name)(x, d, prec))])
    out["results"] = results

    cases = [([0.5, 0.5], [1.0, 1.0], 0.3), ([0.0, 0.0], [1.0, 2.0], 0.1),
             ([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], 0.1), ([0.5, 0.5], [0.0, 1.0], 1.0),
             ([0.5, 0.5], [0.0, 1e-6], 20.0), ([0.5, 0.5], [0.0, 1.0], 0.0),
             ([0.2, -0.1, 0.9, 0.0], [0.5, 3.0, 0.1, 2.0], 0.2),
             ([0.1, 0.2, 0.3, 0.4], [0.4, NAN, 0.1, 0.9], 0.5),
             ([0.25] * 4, [0.1, 0.7, 0.3, 0.9], NAN), ([], [], 0.1),
             # answered by the bracketing solver: a spread below 1e-8, huge
             # values, budgets of 1e17, 1e300 and inf, a NaN p on the top value
             ([0.2, 0.3, 0.5], [0.0, 1e-9, 2e-9], 0.1), ([0.5, 0.5], [0.0, -1e300], 0.1),
             ([0.2, 0.3, 0.5], [-1e308, 0.0, 1e308], 0.1), ([0.5, 0.5], [0.0, 1.0], 1e17),
             ([0.5, 0.5], [0.0, 1.0], 1e300), ([0.5, 0.5], [0.0, 1.0], INF),
             ([0.5, 0.5, NAN], [0.0, 1.0, 5.0], 0.1), ([0.5, 0.5], [0.0, 1.0], -1.0)]
    ev = []
    for p, V, k in cases:
        ev.append([h(v) for v in quorvel.maxEV(p, V, k).tolist()])
    out["maxEV"] = ev
    sys.stdout.write(json.dumps(out, sort_keys=True))


main()
