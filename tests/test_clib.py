"""The C library libquorvel.so, built and installed on its own (no Python
option), as a C, C++, CMake or Numba user meets it: the installed tree, the
exports and dependencies of the library, and results that are the Python
module's bits, kernel by kernel."""
import ctypes
import importlib.util
import math
import os
import random
import shutil
import subprocess
import sys

import numpy as np
import pytest

import reference as ref
from cases import EXP_SWITCHES, SPECIAL, array_bits, same
from conftest import DIV, HERE, ROOT, SIGNATURES, darr, dynamic, fp_flags, quorvel, symbols

LOWER = {"_kllcbGauss", "_kllcbPoisson", "_kllcbBern", "_kllcbExp", "_kllcbGamma"}
INDEXES = ["_klucbGauss", "_klucbPoisson", "_klucbBern", "_klucbExp", "_klucbGamma"] + sorted(LOWER)
MANY = {k + "_many" for k in INDEXES}

pytestmark = pytest.mark.skipif(
    not all(shutil.which(t) for t in ("cmake", "cc", "c++", "pkg-config", "nm", "readelf")),
    reason="needs cmake, a C and C++ compiler, pkg-config, nm and readelf")


def clean_env(**extra):
    """The environment of a plain program: nothing of Python, nothing
    preloaded (the sanitized run preloads its runtimes into the test process)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "LD_", "ASAN_", "UBSAN_"))}
    env.update(extra)
    return env


def sh(args, **kw):
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, env=kw.pop("env", clean_env()), **kw)
    assert r.returncode == 0, "%s\n%s" % (" ".join(args), r.stdout[-4000:])
    return r.stdout


def installed(tmp):
    """Configures the C library alone, builds it and installs it into a fresh
    prefix under tmp, which it returns (the session fixture prefix of
    conftest.py).  The interpreter list names one that does not exist: with
    the Python modules off it must not even be looked for."""
    build, prefix = tmp / "build", tmp / "prefix"
    conf = sh(["cmake", "-S", ROOT, "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
               "-DQUORVEL_PYTHON=OFF", "-DQUORVEL_PYTHONS=no-such-python",
               "-DCMAKE_INSTALL_PREFIX=" + str(prefix)])
    assert "no-such-python" not in conf and "quorvel: building" not in conf, conf
    out = sh(["cmake", "--build", str(build), "-j", "8"])
    assert "warning" not in out.lower(), out
    sh(["cmake", "--install", str(build)])
    return prefix


def lib_path(prefix):
    return str(prefix / "lib" / "libquorvel.so")


def test_installed_tree(prefix, tmp_path):
    files = sorted(os.path.relpath(os.path.join(d, f), str(prefix))
                   for d, _, fs in os.walk(str(prefix)) for f in fs)
    assert files == [
        "include/quorvel.h",
        "lib/cmake/quorvel/quorvelConfig.cmake",
        "lib/cmake/quorvel/quorvelConfigVersion.cmake",
        "lib/cmake/quorvel/quorvelTargets-release.cmake",
        "lib/cmake/quorvel/quorvelTargets.cmake",
        "lib/libquorvel.so", "lib/libquorvel.so.0", "lib/libquorvel.so.0.1.0",
        "lib/pkgconfig/quorvel.pc",
    ]
    lib = prefix / "lib"
    assert os.readlink(str(lib / "libquorvel.so")) == "libquorvel.so.0"
    assert os.readlink(str(lib / "libquorvel.so.0")) == "libquorvel.so.0.1.0"
    env = clean_env(PKG_CONFIG_PATH=str(lib / "pkgconfig"))
    assert sh(["pkg-config", "--modversion", "quorvel"], env=env).strip() == quorvel_version()
    # the pkg-config file finds the tree wherever it is moved
    moved = tmp_path / "moved"
    shutil.copytree(str(prefix), str(moved), symlinks=True)
    env = clean_env(PKG_CONFIG_PATH=str(moved / "lib" / "pkgconfig"))
    flags = sh(["pkg-config", "--cflags", "--libs", "quorvel"], env=env).split()
    assert [os.path.realpath(f[2:]) for f in flags if f[:2] in ("-I", "-L")] == \
        [str(moved / "include"), str(moved / "lib")]


def quorvel_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        return next(l.split('"')[1] for l in f if l.startswith("version"))


def test_exports_dependencies_and_soname(prefix):
    path = lib_path(prefix)
    assert symbols(path) == set(SIGNATURES) | LOWER | {"_klucbEmp", "_lanes"} | MANY
    undefined = {l.split()[-1].split("@")[0] for l in sh(["nm", "-D", "--undefined-only", path]).splitlines()}
    assert not [s for s in undefined if s.startswith(("Py", "_Py"))], undefined
    # the elementary functions are the library's own, correctly rounded: the
    # runtime's (whose bits vary by CPU and C library) are never called
    runtime_math = {"log", "exp", "log1p", "expm1", "sinh", "asinh", "pow", "log2", "exp2", "cosh", "tanh"}
    assert not undefined & runtime_math, undefined & runtime_math
    d = dynamic(path)
    needed = {l.split("[")[1].rstrip("]") for l in d.splitlines() if "(NEEDED)" in l}
    assert "libm.so.6" in needed and needed <= {"libc.so.6", "libm.so.6"}, d
    assert "Library soname: [libquorvel.so.0]" in d
    assert "RPATH" not in d and "RUNPATH" not in d


def scalar_cases():
    """(kernel, arguments): a table of ordinary, special and random arguments."""
    rnd = random.Random(13)
    cases = []
    for p, q in [(0.3, 0.5), (0.5, 0.3), (0.0, 1.0), (1.0, 0.0), (math.nan, 0.5)] + \
            [(a, b) for a in SPECIAL for b in SPECIAL]:
        cases += [("klBern", (p, q)), ("klPoisson", (p, q)), ("klExp", (p, q)),
                  ("klBin", (p, q, 10)), ("klBin", (p, q, -3)), ("klGamma", (p, q, 2.5)),
                  ("klGauss", (p, q, 0.25)), ("klGauss", (p, q, 0.0))]
    for _ in range(40):
        x, y = rnd.random(), rnd.random()
        cases += [("klBern", (x, y)), ("klPoisson", (x * 10, y * 10)), ("klExp", (x * 5, y * 5)),
                  ("klGauss", (x, y, rnd.random()))]
    indexes = ["klucbPoisson", "klucbBern", "klucbExp", "klucbGamma",
               "kllcbPoisson", "kllcbBern", "kllcbExp", "kllcbGamma"]
    gauss = ["klucbGauss", "kllcbGauss"]
    fixed = [(0.5, 0.1, 1e-6), (1.0, 0.5, 1e-6), (0.0, 10.0, 1e-6), (1.0, 0.0, 1e-6),
             (1.5, 0.1, 1e-6), (0.5, 0.1, 0.0), (0.5, 0.1, -1.0), (0.5, math.nan, 1e-6),
             (math.nan, 0.1, 1e-6), (0.5, math.inf, 1e-6), (1e-300, 1.0, 1e-9), (-1.0, 1.0, 1e-6)]
    fixed += [(2.0, d, 1e-6) for d in EXP_SWITCHES]
    for x, d, pr in fixed:
        cases += [(k, (x, d, pr)) for k in indexes]
        cases += [(k, (x, d, 0.25)) for k in gauss]
    for _ in range(60):  # bandit-like: a mean and log(t) / pulls
        x = rnd.random()
        d = math.log(rnd.uniform(2, 1e5)) / rnd.randint(1, 10000)
        cases += [(k, (x * s, d, 1e-6)) for k, s in zip(indexes, [5, 1, 5, 5] * 2)]
        cases += [(k, (x, d, 1.0)) for k in gauss]
    return cases


def python_value(kernel, args):
    """The module's entry; for the lower indexes, which quorvel leaves out,
    the ufunc module's."""
    if kernel.startswith("kllcb"):
        import quorvel_ufunc
        with np.errstate(all="ignore"):
            return float(getattr(quorvel_ufunc, kernel)(*args))
    return getattr(quorvel, kernel)(*args)


def geometric(x, y):
    return x * math.log(x * (1 + y) / (y * (1 + x))) + math.log((1 + y) / (1 + x))


def maxev_cases():
    rnd = random.Random(7)
    cases = [([0.2, 0.3, 0.5, 0.0], [0.1, 0.4, 0.6, 1.0], 0.1),
             ([0.5, 0.5], [0.0, 1.0], 1.0), ([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], 0.1),
             ([0.5, 0.5], [1.0, 1.0], 0.1), ([0.0, 0.0], [1.0, 2.0], 0.1),
             ([1.0], [3.0], 0.5)]
    for n in (3, 8, 40):
        p = [rnd.random() for _ in range(n)]
        s = sum(p)
        cases.append(([v / s for v in p], [rnd.uniform(-2, 2) for _ in range(n)],
                      rnd.choice([0.01, 0.1, 1.0])))
    return cases


def fmt(v):
    return float(v).hex()


@pytest.fixture(scope="module")
def probe(prefix, tmp_path_factory):
    """The probe (clib_probe.c), compiled and linked with the installed
    pkg-config flags."""
    exe = tmp_path_factory.mktemp("probe") / "probe"
    env = clean_env(PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    flags = sh(["pkg-config", "--cflags", "--libs", "quorvel"], env=env).split()
    sh(["cc", "-std=c99", "-O2"] + fp_flags() + ["-Wall", "-Wextra", "-Werror",
       os.path.join(HERE, "clib_probe.c")] + flags + ["-lm", "-o", str(exe)])

    def run(lines):
        r = subprocess.run([str(exe)], input="".join(l + "\n" for l in lines),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                           env={"PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": str(prefix / "lib")})
        assert r.returncode == 0, r.stderr
        return [[float.fromhex(v) for v in l.split()] for l in r.stdout.splitlines()]
    return run


def test_scalar_kernels_give_the_module_bits(probe):
    cases = scalar_cases()
    got = probe(["%s %s" % (k, " ".join(fmt(a) for a in args)) for k, args in cases])
    assert len(got) == len(cases)
    bad = [(k, args, g[0], python_value(k, args)) for (k, args), g in zip(cases, got)
           if not same(g[0], python_value(k, args))]
    assert not bad, bad[:5]


def test_bisection_over_a_c_divergence(probe, lib):
    """_klucb over a divergence compiled into the program gives the bits of the
    module's _klucb over the same arithmetic in Python, and over the exported
    _klBern the bits of the Bernoulli index."""
    rnd = random.Random(5)
    rows, want = [], []
    for _ in range(30):
        x, d = rnd.uniform(0.1, 5), rnd.uniform(0.01, 2)
        rows.append("klucb_geometric %s %s %s %s %s" % tuple(map(fmt, (x, d, x, 100.0, 1e-9))))
        want.append(lib._klucb(x, d, DIV(geometric), x, 100.0, 1e-9))
        x, d = rnd.random(), rnd.uniform(0, 1)
        l, u = ref.bern_bracket(x, d)
        rows.append("klucb_bern %s %s %s %s %s" % tuple(map(fmt, (x, d, l, u, 1e-6))))
        want.append(quorvel.klucbBern(x, d, 1e-6))
    got = [g[0] for g in probe(rows)]
    assert [fmt(g) for g in got] == [fmt(w) for w in want]


def test_maxev_and_dual_solver(probe, lib):
    cases = maxev_cases()
    lines, want = [], []
    for p, V, k in cases:
        mV = max(v for v, w in zip(V, p) if w > 0) if any(w > 0 for w in p) else -1e300
        lines.append("reseqp %d %s %s %s %s" % (len(p), fmt(k), fmt(mV), " ".join(map(fmt, p)),
                                                " ".join(map(fmt, V))))
        want.append([lib._reseqp(len(p), darr(p), darr(V), k, mV)])
        lines.append("maxEV %d %s %s %s" % (len(p), fmt(k), " ".join(map(fmt, p)),
                                            " ".join(map(fmt, V))))
        want.append(quorvel.maxEV(np.array(p), np.array(V), k).tolist())
    got = probe(lines)
    assert [[fmt(v) for v in g] for g in got] == [[fmt(v) for v in w] for w in want]


@pytest.fixture(scope="module")
def arrays_lib(prefix):
    """The installed library through ctypes, with the indexes over arrays."""
    so = ctypes.CDLL(lib_path(prefix))
    P, S = ctypes.POINTER(ctypes.c_double), ctypes.c_ssize_t
    for k in INDEXES:
        getattr(so, k).restype = ctypes.c_double
        getattr(so, k).argtypes = [ctypes.c_double] * 3
        getattr(so, k + "_many").restype = None
        getattr(so, k + "_many").argtypes = [S, P, S, P, S, P, S, P, S]
    so._lanes.restype = ctypes.c_char_p
    so._lanes.argtypes = [ctypes.c_char_p]
    return so


def array_inputs():
    """x, d and the third argument: the recorded inputs of seeded bandit runs
    (each family's with its own x and d), then every pair of special doubles,
    with precisions and variances that the bisection meets."""
    x, d = [], []
    with open(os.path.join(ROOT, "bench", "recorded_inputs.txt")) as f:
        for line in f:
            if not line.startswith("#"):
                _, a, b = line.split()
                x.append(float.fromhex(a))
                d.append(float.fromhex(b))
    x += [a for a in SPECIAL for _ in SPECIAL]
    d += [b for _ in SPECIAL for b in SPECIAL]
    third = [(1e-6, 1e-12, 0.0, -1.0, math.nan, math.inf, 0.25)[i % 7] for i in range(len(x))]
    return np.array(x), np.array(d), np.array(third)


def ptr(a):
    return a.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


def test_indexes_over_arrays_give_the_one_input_bits(arrays_lib):
    """Each index over arrays, in every lane form the processor runs, in
    place, backwards and with a step of 0: each element the one-input
    kernel's double."""
    so = arrays_lib
    x, d, third = array_inputs()
    n = len(x)
    forms = sorted({so._lanes(name.encode()).decode()
                    for name in ("avx512", "avx2", "sse2", "neon", "generic", "portable", "")})
    bad = []
    for k in INDEXES:
        one = getattr(so, k)
        want = np.array([one(a, b, c) for a, b, c in zip(x, d, third)])
        many = getattr(so, k + "_many")
        for form in forms:
            assert so._lanes(form.encode()).decode() == form
            out = np.full(n, 7.0)
            many(n, ptr(x), 1, ptr(d), 1, ptr(third), 1, ptr(out), 1)
            bad += [(k, form, "forward", i) for i in np.flatnonzero(array_bits(out) != array_bits(want))]
            # backwards from the last element, into x itself
            back = x[::-1].copy()
            end = ctypes.cast(ctypes.addressof(ptr(back).contents) + 8 * (n - 1),
                              ctypes.POINTER(ctypes.c_double))
            many(n, end, -1, ptr(d), 1, ptr(third), 1, end, -1)
            bad += [(k, form, "backwards in place", i)
                    for i in np.flatnonzero(array_bits(back[::-1]) != array_bits(want))]
        # one precision for every element, and calls of 0, 1, 2 and 5 elements
        c = np.array([1e-6])
        for m in (0, 1, 2, 5, 64):
            out = np.full(max(m, 1), 7.0)
            many(m, ptr(x), 1, ptr(d), 1, ptr(c), 0, ptr(out), 1)
            want_c = [one(a, b, 1e-6) for a, b in zip(x[:m], d[:m])] or [7.0]
            bad += [(k, "step 0", m, i) for i in np.flatnonzero(array_bits(out) != array_bits(np.array(want_c)))]
    so._lanes(b"")
    assert not bad, bad[:10]


def test_lanes_choice(arrays_lib, prefix):
    """_lanes names the form in use; a name the processor does not run gives
    the widest, and QUORVEL_LANES chooses it in a fresh process."""
    so = arrays_lib
    widest = so._lanes(b"").decode()
    assert widest in ("avx512", "avx2", "sse2", "neon", "generic", "portable")
    assert so._lanes(b"no-such-form").decode() == widest
    assert so._lanes(None).decode() == widest
    if widest != "sse2" and so._lanes(b"sse2").decode() == "sse2":
        assert so._lanes(None).decode() == "sse2"
        code = ("import ctypes; so = ctypes.CDLL(%r); so._lanes.restype = ctypes.c_char_p; "
                "print(so._lanes(None).decode())" % lib_path(prefix))
        env = clean_env(QUORVEL_LANES="sse2")
        assert sh([sys.executable, "-c", code], env=env).strip() == "sse2"
    so._lanes(b"")


def test_cmake_consumer_and_version_file(prefix, tmp_path, lib):
    """The C example, built through find_package(quorvel 0.1), runs from the
    build tree with no library path set (the imported target carries it) and
    prints the module's values; a request for version 1 is refused."""
    build = tmp_path / "example"
    sh(["cmake", "-S", os.path.join(ROOT, "examples", "c"), "-B", str(build),
        "-DCMAKE_PREFIX_PATH=" + str(prefix)])
    sh(["cmake", "--build", str(build)])
    out = sh([str(build / "kl_indexes")], env={"PATH": "/usr/bin:/bin"})
    rows = [l.partition(" = ") for l in out.splitlines()]
    values = {k.strip(): [float(v) for v in rest.split("(")[0].split()] for k, _, rest in rows}
    assert values == {
        "klBern(0.3, 0.5)": [quorvel.klBern(0.3, 0.5)],
        "klPoisson(2, 3)": [quorvel.klPoisson(2.0, 3.0)],
        "klucbBern(0.5, 0.1, 1e-6)": [quorvel.klucbBern(0.5, 0.1, 1e-6)],
        "klucbPoisson(1, 0.5, 1e-6)": [quorvel.klucbPoisson(1.0, 0.5, 1e-6)],
        "klucbExp(1, 1, 1e-6)": [quorvel.klucbExp(1.0, 1.0, 1e-6)],
        "klucb(geometric, 2, 0.2)": [lib._klucb(2.0, 0.2, DIV(geometric), 2.0, 100.0, 1e-9)],
        "maxEV(klMax=0.1)": quorvel.maxEV(np.array([0.2, 0.3, 0.5, 0.0]),
                                          np.array([0.1, 0.4, 0.6, 1.0]), 0.1).tolist(),
    }
    later = tmp_path / "later"
    later.mkdir()
    (later / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(p LANGUAGES C)\n"
        "find_package(quorvel 1 REQUIRED)\n")
    r = subprocess.run(["cmake", "-S", str(later), "-B", str(later / "b"),
                        "-DCMAKE_PREFIX_PATH=" + str(prefix)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, universal_newlines=True, env=clean_env())
    assert r.returncode != 0 and "0.1.0" in r.stdout, r.stdout


CXX = r"""
#include <quorvel.h>
#include <cstdio>
int main() {
    quorvel_div div = _klBern;
    double Uq[2];
    const double p[2] = {0.5, 0.5}, V[2] = {0.0, 1.0};
    _maxEV(2, p, V, 1.0, Uq);
    std::printf("%a %a %a\n", _klucb(0.5, 0.1, div, 0.5, 1.0, 1e-6), Uq[0], Uq[1]);
}
"""


def test_header_from_cpp(prefix, tmp_path, lib):
    """quorvel.h compiles as C++ with every warning an error, and its
    declarations link against the library with C linkage."""
    src, exe = tmp_path / "use.cpp", tmp_path / "use"
    src.write_text(CXX)
    sh(["c++", "-std=c++11"] + fp_flags() + ["-Wall", "-Wextra", "-Wpedantic", "-Werror", str(src),
        "-I" + str(prefix / "include"), "-L" + str(prefix / "lib"), "-lquorvel", "-o", str(exe)])
    out = sh([str(exe)], env={"LD_LIBRARY_PATH": str(prefix / "lib")}).split()
    want = [lib._klucb(0.5, 0.1, ctypes.cast(lib._klBern, DIV), 0.5, 1.0, 1e-6)] + \
        quorvel.maxEV(np.array([0.5, 0.5]), np.array([0.0, 1.0]), 1.0).tolist()
    assert [float.fromhex(v) for v in out] == want


NUMBA_PROBE = r"""
import runpy, sys
import numpy as np
example = runpy.run_path(sys.argv[1])
fns = example["load"](sys.argv[2])
indexes, over_arrays = fns[0], fns[4]
x, d = example["bandit_arguments"](300, 3)
x = np.concatenate([x, [0.0, 1.0, 0.5, 0.5, 0.5, 1.5]])
d = np.concatenate([d, [1.0, 1.0, 0.0, 10.0, np.nan, 0.1]])
for a, b, r, s in zip(x, d, indexes(x, d, 1e-6), over_arrays(x, d, 1e-6)):
    print(a.hex(), b.hex(), r.hex(), s.hex())
"""

needs_numba = pytest.mark.skipif(importlib.util.find_spec("numba") is None,
                                 reason="Numba is not installed for %s (pip install numba)"
                                        % sys.executable)
NUMBA_EXAMPLE = os.path.join(ROOT, "examples", "numba_policy.py")


@needs_numba
def test_numba_policy_gives_the_module_bits(prefix):
    """klucbBern called through ctypes inside @numba.njit code, one input at
    a time and over arrays, gives the Python entry's bits, on bandit-like and
    edge arguments."""
    out = sh([sys.executable, "-c", NUMBA_PROBE, NUMBA_EXAMPLE, lib_path(prefix)])
    rows = [[float.fromhex(v) for v in l.split()] for l in out.splitlines()]
    assert len(rows) == 306
    bad = [(x, d, r, s) for x, d, r, s in rows
           if not (same(r, quorvel.klucbBern(x, d, 1e-6)) and same(s, r))]
    assert not bad, bad[:5]


def replay(means, horizon, seed):
    """The example's policy in plain Python over the module's entry, with
    NumPy's legacy generator, which Numba's jitted np.random reproduces."""
    rng = np.random.RandomState(seed)
    k = len(means)
    pulls, sums, regret = [0] * k, [0.0] * k, 0.0
    for t in range(horizon):
        if t < k:
            a = t
        else:
            level = math.log(t)
            idx = [quorvel.klucbBern(sums[i] / pulls[i], level / pulls[i], 1e-6) for i in range(k)]
            a = idx.index(max(idx))
        sums[a] += 1.0 if rng.random_sample() < means[a] else 0.0
        pulls[a] += 1
        regret += max(means) - means[a]
    return pulls, regret


@needs_numba
def test_numba_bandit_run(prefix):
    """The jitted run makes the decisions of the same policy over the module."""
    args = ["--lib", lib_path(prefix), "--means", "0.2", "0.5", "0.55", "--horizon", "3000",
            "--seed", "4"]
    out = sh([sys.executable, NUMBA_EXAMPLE] + args)
    assert out == sh([sys.executable, NUMBA_EXAMPLE] + args)
    pulls, regret = replay([0.2, 0.5, 0.55], 3000, 4)
    assert "pulls   %s" % " ".join(map(str, pulls)) in out, out
    assert "regret  %.3f after 3000 rounds" % regret in out, out
