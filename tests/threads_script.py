"""Runs every kind of call from many threads at once, in a fresh process, and
compares each result with the one the main thread then gets alone.
First the threads start together behind a barrier and call maxEV on lists,
before anything has imported NumPy: they race for the lazy import of its
array interface, whose import of NumPy itself takes a while (and, with the
interpreter lock, hands the lock over).  Then, NumPy and quorvel_ufunc
imported, every kind of call in rounds: half the threads read one set of
inputs that all of them share, the other half copies of their own; each
writes into outputs of its own.  The work is a count of rounds, not a time.
Prints one line: calls, mismatches and errors.
Usage: python threads_script.py LIBRARY_DIR [THREADS [ROUNDS]]"""
import hashlib
import random
import sys
import threading

sys.path.insert(0, sys.argv[1])
import quorvel  # noqa: E402

assert "numpy" not in sys.modules
np = qu = None  # imported once the threads have raced for maxEV's first call

THREADS = int(sys.argv[2]) if len(sys.argv) > 2 else 16
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 6
# Above the length from which maxEV and NumPy's loops run without the
# interpreter lock, where a build has one.
N = 4096
ROW = 64


def make_inputs():
    rng = np.random.RandomState(2027)
    x = rng.uniform(0.0, 1.0, N)
    x[:8] = [0.0, 1.0, 0.5, 1e-300, 1.0 - 2.0 ** -53, np.nan, np.inf, -0.0]
    return {
        "x": x,
        "y": rng.uniform(0.0, 1.0, N),
        "m": rng.exponential(3.0, N),
        "d": rng.exponential(0.5, N),
        "n": rng.randint(1, 50, N).astype(np.int64),
        "huge_n": np.full(16, 2 ** 40, dtype=np.int64),
        "p": rng.dirichlet(np.ones(N)),
        "V": rng.normal(0.0, 1.0, N),
        "P": rng.dirichlet(np.ones(ROW), 48),
        "W": rng.normal(0.0, 1.0, (48, ROW)),
        "levels": rng.exponential(0.3, 48),
        "scalars": [(float(a), float(b)) for a, b in zip(x[:64], rng.exponential(0.4, 64))],
    }


def private_copy(inputs):
    return {k: (v.copy() if isinstance(v, np.ndarray) else list(v)) for k, v in inputs.items()}


def scalar_entries(i, out):
    r = []
    for a, b in i["scalars"]:
        r += [quorvel.klBern(a, 0.3), quorvel.klPoisson(a, b + 0.1), quorvel.klExp(b + 0.1, 2.0),
              quorvel.klBin(a, 0.6, 9), quorvel.klGamma(b + 0.1, 1.5, 2.5),
              quorvel.klGauss(a, b, 0.25), quorvel.klucbBern(a, b, 1e-6),
              quorvel.klucbPoisson(a * 5, b, 1e-6), quorvel.klucbExp(a + 0.5, b, 1e-6),
              quorvel.klucbGamma(a + 0.5, b, 1e-6), quorvel.klucbGauss(a, b, 0.25)]
    return np.array(r).tobytes()


def entry_maxEV(i, out):
    return quorvel.maxEV(i["p"], i["V"], 0.1).tobytes() + quorvel.maxEV(i["p"][:300], i["V"][:300], 2.0).tobytes()


def elementwise(name, *args):
    def run(i, out):
        getattr(qu, name)(*[i[a] if isinstance(a, str) else a for a in args], out=out["e"])
        return out["e"].tobytes()
    return run


def gufunc_maxEV(i, out):
    qu.maxEV(i["P"], i["W"], i["levels"], out=out["rows"])
    # rows that are not contiguous: the loop copies them into its own room
    return out["rows"].tobytes() + qu.maxEV(i["P"][:, ::2], i["W"][:, ::2], 0.2).tobytes()


def gufunc_klucbEmp(i, out):
    qu.klucbEmp(i["P"], i["W"], i["levels"], out=out["values"])
    return out["values"].tobytes()


def overflow(i, out):
    # raised from inside a loop, which takes the interpreter's thread state to do so
    try:
        qu.klBin(i["x"][:16], i["y"][:16], i["huge_n"])
    except OverflowError as e:
        return str(e).encode()
    return b"no error"


TASKS = [("maxEV", entry_maxEV), ("scalar entries", scalar_entries)] + [
    (name, elementwise(name, *args)) for name, args in [
        ("klBern", ("x", "y")), ("klBin", ("x", "y", "n")), ("klPoisson", ("m", "d")),
        ("klGamma", ("m", "d", 2.5)), ("klucbBern", ("x", "d", 1e-6)),
        ("klucbPoisson", ("m", "d", 1e-6)), ("klucbExp", ("m", "d", 1e-6)),
        ("klucbGamma", ("m", "d", 1e-6)), ("klucbGauss", ("x", "d", 0.5)),
        ("kllcbBern", ("x", "d", 1e-6)), ("kllcbPoisson", ("m", "d", 1e-6)),
        ("kllcbExp", ("m", "d", 1e-6)), ("kllcbGauss", ("x", "d", 0.5))]] + [
    ("gufunc maxEV", gufunc_maxEV), ("gufunc klucbEmp", gufunc_klucbEmp),
    ("overflow", overflow)]


def outputs():
    return {"e": np.empty(N), "rows": np.empty((48, ROW)), "values": np.empty(48)}


def digest(b):
    return hashlib.sha256(b).hexdigest()


def first_calls():
    """maxEV's first call from every thread at once: (calls, mismatches,
    errors)."""
    p = [0.1, 0.2, 0.3, 0.4] * 64
    V = [float(k % 7) for k in range(len(p))]
    barrier = threading.Barrier(THREADS)
    got, errors = [None] * THREADS, []

    def first(t):
        try:
            barrier.wait()
            got[t] = quorvel.maxEV(p, V, 0.1).tobytes()
        except Exception as e:
            errors.append("thread %d, first call: %r" % (t, e))

    threads = [threading.Thread(target=first, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    alone = quorvel.maxEV(p, V, 0.1).tobytes()
    return THREADS, sum(1 for g in got if g is not None and g != alone), errors


def main():
    global np, qu
    first_count, first_mismatches, errors = first_calls()
    import numpy as np
    import quorvel_ufunc as qu

    shared = make_inputs()
    barrier = threading.Barrier(THREADS)
    got = [None] * THREADS

    def work(t):
        try:
            mine = shared if t % 2 == 0 else private_copy(shared)
            out = outputs()
            order = random.Random(t)
            seen = []
            barrier.wait()
            for _ in range(ROUNDS):
                for name, task in order.sample(TASKS, len(TASKS)):
                    seen.append((name, digest(task(mine, out))))
            got[t] = seen
        except Exception as e:  # reported, not swallowed: the run fails
            errors.append("thread %d: %r" % (t, e))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()

    out = outputs()
    alone = dict((name, digest(task(shared, out))) for name, task in TASKS)
    calls, mismatches = first_count, first_mismatches
    for t, seen in enumerate(got):
        for name, d in seen or []:
            calls += 1
            if d != alone[name]:
                mismatches += 1
                if mismatches <= 5:
                    print("thread %d: %s differs from the result alone" % (t, name))
    for e in errors:
        print(e)
    print("%d calls, %d mismatches, %d errors" % (calls, mismatches, len(errors)))
    sys.exit(1 if errors or mismatches or calls != THREADS * (1 + ROUNDS * len(TASKS)) else 0)


if __name__ == "__main__":
    main()
