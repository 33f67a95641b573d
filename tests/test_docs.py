"""The manual (docs/) and the README as a user reads them: every >>> example
gives the output it shows, against the modules of this build; the site builds
without a warning, with no broken internal link, and renders in headless
Chromium (formulas typeset, search working, without network); and every
function of both modules and of the C library has its reference page, with
the signature the module really applies."""
import doctest
import glob
import json
import os
import re
import subprocess
import sys
from html.parser import HTMLParser
from urllib.parse import unquote, urlsplit

import pytest

from conftest import BUILD, ROOT, SIGNATURES

import quorvel  # noqa: E402
import quorvel_ufunc  # noqa: E402

DOCS = os.path.join(ROOT, "docs")
# the pages of the manual; what _generated/ holds is included into them
PAGES = sorted(p for p in glob.glob(os.path.join(DOCS, "**", "*.rst"), recursive=True)
               if not os.path.relpath(p, DOCS).startswith("_"))

try:
    import sphinx  # noqa: F401
    HAVE_SPHINX = True
except ImportError:
    HAVE_SPHINX = False
try:
    import latex2mathml  # noqa: F401  the formulas' MathML (docs/_ext/mathml.py)
    HAVE_MATHML = True
except ImportError:
    HAVE_MATHML = False
sys.path.insert(0, DOCS)
import screenshots  # noqa: E402  docs/screenshots.py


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


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """The site, built once with warnings as errors: (its folder, Sphinx's output)."""
    if not HAVE_SPHINX:
        pytest.skip("Sphinx is not installed")
    if not HAVE_MATHML:
        pytest.skip("latex2mathml, which writes the formulas as MathML, is not installed "
                    "(tests/requirements.txt)")
    out = str(tmp_path_factory.mktemp("site"))
    r = sphinx_build("html", out)
    assert r.returncode == 0 and "WARNING" not in r.stdout, r.stdout
    return out, r.stdout


def test_site_builds_without_warnings(site):
    out, _ = site
    for page in ["index", "reference/klucbBern", "search", "genindex"]:
        assert os.path.exists(os.path.join(out, page + ".html"))


class Links(HTMLParser):
    """The ids of a page and the targets its links and resources point at."""

    def __init__(self):
        HTMLParser.__init__(self, convert_charrefs=True)
        self.ids, self.links = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("id", "name") if tag == "a" else ("id",):
            if attrs.get(key):
                self.ids.add(attrs[key])
        for key in ("href", "src"):
            if attrs.get(key) is not None:
                # a resource is what the page loads; an <a> is only a link
                self.links.append((tag, key, attrs[key], tag != "a"))


def broken_links(folder):
    """Every internal link of the HTML pages under folder whose file or
    anchor is missing, and every resource loaded from another host, as
    (page, target, what is wrong)."""
    pages = {}
    for path in glob.glob(os.path.join(folder, "**", "*.html"), recursive=True):
        parser = Links()
        with open(path, encoding="utf-8") as f:
            parser.feed(f.read())
        pages[os.path.normpath(path)] = parser
    wrong = []
    for path, parser in sorted(pages.items()):
        page = os.path.relpath(path, folder)
        for _tag, _key, target, loaded in parser.links:
            parts = urlsplit(target)
            if parts.scheme or parts.netloc:
                if loaded and parts.scheme != "data":
                    wrong.append((page, target, "loaded from elsewhere"))
                continue
            where = path
            if parts.path:
                where = os.path.normpath(os.path.join(os.path.dirname(path), unquote(parts.path)))
                if where.endswith(os.sep) or os.path.isdir(where):
                    where = os.path.join(where, "index.html")
                if os.path.relpath(where, folder).startswith(".."):
                    wrong.append((page, target, "outside the site"))
                    continue
                if not os.path.isfile(where):
                    wrong.append((page, target, "no such file"))
                    continue
            if parts.fragment and where.endswith(".html"):
                if unquote(parts.fragment) not in pages[where].ids:
                    wrong.append((page, target, "no such anchor"))
    return wrong


def test_link_check_finds_what_is_broken(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "a.html").write_text(
        '<p id="here"></p><a href="#here">ok</a><a href="sub/b.html#there">ok</a>'
        '<a href="https://example.org/x.js">only a link</a><img src="i.png">'
        '<a href="#gone">1</a><a href="sub/c.html">2</a><a href="sub/b.html#gone">3</a>'
        '<script src="https://example.org/x.js"></script><a href="../../x.html">5</a>')
    (tmp_path / "sub" / "b.html").write_text('<a name="there"></a><a href="../a.html#here">ok</a>')
    (tmp_path / "i.png").write_bytes(b"")
    assert [(t, why) for _, t, why in broken_links(str(tmp_path))] == [
        ("#gone", "no such anchor"), ("sub/c.html", "no such file"),
        ("sub/b.html#gone", "no such anchor"), ("https://example.org/x.js", "loaded from elsewhere"),
        ("../../x.html", "outside the site")]


def test_no_internal_link_is_broken(site):
    """Every href and src of every built page: the file, and the anchor, exist;
    nothing is loaded from another host (links to other sites are only links)."""
    out, _ = site
    assert len(glob.glob(os.path.join(out, "**", "*.html"), recursive=True)) >= len(PAGES)
    assert broken_links(out) == []


def ink(image, box=None):
    """The share of pixels of the image (or of its box) darker than light grey."""
    grey = image.convert("L")
    if box:
        grey = grey.crop(box)
    hist = grey.histogram()
    return sum(hist[:200]) / float(sum(hist))


# Checks how the browser laid out the formulas: after the page loaded, each
# fraction's numerator must sit above its denominator and each formula have
# a box, which only a browser that typesets the MathML gives.
LAYOUT_SCRIPT = """<script>
window.addEventListener("load", function () {
  var r = {font: parseFloat(getComputedStyle(document.body).fontSize), maths: [], fractions: []};
  document.querySelectorAll("math").forEach(function (m) {
    var b = m.getBoundingClientRect();
    r.maths.push({display: m.getAttribute("display"), box: [b.left, b.top, b.right, b.bottom],
                  fraction: m.querySelector("mfrac") !== null});
  });
  document.querySelectorAll("mfrac").forEach(function (f) {
    r.fractions.push([f.children[0].getBoundingClientRect().bottom,
                      f.children[1].getBoundingClientRect().top]);
  });
  var pre = document.createElement("pre");
  pre.id = "layout";
  pre.textContent = JSON.stringify(r);
  document.body.appendChild(pre);
});
</script>"""


def formula_layout(out, page, tmp_path):
    """The layout of the page's formulas in Chromium (LAYOUT_SCRIPT's report),
    from a copy of the page beside the test that reads the site's files."""
    with open(os.path.join(out, page), encoding="utf-8") as f:
        html = f.read()
    base = '<base href="file://%s/">' % os.path.dirname(os.path.join(out, page))
    html = html.replace("<head>", "<head>" + base, 1).replace("</body>", LAYOUT_SCRIPT + "</body>", 1)
    copy = tmp_path / "layout.html"
    copy.write_text(html, encoding="utf-8")
    report = re.search(r'<pre id="layout">(.*?)</pre>', screenshots.dom(str(copy)), re.S)
    assert report, "the layout script did not run"
    return json.loads(report.group(1).replace("&quot;", '"').replace("&amp;", "&"))


@pytest.fixture(scope="module")
def chromium():
    why = screenshots.cannot_run()
    if why:
        pytest.skip(why)


def test_pages_render_in_chromium(site, chromium, tmp_path):
    """The screenshots of docs/screenshots.py, taken afresh: the pages render;
    the formulas are typeset, not raw TeX; the search works without network."""
    image = pytest.importorskip("PIL.Image")
    out, _ = site
    shots = dict(zip([name for name, _ in screenshots.PAGES], screenshots.take(out, str(tmp_path))))
    for name, png in shots.items():
        with image.open(png) as im:
            assert im.size == screenshots.WINDOW, name
            # text on white: some ink, far from all of it
            assert 0.01 < ink(im) < 0.5, (name, ink(im))

    pages = dict(screenshots.PAGES)
    start = screenshots.dom(os.path.join(out, pages["start"]))
    assert re.search(r"<h1>quorvel.*?</h1>", start)
    ref = screenshots.dom(os.path.join(out, pages["reference"]))
    for anchor in ("quorvel.klucbBern", "quorvel_ufunc.klucbBern", "c._klucbBern"):
        assert 'id="%s"' % anchor in ref

    # every formula of the page's source is a MathML element, and no TeX is
    # left as text outside them
    with open(os.path.join(DOCS, pages["formulas"].replace(".html", ".rst"))) as f:
        source = f.read()
    formulas = len(re.findall(r"^\.\. math::", source, re.M)) + source.count(":math:`")
    assert formulas >= 3
    page = screenshots.dom(os.path.join(out, pages["formulas"]))
    assert len(re.findall(r"<math\b", page)) == formulas
    text = re.sub(r"<[^>]+>", "", re.sub(r"<math\b.*?</math>", "", page, flags=re.S))
    assert not re.search(r"\\[A-Za-z]+|:math:", text), re.search(r".{40}\\[A-Za-z]+.{40}", text)

    layout = formula_layout(out, pages["formulas"], tmp_path)
    assert len(layout["maths"]) == formulas and layout["fractions"]
    for above, below in layout["fractions"]:
        assert above <= below + 0.5, layout["fractions"]
    with image.open(shots["formulas"]) as im:
        width, height = im.size
        for m in layout["maths"]:
            left, top, right, bottom = m["box"]
            assert right > left and bottom > top, m
            if m["display"] == "block" and m["fraction"]:
                # a stacked fraction is taller than a line of text
                assert bottom - top > 1.5 * layout["font"], m
            if bottom <= height:   # on the screenshot: ink where the formula is
                assert ink(im, (int(left), int(top), int(right), int(bottom))) > 0.02, m

    # the search runs in the browser, on the index built with the site
    found = screenshots.dom(os.path.join(out, "search.html"), "?q=klucbBern")
    assert 'href="reference/klucbBern.html#quorvel.klucbBern"' in found


def test_committed_screenshots():
    """docs/screenshots/ holds one screenshot per page that docs/screenshots.py takes."""
    image = pytest.importorskip("PIL.Image")
    folder = os.path.join(DOCS, "screenshots")
    assert sorted(os.listdir(folder)) == sorted(name + ".png" for name, _ in screenshots.PAGES)
    for name, _ in screenshots.PAGES:
        with image.open(os.path.join(folder, name + ".png")) as im:
            assert im.size == screenshots.WINDOW and 0.01 < ink(im) < 0.5, name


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
        kernels = set(re.findall(r"^QUORVEL_API [^(]*?\b(_\w+)\(", f.read(), re.M))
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


GENERATED = os.path.join(DOCS, "_generated")


def test_benchmark_tables_are_the_scripts_output(tmp_path):
    """The manual's benchmark tables and the cost on each reference page are
    what bench/docs_tables.py writes from the benchmarks' checked-in output,
    to the byte: none is typed in, or edited after."""
    r = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "docs_tables.py"), "--from",
                        os.path.join(GENERATED, "benchmarks.md"), "--out", str(tmp_path)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert r.returncode == 0, r.stdout
    made = sorted(os.path.relpath(p, str(tmp_path))
                  for p in glob.glob(str(tmp_path / "**" / "*.rst"), recursive=True))
    assert made == sorted(os.path.relpath(p, GENERATED)
                          for p in glob.glob(os.path.join(GENERATED, "**", "*.rst"), recursive=True))
    for name in made:
        with open(str(tmp_path / name), encoding="utf-8") as a, \
                open(os.path.join(GENERATED, name), encoding="utf-8") as b:
            assert a.read() == b.read(), name
    # the run compared with every alternative: each column has figures
    with open(os.path.join(GENERATED, "benchmarks.md"), encoding="utf-8") as f:
        md = f.read()
    assert '"quick": false' in md.splitlines()[0]
    entries = md.split("## Python entries, per call")[1].split("\n## ")[0]
    rows = [line.strip("|").split("|") for line in entries.splitlines() if line.startswith("| ")]
    header, rows = [c.strip() for c in rows[0]], rows[1:]
    for alternative in ("plain Python", "SciPy brentq", "NumPy", "Numba"):
        col = header.index(alternative)
        assert any(re.match(r"\s*[\d.]+ [nµm]s", row[col]) for row in rows), alternative


def test_every_reference_page_shows_its_cost():
    for page in glob.glob(os.path.join(DOCS, "reference", "*.rst")):
        name = os.path.basename(page)[:-4]
        if name != "index":
            with open(page) as f:
                assert ".. include:: ../_generated/cost/%s.rst\n" % name in f.read(), name
