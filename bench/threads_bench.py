"""How each kind of call scales with threads: the same work given to each of
1, 2, 4, 8 and 16 threads at once, and the calls per second of all of them
against those of one thread, as a Markdown table; the figures are printed,
never judged.  Meant for the free-threaded build (3.13t), where the modules
run without the interpreter lock; with the lock the ratios show what it
allows (the ufunc loops and large maxEV calls release it, the scalar
entries do not).

    python bench/threads_bench.py [--build DIR] [--threads 1,2,4,8,16]
                                  [--seconds S] [--throughput] [--pin] [--quick]

DIR is a build folder of run_all.sh (default build/; .ci/freethreaded.sh
builds 3.13t in build/freethreaded/build), whose module for this
interpreter, free-threaded or not, is used.  Each cell is the median of
three runs; "x" is the ratio of calls per second to those of one thread,
which is at most the number of threads, and at most the free cores.  Two
columns tell what holds the most threads back: the CPU time each thread
spends per unit against one thread's (above 1, the threads run slower side
by side: memory traffic, counts of references to shared objects, a lower
clock, cores that the host shares), and the share of the time the threads
were on a core (below 100%, they waited for one: the machine's other load,
more threads than cores), with the cores that other processes kept busy
meanwhile (from /proc/stat).  Two yardsticks without this module's code,
NumPy's own ufunc and a builtin of the standard library, show what the
machine and the interpreter allow.  --pin gives each thread a core of its
own, so that the scheduler cannot put two on one core while another idles.
--throughput has each thread call for --seconds of the clock instead of a
fixed count of calls: where there are more threads than free cores, a fixed
count waits for the threads that shared a core, the last to end, while the
others idle; the calls per second of all threads over a fixed time do not.
"""
import argparse
import math
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build"))
ap.add_argument("--threads", default="1,2,4,8,16")
ap.add_argument("--seconds", type=float, default=0.2, help="the work of one thread, in its seconds alone")
ap.add_argument("--pin", action="store_true",
                help="each thread pinned to a core of its own (the t-th core, cyclically)")
ap.add_argument("--throughput", action="store_true",
                help="each thread calls for --seconds of the clock, not a fixed count of calls")
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
args = ap.parse_args()
SECONDS = 0.02 if args.quick else args.seconds

from report import FREE_THREADED, TAG, module_dir  # noqa: E402

if not os.path.isdir(module_dir(args.build)):
    sys.exit("no module for %s in %s" % (TAG, args.build))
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


def numpy_ufunc(i):
    np.arcsinh(i["x"], out=i["out"])
    return N


def builtin_entries(i):
    f = math.atan2
    for a, b in zip(i["xs"], i["ds"]):
        f(a, b)
    return len(i["xs"])


# What the machine and the interpreter allow, with none of this module's
# code: NumPy's own ufunc loop on the same arrays, and a builtin function of
# the standard library called as the scalar entries are.
YARDSTICKS = [("numpy.arcsinh, ufunc (yardstick)", numpy_ufunc, "elements"),
              ("math.atan2, builtin (yardstick)", builtin_entries, "calls")]


def rate(work, threads, reps):
    """(units per second, CPU seconds per unit, share of the time on a core,
    cores that other processes kept busy meanwhile) of `threads` threads each
    calling work() reps times, from the moment the first starts to the moment
    the last one ends.  The CPU time is each thread's own (time.thread_time),
    so that the share on a core tells the threads that ran from those that
    waited for a core, and the CPU time per unit tells whether a thread runs
    slower beside the others."""
    barrier = threading.Barrier(threads + 1)
    counts = [0] * threads
    cpu = [0.0] * threads
    began, ended = [0.0] * threads, [0.0] * threads

    def run(t):
        if args.pin:  # this thread alone (pid 0 is the calling thread on Linux)
            os.sched_setaffinity(0, [CORES[t % len(CORES)]])
        mine = inputs()
        barrier.wait()
        began[t], c = time.perf_counter(), time.thread_time()
        n = 0
        if args.throughput:  # until the thread's own clock says the time is up
            deadline = began[t] + SECONDS
            while time.perf_counter() < deadline:
                n += work(mine)
        else:
            for _ in range(reps):  # a count, not a time
                n += work(mine)
        cpu[t] = time.thread_time() - c
        ended[t] = time.perf_counter()
        counts[t] = n

    ts = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
    for t in ts:
        t.start()
    busy, own, start = machine_busy(), process_cpu(), time.perf_counter()
    barrier.wait()
    for t in ts:
        t.join()
    others = machine_busy() - busy - (process_cpu() - own)
    # The threads' own clocks, from the first start to the last end: this
    # thread may wait for a core after the barrier, and read the clock late.
    wall = max(ended) - min(began)
    return (sum(counts) / wall, sum(cpu) / sum(counts), sum(cpu) / (threads * wall),
            others / (time.perf_counter() - start))


CORES = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
if args.pin and not CORES:
    sys.exit("--pin: threads cannot be pinned to cores here")


def process_cpu():
    t = os.times()
    return t.user + t.system


def machine_busy():
    """The seconds of CPU time that every process of the machine has spent,
    from /proc/stat (NaN where there is none)."""
    try:
        with open("/proc/stat") as f:
            fields = [int(v) for v in f.readline().split()[1:]]
    except (OSError, ValueError):
        return float("nan")
    idle = fields[3] + (fields[4] if len(fields) > 4 else 0)  # idle, iowait
    return (sum(fields[:8]) - idle) / os.sysconf("SC_CLK_TCK")


def reps_for(work):
    """Enough calls for about --seconds in one thread (0.02 s with --quick)."""
    target = SECONDS
    mine = inputs()
    start = time.perf_counter()
    work(mine)
    once = max(time.perf_counter() - start, 1e-7)
    return max(1, int(target / once))


def main():
    counts = [int(t) for t in args.threads.split(",")]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else True
    print("Python %s%s, interpreter lock %s, %d cores%s%s, load %.1f" % (
        sys.version.split()[0], "t" if FREE_THREADED else "", "on" if gil else "off", cores,
        ", a thread per core" if args.pin else "",
        ", %g s of calls per thread" % SECONDS if args.throughput else "",
        os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")))
    print()
    top = max(counts)
    print("| call | unit | 1 thread, units/s | " +
          " | ".join("%d threads" % t for t in counts if t != 1) +
          " | CPU per unit, %d vs 1 | on a core, %d | others' cores, %d |" % (top, top, top))
    print("|---|---|---:|" + "---:|" * sum(1 for t in counts if t != 1) + "---:|---:|---:|")
    for name, work, unit in KINDS + YARDSTICKS:
        work(inputs())  # NumPy imported, caches warm
        reps = reps_for(work)
        runs = {t: sorted(rate(work, t, reps) for _ in range(3)) for t in counts}
        rates = {t: r[1][0] for t, r in runs.items()}  # the median run
        one = rates.get(1) or rates[counts[0]]
        cells = ["%.2fx" % (rates[t] / one) for t in counts if t != 1]
        slower = runs[top][1][1] / runs[min(counts)][1][1]
        print("| %s | %s | %.3g | %s | %.2f | %.0f%% | %.1f |" % (
            name, unit, one, " | ".join(cells), slower, 100 * runs[top][1][2], runs[top][1][3]))


if __name__ == "__main__":
    main()
