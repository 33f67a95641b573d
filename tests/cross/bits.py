"""Every entry of quorvel, every ufunc of quorvel_ufunc and every kernel of the
C library over one fixed set of inputs, written as raw doubles, so that two
builds (x86-64 and aarch64 under qemu) can be compared bit for bit.

    python bits.py inputs DIR              writes the inputs (on one machine)
    python bits.py run DIR MODULES CLIB OUT [NAME...]
                                           computes them (those of the entries
                                           named, maxEV among them) with the
                                           modules in MODULES and the C library
                                           CLIB
    python bits.py names                   the names, one per line
    python bits.py compare OUT_A OUT_B     counts the results that agree

The inputs are made once and read by both builds, so that no difference of
the platforms' random generators or math libraries enters them.  Plain
Python 3 with NumPy (which the arm64 root provides), nothing else."""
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
N_MAXEV = 20000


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
    res, ures, cres, emp, cemp = [], [], np.zeros(len(p)), [], []
    pd = ctypes.POINTER(ctypes.c_double)
    at = 0
    for n, kk in zip(sizes.tolist(), k.tolist()):
        row_p, row_V = p[at:at + n], V[at:at + n]
        res.append(quorvel.maxEV(row_p, row_V, kk))
        ures.append(quorvel_ufunc.maxEV(row_p, row_V, kk))
        lib._maxEV(n, p[at:].ctypes.data_as(pd), V[at:].ctypes.data_as(pd), kk,
                   cres[at:].ctypes.data_as(pd))
        # the empirical index, through the gufunc and the C kernel
        emp.append(float(quorvel_ufunc.klucbEmp(row_p, row_V, kk)))
        cemp.append(lib._klucbEmp(n, p[at:].ctypes.data_as(pd), V[at:].ctypes.data_as(pd), kk))
        at += n
    save("quorvel.maxEV", np.concatenate(res))
    save("ufunc.maxEV", np.concatenate(ures))
    save("clib.maxEV", cres)
    save("ufunc.klucbEmp", emp)
    save("clib.klucbEmp", cemp)


def agree(a, b):
    """Elementwise: the same bits, or NaN in both (the sign and payload of a
    NaN that an operation makes are the processor's: x86-64 sets the sign,
    ARM does not)."""
    return (a.view(np.uint64) == b.view(np.uint64)) | (np.isnan(a) & np.isnan(b))


def compare(a_dir, b_dir):
    total = bad = 0
    for path in sorted(glob.glob(os.path.join(a_dir, "*.npy"))):
        tag = os.path.basename(path)[:-4]
        a, b = np.load(path), np.load(os.path.join(b_dir, tag + ".npy"))
        if a.shape != b.shape:
            print("%-20s different lengths %d and %d" % (tag, a.size, b.size))
            bad += 1
            continue
        ok = agree(a, b)
        nan_bits = int(np.sum(np.isnan(a) & np.isnan(b) & (a.view(np.uint64) != b.view(np.uint64))))
        total += a.size
        bad += int(a.size - ok.sum())
        print("%-20s %8d results, %d differ%s" % (tag, a.size, a.size - ok.sum(),
              ", %d NaNs of other bits" % nan_bits if nan_bits else ""))
        for i in np.flatnonzero(~ok)[:5]:
            print("    #%d: %r and %r" % (i, a[i], b[i]))
    # each build's ufuncs against its own scalar entries
    for d in (a_dir, b_dir):
        pairs = [(path, os.path.join(d, "ufunc.%s.npy" % os.path.basename(path)[8:-4]))
                 for path in sorted(glob.glob(os.path.join(d, "quorvel.*.npy")))]
        # the empirical index has no entry in quorvel: its C kernel instead
        pairs.append((os.path.join(d, "clib.klucbEmp.npy"), os.path.join(d, "ufunc.klucbEmp.npy")))
        for path, upath in pairs:
            name = os.path.basename(upath)[6:-4]
            if not os.path.exists(path) or not os.path.exists(upath):
                continue
            u = np.load(upath)
            off = int(u.size - agree(u, np.load(path)).sum())
            bad += off
            if off:
                print("%s: ufunc %s differs from the entry on %d inputs" % (d, name, off))
    print("%d results compared bit for bit, %d differ" % (total, bad))
    return 1 if bad else 0


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "inputs":
        make_inputs(sys.argv[2])
    elif mode == "run":
        run(*sys.argv[2:6], names=sys.argv[6:])
    elif mode == "names":
        print("\n".join([name for name, _ in ENTRIES] + ["maxEV"]))
    elif mode == "compare":
        sys.exit(compare(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(__doc__)
