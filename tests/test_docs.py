"""The manual (docs/) and the README as a user reads them: every >>> example
gives the output it shows, against the modules of this build; the site builds
without a warning; and every function of both modules and of the C library
has its reference page, with the signature the module really applies."""
import doctest
import glob
import os
import re
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT, SIGNATURES

import quorvel  # noqa: E402
import quorvel_ufunc  # noqa: E402

DOCS = os.path.join(ROOT, "docs")
PAGES = sorted(glob.glob(os.path.join(DOCS, "**", "*.rst"), recursive=True))

try:
    import sphinx  # noqa: F401
    HAVE_SPHINX = True
except ImportError:
    HAVE_SPHINX = False


def sphinx_build(builder, out):
    """sphinx-build with warnings as errors, in a process of its own; the
    manual's conf.py imports the modules of the build that QUORVEL_BUILD names."""
    env = dict(os.environ, QUORVEL_BUILD=BUILD)
    return subprocess.run([sys.executable, "-m", "sphinx", "-W", "-q", "-b", builder, DOCS, out],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=600)


def run_examples(text, name):
    """Runs the >>> examples of text as one session, as a reader would type
    them; returns doctest's report of the failures (empty when all pass)."""
    test = doctest.DocTestParser().get_doctest(text, {"__name__": "__main__"}, name, name, 0)
    out = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test, out=out.append)
    assert test.examples, "no example in %s" % name
    return "".join(out)


def test_manual_examples(tmp_path):
    """By Sphinx's doctest builder where Sphinx is installed, else by Python's
    doctest over the pages, each page one session."""
    with_examples = {os.path.relpath(p, DOCS)[:-4]: p for p in PAGES if ">>> " in open(p).read()}
    if not HAVE_SPHINX:
        failures = "".join(run_examples(open(p).read(), p) for p in with_examples.values())
        assert failures == ""
        return
    r = sphinx_build("doctest", str(tmp_path))
    report = open(str(tmp_path / "output.txt")).read()
    assert r.returncode == 0, r.stdout + report
    assert re.search(r"^\s+0 failures in tests$", report, re.M), report
    # every page with examples was run, none skipped
    assert set(re.findall(r"^Document: (\S+)$", report, re.M)) == set(with_examples)


def test_readme_examples():
    with open(os.path.join(ROOT, "README.md")) as f:
        blocks = re.findall(r"^```pycon\n(.*?)^```$", f.read(), re.M | re.S)
    assert blocks
    assert run_examples("\n".join(blocks), "README.md") == ""


@pytest.mark.skipif(not HAVE_SPHINX, reason="Sphinx is not installed")
def test_site_builds_without_warnings(tmp_path):
    r = sphinx_build("html", str(tmp_path))
    assert r.returncode == 0 and "WARNING" not in r.stdout, r.stdout
    for page in ["index", "reference/klucbBern", "search", "genindex"]:
        assert os.path.exists(str(tmp_path / (page + ".html")))
    # a page loads nothing from elsewhere: no script, image or style sheet
    # from another host (links to other sites are only links)
    with open(str(tmp_path / "reference" / "maxEV.html")) as f:
        html = f.read()
    assert not re.search(r"""src=["'](https?:)?//|<link[^>]*href=["'](https?:)?//""", html)


def documented():
    """What the reference pages document: {full Python name: its parameters
    before the '/'} and the set of C kernels."""
    py, c = {}, set()
    for page in PAGES:
        with open(page) as f:
            text = f.read()
        # a py:function directive and the signatures stacked under it
        for block in re.findall(r"^\.\. py:function:: (.*(?:\n {17}\S.*)*)", text, re.M):
            for sig in block.split("\n"):
                m = re.match(r"\s*([\w.]+)\((.*)\)$", sig)
                assert m and m.group(1) not in py, (page, sig)
                args = m.group(2).split(", /")[0]
                py[m.group(1)] = [a.strip() for a in args.split(",")]
        c.update(re.findall(r"^\.\. c:function:: .*?\b(_\w+)\(", text, re.M))
    return py, c


def test_every_function_has_its_page():
    py, c = documented()
    entries = {"quorvel." + n for n in dir(quorvel) if not n.startswith("_")}
    ufuncs = {"quorvel_ufunc." + n for n in dir(quorvel_ufunc)
              if type(getattr(quorvel_ufunc, n)).__name__ == "ufunc"}
    assert set(py) == entries | ufuncs
    with open(os.path.join(ROOT, "kernels", "quorvel.h")) as f:
        kernels = set(re.findall(r"^QUORVEL_API\s+\w+\s+\*?\s*(_\w+)\(", f.read(), re.M))
    assert "_klucbEmp" in kernels and c == kernels


def test_signatures_are_the_parsed_ones():
    py, _ = documented()
    for name, params in py.items():
        module, f = name.split(".")
        if module == "quorvel":
            # the entry parses one argument per parameter of its kernel
            want = len(SIGNATURES["_" + f][1]) - (2 if f == "maxEV" else 0)
        else:
            want = getattr(quorvel_ufunc, f).nin
        assert len(params) == want, (name, params)
