"""The module as the interpreter sees it, in every build: its entries, their
doc strings and argument handling, the exported symbols and the library's
load-time dependencies."""
import os

import pytest

from cases import WRONG_CALLS
from conftest import (BUILDS, HERE, OTHERS, SANITIZED, SIGNATURES, dynamic, is_main, quorvel,
                      symbols)

ENTRIES = [
    ("klBern", "klBern(x, y): Calculate the binary Quorvel-Leibler divergence."),
    ("klBin", "klBin(x, y, n): Calculate the Quorvel-Leibler divergence for Binomial distributions of same n."),
    ("klPoisson", "klPoisson(x, y): Calculate the Quorvel-Leibler divergence for Poisson distributions."),
    ("klExp", "klExp(x, y): Calculate the Quorvel-Leibler for Exponential distributions."),
    ("klGamma", "klGamma(x, y, a=1): Calculate the Quorvel-Leibler for Gamma distributions."),
    ("klGauss", "klGauss(x, y, sig2): Calculate the Quorvel-Leibler for Gaussian distributions."),
    ("klucbGauss", "klucbGauss(x, d, sig2, precision=0.): UCB for Gaussian observations."),
    ("klucbPoisson", "klucbPoisson(x, d, precision=1e-6): UCB for Poisson observations."),
    ("klucbBern", "klucbBern(x, d, precision=1e-6): UCB for Bernoulli observations."),
    ("klucbExp", "klucbExp(x, d, precision=1e-6): UCB for Exponential observations."),
    ("klucbGamma", "klucbGamma(x, d, precision=1e-6): UCB for Gamma observations."),
    ("maxEV", "maxEV(p, V, klMax): maximize linear function under KL constraint."),
]

# the kernels that the library exports are those that conftest declares for ctypes
KERNELS = set(SIGNATURES)


def test_entries_in_table_order_with_their_doc_strings():
    names = [n for n in vars(quorvel) if not n.startswith("__")]
    assert names == [n for n, _ in ENTRIES]
    for name, doc in ENTRIES:
        f = getattr(quorvel, name)
        assert type(f).__name__ == "builtin_function_or_method"
        assert f.__doc__ == doc
    assert quorvel.__doc__ == ""


def test_integer_arguments():
    # the ints that do not fit are among the wrong calls of cases.py
    assert quorvel.klBern(0, 1) == quorvel.klBern(0.0, 1.0)
    assert quorvel.klBin(0.3, 0.5, True) == quorvel.klBern(0.3, 0.5)


@pytest.mark.parametrize("exe,version,path", BUILDS, ids=[b[1] for b in BUILDS])
def test_exports_and_dependencies(exe, version, path):
    entry = "initquorvel" if version.startswith("2.") else "PyInit_quorvel"
    assert symbols(path) == KERNELS | {entry}
    if SANITIZED:
        return
    d = dynamic(path)
    for lib in ("libpython", "libstdc++", "libgcc_s", "libm."):
        assert lib not in d, d
    assert "RPATH" not in d and "RUNPATH" not in d


# what probe.py prints under an interpreter (conftest.probe)
PROBE = [os.path.join(HERE, "probe.py")]


@pytest.mark.skipif(SANITIZED, reason="the sanitized build is for one interpreter")
def test_builds_cover_python2_and_python3():
    versions = {b[1] for b in BUILDS}
    assert any(v.startswith("2.") for v in versions) and "3.6" in versions, versions
    assert len(OTHERS) == len(BUILDS) - 1


@pytest.mark.parametrize("exe,version,path", BUILDS, ids=[b[1] for b in BUILDS])
def test_every_build_has_the_entries_and_their_errors(exe, version, path, probe):
    got = probe(PROBE) if is_main(path) else probe(PROBE, exe, path)
    assert got["version"] == version
    if version.startswith("2."):  # a Python 2 module dict has no order
        assert sorted(got["names"]) == sorted(n for n, _ in ENTRIES)
    else:
        assert got["names"] == [n for n, _ in ENTRIES]
    assert got["builtin"] == ["builtin_function_or_method"] * len(ENTRIES)
    assert got["docs"] == dict(ENTRIES)
    assert got["doc"] == ("None" if version.startswith("2.") else "''")
    # every wrong call raises what the table says, in every build
    assert len(got["errors"]) == len(WRONG_CALLS)
    for w, (name, message) in zip(WRONG_CALLS, got["errors"]):
        assert w.accepts(name, message), (w, name, message)


@pytest.mark.parametrize("exe,version,path", OTHERS, ids=[b[1] for b in OTHERS])
def test_every_build_agrees_bit_for_bit(exe, version, path, probe):
    """Each other build against the one under test."""
    got, main = probe(PROBE, exe, path), probe(PROBE)
    assert len(got["results"]) == len(main["results"])
    diff = [(a, b) for a, b in zip(got["results"], main["results"]) if a != b]
    assert not diff, diff[:5]
    assert got["maxEV"] == main["maxEV"]


def test_probed_results_match_the_model(probe):
    """The build under test against the step-by-step model, on the probe's
    table, wherever the model's search ends (the others lie outside the
    solver's limits)."""
    import reference as ref
    models = {"klBern": ref.klBern, "klPoisson": ref.klPoisson, "klExp": ref.klExp,
              "klBin": lambda x, y: ref.klBin(x, y, 7),
              "klGamma": lambda x, y: ref.klGamma(x, y, 2.5),
              "klGauss": lambda x, y: ref.klGauss(x, y, 0.25),
              "klucbGauss": lambda x, d: ref.klucbGauss(x, d, 0.25),
              "klucbPoisson": ref.klucbPoisson, "klucbBern": ref.klucbBern,
              "klucbExp": ref.klucbExp, "klucbGamma": ref.klucbExp}

    def h(v):
        return v.hex() if v == v else "nan"
    checked, main = 0, probe(PROBE)
    for row in main["results"]:
        name, args, got = row[0], [float.fromhex(a) if a != "nan" else float("nan")
                                   for a in row[1:-1]], row[-1]
        try:
            want = models[name](*args)
        except ref.Endless:
            continue
        assert h(want) == got, (name, args, want, got)
        checked += 1
    assert checked >= 0.9 * len(main["results"]), checked
