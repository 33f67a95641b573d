"""Every lane form of the batched searches against its bound, the one-input
kernels against theirs, the ufunc per lane form, and a NumPy-vectorised plain
bisection against the ufunc.  Prints Markdown tables; the figures are printed,
never judged.

    python bench/lanes_bench.py [--build DIR] [--before DIR] [--cpu N] [--rounds R]
                                [--opt 3] [--quick]

Builds bench/lanes_bench.cpp once per lane form this machine runs (AVX-512 and
AVX2 where the processor has them, the baseline two-lane form, and the
compiler-vector and plain forms), each with the floating-point flags of every
build, -O3 (or --opt) and the form's flag, linked to the index kernels
compiled once without any wide flag (baseline objects, as the libraries hold
them); into a fresh temporary folder, installing nothing.  Each form's inner
namespace (QUORVEL_TARGET) keeps its copies of the headers' inline code apart
from the baseline objects'.  The bounds are measured by the same program in the same
run (lanes_bench.cpp says what they hold); the forms' programs take turns
within each of R rounds, and the tables give the medians of the rounds.

The ufunc figures come from the module of DIR (default build-bench), one
subprocess per lane form with QUORVEL_LANES set to it (where the module
chooses its form at import: its __lane_form__ names the form in use); the NumPy
bisection, the one-input entries from Python and their call floor, and the
ufuncs of --before (a build folder of another revision, loaded under their
own names) run in the subprocess of the form chosen by default.  --cpu N pins every program and
subprocess to processor N (taskset); --quick takes tiny counts, for a smoke
run.
"""
import argparse
import concurrent.futures
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from inputs import FAMILIES, call_loop, interleaved_medians, recorded, synthetic  # noqa: E402
from report import CXX_FLAGS, fmt, load_module, use_build  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
ap.add_argument("--before", help="a build folder of another revision, whose ufuncs are timed "
                "beside this build's")
ap.add_argument("--cpu", type=int, help="pin every program to this processor (taskset)")
ap.add_argument("--rounds", type=int, help="rounds of the forms' programs (default 3)")
ap.add_argument("--opt", default="3", help="the programs' optimisation level (default 3, as a "
                "Release build of the libraries takes)")
ap.add_argument("--quick", action="store_true", help="tiny counts, for a smoke run")
ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
args, _ = ap.parse_known_args()

PREC = 1e-6
KINDS = ("recorded", "synthetic")
# the indexes of the table, and the family of their inputs
INDEXES = (("klucbBern", "Bern"), ("klucbPoisson", "Poisson"), ("klucbExp", "Exp"),
           ("klucbGamma", "Exp"), ("kllcbBern", "Bern"), ("kllcbPoisson", "Poisson"),
           ("kllcbExp", "Exp"))
ROUNDS = args.rounds or (1 if args.quick else 3)
REPEAT = 1 if args.quick else 5              # rounds inside each program and worker
INPUTS = 1 << (10 if args.quick else 16)     # inputs per measurement in the programs
ELEMENTS = 10 ** 4 if args.quick else 10 ** 5  # ufunc and NumPy elements
CALLS = 256 if args.quick else 4096          # one-input calls from Python
ARMS = (10, 100, 1000)                       # elements per ufunc call, as rounds of K arms


def pinned(argv):
    return (["taskset", "-c", str(args.cpu)] if args.cpu is not None else []) + argv


# --- the worker: the ufunc, NumPy and the entries, in the lane form of its
# environment --------------------------------------------------------------

def kl_numpy(fam, x, m):
    """The family's divergence in NumPy, as a user writes it (on purpose not
    the module's code: the baseline must stand apart from what it times)."""
    import numpy as np
    eps = 1e-15
    if fam == "Bern":
        p, q = np.clip(x, eps, 1 - eps), np.clip(m, eps, 1 - eps)
        return p * np.log(p / q) + (1 - p) * np.log((1 - p) / (1 - q))
    x, y = np.maximum(x, eps), np.maximum(m, eps)
    if fam == "Poisson":
        return x * np.log(x / y) + (y - x)
    r = x / y
    return (r - 1) - np.log(r)


def bracket_numpy(fam, x, d):
    """The brackets of the manual's formulas, in NumPy."""
    import numpy as np
    if fam == "Bern":
        return x, np.minimum(1.0, x + np.sqrt(2 * d))
    if fam == "Poisson":
        return x, (x + d) + np.sqrt(2 * x * d + d * d)
    with np.errstate(divide="ignore", invalid="ignore"):
        lo = np.where(d < 1.61, x * np.exp(d), x / ((1 + d) - np.sqrt(d * d + 2 * d)))
        up = np.where(d < 0.77, x / ((1 + 2 * d / 3) - np.sqrt(4 / 9 * d * d + 2 * d)),
                      x * np.exp(d + 1))
    return lo, up


def worker():
    use_build(args.build)
    import numpy as np
    import quorvel as Q
    import quorvel_ufunc as U
    res = {"form": getattr(U, "__lane_form__", None), "ufunc": {}, "numpy": {}, "python": {}}
    arrays = {}
    for fam in FAMILIES:
        rx, rd = recorded(fam)
        sx, sd = synthetic(fam, ELEMENTS)
        arrays[fam, "recorded"] = (np.resize(np.array(rx), ELEMENTS),
                                   np.resize(np.array(rd), ELEMENTS))
        arrays[fam, "synthetic"] = (np.array(sx), np.array(sd))
    out = np.empty(ELEMENTS)

    def ufunc(name, x, d):
        uf = getattr(U, name)
        return lambda: uf(x, d, PREC, out=out)

    def rounds(uf, x, d, K):
        """uf over the inputs in calls of K, each a round of K arms."""
        calls = [(x[i:i + K], d[i:i + K], out[i:i + K]) for i in range(0, ELEMENTS, K)]

        def run():
            for a, b, o in calls:
                uf(a, b, PREC, out=o)
        return run

    before = load_module(args.before, "quorvel_ufunc") if args.before else None
    mods = [U] + ([before] if before and not os.environ.get("QUORVEL_LANES") else [])
    sizes = ARMS + (ELEMENTS,)
    for name, fam in INDEXES:
        # the recorded inputs by call size, this build's then the other's, and
        # the synthetic ones in one call
        x, d = arrays[fam, "recorded"]
        runs = [rounds(getattr(m, name), x, d, K) for m in mods for K in sizes]
        t = interleaved_medians(runs + [ufunc(name, *arrays[fam, "synthetic"])], REPEAT, ELEMENTS)
        res.setdefault("arms", {})[name] = t[:len(sizes)]
        res["ufunc"][name] = {"recorded": t[len(sizes) - 1], "synthetic": t[-1]}
        if len(mods) > 1:
            res.setdefault("before", {})[name] = t[len(sizes):2 * len(sizes)]
    if os.environ.get("QUORVEL_LANES"):
        return res
    # the ten lines a user would write, against the ufunc
    for fam in FAMILIES:
        x, d = arrays[fam, "recorded"]
        l0, u0 = bracket_numpy(fam, x, d)
        passes = int(math.ceil(math.log2(float(np.max(u0 - l0)) / PREC)))

        def bisection():
            l, u = l0, u0
            for _ in range(passes):
                m = (l + u) / 2
                above = kl_numpy(fam, x, m) > d
                u = np.where(above, m, u)
                l = np.where(above, l, m)
            return (l + u) / 2

        name = "klucb" + fam
        far = float(np.max(np.abs(bisection() - getattr(U, name)(x, d, PREC))))
        if not far <= PREC:
            print("note: the NumPy bisection of %s lies %g from the ufunc" % (name, far),
                  file=sys.stderr)
        t = interleaved_medians([bisection, ufunc(name, x, d)], REPEAT, ELEMENTS)
        res["numpy"][fam] = {"passes": passes, "numpy": t[0], "ufunc": t[1]}
    # the one-input entries from Python against the call floor
    for name, fam in INDEXES:
        if not hasattr(Q, name):
            continue  # the lower indexes are not in quorvel
        for kind in KINDS:
            x, d = arrays[fam, kind]
            xs, ds = x[:CALLS].tolist(), d[:CALLS].tolist()
            t = interleaved_medians([call_loop(Q.klGauss, 0.25, xs, ds),
                                     call_loop(getattr(Q, name), PREC, xs, ds)], REPEAT, CALLS)
            res["python"][name, kind] = t
    res["python"] = {"%s %s" % k: v for k, v in res["python"].items()}
    return res


if args.worker:
    json.dump(worker(), sys.stdout)
    sys.exit(0)


# --- the programs of the lane forms --------------------------------------------

CXX = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
FLAGS = [f if f != "-O2" else "-O" + args.opt for f in CXX_FLAGS]
WARN = ["-Wall", "-Wextra", "-Wpedantic"]
# (form, flags, the processor feature it needs); the baseline's name is the
# one its program prints (sse2 on x86-64, neon or generic elsewhere)
FORMS = (("avx512", ["-mavx512f"], "avx512f"), ("avx2", ["-mavx2"], "avx2"),
         ("baseline", [], None), ("generic", ["-DQUORVEL_LANES_GENERIC"], None),
         ("portable", ["-DQUORVEL_LANES_PORTABLE"], None))


# the kernels' files that define the index kernels the program calls
KERNELS = ("upper_indexes.cpp", "lower_indexes.cpp")


def processor_has(tmp, feature):
    """Whether the processor (and the system) runs the instructions `feature`
    names, as the compiler's check says; False where the check does not
    compile (another architecture)."""
    src, exe = os.path.join(tmp, "has.cpp"), os.path.join(tmp, "has_" + feature)
    with open(src, "w") as f:
        f.write('int main() { return __builtin_cpu_supports("%s") ? 0 : 1; }\n' % feature)
    if subprocess.call([CXX, src, "-o", exe], stderr=subprocess.DEVNULL) != 0:
        return False
    return subprocess.call([exe]) == 0


def compile_all(tmp):
    """The kernels' baseline objects, then one program per form; returns the
    programs and the notes on the forms left out."""
    sources = [os.path.join(ROOT, "kernels", f) for f in KERNELS]
    objects = [os.path.join(tmp, os.path.basename(s)[:-4] + ".o") for s in sources]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for r in pool.map(lambda so: subprocess.call([CXX] + FLAGS + ["-c", so[0], "-o", so[1]]),
                          zip(sources, objects)):
            if r != 0:
                sys.exit("the kernels do not compile")
    notes, wanted = [], []
    for form, flags, feature in FORMS:
        if feature and not processor_has(tmp, feature):
            notes.append("%s: this processor does not run it" % form)
            continue
        wanted.append((form, flags))

    def build(form_flags):
        form, flags = form_flags
        obj, exe = os.path.join(tmp, "drv_%s.o" % form), os.path.join(tmp, "lanes_" + form)
        # the kernels first, so that inline code that both hold outside the
        # inner namespaces (if any) links as the baseline's copy
        ok = subprocess.call([CXX] + FLAGS + WARN + flags +
                             ["-DQUORVEL_TARGET=lanes_bench_" + form, "-c",
                              os.path.join(HERE, "lanes_bench.cpp"), "-o", obj]) == 0 and \
            subprocess.call([CXX] + objects + [obj, "-o", exe]) == 0
        return form, exe if ok else None

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        built = list(pool.map(build, wanted))
    progs = []
    for form, exe in built:
        if exe is None:
            notes.append("%s: the compiler does not build it" % form)
        else:
            progs.append(exe)
    return progs, notes


def run_program(exe, path, one):
    argv = [exe, path, "--inputs", str(INPUTS), "--repeat", str(REPEAT)] + \
        (["--one"] if one else [])
    out = subprocess.run(pinned(argv), stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout
    res = {"batch": {}, "one": {}, "mismatch": []}
    for line in out.splitlines():
        w = line.split()
        if w[0] == "form":
            res["form"], res["width"], res["lanes"] = w[1], int(w[2]), int(w[3])
        elif w[0] == "batch":
            res["batch"][w[1], w[2]] = [int(v) for v in w[3:6]] + [float(v) for v in w[6:]]
        elif w[0] == "one":
            res["one"][w[1], w[2]] = [float(v) for v in w[3:]]
        elif w[0] == "mismatch":
            res["mismatch"].append(" ".join(w[1:]))
    return res


def medians(results, part):
    """The median over the rounds of every figure of results[i][part]."""
    keys = results[0][part].keys()
    return {k: [statistics.median(r[part][k][i] for r in results)
                for i in range(len(results[0][part][k]))] for k in keys}


def run_worker(form):
    env = dict(os.environ)
    env.pop("QUORVEL_LANES", None)
    if form:
        env["QUORVEL_LANES"] = form
    argv = [sys.executable, os.path.abspath(__file__), "--worker", "--build", args.build] + \
        (["--before", args.before] if args.before else []) + (["--quick"] if args.quick else [])
    out = subprocess.run(pinned(argv), stdout=subprocess.PIPE, universal_newlines=True,
                         env=env, check=True).stdout
    return json.loads(out)


with tempfile.TemporaryDirectory(prefix="lanes-bench-") as tmp:
    path = os.path.join(tmp, "inputs.txt")
    with open(path, "w") as f:
        for fam in FAMILIES:
            rec = recorded(fam)
            for kind, (xs, ds) in (("recorded", rec), ("synthetic", synthetic(fam, len(rec[0])))):
                for x, d in zip(xs, ds):  # every input of the table
                    f.write("%s %s %s %s\n" % (kind, fam, float.hex(x), float.hex(d)))
    progs, notes = compile_all(tmp)
    runs = {exe: [] for exe in progs}
    for _ in range(ROUNDS):  # the forms take turns within each round
        for exe in progs:
            runs[exe].append(run_program(exe, path, one=exe.endswith("_baseline")))

# the forms by the names their programs print, the first program of each name
# (elsewhere than on x86-64 the baseline may be the compiler-vector form)
results = {}
for exe in progs:
    name = runs[exe][0]["form"]
    if name in results:
        notes.append("%s: the same form as %s" % (os.path.basename(exe)[len("lanes_"):], name))
    else:
        results[name] = runs[exe]
forms = list(results)
batch = {f: medians(results[f], "batch") for f in forms}
one_form = [f for f in forms if results[f][0]["one"]]
one = medians(results[one_form[0]], "one") if one_form else {}

# the ufunc per form: the default form first, then each narrower form the
# module knows (its __lane_form__ names the form in use)
default = run_worker(None)
ufunc, arms = {}, {}
if default["form"] is None:
    # a module of one form: the baseline's
    base = one_form[0] if one_form else forms[0]
    ufunc[base], arms[base] = default["ufunc"], default["arms"]
    notes.append("the module of %s has one lane form, the baseline" % args.build)
else:
    ufunc[default["form"]], arms[default["form"]] = default["ufunc"], default["arms"]
    for f in forms:
        if f not in ufunc and f in ("avx512", "avx2", "sse2", "neon"):
            w = run_worker(f)
            if w["form"] == f:
                ufunc[f], arms[f] = w["ufunc"], w["arms"]


# --- the tables -------------------------------------------------------------

def ratio(a, b):
    return "%.2f×" % (a / b) if a == a and b == b and b > 0 else "–"


intro = ("Precision %g; medians of %d rounds (%d inside each), at least %d inputs a "
         "measurement, inputs cycled; %s. The programs and the kernels they call at -O%s and "
         "the floating-point flags of every build, the module as its build made it (-O3 in a "
         "Release build). Forms built: %s%s.\n\n"
         % (PREC, ROUNDS, REPEAT, INPUTS,
            "pinned to processor %d" % args.cpu if args.cpu is not None else "not pinned",
            args.opt, ", ".join("%s (vectors of %d, %d lanes a batch)"
                                % (f, results[f][0]["width"], results[f][0]["lanes"])
                                for f in forms),
            "".join("; " + n for n in notes)))
intro += ("Per input over all inputs of the table, in ns. Batch: Batch<F>, every input. Taken: "
          "the inputs that its fast path takes and certifies; plain: those that run the plain "
          "bisection (the others need no search). Bound, summed over the taken searches: the "
          "replay of the same searches in lanes of the same form with every decision free, the "
          "searches ordered so that no lane waits (replay), plus the divergence at each "
          "certified zone end as independent evaluations (certificates). Midpoints: the taken "
          "searches' mean number of midpoints, which every replay visits. ufunc: quorvel_ufunc "
          "over %d inputs (the recorded ones cycled) in that form; ufunc / bound is against "
          "this form's bound.\n" % ELEMENTS)
for kind in KINDS:
    print("## Lane forms against their bounds, %s inputs\n" % kind)
    print(intro if kind == KINDS[0] else "As above, on the synthetic inputs of bench/inputs.py.\n")
    print("| index | form | taken | plain | midpoints | Batch | replay | certificates | bound "
          "| Batch / bound | ufunc | ufunc / bound |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name, _ in INDEXES:
        for f in forms:
            total, taken, plain, mid, b, rep, cert = batch[f][name, kind]
            bound = rep + cert
            ue = ufunc[f][name][kind] if f in ufunc else float("nan")
            print("| %s | %s | %d of %d | %d | %.1f | %.1f | %.1f | %.1f | %.1f | %s | %s | %s |"
                  % (name, f, taken, total, plain, mid, b, rep, cert, bound, ratio(b, bound),
                     "%.1f" % ue if ue == ue else "–", ratio(ue, bound)))
    print()

print("## The ufuncs per element by call size, recorded inputs\n")
print("quorvel_ufunc in each lane form it runs, over %d recorded inputs (cycled) in calls of "
      "K, each a round of K arms (K consecutive inputs), out= given; per element in ns, "
      "medians of %d rounds.%s\n" % (ELEMENTS, REPEAT, " Before: the module of %s, in its "
                                     "form chosen by default." % args.before
                                     if args.before else ""))
print("| index | form | " + " | ".join("K = %d" % K for K in ARMS) + " | K = %d |" % ELEMENTS)
print("|---|---|" + "---|" * (len(ARMS) + 1))
for name, _ in INDEXES:
    rows = [(f, arms[f][name]) for f in forms if f in arms]
    if "before" in default:
        rows.append(("before", default["before"][name]))
    for f, per_k in rows:
        print("| %s | %s | %s |" % (name, f, " | ".join("%.1f" % v for v in per_k)))
print()

print("## One-input kernels against their bounds\n")
print("Per input in ns: the kernels (quorvel.h) one call after another over the same "
      "inputs, baseline code, against the one-input replay (bisect_ahead) of the taken "
      "searches from their known results plus the same certificates; from Python, the "
      "quorvel entry against its call floor, klGauss with the same three floats (%d calls "
      "cycled; the lower indexes are not in quorvel).\n" % CALLS)
print("| index | inputs | kernel | replay | certificates | bound | kernel / bound "
      "| from Python | call floor | × floor |")
print("|---|---|---|---|---|---|---|---|---|---|")
for name, _ in INDEXES:
    for kind in KINDS:
        if (name, kind) not in one:
            continue
        k, rep, cert = one[name, kind]
        py = default["python"].get("%s %s" % (name, kind))
        cells = [fmt(py[1]), fmt(py[0]), ratio(py[1], py[0])] if py else ["–", "–", "–"]
        print("| %s | %s | %.1f | %.1f | %.1f | %.1f | %s | %s |"
              % (name, kind, k, rep, cert, rep + cert, ratio(k, rep + cert), " | ".join(cells)))
print()

print("## A NumPy-vectorised plain bisection against the ufunc\n")
print("Over %d recorded inputs (cycled): l, u the bracket; a fixed number of passes, enough "
      "for the widest bracket, each m = (l + u) / 2, above = kl(x, m) > d, two np.where; the "
      "ufunc in the form chosen by default (%s). Per element in ns.\n"
      % (ELEMENTS, default["form"] or "its one form"))
print("| family | passes | NumPy bisection | ufunc | NumPy / ufunc |")
print("|---|---|---|---|---|")
for fam in FAMILIES:
    r = default["numpy"][fam]
    print("| %s | %d | %.1f | %.1f | %s |" % (fam, r["passes"], r["numpy"], r["ufunc"],
                                                ratio(r["numpy"], r["ufunc"])))
mismatches = [m for rs in results.values() for r in rs for m in r["mismatch"]]
if mismatches:
    print("\nResults that differ from the one-input kernel's or the search's own "
          "(index, inputs, which, count): " + "; ".join(sorted(set(mismatches))))
