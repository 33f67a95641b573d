"""A KL-UCB policy compiled by Numba, calling the C library's kernels through
ctypes inside its jitted loop, as a simulator written with @numba.njit would.

    python examples/numba_policy.py [--lib PATH/libquorvel.so] [--means 0.1 0.5 0.6]
                                    [--horizon 10000] [--seed 0] [--bench]

The library is libquorvel.so, installed by `cmake --install`; --lib names it
where the dynamic loader does not find it.  Numba compiles a call of a ctypes
function whose argtypes and restype are set into a direct call of the C
symbol, so the jitted loop pays one native call per index and never returns
to the interpreter.  (The Python extension module exports the same symbols
but loads only inside an interpreter; libquorvel.so needs nothing but libc and
libm.)

--bench times one index call inside the jitted loop, on random bandit-like
arguments cycled from a table, beside the index over arrays
(_klucbBern_many, one native call for the whole table, its searches run
several at a time in the processor's vector lanes) and the Python entry
quorvel.klucbBern on the same arguments where the module is importable.

Numba comes with the extra of the same name: pip install ".[numba]".
"""
import argparse
import ctypes
import ctypes.util
import math
import sys
import time

import numpy as np

D = ctypes.c_double
STEP, ADDRESS = ctypes.c_ssize_t, ctypes.c_void_p


def load(path=None):
    """The jitted functions over the kernels of the library at path (the one
    that the dynamic loader finds when None).  Raises LookupError where no
    library is found, OSError where it cannot be loaded or lacks the kernels."""
    import numba
    path = path or ctypes.util.find_library("quorvel")
    if not path:
        raise LookupError("libquorvel.so not found; install it with cmake --install, "
                          "or name it with --lib")
    lib = ctypes.CDLL(path)
    try:
        klucb_bern, kl_gauss, klucb_bern_many = lib._klucbBern, lib._klGauss, lib._klucbBern_many
    except AttributeError as e:
        raise OSError(str(e))
    for f in (klucb_bern, kl_gauss):
        f.argtypes, f.restype = [D, D, D], D
    # n, then each array's address and step (in doubles): x, d, precision, out
    klucb_bern_many.argtypes = [STEP] + [ADDRESS, STEP] * 4
    klucb_bern_many.restype = None

    @numba.njit(cache=False)
    def indexes(x, d, precision):
        """klucbBern over two arrays, one native call each."""
        out = np.empty(x.size)
        for i in range(x.size):
            out[i] = klucb_bern(x[i], d[i], precision)
        return out

    @numba.njit(cache=False)
    def indexes_over_arrays(x, d, precision):
        """The same indexes in one native call: x and d contiguous, one
        precision for all (a step of 0)."""
        out = np.empty(x.size)
        p = np.full(1, precision)
        klucb_bern_many(x.size, x.ctypes.data, 1, d.ctypes.data, 1, p.ctypes.data, 0,
                        out.ctypes.data, 1)
        return out

    @numba.njit(cache=False)
    def play(means, horizon, seed, precision):
        """One run of KL-UCB on Bernoulli arms: each arm once, then the arm of
        the largest index klucbBern(mean, log(t) / pulls).  Returns the pulls
        of each arm and the regret, the sum over rounds of the best mean minus
        the mean of the arm played."""
        np.random.seed(seed)
        k = means.size
        pulls = np.zeros(k, np.int64)
        sums = np.zeros(k)
        best = means.max()
        regret = 0.0
        for t in range(horizon):
            if t < k:
                a = t
            else:
                a = 0
                top = -np.inf
                level = math.log(t)
                for i in range(k):
                    idx = klucb_bern(sums[i] / pulls[i], level / pulls[i], precision)
                    if idx > top:
                        top = idx
                        a = i
            sums[a] += 1.0 if np.random.random() < means[a] else 0.0
            pulls[a] += 1
            regret += best - means[a]
        return pulls, regret

    def cycled(kernel):
        @numba.njit(cache=False)
        def run(x, d, precision, rounds):
            """rounds passes of the kernel over the arguments, summed."""
            s = 0.0
            for _ in range(rounds):
                for i in range(x.size):
                    s += kernel(x[i], d[i], precision)
            return s
        return run

    @numba.njit(cache=False)
    def cycled_arrays(x, d, precision, rounds):
        """rounds calls of the index over arrays on the arguments, summed."""
        s = 0.0
        for _ in range(rounds):
            s += indexes_over_arrays(x, d, precision).sum()
        return s

    return (indexes, play, cycled(klucb_bern), cycled(kl_gauss), indexes_over_arrays,
            cycled_arrays)


def bandit_arguments(n, seed):
    """Random arguments as a bandit run meets them: a mean in [0, 1] and the
    level log(t) / pulls, for t up to 1e5 and pulls up to 1e4."""
    rng = np.random.default_rng(seed)
    x = rng.random(n)
    t = np.exp(rng.uniform(math.log(2), math.log(1e5), n))
    pulls = np.floor(np.exp(rng.uniform(0, math.log(1e4), n)))
    return x, np.log(t) / pulls


def bench(fns, precision=1e-6):
    _, _, cycle_bern, cycle_floor, _, cycle_arrays = fns
    x, d = bandit_arguments(1000, 1)
    rounds = 2000
    rows = []
    for name, f in (("klucbBern, njit through ctypes", cycle_bern),
                    ("klucbBern over arrays (_klucbBern_many), per element", cycle_arrays),
                    ("klGauss (call floor), njit through ctypes", cycle_floor)):
        f(x, d, precision, 1)  # compile
        best = math.inf
        for _ in range(9):
            t0 = time.perf_counter()
            f(x, d, precision, rounds)
            best = min(best, time.perf_counter() - t0)
        rows.append((name, best / (rounds * x.size) * 1e9))
    try:
        import quorvel
    except ImportError:
        quorvel = None
    if quorvel is not None:
        xs, ds = x.tolist(), d.tolist()
        for name, entry in (("klucbBern, Python entry of the module", quorvel.klucbBern),
                            ("klGauss (call floor), Python entry", quorvel.klGauss)):
            best = math.inf
            for _ in range(9):
                t0 = time.perf_counter()
                for _ in range(20):
                    for a, b in zip(xs, ds):
                        entry(a, b, precision)
                best = min(best, time.perf_counter() - t0)
            rows.append((name, best / (20 * len(xs)) * 1e9))
    base = rows[0][1]
    print("| call | ns per call | ratio to njit klucbBern |")
    print("|---|---|---|")
    for name, ns in rows:
        print("| %s | %.1f | %.2f |" % (name, ns, ns / base))


def main(argv=None):
    ap = argparse.ArgumentParser(prog="numba_policy.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", help="path of libquorvel.so")
    ap.add_argument("--means", type=float, nargs="+", default=[0.1, 0.5, 0.6])
    ap.add_argument("--horizon", type=int, default=10000)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--bench", action="store_true", help="time the index call instead")
    args = ap.parse_args(argv)
    if args.horizon <= 0:
        ap.error("--horizon must be positive")
    if not 0 <= args.seed < 2 ** 32:
        ap.error("--seed must be in [0, 2^32)")
    if not all(0.0 <= m <= 1.0 for m in args.means):
        ap.error("--means must lie in [0, 1]")
    try:
        import numba  # noqa: F401 (load compiles with it)
    except ImportError as e:
        ap.error("needs Numba (pip install \".[numba]\", or pip install numba): %s" % e)
    try:
        fns = load(args.lib)
    except (LookupError, OSError) as e:
        ap.error("%s%s" % ("--lib: " if args.lib else "", str(e).splitlines()[0]))
    if args.bench:
        bench(fns)
        return
    pulls, regret = fns[1](np.array(args.means), args.horizon, args.seed, 1e-6)
    print("means   %s" % " ".join("%.3f" % m for m in args.means))
    print("pulls   %s" % " ".join("%d" % n for n in pulls))
    print("regret  %.3f after %d rounds" % (regret, args.horizon))


if __name__ == "__main__":
    sys.exit(main())
