"""The generalized ufuncs of quorvel_ufunc, over rows: every row of maxEV is
what the scalar quorvel.maxEV gives for it, and every index of klucbEmp what
the C library's _klucbEmp gives, bit for bit, under broadcasting, views, out=
and casting, in every build, without the interpreter lock and without
floating-point warnings."""
import ctypes
import json
import os

import numpy as np
import pytest

from conftest import BUILD, BUILDS, OTHERS, count_beside, is_main, quorvel

import quorvel_ufunc  # noqa: E402  (beside quorvel, on the path conftest set)
from cases import BIG, INF, NAN, TINY, array_bits as bits  # noqa: E402

CLIB = os.path.join(BUILD, "clib", "libquorvel.so")


def c_klucbEmp():
    """The C library's _klucbEmp over one row, as the reference of the gufunc's
    rows: the same kernel, reached without NumPy."""
    if not os.path.exists(CLIB):
        pytest.skip("no C library in this build")
    f = ctypes.CDLL(CLIB)._klucbEmp
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_double),
                  ctypes.POINTER(ctypes.c_double), ctypes.c_double]
    P = ctypes.POINTER(ctypes.c_double)
    return lambda p, V, d: np.float64(f(len(p), np.ascontiguousarray(p).ctypes.data_as(P),
                                        np.ascontiguousarray(V).ctypes.data_as(P), d))


# name: (the row's reference, whether the result is a row)
ROWS = {"maxEV": (lambda: quorvel.maxEV, True), "klucbEmp": (c_klucbEmp, False)}


def scalar_rows(name, p, V, d):
    """The row-at-a-time reference over the broadcast rows, as one float64
    array."""
    f = ROWS[name][0]()
    p, V, d = np.asarray(p, float), np.asarray(V, float), np.asarray(d, float)
    outer = np.broadcast_shapes(p.shape[:-1], V.shape[:-1], d.shape)
    n = p.shape[-1]
    P = np.broadcast_to(p, outer + (n,)).reshape(-1, n)
    W = np.broadcast_to(V, outer + (n,)).reshape(-1, n)
    D = np.broadcast_to(d, outer).reshape(-1)
    rows = [f(a, b, float(k)) for a, b, k in zip(P, W, D)]
    return np.array(rows, dtype=float).reshape(outer + ((n,) if ROWS[name][1] else ()))


def assert_rows(name, got, p, V, d):
    want = scalar_rows(name, p, V, d)
    assert got.shape == want.shape and got.dtype == np.float64
    # a NaN is the kernel's own in both, so its bits agree too
    differ = bits(got) != bits(want)
    bad = np.nonzero(differ.any(axis=-1) if ROWS[name][1] else differ)
    if bad[0].size:
        i = tuple(k[0] for k in bad)
        pytest.fail("%s row %r: gufunc %r, kernel %r" % (name, i, got[i], want[i]))


# Rows that take every outcome of the maximizer and its edges: the zero-entry
# outcome (with rb = 0, with a negative p), flat values, the interior one,
# iterations that stall, cycle or overflow, values of any magnitude, counts
# instead of probabilities, subnormal and zero entries, NaN and infinite
# values and budgets of every sign.
SPECIAL_ROWS = [
    ([0.5, 0.5, 0.0], [1.0, 1.0, 0.0], [0.1, 0.0, 5.0, INF, -1.0, NAN]),
    ([0.0, 0.0, 0.0], [1.0, 2.0, 0.0], [0.1, NAN, -INF, INF]),
    ([0.3, 0.7, 0.0], [0.0, 1.0, 2.0], [0.1, 1e-12, 1e-300, 1e3, INF]),
    ([0.3, -0.7, 0.0], [0.0, 1.0, 2.0], [0.1, 1.0]),
    ([0.5, 0.5, 0.0], [0.0, 1.0, 1.0], [1.0, 20.0, 700.0, 1e16, 1e17, 1e300]),
    ([0.5, 0.5, 0.0], [0.0, 1e-6, 0.0], [20.0, 0.3]),
    ([0.5, 0.5, 0.0], [1e15, 1e15 + 1.0, 0.0], [0.3]),
    ([0.2, 0.3, 0.5], [0.0, 1e300, 2e300], [0.1, 1e-6]),
    ([0.5, 0.5, 1e-300], [0.0, 1e-12, -1e300], [0.1, 2.0]),
    ([TINY, 0.5, 0.5], [0.0, 1.0, 2.0], [0.1, 1e-12]),
    ([TINY, 0.5, 0.5], [1.0, 0.0, 0.0], [1e-12, 1e-8]),
    ([3.0, 1.0, 6.0], [0.0, 1.0, 3.0], [0.1, 20.0]),
    ([1e10, 1e-320, 0.0], [0.0, 1.0, 0.0], [1.0]),
    ([0.2, 0.3, 0.5], [0.0, NAN, 2.0], [0.1]),
    ([0.2, 0.3, 0.5], [-INF, 1.0, INF], [0.1]),
    ([0.2, NAN, 0.5], [0.0, 1.0, 2.0], [0.1]),
    ([0.2, 0.3, 0.5], [-BIG, 0.0, BIG], [0.1, 1e-3]),
]


@pytest.mark.parametrize("name", sorted(ROWS))
def test_special_rows_bit_for_bit(name):
    p = np.array([r[0] for r in SPECIAL_ROWS for _ in r[2]])
    V = np.array([r[1] for r in SPECIAL_ROWS for _ in r[2]])
    d = np.array([k for r in SPECIAL_ROWS for k in r[2]])
    # no floating-point warning either, as the scalar entry gives none
    with np.errstate(all="raise"):
        got = getattr(quorvel_ufunc, name)(p, V, d)
    assert_rows(name, got, p, V, d)


@pytest.mark.parametrize("name", sorted(ROWS))
@pytest.mark.parametrize("n", [1, 2, 10, 100])
def test_random_rows_over_broadcast_shapes_bit_for_bit(name, n):
    f = getattr(quorvel_ufunc, name)
    # repetitions x arms: p per row, one V for every row, a level per
    # repetition and arm as a bandit makes it, log(t)/pulls
    rng = np.random.default_rng(n)
    counts = rng.integers(0, 5, (6, 4, n)).astype(float)
    counts[..., 0] += 1
    p = counts / counts.sum(axis=-1, keepdims=True)
    V = np.sort(rng.random(n))
    d = np.log(rng.integers(2, 10 ** 4, (6, 1))) / rng.integers(1, 500, (6, 4))
    got = f(p, V, d)
    assert_rows(name, got, p, V, d)
    # counts in place of probabilities, and the broadcast the other way round
    assert_rows(name, f(counts[:, 0], V, 0.05), counts[:, 0], V, 0.05)
    W = rng.random((3, n))
    assert_rows(name, f(p[0, 0], W, 0.2), p[0, 0], W, 0.2)
    # strided and reversed rows, a transposed block, and a strided out=
    views = (p[..., ::-1], V[::-1], d)
    assert_rows(name, f(*views), *views)
    assert_rows(name, f(np.asfortranarray(p), V, d), p, V, d)
    wide = np.zeros(got.shape[:-1] + (2 * got.shape[-1],))
    f(p, V, d, out=wide[..., ::2])
    assert np.array_equal(bits(wide[..., ::2]), bits(got)) and not wide[..., 1::2].any()


@pytest.mark.parametrize("name", sorted(ROWS))
def test_casting_and_out_over_an_input(name):
    f = getattr(quorvel_ufunc, name)
    rng = np.random.default_rng(5)
    p = rng.random((3, 5))
    V = rng.random(5)
    want = f(p, V, 0.1)
    # other real types cast safely to float64, as the scalar entry converts them
    for a in (p.astype(np.float32), (p * 10).astype(np.int64), p.tolist()):
        assert_rows(name, f(a, V, 0.1), np.asarray(a, float), V, 0.1)
    assert_rows(name, f(p, V, np.float32(0.1)), p, V, np.float32(0.1))
    # the result written over an input: each row as if it had been left alone
    q = p.copy()
    out = q if ROWS[name][1] else q[:, 0]
    assert f(q, V, 0.1, out=out) is out
    assert np.array_equal(bits(out), bits(want))
    # misaligned inputs and output
    pm, om = misaligned(p), misaligned(np.zeros_like(want))
    assert not (pm.flags.aligned or om.flags.aligned)
    f(pm, misaligned(V), 0.1, out=om)
    assert np.array_equal(bits(om), bits(want))
    with pytest.raises(TypeError):  # no safe cast from complex numbers
        f(p.astype(complex), V, 0.1)


def misaligned(a):
    """A copy of a whose doubles lie one byte off their alignment."""
    m = np.frombuffer(bytearray(a.nbytes + 1), np.float64, a.size, offset=1).reshape(a.shape)
    m[...] = a
    return m


def test_signatures_mismatched_and_empty_rows():
    u = quorvel_ufunc
    for f, sig, args in ((u.maxEV, "(n),(n),()->(n)", "p, V, klMax"),
                         (u.klucbEmp, "(n),(n),()->()", "p, V, d")):
        assert f.signature == sig
        assert (f.nin, f.nout, f.types) == (3, 1, ["ddd->d"])
        assert f.__doc__.count("%s(%s): " % (f.__name__, args)) == 1
        # rows of different sizes are refused by NumPy, naming the core dimension
        with pytest.raises(ValueError, match="core dimension"):
            f(np.zeros(3), np.zeros(2), 0.1)
        with pytest.raises(ValueError):
            f(0.5, 1.0, 0.1)  # a number is no row
    # n = 0: rows of no entries, as the scalar entry returns an empty array,
    # and an index of NaN, as the kernel gives it
    d = [0.1, 0.2, 0.0, INF]
    r = u.maxEV(np.zeros((4, 0)), np.zeros(0), d)
    assert r.shape == (4, 0) and r.dtype == np.float64
    assert quorvel.maxEV([], [], 0.1).shape == (0,)
    assert np.isnan(u.klucbEmp(np.zeros((4, 0)), np.zeros(0), d)).all()


def test_rows_longer_than_an_int_are_refused():
    # a row of 2^31 entries that all lie at one address
    row = np.lib.stride_tricks.as_strided(np.ones(1), shape=(2 ** 31,), strides=(0,))
    with pytest.raises(ValueError, match="klucbEmp: rows of 2147483648 entries, more than "
                                         "2147483647"):
        quorvel_ufunc.klucbEmp(row, row, 0.1)


def test_large_blocks_run_without_the_interpreter_lock():
    # NumPy runs a generalized ufunc's loop without the lock when its operands
    # need no object.
    rng = np.random.default_rng(3)
    p = rng.random((20000, 20))
    V = rng.random(20)

    def work():
        for _ in range(2):
            quorvel_ufunc.maxEV(p, V, 0.1)
            quorvel_ufunc.klucbEmp(p, V, 0.1)

    n = count_beside(work)
    assert n > 100000, n


# Runs under every built interpreter, each with its own NumPy: maxEV's rows
# and klucbEmp's indexes of the special table and of a random block, as hex
# strings, and whether each row of maxEV equals the scalar entry's.
PROBE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import numpy, quorvel, quorvel_ufunc
rows = json.loads(sys.argv[2])
p = numpy.array([r[0] for r in rows]); V = numpy.array([r[1] for r in rows])
d = numpy.array([r[2] for r in rows])
r = quorvel_ufunc.maxEV(p, V, d)
agree = all(numpy.array_equal(r[i].view('u8'), quorvel.maxEV(p[i], V[i], d[i]).view('u8'))
            for i in range(len(rows)))
sys.stdout.write(json.dumps({'agree': agree,
                             'rows': [[v.hex() for v in x] for x in r.tolist()],
                             'index': [v.hex() for v in
                                       quorvel_ufunc.klucbEmp(p, V, d).tolist()]}))
"""


def probe_rows():
    rng = np.random.default_rng(11)
    rows = [(p, V, k) for p, V, ks in SPECIAL_ROWS for k in ks]
    for _ in range(40):
        p = rng.random(3)
        rows.append((list(p / p.sum()), list(rng.random(3)), float(rng.exponential(0.3))))
    return json.dumps(rows)


PROBE_ROWS = probe_rows()



@pytest.mark.parametrize("exe,version,path", BUILDS, ids=[b[1] for b in BUILDS])
def test_every_build_gives_the_scalar_entrys_rows(exe, version, path, probe):
    got = (probe(["-c", PROBE], after=[PROBE_ROWS]) if is_main(path)
           else probe(["-c", PROBE], exe, path, [PROBE_ROWS]))
    assert got["agree"]


@pytest.mark.parametrize("exe,version,path", OTHERS, ids=[b[1] for b in OTHERS])
def test_every_build_agrees_bit_for_bit(exe, version, path, probe):
    """Each other build against the one under test."""
    got = probe(["-c", PROBE], exe, path, [PROBE_ROWS])
    main = probe(["-c", PROBE], after=[PROBE_ROWS])
    assert got["rows"] == main["rows"]
    assert got["index"] == main["index"]
