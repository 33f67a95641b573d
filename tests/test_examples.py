"""The bandit example, the foreign-function example and the stub file."""
import os
import pickle
import re
import subprocess
import sys

import pytest

from conftest import ROOT, quorvel

EXAMPLES = os.path.join(ROOT, "examples")


def run(args, tmp_path, check=True):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quorvel.__file__), MPLBACKEND="Agg")
    r = subprocess.run([sys.executable] + args, cwd=str(tmp_path), env=env, timeout=600,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if check:
        assert r.returncode == 0, r.stderr[-3000:]
    return r


def bandit(tmp_path, *extra):
    return run([os.path.join(EXAMPLES, "bandit.py"), "--no-progress", "--plot",
                str(tmp_path / "regret.png")] + list(extra), tmp_path)


def table(out):
    rows = {}
    for line in out.splitlines():
        m = re.match(r"\| (KL-UCB|UCB1|empirical KL-UCB) \| (.*) \|$", line)
        if m:
            rows[m.group(1)] = [tuple(float(v) for v in c.split(" ± ")) for c in m.group(2).split(" | ")]
    return rows


def test_local_processes_and_reproducible(tmp_path):
    args = ["--horizon", "300", "--repetitions", "4", "--jobs", "2", "--seed", "7"]
    first = bandit(tmp_path, *args)
    rows = table(first.stdout)
    assert set(rows) == {"KL-UCB", "UCB1"} and all(len(r) == 3 for r in rows.values())
    assert "| policy | regret at t=30 | regret at t=150 | regret at t=300 |" in first.stdout
    assert (tmp_path / "regret.png").stat().st_size > 10000
    assert str(tmp_path / "regret.png") in first.stdout
    # same seed, other number of workers: the same table
    again = bandit(tmp_path, *(args[:-4] + ["--jobs", "1", "--seed", "7"]))
    assert table(again.stdout) == rows


def test_local_dask_cluster(tmp_path):
    out = bandit(tmp_path, "--dask", "local", "--jobs", "2", "--horizon", "300",
                 "--repetitions", "4", "--seed", "7")
    assert "local Dask cluster" in out.stdout
    local = bandit(tmp_path, "--jobs", "2", "--horizon", "300", "--repetitions", "4", "--seed", "7")
    assert table(out.stdout) == table(local.stdout)


@pytest.mark.parametrize("family", ["bernoulli", "bounded"])
def test_kl_ucb_beats_ucb1(tmp_path, family):
    rows = table(bandit(tmp_path, "--family", family, "--horizon", "2000",
                        "--repetitions", "6", "--seed", "1").stdout)
    assert rows["KL-UCB"][-1][0] < rows["UCB1"][-1][0]
    if family == "bounded":
        assert rows["empirical KL-UCB"][-1][0] < rows["UCB1"][-1][0]


@pytest.mark.parametrize("family", ["poisson", "exponential", "gaussian"])
def test_other_families_run(tmp_path, family):
    rows = table(bandit(tmp_path, "--family", family, "--horizon", "200", "--repetitions", "2",
                        "--jobs", "1").stdout)
    assert set(rows) == {"KL-UCB", "UCB1"}


@pytest.mark.parametrize("args,words", [
    (["--family", "cauchy"], "invalid choice"),
    (["--horizon", "0"], "must be positive"),
    (["--horizon", "-5"], "must be positive"),
    (["--horizon", "ten"], "not an integer"),
    (["--means", "0.5,1.5"], "in [0, 1]"),
    (["--family", "poisson", "--means", "1,-2"], "positive"),
    (["--means", "0.5"], "at least two arms"),
    (["--means", "a,b"], "comma-separated"),
    (["--jobs", "0"], "must be positive"),
])
def test_bad_arguments(tmp_path, args, words):
    r = run([os.path.join(EXAMPLES, "bandit.py")] + args, tmp_path, check=False)
    assert r.returncode != 0
    assert "Traceback" not in r.stderr
    last = r.stderr.strip().splitlines()[-1]
    assert last.startswith("bandit.py: error:") and words in last, r.stderr


def test_ffi_example(tmp_path):
    out = run([os.path.join(EXAMPLES, "ffi.py"), quorvel.__file__], tmp_path).stdout
    assert "_klucb" in out and "_maxEV" in out


def test_entries_pickle_as_builtins():
    for name in ("klBern", "klucbBern", "maxEV"):
        f = getattr(quorvel, name)
        assert pickle.loads(pickle.dumps(f)) is f


def test_stub_matches_the_module(tmp_path):
    # the stub-only package is found, as in site-packages, on the module search path
    path = os.pathsep.join([os.path.dirname(quorvel.__file__), os.path.join(ROOT, "stubs")])
    env = dict(os.environ, PYTHONPATH=path)
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorvel"], cwd=str(tmp_path),
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, timeout=600)
    assert r.returncode == 0, r.stdout
