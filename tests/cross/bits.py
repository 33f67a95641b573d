"""Every entry of quorvel, every ufunc of quorvel_ufunc and every kernel of the
C library over one fixed set of inputs, written as raw doubles, so that two
builds (x86-64 and aarch64 under qemu) can be compared bit for bit.

    python bits.py inputs DIR              writes the inputs (on one machine)
    python bits.py suite-inputs DIR        writes the suite's and benchmarks'
                                           inputs, in the same form
    python bits.py run DIR MODULES CLIB OUT [NAME...]
                                           computes them (those of the entries
                                           named, maxEV among them) with the
                                           modules in MODULES and the C library
                                           CLIB
    python bits.py names                   the names, one per line
    python bits.py compare OUT_A OUT_B [OUT_A2 OUT_B2 ...]
                                           counts the results that agree, per
                                           result file and per kernel

The inputs are made once and read by both builds, so that no difference of
the platforms' random generators or math libraries enters them.  The
entries and the ufuncs take every input; the C kernels, through ctypes,
every 64th, and the maxEV entry and the C kernels every MAXEV_STRIDE-th
maxEV problem (the results that compare sets beside the ufunc's come with
the indices of their inputs among the ufunc's, TAG.index).  clib_bits.c,
beside this file, computes every C kernel on every input without an
interpreter, in the same format.  Plain Python 3 with NumPy (which the arm64
root provides), nothing else."""
import ctypes
import glob
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from cases import SPECIAL  # noqa: E402

N = 1 << 20                          # inputs per ufunc and per scalar entry
PRECISIONS = [1e-6, 1e-9, 1e-3, 0.0, -1.0, float("nan")]

# The entries: name, number of double arguments, and whether quorvel has it
# (the lower indexes are the ufunc module's and the C library's alone).
ENTRIES = [("klBern", 2), ("klPoisson", 2), ("klExp", 2), ("klBin", 3), ("klGamma", 3),
           ("klGauss", 3), ("klucbGauss", 3), ("klucbPoisson", 3), ("klucbBern", 3),
           ("klucbExp", 3), ("klucbGamma", 3), ("kllcbGauss", 3), ("kllcbPoisson", 3),
           ("kllcbBern", 3), ("kllcbExp", 3), ("kllcbGamma", 3)]
N_MAXEV = 1 << 20                    # maxEV problems (and so empirical indexes)
MAXEV_STRIDE = 32                    # the entry's and C kernels' share of them


def random_doubles(rng, n):
    """Doubles of uniformly random bits: every sign, exponent and payload,
    NaNs and infinities among them."""
    return rng.integers(0, 1 << 64, n, dtype=np.uint64, endpoint=False).view(np.float64)


def bandit_like(rng, n, family):
    """(x, d) as a run of a bandit policy feeds them: n_pulls log-uniform in
    [1, 10^4], the empirical mean of that many draws (exactly 0 and 1 often
    for Bernoulli), d = log(t)/n_pulls with t log-uniform in [n_pulls, 10^5],
    so that the levels are large early."""
    pulls = np.floor(np.exp(rng.uniform(0, np.log(1e4), n))).astype(np.int64)
    t = np.exp(rng.uniform(np.log(pulls), np.log(1e5)))
    mu = rng.uniform(0, 1, n)
    if family == "Bern":
        x = rng.binomial(pulls, mu) / pulls
    elif family == "Poisson":
        x = rng.poisson(pulls * 5 * mu) / pulls
    else:
        x = rng.gamma(pulls, 5 * mu + 1e-3) / pulls
    return x, np.log(t) / pulls


def index_inputs(rng, name):
    """N triples (x, d, precision) for an index: bandit-like ones, ones
    uniform over the family's domain with levels from 1e-9 to 1e3, the
    special doubles against each other at every precision, random bits."""
    family = name[5:]
    third = 0.25 if family == "Gauss" else None
    sp = np.array(SPECIAL)
    gx, gd = np.meshgrid(sp, sp)
    grid = len(sp) * len(sp)
    nprec = 1 if third else len(PRECISIONS)
    parts_x = [np.tile(gx.ravel(), nprec)]
    parts_d = [np.tile(gd.ravel(), nprec)]
    parts_p = [np.full(grid, third)] if third else [np.repeat(PRECISIONS, grid)]
    rest = N - len(parts_x[0])
    nb, nu = rest // 2, rest // 4
    nr = rest - nb - nu
    x, d = bandit_like(rng, nb, family)
    parts_x.append(x), parts_d.append(d)
    scale = 1.0 if family == "Bern" else 20.0
    parts_x.append(rng.uniform(0, scale, nu)), parts_d.append(np.exp(rng.uniform(-21, 7, nu)))
    parts_x.append(random_doubles(rng, nr)), parts_d.append(random_doubles(rng, nr))
    if third:
        p = np.concatenate([parts_p[0], np.exp(rng.uniform(-10, 5, rest))])
    else:
        p = np.concatenate([parts_p[0], rng.choice([1e-6, 1e-6, 1e-6, 1e-9, 1e-3, 0.0], nb + nu),
                            random_doubles(rng, nr)])
    return np.concatenate(parts_x), np.concatenate(parts_d), p


def divergence_inputs(rng, name):
    """N pairs (and a third argument where the family has one): the special
    doubles against each other, uniform ones in the domain, random bits."""
    sp = np.array(SPECIAL)
    gx, gy = np.meshgrid(sp, sp)
    rest = N - gx.size
    nu = rest // 2
    nr = rest - nu
    hi = 1.0 if name in ("klBern", "klBin") else 50.0
    x = np.concatenate([gx.ravel(), rng.uniform(0, hi, nu), random_doubles(rng, nr)])
    y = np.concatenate([gy.ravel(), rng.uniform(0, hi, nu), random_doubles(rng, nr)])
    if name == "klBin":
        return x, y, rng.integers(-3, 1000, N).astype(np.int32)
    if name in ("klGamma", "klGauss"):
        return x, y, np.concatenate([np.full(gx.size, 2.5), np.exp(rng.uniform(-10, 10, nu)),
                                     random_doubles(rng, nr)])
    return x, y


def maxev_inputs(rng):
    """N_MAXEV problems (p, V, klMax), sizes 1 to 12 packed into flat arrays:
    empirical p of a few observations (zeros among them), values with ties,
    budgets from 1e-6 to 50, and a few special ones."""
    sizes = rng.integers(1, 13, N_MAXEV)
    total = int(sizes.sum())
    counts = rng.integers(0, 5, total).astype(np.float64)
    V = np.where(rng.random(total) < 0.5, rng.integers(-4, 9, total) / 4.0,
                 rng.uniform(-1, 2, total))
    k = np.exp(rng.uniform(np.log(1e-6), np.log(50), N_MAXEV))
    k[:6] = [0.0, -1.0, np.inf, np.nan, 1e300, 1e17]
    return sizes, counts, V, k


def make_inputs(out):
    rng = np.random.default_rng(20261223)
    os.makedirs(out, exist_ok=True)
    for name, _ in ENTRIES:
        args = index_inputs(rng, name) if "ucb" in name or "lcb" in name \
            else divergence_inputs(rng, name)
        for i, a in enumerate(args):
            np.save(os.path.join(out, "%s.%d.npy" % (name, i)), a)
    for part, a in zip(("sizes", "p", "V", "klMax"), maxev_inputs(rng)):
        np.save(os.path.join(out, "maxEV.%s.npy" % part), a)


def make_suite_inputs(out):
    """The inputs the suite and the benchmarks use, in the same files: the
    special doubles against each other (every index at every precision of
    PRECISIONS), and for the three families of bench/recorded_inputs.txt its
    (x, d) pairs of seeded bandit runs (Gamma takes the exponential ones) at
    the default precision 1e-6, the divergences a recorded mean against the
    next one; maxEV's problems, of two entries, the special doubles as
    values under three laws and three budgets."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "bench"))
    from inputs import family_of, recorded
    os.makedirs(out, exist_ok=True)
    sp = np.array(SPECIAL)
    gx, gy = (g.ravel() for g in np.meshgrid(sp, sp))
    for name, nargs in ENTRIES:
        family = name[5:] if "cb" in name else name[2:]
        xs, ds = (np.array(v) for v in recorded(family_of(family)))
        if "cb" in name:
            third = 0.25 if family == "Gauss" else None
            prec = [third] if third else PRECISIONS
            args = [np.concatenate([np.tile(gx, len(prec)), xs]),
                    np.concatenate([np.tile(gy, len(prec)), ds]),
                    np.concatenate([np.repeat(prec, gx.size), np.full(xs.size, third or 1e-6)])]
        else:
            args = [np.concatenate([gx, xs]), np.concatenate([gy, np.roll(xs, -1)])]
            if name == "klBin":
                args.append(np.concatenate([np.full(gx.size, 7), np.full(xs.size, 100)])
                            .astype(np.int32))
            elif nargs == 3:
                args.append(np.full(args[0].size, 2.5))
        for i, a in enumerate(args[:nargs]):
            np.save(os.path.join(out, "%s.%d.npy" % (name, i)), a)
    laws = [(1.0, 1.0), (1.0, 0.0), (0.3, 0.7)]
    budgets = [1e-3, 0.1, 2.0]
    m = gx.size * len(laws) * len(budgets)
    V = np.tile(np.stack([gx, gy], 1), (len(laws) * len(budgets), 1)).ravel()
    p = np.tile(np.repeat(np.array(laws), gx.size, 0), (len(budgets), 1)).ravel()
    k = np.repeat(budgets, gx.size * len(laws))
    for part, a in zip(("sizes", "p", "V", "klMax"), (np.full(m, 2, dtype=np.int64), p, V, k)):
        np.save(os.path.join(out, "maxEV.%s.npy" % part), a)


def load_clib(path):
    lib = ctypes.CDLL(path)
    d = ctypes.c_double
    for name, nargs in ENTRIES:
        f = getattr(lib, "_" + name)
        f.restype = d
        f.argtypes = [d, d, ctypes.c_int] if name == "klBin" else [d] * nargs
    pd = ctypes.POINTER(d)
    lib._maxEV.restype = None
    lib._maxEV.argtypes = [ctypes.c_int, pd, pd, d, pd]
    lib._klucbEmp.restype = d
    lib._klucbEmp.argtypes = [ctypes.c_int, pd, pd, d]
    lib._reseqp.restype = d
    lib._reseqp.argtypes = [ctypes.c_int, pd, pd, d, d]
    return lib


def run(inputs, modules, clib, out, names=None):
    names = names or [name for name, _ in ENTRIES] + ["maxEV"]
    sys.path.insert(0, modules)
    import quorvel
    import quorvel_ufunc
    lib = load_clib(clib)
    os.makedirs(out, exist_ok=True)

    def save(tag, values):
        np.save(os.path.join(out, tag + ".npy"), np.asarray(values, dtype=np.float64))

    for name, nargs in ENTRIES:
        if name not in names:
            continue
        args = [np.load(os.path.join(inputs, "%s.%d.npy" % (name, i))) for i in range(nargs)]
        save("ufunc." + name, getattr(quorvel_ufunc, name)(*args))
        lists = [a.tolist() for a in args]
        if hasattr(quorvel, name):
            save("quorvel." + name, list(map(getattr(quorvel, name), *lists)))
        # the C library on a sample: every 64th input, through ctypes
        save("clib." + name, list(map(getattr(lib, "_" + name), *[l[::64] for l in lists])))
    if "maxEV" not in names:
        return

    sizes, p, V, k = (np.load(os.path.join(inputs, "maxEV.%s.npy" % part))
                      for part in ("sizes", "p", "V", "klMax"))
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    # the generalized ufuncs over every problem, one call per size: the
    # problems of size n as the rows of an array, their results put back in
    # the problems' order
    ures, emp = np.zeros(len(p)), np.zeros(len(sizes))
    for n in np.unique(sizes).tolist():
        rows = np.flatnonzero(sizes == n)
        at = starts[rows][:, None] + np.arange(n)
        ures[at] = quorvel_ufunc.maxEV(p[at], V[at], k[rows])
        emp[rows] = quorvel_ufunc.klucbEmp(p[at], V[at], k[rows])
    save("ufunc.maxEV", ures)
    save("ufunc.klucbEmp", emp)
    # the entry and the C kernels, one call per problem, on every
    # MAXEV_STRIDE-th problem; beside each result file, the indices of its
    # results in the ufunc's (tag.index), for compare's check of the one
    # against the other
    sample = np.arange(0, len(sizes), MAXEV_STRIDE)
    res, cemp, cres = [], [], []
    cuq = np.zeros(len(p))
    pd = ctypes.POINTER(ctypes.c_double)
    for i in sample.tolist():
        at, n, kk = int(starts[i]), int(sizes[i]), float(k[i])
        row_p, row_V = p[at:at + n], V[at:at + n]
        res.append(quorvel.maxEV(row_p, row_V, kk))
        lib._maxEV(n, row_p.ctypes.data_as(pd), row_V.ctypes.data_as(pd), kk,
                   cuq[at:].ctypes.data_as(pd))
        cemp.append(lib._klucbEmp(n, row_p.ctypes.data_as(pd), row_V.ctypes.data_as(pd), kk))
        # the dual's Newton solver from the largest value of positive
        # probability (of every entry where none is positive)
        pos = row_V[row_p > 0]
        top = np.fmax.reduce(pos if pos.size else row_V, initial=-np.inf)
        cres.append(lib._reseqp(n, row_p.ctypes.data_as(pd), row_V.ctypes.data_as(pd), kk,
                                float(top)))
    entries = np.concatenate([starts[i] + np.arange(sizes[i]) for i in sample.tolist()])
    save("quorvel.maxEV", np.concatenate(res))
    save("clib.maxEV", cuq[entries])
    save("clib.klucbEmp", cemp)
    save("clib.reseqp", cres)
    for tag, index in (("quorvel.maxEV", entries), ("clib.klucbEmp", sample)):
        with open(os.path.join(out, tag + ".index"), "wb") as f:
            np.save(f, index)


def agree(a, b):
    """Elementwise: the same bits, or NaN in both (the sign and payload of a
    NaN that an operation makes are the processor's: x86-64 sets the sign,
    ARM does not)."""
    return (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))


def compare(*dirs):
    """Counts the results of the folders A1 B1 [A2 B2 ...] that agree, each
    Ai with its Bi, and each folder's ufuncs with its entries; prints every
    result file's count, then the counts per kernel over all pairs.  1 where
    any differ."""
    total = bad = 0
    kernels = {}                     # kernel: [results, differing]
    for path, b_dir in [(path, b_dir) for a_dir, b_dir in zip(dirs[::2], dirs[1::2])
                        for path in sorted(glob.glob(os.path.join(a_dir, "*.npy")))]:
        tag = os.path.basename(path)[:-4]
        a, b = np.load(path), np.load(os.path.join(b_dir, tag + ".npy"))
        count = kernels.setdefault(tag.split(".", 1)[1], [0, 0])
        if a.shape != b.shape:
            print("%-20s different lengths %d and %d" % (tag, a.size, b.size))
            bad += 1
            count[1] += 1
            continue
        ok = agree(a, b)
        nan_bits = int(np.sum(np.isnan(a) & np.isnan(b) & (a.view(np.uint64) != b.view(np.uint64))))
        total += a.size
        bad += int(a.size - ok.sum())
        count[0] += a.size
        count[1] += int(a.size - ok.sum())
        print("%-20s %8d results, %d differ%s" % (tag, a.size, a.size - ok.sum(),
              ", %d NaNs of other bits" % nan_bits if nan_bits else ""))
        for i in np.flatnonzero(~ok)[:5]:
            print("    #%d: %r and %r" % (i, a[i], b[i]))
    # each build's ufuncs against its own scalar entries
    for d in dirs:
        pairs = [(path, os.path.join(d, "ufunc.%s.npy" % os.path.basename(path)[8:-4]))
                 for path in sorted(glob.glob(os.path.join(d, "quorvel.*.npy")))]
        # the empirical index has no entry in quorvel: its C kernel instead
        pairs.append((os.path.join(d, "clib.klucbEmp.npy"), os.path.join(d, "ufunc.klucbEmp.npy")))
        for path, upath in pairs:
            name = os.path.basename(upath)[6:-4]
            if not os.path.exists(path) or not os.path.exists(upath):
                continue
            u = np.load(upath)
            if os.path.exists(path[:-4] + ".index"):
                # the entry on a sample: the ufunc's results at the same places
                u = u[np.load(path[:-4] + ".index")]
            off = int(u.size - agree(u, np.load(path)).sum())
            bad += off
            if off:
                print("%s: ufunc %s differs from the entry on %d inputs" % (d, name, off))
    # per kernel, its entry's, ufunc's and C kernel's results together
    print("%-14s %10s %8s" % ("kernel", "results", "differ"))
    for name in sorted(kernels):
        print("%-14s %10d %8d" % (name, kernels[name][0], kernels[name][1]))
    print("%d results compared bit for bit, %d differ" % (total, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "inputs":
        make_inputs(sys.argv[2])
    elif mode == "suite-inputs":
        make_suite_inputs(sys.argv[2])
    elif mode == "run":
        run(*sys.argv[2:6], names=sys.argv[6:])
    elif mode == "names":
        # maxEV, the longest, first: a pool of processes then ends together
        print("\n".join(["maxEV"] + [name for name, _ in ENTRIES]))
    elif mode == "compare" and len(sys.argv) >= 4 and len(sys.argv) % 2 == 0:
        sys.exit(compare(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
