"""The batched search and the one-input search, upper and lower, in each lane
form this machine runs (the SSE2 instructions, the compiler's vector types, a
plain pair, and AVX2's and AVX-512's wider registers), built here and run over
random and special inputs: every batched result has the one-input kernel's
bits, every one-input result the plain bisection's, and the forms agree on all
of them.  Then the ufunc module's choice of form at import, and the
environment variable that forces a narrower one."""
import glob
import os
import platform
import shutil
import subprocess
import sys

import pytest

import quorvel  # noqa: F401  (conftest puts the build on the path)
from helpers import compiled, compiler, fp_flags

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# every kernel source, as the C library builds them (.ci/aarch64.sh compiles
# the driver the same way)
KERNELS = sorted(glob.glob(os.path.join(ROOT, "kernels", "*.cpp")))
# the compiler flags of every form; the native build is SSE2 on x86-64 and
# NEON on aarch64, and the AVX forms are x86-64's wider registers
FORMS = {"native": [], "generic": ["-DQUORVEL_LANES_GENERIC"], "portable": ["-DQUORVEL_LANES_PORTABLE"],
         "avx2": ["-mavx2"], "avx512": ["-mavx512f"]}
# the form's name as the driver reports it, where the form fixes it
NAMES = {"avx2": "avx2", "avx512": "avx512", "portable": "portable"}
# the processor flag each wider form needs
CPU_FLAG = {"avx2": "avx2", "avx512": "avx512f"}


def cpu_flags():
    """The processor's feature flags (Linux), or an empty set."""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def runs(form):
    """None where this machine builds and runs the form, else why not."""
    if form in CPU_FLAG:
        if platform.machine() not in ("x86_64", "AMD64"):
            return "the %s form is x86-64's" % form
        if CPU_FLAG[form] not in cpu_flags():
            return "this processor has no %s" % CPU_FLAG[form]
    return None


@pytest.fixture(scope="module")
def results():
    if compiler() is None:
        pytest.skip("no C++ compiler")
    out = {}
    for form, defs in FORMS.items():
        if runs(form) is not None:
            continue
        exe = compiled("lanes-" + form, [os.path.join(ROOT, "tests", "lanes_driver.cpp")] + KERNELS,
                       ["-O2", "-Wall", "-Wextra", "-Werror"] + defs)
        count, wrong, digest, name = subprocess.check_output([exe, "100000"]).decode().split()
        out[form] = int(count), int(wrong), digest, name
    return out


@pytest.mark.parametrize("form", sorted(FORMS))
def test_each_form_gives_the_one_input_bits(results, form):
    if runs(form) is not None:
        pytest.skip(runs(form))
    count, wrong, _, name = results[form]
    assert count > 9 * 100000 and wrong == 0, (form, count, wrong)
    assert name == NAMES.get(form, name), (form, name)


def test_the_forms_agree(results):
    assert len({digest for _, _, digest, _ in results.values()}) == 1, results


# The ufunc module's choice at import: the widest form the processor runs,
# a narrower one where QUORVEL_LANES names it, the widest for a name it
# cannot run; and every element the scalar kernel's bits in each.
CHOICE = r"""
import sys
import numpy as np
import quorvel, quorvel_ufunc as U
rng = np.random.default_rng(7)
x = rng.random(3000); x[::3] = 0.0; x[1::7] = 1.0
d = np.exp(rng.uniform(-12.0, 4.0, 3000)); d[::11] = 0.0
wrong = 0
for name in ("klucbBern", "klucbPoisson", "klucbExp", "klucbGamma",
             "kllcbBern", "kllcbPoisson", "kllcbExp", "kllcbGamma"):
    xs = x if "Bern" in name else 30.0 * x
    scalar = getattr(quorvel, name, None) or getattr(U, name)
    got = getattr(U, name)(xs, d, 1e-6)
    want = np.array([float(scalar(a, b, 1e-6)) for a, b in zip(xs, d)])
    wrong += int((got.view(np.int64) != want.view(np.int64)).sum())
print(U.__lane_form__, wrong)
"""


def module_form(env_value):
    env = dict(os.environ)
    env.pop("QUORVEL_LANES", None)
    if env_value is not None:
        env["QUORVEL_LANES"] = env_value
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(quorvel.__file__)] + sys.path)
    form, wrong = subprocess.check_output([sys.executable, "-c", CHOICE], env=env).decode().split()
    return form, int(wrong)


@pytest.fixture(scope="module")
def widest():
    pytest.importorskip("numpy")
    pytest.importorskip("quorvel_ufunc")
    return module_form(None)[0]


def test_the_module_takes_the_widest_form(widest):
    if platform.machine() in ("x86_64", "AMD64"):
        expected = ("avx512" if "avx512f" in cpu_flags() else "avx2" if "avx2" in cpu_flags()
                    else "sse2")
        assert widest == expected
    assert module_form("no-such-form") == (widest, 0)


@pytest.mark.parametrize("form", ["sse2", "avx2", "avx512"])
def test_each_form_the_module_runs_gives_the_scalar_bits(widest, form):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the forms of x86-64")
    if runs(form) is not None:
        pytest.skip(runs(form))
    assert module_form(form) == (form, 0)


def test_only_the_wide_forms_hold_avx_instructions():
    """The module must run on any x86-64 processor: every function that holds
    an AVX instruction (VEX or EVEX encoded: mnemonics from v, or the ymm and
    zmm registers) belongs to a wide form's own namespace, so no baseline code
    path, nor a copy of an inline function that the linker could take for the
    baseline's, runs them."""
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("the forms of x86-64")
    objdump = shutil.which("objdump")
    if objdump is None:
        pytest.skip("no objdump")
    lib = pytest.importorskip("quorvel_ufunc").__file__
    listing = subprocess.check_output([objdump, "-d", "-C", "--no-show-raw-insn", lib]).decode()
    function, offenders, wide = None, set(), 0
    for line in listing.splitlines():
        if line.endswith(">:") and " <" in line:
            function = line.split(" <", 1)[1][:-2]
            continue
        parts = line.split("\t")
        if function is None or len(parts) < 2:
            continue
        mnemonic = parts[1].split()[0] if parts[1].split() else ""
        if mnemonic.startswith("v") or "%ymm" in line or "%zmm" in line:
            if function.startswith(("quorvel::avx2::", "quorvel::avx512::")) or \
                    "quorvel::avx2::" in function.split("(")[0] or "quorvel::avx512::" in function.split("(")[0]:
                wide += 1
            else:
                offenders.add(function)
    assert not offenders, sorted(offenders)[:10]
    if "avx2" in cpu_flags():
        assert wide > 0  # the check saw the wide forms' code


@pytest.mark.parametrize("form", ["avx2", "avx512"])
def test_a_wide_form_defines_nothing_the_baseline_defines(tmp_path, form):
    """Whichever copy of an inline function the linker keeps, the baseline's
    must not be one compiled for the wider instructions: every symbol that a
    wide form's object defines is in the form's own namespace, except its
    table."""
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None or shutil.which("nm") is None or platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("needs g++, nm and x86-64")
    obj = str(tmp_path / "form.o")
    subprocess.check_call(
        [cxx, "-std=c++17", "-O2", "-c"] + fp_flags() + FORMS[form]
        + ["-DQUORVEL_TARGET=" + form, "-DQUORVEL_HAVE_AVX2", "-DQUORVEL_HAVE_AVX512",
           os.path.join(ROOT, "kernels", "batch_form.cpp"), "-o", obj])
    defined = subprocess.check_output(["nm", "-C", "--defined-only", obj]).decode().splitlines()
    names = [line.split(" ", 2)[2] for line in defined if len(line.split(" ", 2)) == 3]
    own = ("quorvel::%s::" % form, "quorvel::lane_forms::%s" % form)
    outside = [n for n in names if "quorvel" in n and not n.startswith(own)
               and not any(o in n.split("(")[0].split("<")[0] for o in own)]
    assert names and not outside, outside[:10]
