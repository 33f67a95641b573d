"""The cost of the empirical index _klucbEmp per call, for this tree and for
a "before" tree (a git revision), side by side in one run: on the rows that
the gufunc benchmark feeds klucbEmp (recorded from a seeded run of the
empirical KL-UCB policy, and random; bench/gufunc_bench.py), and on the hard
inputs of the maxEV benchmark (values spread by 1e200; half of p subnormal)
beside ordinary ones of the same size, and beside "dense" ones that keep the
subnormal input's normal entries and set its subnormal ones to 0.  The two
builds alternate within each round; the median of the rounds is printed, as
a Markdown table whose figures are printed, never judged.

    python bench/empirical_bench.py [--build DIR] [--before REV] [--rounds 5]
                                    [--sizes 10 1000 100000] [--quick]

DIR is a build folder of run_all.sh (default build/), whose quorvel_ufunc
makes the recorded rows.  Builds with g++ into a fresh temporary folder;
installs nothing."""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from report import CXX_FLAGS, kernels_of  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(ROOT, "build"))
ap.add_argument("--before", default="1e1f97c", help="git revision of the before build")
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--sizes", type=int, nargs="+", default=[10, 1000, 100000])
ap.add_argument("--quick", action="store_true", help="one round at n = 10, for a smoke run")
args = ap.parse_args()
if args.quick:
    args.rounds, args.sizes = 1, [10]



def rows(tmp):
    """The gufunc benchmark's klucbEmp rows at n = 10, one file per kind."""
    sys.argv = [sys.argv[0], "--build", args.build] + (["--quick"] if args.quick else [])
    import runpy
    g = runpy.run_path(os.path.join(HERE, "gufunc_bench.py"))
    import numpy as np
    rec = g["recorded"](10)
    files = []
    for kind, blocks in (("recorded", rec), ("random", g["random_blocks"](10, len(rec)))):
        name = os.path.join(tmp, kind + ".bin")
        with open(name, "wb") as out:
            for p, V, d in blocks:  # every row of every block
                P = p.reshape(-1, 10)
                Vb = np.broadcast_to(V, p.shape).reshape(-1, 10)
                D = np.broadcast_to(d, p.shape[:-1]).reshape(-1)
                for i in range(len(D)):
                    out.write(struct.pack("i", 10) + P[i].astype(float).tobytes() +
                              Vb[i].astype(float).tobytes() + struct.pack("d", D[i]))
        files.append((kind, name))
    return files


def build(tmp, name, src):
    exe = os.path.join(tmp, name)
    subprocess.check_call(["g++"] + CXX_FLAGS + ["-I", os.path.join(src, "kernels"),
                           os.path.join(HERE, "empirical_bench.cpp"),
                           os.path.join(src, "kernels", "empirical.cpp"),
                           os.path.join(src, "kernels", "maxev.cpp"), "-o", exe])
    return exe


def run(exe, files):
    argv = [exe] + [a for _, f in files for a in ("--rows", f)] + [str(n) for n in args.sizes]
    out = subprocess.run(argv, stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout
    res = {}
    for line in out.splitlines():
        a, b, t = line.split()
        res[(a, os.path.basename(b).split(".")[0] if a == "rows" else int(b))] = float(t)
    return res


with tempfile.TemporaryDirectory(prefix="empirical-bench-") as tmp:
    files = rows(tmp)
    before_src = kernels_of(args.before, os.path.join(tmp, "before-src"))
    before = build(tmp, "before", before_src) if before_src else None
    this = build(tmp, "this", ROOT)
    rounds = {"before": [], "this": []}
    for _ in range(args.rounds):  # the two builds alternate within each round
        rounds["this"].append(run(this, files))
        if before:
            rounds["before"].append(run(before, files))


def median(which, key):
    return statistics.median(r[key] for r in rounds[which]) if rounds[which] else float("nan")


print("| rows (n = 10) | before ns | this ns | before / this |")
print("|---|---:|---:|---:|")
for kind, _ in files:
    b, t = median("before", ("rows", kind)), median("this", ("rows", kind))
    print("| %s | %.0f | %.0f | %.2f |" % (kind, b, t, b / t))
print()
# hard/ordinary: against the ordinary input of the same size, or, for the
# classes whose entries are all positive, against the dense ordinary one
ALL_POSITIVE = ("far_below", "heavy_tiny")
print("| n | input | before ns | this ns | before / this | before hard/ordinary | "
      "this hard/ordinary | this hard/dense |")
print("|---|---|---:|---:|---:|---:|---:|---:|")
for n in args.sizes:
    for case in ("ordinary", "dense", "spread", "subnormal", "tiny_top", "dense_ordinary",
                 "far_below", "top_heavy", "top_heavy_counts", "heavy_tiny"):
        base = "dense_ordinary" if case in ALL_POSITIVE else "ordinary"
        b, t = median("before", (case, n)), median("this", (case, n))
        bo, to = median("before", (base, n)), median("this", (base, n))
        td = median("this", ("dense", n))
        print("| %d | %s | %.0f | %.0f | %.2f | %.2f | %.2f | %.2f |" % (
            n, case + (" (vs dense ordinary)" if base != "ordinary" else ""), b, t, b / t,
            b / bo, t / to, t / td))
