"""Screenshots of the built manual in headless Chromium: the start page, a
reference page and a page with formulas, as a reader's browser shows them.

    python docs/screenshots.py [--site DIR] [--out DIR]

--site names a built site (python -m sphinx -W -b html docs DIR); without it
the site is built into a temporary folder first.  The screenshots go to --out,
by default docs/screenshots/, the ones checked in.  Debian's Chromium
(/usr/bin/chromium, `apt-get install chromium`) takes them; QUORVEL_CHROMIUM
names another executable.  tests/test_docs.py takes them afresh and checks
what they show.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

DOCS = os.path.dirname(os.path.abspath(__file__))

# (name of the screenshot, page of the site)
PAGES = [
    ("start", "index.html"),
    ("reference", "reference/klucbBern.html"),
    ("formulas", "explanations/maxev.html"),
]
WINDOW = (1000, 700)


def executable():
    """The Chromium to run, or None where there is none."""
    named = os.environ.get("QUORVEL_CHROMIUM")
    if named:
        return named
    return shutil.which("chromium") or (
        "/usr/bin/chromium" if os.access("/usr/bin/chromium", os.X_OK) else None)


def run(args, timeout=120):
    """Headless Chromium with args, in a profile of its own (two runs never
    share one) and without a sandbox (it runs as root in CI); returns its
    standard output."""
    exe = executable()
    if exe is None:
        raise OSError("no Chromium (apt-get install chromium)")
    profile = tempfile.mkdtemp(prefix="quorvel-chromium.")
    try:
        r = subprocess.run([exe, "--headless", "--no-sandbox", "--disable-gpu",
                            "--hide-scrollbars", "--no-first-run", "--user-data-dir=" + profile,
                            "--window-size=%d,%d" % WINDOW] + args,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, timeout=timeout)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    if r.returncode != 0:
        raise OSError("chromium %s: status %d\n%s" % (" ".join(args), r.returncode, r.stderr[-2000:]))
    return r.stdout


def url(path):
    return "file://" + os.path.abspath(path)


def screenshot(page, png):
    """Writes the top of the page (a file) as it renders, WINDOW in size, to png."""
    run(["--screenshot=" + os.path.abspath(png), url(page)])
    if not os.path.exists(png):
        raise OSError("chromium wrote no screenshot of " + page)


def dom(page, query=""):
    """The page's document after its scripts ran, as HTML."""
    return run(["--virtual-time-budget=5000", "--dump-dom", url(page) + query])


def cannot_run():
    """Why Chromium cannot run here, or None where it can."""
    if executable() is None:
        return "Chromium is not installed (apt-get install chromium)"
    folder = tempfile.mkdtemp(prefix="quorvel-chromium-probe.")
    try:
        page = os.path.join(folder, "probe.html")
        with open(page, "w") as f:
            f.write("<p id='probe'>probe</p><script>document.getElementById('probe')"
                    ".textContent = 'ran'</script>")
        if "<p id=\"probe\">ran</p>" not in dom(page):
            return "Chromium ran no script of a page"
    except (OSError, subprocess.SubprocessError) as e:
        return "Chromium cannot run here: %s" % str(e).splitlines()[0]
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return None


def build(site):
    """The site, built with warnings as errors, into the folder site."""
    subprocess.check_call([sys.executable, "-m", "sphinx", "-W", "-q", "-b", "html", DOCS, site])


def shrink(png):
    """The screenshot in 32 grey levels, a third of its size, where Pillow is
    installed (the pages are black on white)."""
    try:
        from PIL import Image
    except ImportError:
        return
    with Image.open(png) as im:
        grey = im.convert("L").quantize(32)
    grey.save(png, optimize=True)


def take(site, out):
    """The screenshots of PAGES of the built site, into out; their paths."""
    os.makedirs(out, exist_ok=True)
    paths = []
    for name, page in PAGES:
        png = os.path.join(out, name + ".png")
        screenshot(os.path.join(site, page), png)
        shrink(png)
        paths.append(png)
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--site", help="a built site (default: build one in a temporary folder)")
    ap.add_argument("--out", default=os.path.join(DOCS, "screenshots"))
    args = ap.parse_args()
    why = cannot_run()
    if why:
        sys.exit(why)
    site = args.site
    if site is None:
        site = tempfile.mkdtemp(prefix="quorvel-site.")
        build(site)
    for path in take(site, args.out):
        print(path)
    if args.site is None:
        shutil.rmtree(site)


if __name__ == "__main__":
    main()
