"""quorvel_ufunc: every ufunc element equals the scalar function's result bit
for bit, under broadcasting, out=, where= and NumPy's casting, in every
build; the module exports its entry point alone, and its stub matches it."""
import os
import pickle

import numpy as np
import pytest

from conftest import BUILDS, OTHERS, SANITIZED, count_beside, dynamic, is_main, quorvel, symbols

import quorvel_ufunc  # noqa: E402  (beside quorvel, on the path conftest set)
import reference  # noqa: E402
from cases import INF, NAN, SPECIAL, array_bits as bits  # noqa: E402


# The lower indexes have no scalar entry: their scalar form here is the
# direct (unmirrored) lower search of reference.py, which the kernels must
# match bit for bit, a zero result always being +0.
LOWER = {name: getattr(reference, name)
         for name in ("kllcbGauss", "kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma")}


UPPER = ["klBern", "klBin", "klPoisson", "klExp", "klGamma", "klGauss", "klucbGauss",
         "klucbPoisson", "klucbBern", "klucbExp", "klucbGamma"]
NAMES = UPPER + sorted(LOWER)
GENERALIZED = ["maxEV", "klucbEmp"]  # over rows: tests/test_gufunc.py
NIN = {"klBern": 2, "klPoisson": 2, "klExp": 2}


def scalar(name):
    return getattr(quorvel, name) if name in UPPER else LOWER[name]


# Precisions and third arguments: a few ordinary ones, and the edges.
THIRD = [1e-6, 1e-3, 0.25, 2.0, 0.0, -1.0, INF, NAN]


def expected(name, *args):
    """The scalar function over the broadcast arguments, as float64."""
    f = scalar(name)
    b = np.broadcast(*args)
    return np.array([f(*(float(v) if i != 2 or name != "klBin" else int(v)
                         for i, v in enumerate(vals))) for vals in b]).reshape(b.shape)


def assert_same(name, got, want, args):
    differ = bits(got) != bits(want)
    if name in LOWER:  # a NaN of the Python model has its own sign and payload
        differ &= ~(np.isnan(got) & np.isnan(want))
    bad = np.nonzero(differ)
    if bad[0].size:
        i = tuple(k[0] for k in bad)
        pytest.fail("%s%r: ufunc %r, scalar %r" % (
            name, tuple(np.broadcast_to(a, got.shape)[i] for a in args), got[i], want[i]))


def grid(name):
    """Every pair of special doubles, with a column of third arguments."""
    x, y = np.meshgrid(np.array(SPECIAL), np.array(SPECIAL), indexing="ij")
    if NIN.get(name, 3) == 2:
        return x, y
    if name == "klBin":
        return x[..., None], y[..., None], np.array([0, 1, 7, -3, 2 ** 31 - 1])
    return x[..., None], y[..., None], np.array(THIRD)


@pytest.mark.parametrize("name", NAMES)
def test_special_doubles_bit_for_bit(name):
    args = grid(name)
    # no floating-point warning either, as the scalar entries give none
    with np.errstate(all="raise"):
        got = getattr(quorvel_ufunc, name)(*args)
    assert_same(name, got, expected(name, *args), args)


@pytest.mark.parametrize("name", NAMES)
def test_random_inputs_over_broadcast_shapes_bit_for_bit(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    nin = NIN.get(name, 3)
    shapes = [(3, 1, 4), (5, 1), (4,)][:nin]
    args = [rng.uniform(-0.2, 1.2, s) if i < 2 else rng.choice(THIRD[:4], s)
            for i, s in enumerate(shapes)]
    if name == "klBin":
        args[2] = rng.integers(-5, 50, shapes[2])
    elif name.startswith(("klucb", "kllcb")):
        # levels as a bandit makes them, log(t)/n
        args[1] = np.log(rng.integers(2, 10 ** 5, shapes[1])) / rng.integers(1, 10 ** 4, shapes[1])
    got = getattr(quorvel_ufunc, name)(*args)
    assert got.shape == np.broadcast(*args).shape and got.dtype == np.float64
    assert_same(name, got, expected(name, *args), args)
    # strided and reversed views reach the same loop
    views = [a[..., ::-1] for a in args]
    assert_same(name, getattr(quorvel_ufunc, name)(*views), expected(name, *views), views)


@pytest.mark.parametrize("name", ["klBin", "klGamma", "klucbBern", "kllcbPoisson"])
def test_out_and_where(name):
    rng = np.random.default_rng(7)
    x, y = rng.random(12), rng.random((2, 12))
    third = rng.integers(0, 9, 12) if name == "klBin" else np.full(12, 1e-4)
    mask = rng.random((2, 12)) < 0.5
    out = np.full((2, 12), -7.0)
    r = getattr(quorvel_ufunc, name)(x, y, third, out=out, where=mask)
    assert r is out
    want = expected(name, x, y, third)
    assert np.all(out[~mask] == -7.0)
    assert_same(name, out[mask], want[mask], (x, y, third))
    # an out= of another float type: the double result is cast on the way out
    out32 = np.empty((2, 12), np.float32)
    getattr(quorvel_ufunc, name)(x, y, third, out=out32)
    assert np.array_equal(out32, want.astype(np.float32))
    # a non-contiguous out
    wide = np.zeros((2, 24))
    getattr(quorvel_ufunc, name)(x, y, third, out=wide[:, ::2])
    assert_same(name, wide[:, ::2], want, (x, y, third))
    assert not wide[:, 1::2].any()


# Inputs the fast search leaves to the plain bisection, one element at a time:
# means at and beyond the edges, levels 0 and beyond the fast range, and
# precisions 0, negative, NaN, infinite and below a few units in the last place.
FALLBACK = [(0.0, 0.1, 1e-6), (1.0, 0.1, 1e-6), (-0.5, 0.1, 1e-6), (NAN, 0.1, 1e-6),
            (0.3, 0.0, 1e-6), (0.3, INF, 1e-6), (0.3, NAN, 1e-6), (0.3, 40.0, 1e-6),
            (0.3, 0.01, 0.0), (0.3, 0.01, -1.0), (0.3, 0.01, NAN), (0.3, 0.01, INF),
            (0.3, 0.01, 1e-300), (1e200, 0.01, 1e-6), (1e95, 480.0, 1e-6), (5e-324, 1e-3, 1e-9)]


@pytest.mark.parametrize("name", ["klucbBern", "klucbPoisson", "klucbExp", "klucbGamma"])
def test_upper_indexes_in_batches_bit_for_bit(name):
    # The index loops run their searches several at a time: arrays of every
    # length around a batch's, bandit-like inputs with fallback ones among
    # them at random places, contiguous, strided and in place.
    rng = np.random.default_rng(sum(map(ord, name)) + 1)
    f = getattr(quorvel_ufunc, name)
    for n in [1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 1000]:
        x = rng.random(n) if name == "klucbBern" else rng.exponential(5.0, n)
        d = np.log(rng.integers(2, 10 ** 5, n)) / rng.integers(1, 10 ** 4, n)
        p = rng.choice([1e-6, 1e-9, 1e-3, 2.0 ** -40], n)
        for i in np.nonzero(rng.random(n) < 0.2)[0]:
            x[i], d[i], p[i] = FALLBACK[rng.integers(len(FALLBACK))]
        want = expected(name, x, d, p)
        assert_same(name, f(x, d, p), want, (x, d, p))
        # every other element of arrays twice as long
        wide = [np.repeat(a, 2) for a in (x, d, p)]
        out = np.zeros(2 * n)
        f(wide[0][::2], wide[1][::2], wide[2][::2], out=out[::2])
        assert_same(name, out[::2], want, (x, d, p))
        assert not out[1::2].any()
        # the output over the first input: each element read before it is written
        y = x.copy()
        f(y, d, p, out=y)
        assert_same(name, y, want, (x, d, p))


def test_casting_follows_the_scalar_conversions():
    u = quorvel_ufunc
    # Python floats, ints and booleans and every NumPy real type convert as
    # the scalar entries' "d" does
    for x in (0.3, 1, True, np.float32(0.3), np.int64(3), np.uint8(1), np.float16(0.25)):
        assert bits(u.klBern(x, 0.5)) == bits(quorvel.klBern(float(x), 0.5))
    x32 = np.linspace(0, 1, 7, dtype=np.float32)
    assert_same("klBern", u.klBern(x32, 0.4), expected("klBern", x32, 0.4), (x32,))
    # lists and tuples are arrays
    assert_same("klucbBern", u.klucbBern([0.1, 0.9], (0.3,), 1e-6),
                expected("klucbBern", np.array([0.1, 0.9]), 0.3, 1e-6), ())
    with pytest.raises(TypeError):  # the scalar "d" refuses strings and complex numbers too
        u.klBern("a", 0.5)
    with pytest.raises(TypeError):
        u.klBern(np.array([1j]), 0.5)


INTS = [np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64]


def test_number_of_trials_is_read_as_a_c_int():
    u = quorvel_ufunc
    for t in INTS:
        n = np.array([0, 1, True if t is np.bool_ else 100], dtype=t)
        assert_same("klBin", u.klBin(0.3, 0.5, n), expected("klBin", 0.3, 0.5, n), (n,))
    for n in (7, -3, 2 ** 31 - 1, -2 ** 31, True, np.int64(12)):
        assert bits(u.klBin(0.3, 0.5, n)) == bits(quorvel.klBin(0.3, 0.5, n))
    # out of the int range: the parser's OverflowError, from a Python int or
    # an array element; a float n is refused as the parser refuses it
    for n in (2 ** 31, -2 ** 31 - 1):
        for f in (quorvel.klBin, u.klBin):
            with pytest.raises(OverflowError):
                f(0.3, 0.5, n)
    for n in (np.array([5, 2 ** 40]), np.array([2 ** 63], np.uint64),
              np.array([-2 ** 31 - 1] * 5000)):
        with pytest.raises(OverflowError):
            u.klBin(0.3, 0.5, n)
    for n in (2.0, np.array([2.0]), np.array([2], np.float32)):
        with pytest.raises(TypeError):
            u.klBin(0.3, 0.5, n)


def test_ufunc_attributes_and_module_contents():
    u = quorvel_ufunc
    names = sorted(n for n in vars(u) if not n.startswith("__"))
    # the ufuncs alone; the lane form of the batched searches is metadata
    # beside __version__ (tests/test_lanes.py)
    assert names == sorted(NAMES + GENERALIZED)
    assert isinstance(u.__lane_form__, str)
    for name in NAMES:
        f = getattr(u, name)
        assert isinstance(f, np.ufunc) and f.__name__ == name
        assert (f.nin, f.nout) == (NIN.get(name, 3), 1)
        assert f.types == (["ddi->d", "ddl->d", "ddL->d"] if name == "klBin"
                           else ["d" * f.nin + "->d"])
        assert (name + "(x, ") in f.__doc__
        assert pickle.loads(pickle.dumps(f)) is f  # as tasks sent to other processes carry them
    assert u.__doc__
    # quorvel keeps its twelve entries
    assert sorted(n for n in vars(quorvel) if not n.startswith("__")) == sorted(UPPER + ["maxEV"])


def ufunc_path(quorvel_path):
    d = os.path.dirname(quorvel_path)
    names = [f for f in os.listdir(d) if f.startswith("quorvel_ufunc.") and f.endswith(".so")]
    assert len(names) == 1, os.listdir(d)
    return os.path.join(d, names[0])


@pytest.mark.parametrize("exe,version,path", BUILDS, ids=[b[1] for b in BUILDS])
def test_exports_its_entry_point_alone_and_needs_only_the_c_runtime(exe, version, path):
    lib = ufunc_path(path)
    entry = "initquorvel_ufunc" if version.startswith("2.") else "PyInit_quorvel_ufunc"
    assert symbols(lib) == {entry}
    if SANITIZED:
        return
    d = dynamic(lib)
    needed = {l.split("[")[1].rstrip("]") for l in d.splitlines() if "(NEEDED)" in l}
    assert needed <= {"libc.so.6"}, d  # the lanes' choice reads the environment
    assert "RPATH" not in d and "RUNPATH" not in d


# Runs under every built interpreter (Python 2.7 too, each with its own
# NumPy): each ufunc on the grid of special doubles, as hex strings, whether
# each element equals the scalar entry there, and how n's errors come out.
PROBE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import numpy, quorvel, quorvel_ufunc
# the grid: each ufunc at every pair of S, and the third argument from T (n
# from [0, 3, -2] for klBin); given back with the results, for the model
S = [0.0, -0.0, 1e-300, 1e-15, 0.1, 0.5, 0.999999999999999, 1.0, 2.5, 1e10, -1.0,
     float('inf'), -float('inf'), float('nan')]
T = [1e-6, 1e-3, 0.0, -1.0, float('nan')]
out, agree = {}, True
for name in sorted(n for n in vars(quorvel_ufunc) if not n.startswith('__')):
    f = getattr(quorvel_ufunc, name)
    if f.signature is not None:  # the generalized ufuncs: tests/test_gufunc.py
        continue
    x = numpy.array(S)[:, None, None]
    y = numpy.array(S)[None, :, None]
    args = (x, y) if f.nin == 2 else (x, y, numpy.array([0, 3, -2] if name == 'klBin' else T))
    r = f(*args)
    out[name] = [v.hex() for v in r.ravel().tolist()]
    g = getattr(quorvel, name, None)
    if g is not None:
        for vals, v in zip(numpy.broadcast(*args), r.ravel().tolist()):
            vals = [float(a) for a in vals[:2]] + [int(a) if name == 'klBin' else float(a)
                                                    for a in vals[2:]]
            w = g(*vals)
            agree = agree and (v.hex() == w.hex() or (v != v and w != w))
# out= with where=, and the int parser's errors for n, as this NumPy gives them
x = numpy.linspace(0, 1, 6)
res = numpy.full(6, -1.0)
quorvel_ufunc.klucbBern(x, 0.1, 1e-6, out=res, where=x > 0.4)
agree = agree and res.tolist() == [quorvel.klucbBern(v, 0.1, 1e-6) if v > 0.4 else -1.0
                                   for v in x.tolist()]
errors = []
for n in (numpy.array([2 ** 40]), 2 ** 40, numpy.array([2 ** 63], numpy.uint64), 2.0,
          numpy.array([1.5])):
    try:
        quorvel_ufunc.klBin(0.3, 0.5, n)
        errors.append('none')
    except Exception as e:
        errors.append(type(e).__name__)
sys.stdout.write(json.dumps({'results': out, 'agree': agree, 'errors': errors, 'grid': [S, T]}))
"""




@pytest.mark.parametrize("exe,version,path", BUILDS, ids=[b[1] for b in BUILDS])
def test_every_build_matches_its_scalar_entries(exe, version, path, probe):
    got = probe(["-c", PROBE]) if is_main(path) else probe(["-c", PROBE], exe, path)
    assert got["agree"]
    assert got["errors"] == ["OverflowError"] * 3 + ["TypeError"] * 2


@pytest.mark.parametrize("exe,version,path", OTHERS, ids=[b[1] for b in OTHERS])
def test_every_build_agrees_bit_for_bit(exe, version, path, probe):
    """Each other build against the one under test."""
    got, main = probe(["-c", PROBE], exe, path), probe(["-c", PROBE])
    assert got["results"] == main["results"]


def test_probed_results_match_the_model(probe):
    """The build under test against the step-by-step model on the probe's
    grid, wherever the model's search ends."""
    main = probe(["-c", PROBE])
    S, T = main["grid"]
    checked = total = 0
    for name, got in main["results"].items():
        model = getattr(reference, name if name != "klucbGamma" else "klucbExp")
        third = [0, 3, -2] if name == "klBin" else T
        nin = len(got) // (len(S) * len(S))
        args = [(x, y) for x in S for y in S]
        if nin == len(third):
            args = [(x, y, t) for x, y in args for t in third]
        assert len(args) == len(got), name
        for a, g in zip(args, got):
            total += 1
            try:
                want = model(*a)
            except reference.Endless:
                continue
            assert (want.hex() if want == want else "nan") == g, (name, a, want, g)
            checked += 1
    assert checked >= 0.9 * total, (checked, total)


def test_large_arrays_run_without_the_interpreter_lock():
    # NumPy runs the loop of a ufunc without object operands with the lock
    # released once the loop is long enough; a thread that counts meanwhile
    # shows it (with the lock held it would count only between calls).
    x = np.random.default_rng(3).random(400000)
    d = np.full_like(x, 0.01)
    out = np.zeros_like(x)

    def work():
        for _ in range(3):
            quorvel_ufunc.klucbBern(x, d, 1e-9)
            quorvel_ufunc.kllcbBern(x, d, 1e-9, out=out, where=x > 0.5)

    n = count_beside(work)
    assert n > 100000, n


