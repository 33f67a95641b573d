"""The batched search and the one-input search, upper and lower, in each of
the three lane forms (the SSE2 instructions, the compiler's vector types, a
plain pair), built here and run over random and special inputs: every batched
result has the one-input kernel's bits, every one-input result the plain
bisection's, and the three forms agree on all of them."""
import glob
import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FP_FLAGS = open(os.path.join(ROOT, "cmake", "fp-flags.txt")).read().split()
# every kernel source, as the C library builds them (.ci/aarch64.sh compiles
# the driver the same way)
KERNELS = sorted(glob.glob(os.path.join(ROOT, "kernels", "*.cpp")))
FORMS = {"native": [], "generic": ["-DQUORVEL_LANES_GENERIC"], "portable": ["-DQUORVEL_LANES_PORTABLE"]}


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    cxx = shutil.which("g++") or shutil.which("c++")
    if cxx is None:
        pytest.skip("no C++ compiler")
    out = {}
    for form, defs in FORMS.items():
        exe = str(tmp_path_factory.mktemp(form) / "lanes")
        subprocess.check_call(
            [cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-Werror"] + FP_FLAGS + defs
            + ["-I" + os.path.join(ROOT, "kernels"), os.path.join(ROOT, "tests", "lanes_driver.cpp")]
            + KERNELS + ["-o", exe, "-lm"])
        count, wrong, digest = subprocess.check_output([exe, "100000"]).split()
        out[form] = int(count), int(wrong), digest
    return out


@pytest.mark.parametrize("form", sorted(FORMS))
def test_each_form_gives_the_one_input_bits(results, form):
    count, wrong, _ = results[form]
    assert count > 9 * 100000 and wrong == 0, (form, count, wrong)


def test_the_forms_agree(results):
    assert len({digest for _, _, digest in results.values()}) == 1, results
