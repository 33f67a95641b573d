"""Every index, upper and lower, on the inputs of real runs beside the synthetic
ones: ns per call from Python and its ratio to the call floor, ns per ufunc
element, and, per round of K arms, one ufunc call against a loop of scalar
calls.  Prints Markdown tables; the figures are printed, never judged.

    python bench/index_bench.py [--build DIR] [--before DIR] [--quick]

--before names the build folder of another revision, whose entries are timed
in the same rounds beside this build's (the module files are loaded from
there under their own names).
"""
import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build-bench"))
ap.add_argument("--before", help="a build folder of another revision, timed side by side")
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
args, _ = ap.parse_known_args()

from inputs import call_loop, family_of, interleaved_medians, recorded, synthetic  # noqa: E402
from report import fmt, load_module, use_build  # noqa: E402

use_build(args.build)

import numpy as np  # noqa: E402

import quorvel as Q  # noqa: E402
import quorvel_ufunc as U  # noqa: E402

REPEAT = 3 if args.quick else 11
PREC = 1e-6
N = 256 if args.quick else 4096


OLD_Q = load_module(args.before, "quorvel") if args.before else None
OLD_U = load_module(args.before, "quorvel_ufunc") if args.before else None
UPPER = ("klucbBern", "klucbPoisson", "klucbExp", "klucbGamma")
LOWER = ("kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma")
INPUTS = {}
for fam in ("Bern", "Poisson", "Exp"):
    rx, rd = recorded(fam)
    sx, sd = synthetic(fam, len(rx))
    INPUTS[fam] = {"recorded": (rx[:N], rd[:N]), "synthetic": (sx[:N], sd[:N])}


def ufunc_call(uf, third, xs, ds, reps):
    x, d = np.array(xs), np.array(ds)
    out = np.empty_like(x)

    def run():
        for _ in range(reps):
            uf(x, d, third, out=out)
    return run


# --- from Python, per call ---------------------------------------------------
print("## Indexes from Python, per call, %d pairs cycled (median of %d rounds)\n" % (N, REPEAT))
print("Call floor: klGauss with the same three floats. The lower indexes are the ufunc "
      "module's entries called on floats (quorvel leaves them out), so their floor is "
      "the ufunc module's klGauss on floats, and the lower / upper ratio below is against the "
      "upper index of the same module on floats.\n")
hdr = "| index | inputs | call floor | ns per call | × floor |"
sep = "|---|---|---|---|---|"
if OLD_U:
    hdr += " before | × floor, before |"
    sep += "---|---|"
print(hdr)
print(sep)
python_rows = {}
for name in UPPER + LOWER:
    mod_floor = Q if name.startswith("klucb") else U
    for kind in ("recorded", "synthetic"):
        xs, ds = INPUTS[family_of(name)][kind]
        runs = [call_loop(mod_floor.klGauss, 0.25, xs, ds),
                call_loop(getattr(mod_floor, name), PREC, xs, ds)]
        if name.startswith("kll"):  # its upper index through the same module
            runs.append(call_loop(getattr(U, name.replace("kll", "klu")), PREC, xs, ds))
        if OLD_U:  # the same module as now, of the other build
            runs.append(call_loop(getattr(OLD_U if name.startswith("kll") else OLD_Q, name),
                                  PREC, xs, ds))
        t = interleaved_medians(runs, REPEAT, len(xs))
        python_rows[name, kind] = t[1] / t[2] if name.startswith("kll") else None
        if name.startswith("kll"):
            t = t[:2] + t[3:]
        cells = [name, kind, fmt(t[0]), "%.1f" % t[1], "%.2f×" % (t[1] / t[0])]
        if OLD_U:
            cells += ["%.1f" % t[2], "%.2f×" % (t[2] / t[0])]
        print("| " + " | ".join(cells) + " |")

# --- as ufunc elements ---------------------------------------------------------
REPS = 2 if args.quick else 20
print("\n## Indexes as ufunc elements, %d elements per call, out= given (median of %d rounds)\n"
      % (N, REPEAT))
hdr = "| index | recorded | synthetic | recorded / synthetic |"
sep = "|---|---|---|---|"
if OLD_U:
    hdr += " before, recorded | before, synthetic | before / now, recorded |"
    sep += "---|---|---|"
print(hdr)
print(sep)
ufunc_rows = {}
for name in ("klGauss",) + UPPER + LOWER:
    fam = family_of(name) if name != "klGauss" else "Bern"
    third = 0.25 if name == "klGauss" else PREC
    runs = []
    for kind in ("recorded", "synthetic"):
        xs, ds = INPUTS[fam][kind]
        runs.append(ufunc_call(getattr(U, name), third, xs, ds, REPS))
        if OLD_U:
            runs.append(ufunc_call(getattr(OLD_U, name), third, xs, ds, REPS))
    t = interleaved_medians(runs, REPEAT, REPS * N)
    now_r, now_s = (t[0], t[2]) if OLD_U else (t[0], t[1])
    ufunc_rows[name] = (now_r, now_s)
    cells = [name, "%.1f" % now_r, "%.1f" % now_s, "%.2f×" % (now_r / now_s)]
    if OLD_U:
        cells += ["%.1f" % t[1], "%.1f" % t[3], "%.2f×" % (t[1] / now_r)]
    print("| " + " | ".join(cells) + " |")

print("\n## Lower index against its upper index\n")
print("| lower / upper | from Python, recorded | from Python, synthetic | ufunc, recorded "
      "| ufunc, synthetic |")
print("|---|---|---|---|---|")
for lo, up in zip(LOWER, UPPER):
    print("| %s / %s | %.2f× | %.2f× | %.2f× | %.2f× |"
          % (lo, up, python_rows[lo, "recorded"], python_rows[lo, "synthetic"],
             ufunc_rows[lo][0] / ufunc_rows[up][0], ufunc_rows[lo][1] / ufunc_rows[up][1]))

# --- per round ---------------------------------------------------------------
print("\n## klucbBern per round of K arms: one ufunc call against K scalar calls\n")
print("| K | inputs | scalar loop | ufunc | loop / ufunc |")
print("|---|---|---|---|---|")
for K in (10, 100, 1000):
    for kind in ("recorded", "synthetic"):
        xs, ds = INPUTS["Bern"][kind]
        R = max(1, len(xs) // K)
        rounds = [(xs[r * K:(r + 1) * K], ds[r * K:(r + 1) * K]) for r in range(R)]
        arrays = [(np.array(a), np.array(b)) for a, b in rounds]

        def loop():
            for a, b in rounds:
                [Q.klucbBern(x, d, PREC) for x, d in zip(a, b)]

        def ufunc():
            for a, b in arrays:
                U.klucbBern(a, b, PREC)

        a, b = interleaved_medians([loop, ufunc], REPEAT, R)
        print("| %d | %s | %s | %s | %.2f× |" % (K, kind, fmt(a), fmt(b), a / b))
print("\nRecorded: pairs sampled from seeded KL-UCB runs (bench/inputs.py); a round of K "
      "arms is K consecutive pairs of the sample.")
