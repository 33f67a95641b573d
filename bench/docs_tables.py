"""Writes the manual's benchmark tables from the benchmarks' own output, so
that no figure of the manual is typed in.

    python bench/docs_tables.py [--quick] [--build DIR] [--from FILE]

Runs `bash bench/run.sh` (every entry against plain Python, SciPy, NumPy and
Numba, the ufuncs, the kernels alone, maxEV against the size) and
`bench/gufunc_bench.py` (the row functions), reads the Markdown tables they
print, and writes

* docs/_generated/benchmarks.rst: every table with its notes, under a line
  that says on which machine, when and by which command they were measured
  (docs/explanations/benchmarks.rst includes it);
* docs/_generated/cost/NAME.rst for every reference page NAME: the rows of
  those tables that time that function (its page includes it);
* docs/_generated/benchmarks.md: what the benchmarks printed, under a line
  that records the machine, the date and the command.

BENCH_BUILD (or --build) names the build folder that run.sh uses and keeps;
--from FILE writes the pages again from such a benchmarks.md instead of
running the benchmarks (tests/test_docs.py checks that this gives the files
checked in).  --quick gives the smoke run's tiny counts, whose figures are
not for the manual.
"""
import argparse
import csv
import datetime
import io
import json
import os
import platform
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOCS = os.path.join(ROOT, "docs")
OUT = os.path.join(DOCS, "_generated")
COMMAND = "python bench/docs_tables.py"


def main_python():
    """The interpreter of the test suite's main environment, which run.sh uses."""
    return subprocess.check_output(
        ["bash", "-c", 'ROOT="$1"; source "$1/tests/venvs.sh"; main_venv', "-", ROOT],
        universal_newlines=True).strip().splitlines()[-1]


def run_benchmarks(build, quick):
    """The Markdown that run.sh and gufunc_bench.py print."""
    extra = ["--quick"] if quick else []
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, BENCH_BUILD=build)
        text = subprocess.check_output(["bash", os.path.join(HERE, "run.sh"), "--plot",
                                        os.path.join(tmp, "maxev.png")] + extra,
                                       env=env, cwd=ROOT, universal_newlines=True)
    text += "\n" + subprocess.check_output(
        [main_python(), os.path.join(HERE, "gufunc_bench.py"), "--build", build] + extra,
        cwd=ROOT, universal_newlines=True)
    return text


def sections(markdown):
    """[(title, [paragraph, ...], header cells, [row cells, ...])] of the
    Markdown tables, one per '## ' heading; the notes before and after the
    table are its paragraphs."""
    out = []
    for chunk in re.split(r"^## ", markdown, flags=re.M)[1:]:
        lines = chunk.splitlines()
        title, notes, table, para = lines[0].strip(), [], [], []
        for line in lines[1:] + [""]:
            if line.startswith("|"):
                table.append([c.strip() for c in line.strip().strip("|").split("|")])
            elif line.strip() and not line.startswith("plot: "):
                para.append(line.strip())
            elif para:
                notes.append(" ".join(para))
                para = []
        if len(table) >= 2:
            # the second line is the Markdown separator, |---|---|
            out.append((title, notes, table[0], table[2:]))
    return out


def inline(text):
    """Text as reStructuredText reads it literally: no emphasis, no
    substitution, no reference."""
    text = re.sub(r"([\\*`|])", r"\\\1", text)
    return re.sub(r"(\w)_(?=\W|$)", r"\1\\_", text)


def csv_table(header, rows, caption=None):
    buf = io.StringIO()
    w = csv.writer(buf, quoting=csv.QUOTE_ALL, lineterminator="\n")
    for row in [header] + rows:
        w.writerow([inline(c) for c in row])
    head = ".. csv-table::" + (" " + inline(caption) if caption else "")
    body = "".join("   " + line + "\n" for line in buf.getvalue().splitlines())
    return head + "\n   :header-rows: 1\n\n" + body


def machine():
    """The machine, the interpreter and the libraries the figures come from."""
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
        if m:
            cpu = m.group(1).strip()
    except OSError:
        pass
    libs = subprocess.check_output(
        [main_python(), "-c", "import platform, numpy, scipy\n"
         "try:\n import numba; nb = numba.__version__\nexcept ImportError:\n nb = None\n"
         "print(platform.python_version(), numpy.__version__, scipy.__version__, nb)"],
        universal_newlines=True).split()
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else None
    return ("%s, %d cores, %s %s; CPython %s, NumPy %s, SciPy %s, %s"
            % (cpu, os.cpu_count() or 1, platform.system(), platform.release(), libs[0], libs[1],
               libs[2], "Numba " + libs[3] if libs[3] != "None" else "no Numba"),
            load)


def tokens(text):
    return set(re.findall(r"\w+", text))


def first_name(cell):
    return re.split(r"[ ,/(]", cell, 1)[0]


def rows_for(name, header, rows, title):
    """The rows of a table that time the function name: those whose first
    cell names it (klucb_pointer for _klucb, klBern_throughput for klBern);
    the whole table where only its title or header names it."""
    mine = [r for r in rows if first_name(r[0]) == name or first_name(r[0]).startswith(name + "_")]
    if mine:
        return mine
    if name in tokens(title + " " + " ".join(header)):
        return rows
    return []


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    """Runs the benchmarks, or reads an earlier run's output, and writes the pages."""
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="the smoke run's tiny counts")
    ap.add_argument("--build", default=os.environ.get("BENCH_BUILD",
                                                      os.path.join(ROOT, "build-bench-docs")))
    ap.add_argument("--from", dest="source", help="the Markdown of an earlier run")
    ap.add_argument("--out", default=OUT)
    args = ap.parse_args()
    if args.source:
        with open(args.source, encoding="utf-8") as f:
            markdown = f.read()
        run = json.loads(re.match(r"<!-- (.*) -->\n", markdown).group(1))
    else:
        where, load = machine()
        run = {"machine": where, "load": load, "quick": args.quick,
               "when": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")}
        markdown = ("<!-- %s -->\n" % json.dumps(run, ensure_ascii=False)
                    + run_benchmarks(os.path.abspath(args.build), args.quick))
        write(os.path.join(args.out, "benchmarks.md"), markdown)
    tables = sections(markdown)
    stamp = ("Measured on %s, on %s%s, by ``%s``%s." % (
        inline(run["machine"]), run["when"],
        "" if run["load"] is None else " (load average %.1f at the start: a machine shared "
        "with other work, so the figures carry its noise)" % run["load"],
        COMMAND + (" --quick" if run["quick"] else ""),
        ", a smoke run with tiny counts" if run["quick"] else ""))

    page = [".. Written by bench/docs_tables.py from the benchmarks' output: run it again",
            "   rather than edit this file.", "", stamp, ""]
    for title, notes, header, rows in tables:
        page += [inline(title), "~" * len(inline(title)), ""]
        page += [csv_table(header, rows)]
        for note in notes:
            page += [inline(note), ""]
    write(os.path.join(args.out, "benchmarks.rst"), "\n".join(page))

    ref = os.path.join(DOCS, "reference")
    names = sorted(f[:-4] for f in os.listdir(ref) if f.endswith(".rst") and f != "index.rst")
    for name in names:
        parts = []
        for title, _notes, header, rows in tables:
            mine = rows_for(name, header, rows, title)
            if mine:
                parts.append(csv_table(header, mine, title))
        if parts:
            text = ("From the benchmark tables (:doc:`../explanations/benchmarks`, which "
                    "says what each column times). %s\n\n" % stamp) + "\n".join(parts)
        else:
            text = ("No benchmark times this function on its own; "
                    ":doc:`../explanations/benchmarks` has the tables.\n")
        write(os.path.join(args.out, "cost", name + ".rst"),
              ".. Written by bench/docs_tables.py: run it again rather than edit this file.\n\n"
              + text)
    print("\n".join([os.path.join(args.out, "benchmarks.rst"),
                     "%d tables, %d cost files in %s" % (len(tables), len(names),
                                                         os.path.join(args.out, "cost"))]))


if __name__ == "__main__":
    sys.exit(main())
