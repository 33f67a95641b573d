"""Settings of the quorvel manual.

    python -m sphinx -W -b html docs build/docs      # the site, warnings as errors
    python -m sphinx -W -b doctest docs build/docs   # run every >>> example

The examples import the modules of the build that QUORVEL_BUILD names (the
test suite's build folder, default build/), as tests/conftest.py finds them,
or else the installed ones.  The HTML build imports nothing of quorvel.  The
site needs no network, at build time or in the browser: Sphinx's own theme
and search, and formulas written as MathML when the pages are built
(_ext/mathml.py), which the browser typesets itself.
"""
import os
import re
import sys

DOCS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(DOCS)
sys.path.insert(0, os.path.join(DOCS, "_ext"))


def _builds(build):
    """The library folders of every interpreter the build made modules for."""
    path = os.path.join(build, "quorvel-builds.txt")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        rows = [line.strip().split("|") for line in f if line.strip()]
    return {ver: os.path.dirname(lib) for _exe, ver, lib in rows}


_here = _builds(os.path.abspath(os.environ.get("QUORVEL_BUILD", os.path.join(ROOT, "build"))))
_mine = "%d.%d" % sys.version_info[:2]
if _mine in _here:
    sys.path.insert(0, _here[_mine])

with open(os.path.join(ROOT, "pyproject.toml")) as _f:
    release = version = re.search(r'^version = "([^"]+)"', _f.read(), re.M).group(1)

project = "quorvel"
author = "The quorvel developers"
copyright = "the quorvel developers"
extensions = ["sphinx.ext.doctest", "mathml"]
html_math_renderer = "mathml"
# _generated/ holds the benchmark tables that the pages include
exclude_patterns = ["_build", "_generated", "screenshots"]
primary_domain = "py"
default_role = "code"
# every plain >>> block is a test, as are the doctest directives
doctest_test_doctest_blocks = "default"
html_theme = "alabaster"
html_title = "quorvel %s" % release
html_show_sourcelink = False
html_copy_source = False
