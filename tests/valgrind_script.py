"""Touches every entry and every error path once, for valgrind's memcheck."""
import sys

sys.path.insert(0, sys.argv[1])
import numpy as np  # noqa: E402

import quorvel as q  # noqa: E402

from cases import INF, NAN, WRONG_CALLS  # noqa: E402

for f in (q.klBern, q.klPoisson, q.klExp):
    for a in ((0.3, 0.5), (NAN, 0.5), (0.0, INF), (-INF, INF)):
        f(*a)
q.klBin(0.3, 0.5, 10)
q.klGamma(2.0, 1.0, 3.0)
q.klGauss(0.0, 1.0, 0.0)
for f in (q.klucbPoisson, q.klucbBern, q.klucbExp, q.klucbGamma):
    for a in ((0.5, 0.1, 1e-6), (0.5, 0.1, 0.0), (1e300, 800.0, -1.0), (NAN, NAN, NAN), (INF, 1.0, 1e-6)):
        f(*a)
q.klucbGauss(0.5, 0.1, 0.25)
rng = np.random.default_rng(1)
for n in (0, 1, 3, 5000):
    p = rng.exponential(size=n)
    p /= p.sum() if n else 1
    q.maxEV(p, rng.random(n), 0.2)
    q.maxEV(p.tolist(), rng.random(n).tolist(), 0.2)
    q.maxEV(p[::-1].astype(np.float32), rng.integers(0, 3, n), 0.2)
q.maxEV([0.0, 0.0], [1.0, 2.0], 0.1)
q.maxEV([0.5, 0.5], [1.0, 1.0], 0.1)
q.maxEV([0.5, 0.5], [0.0, 1e-6], 20.0)
q.maxEV([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], 0.1)
q.maxEV([0.5], [None], 0.1)
for w in WRONG_CALLS:
    w.check(q)
print("done")
