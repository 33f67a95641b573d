"""How each kind of call scales with threads: the same work given to each of
1, 2, 4, 8 and 16 threads at once, and the calls per second of all of them
against those of one thread, as a Markdown table; the figures are printed,
never judged.  Meant for the free-threaded build (3.13t), where the modules
run without the interpreter lock; with the lock the ratios show what it
allows (the ufunc loops and large maxEV calls release it, the scalar
entries do not).

    python bench/threads_bench.py [--build DIR] [--threads 1,2,4,8,16] [--quick]

DIR is a build folder of run_all.sh (default build/; .ci/freethreaded.sh
builds 3.13t in build/freethreaded/build), whose module for this
interpreter, free-threaded or not, is used.  Each cell is the median of
three runs; "x" is the ratio of calls per second to those of one thread,
which is at most the number of threads, and at most the free cores.
"""
import argparse
import os
import statistics
import sys
import sysconfig
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
ap.add_argument("--threads", default="1,2,4,8,16")
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
args = ap.parse_args()

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
TAG = "py%d%d%s" % (sys.version_info[0], sys.version_info[1], "t" if FREE_THREADED else "")


def module_dir(build):
    """The folder of the build's modules for this interpreter (its tag)."""
    with open(os.path.join(build, "quorvel-builds.txt")) as f:
        for line in f:
            path = line.strip().split("|")[2]
            if os.path.basename(os.path.dirname(path)) == TAG:
                return os.path.dirname(path)
    sys.exit("no module for %s in %s" % (TAG, build))


sys.path.insert(0, module_dir(args.build))

import numpy as np  # noqa: E402

import quorvel as Q  # noqa: E402
import quorvel_ufunc as U  # noqa: E402

N = 2000 if args.quick else 20000


def inputs():
    """A set of inputs of one thread's own: arrays and float objects that no
    other thread touches, so that what is timed is the module, not the
    interpreter's reference counts on shared objects."""
    rng = np.random.RandomState(5)
    x = rng.uniform(0.0, 1.0, N)
    d = rng.exponential(0.3, N)
    return {"x": x, "d": d, "out": np.empty(N),
            "xs": [float(v) for v in x[:200]], "ds": [float(v) for v in d[:200]],
            "p": rng.dirichlet(np.ones(4096)), "V": rng.normal(0.0, 1.0, 4096),
            "P": rng.dirichlet(np.ones(32), 500), "W": rng.normal(0.0, 1.0, (500, 32)),
            "levels": rng.exponential(0.3, 500)}


def scalar_entries(i):
    f = Q.klucbBern
    for a, b in zip(i["xs"], i["ds"]):
        f(a, b, 1e-6)
    return len(i["xs"])


def klBern_entries(i):
    f = Q.klBern
    for a in i["xs"]:
        f(a, 0.3)
    return len(i["xs"])


def ufunc_index(i):
    U.klucbBern(i["x"], i["d"], 1e-6, out=i["out"])
    return N


def ufunc_divergence(i):
    U.klPoisson(i["x"], i["d"], out=i["out"])
    return N


def entry_maxEV(i):
    Q.maxEV(i["p"], i["V"], 0.1)
    return 1


def gufunc_maxEV(i):
    U.maxEV(i["P"], i["W"], i["levels"])
    return len(i["P"])


def gufunc_klucbEmp(i):
    U.klucbEmp(i["P"], i["W"], i["levels"])
    return len(i["P"])


KINDS = [("klucbBern, scalar entry", scalar_entries, "calls"),
         ("klBern, scalar entry", klBern_entries, "calls"),
         ("klucbBern, ufunc", ufunc_index, "elements"),
         ("klPoisson, ufunc", ufunc_divergence, "elements"),
         ("maxEV, entry (n = 4096)", entry_maxEV, "calls"),
         ("maxEV, gufunc (n = 32)", gufunc_maxEV, "rows"),
         ("klucbEmp, gufunc (n = 32)", gufunc_klucbEmp, "rows")]


def rate(work, threads, reps):
    """Units per second of `threads` threads each calling work() reps times,
    from the moment all have started to the moment the last one ends."""
    barrier = threading.Barrier(threads + 1)
    counts = [0] * threads

    def run(t):
        mine = inputs()
        barrier.wait()
        n = 0
        for _ in range(reps):  # a count, not a time
            n += work(mine)
        counts[t] = n

    ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in ts:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def reps_for(work):
    """Enough calls for about 0.2 s in one thread (0.02 s with --quick)."""
    target = 0.02 if args.quick else 0.2
    mine = inputs()
    start = time.perf_counter()
    work(mine)
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(target / once))


def main():
    counts = [int(t) for t in args.threads.split(",")]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print("Python %s%s, interpreter lock %s, %d cores" % (
        sys.version.split()[0], "t" if FREE_THREADED else "", "on" if gil else "off", cores))
    print()
    print("| call | unit | 1 thread, units/s | " +
          " | ".join("%d threads" % t for t in counts if t != 1) + " |")
    print("|---|---|---:|" + "---:|" * sum(1 for t in counts if t != 1))
    for name, work, unit in KINDS:
        work(inputs())  # NumPy imported, caches warm
        reps = reps_for(work)
        rates = {t: statistics.median(rate(work, t, reps) for _ in range(3)) for t in counts}
        one = rates.get(1) or rates[counts[0]]
        cells = ["%.2fx" % (rates[t] / one) for t in counts if t != 1]
        print("| %s | %s | %.3g | %s |" % (name, unit, one, " | ".join(cells)))


if __name__ == "__main__":
    main()
