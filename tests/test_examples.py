"""The bandit example, the foreign-function example and the stub file."""
import importlib.util
import json
import math
import os
import pickle
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import test_clib
from conftest import ROOT, SANITIZED, quorvel

EXAMPLES = os.path.join(ROOT, "examples")
BANDIT = os.path.join(EXAMPLES, "bandit.py")
FAMILIES = ["bernoulli", "bounded", "poisson", "exponential", "gaussian"]


def child_env():
    return dict(os.environ, PYTHONPATH=os.path.dirname(quorvel.__file__), MPLBACKEND="Agg")


def run(args, tmp_path, check=True, timeout=600):
    r = subprocess.run([sys.executable] + args, cwd=str(tmp_path), env=child_env(),
                       timeout=timeout, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       universal_newlines=True)
    if check:
        assert r.returncode == 0, r.stderr[-3000:]
    return r


def bandit(tmp_path, *extra):
    return run([BANDIT, "--no-progress", "--plot", str(tmp_path / "regret.png")] + list(extra),
               tmp_path)


NUM = r"(-?[\d.]+(?:e[+-]\d+)?)"
CELL = r"%s \[%s, %s\]" % (NUM, NUM, NUM)


def table(out):
    """{policy: [(mean, 10 % quantile, 90 % quantile) per horizon], and the
    lower bound's row: [value per horizon]}."""
    rows = {}
    for line in out.splitlines():
        m = re.match(r"\| (KL-UCB|UCB1|Thompson|empirical KL-UCB|Lai–Robbins bound) \| (.*) \|$",
                     line)
        if not m:
            continue
        cells = m.group(2).split(" | ")
        if m.group(1) == "Lai–Robbins bound":
            rows[m.group(1)] = [float(re.fullmatch(NUM, c).group()) for c in cells]
        else:
            rows[m.group(1)] = [tuple(float(v) for v in re.fullmatch(CELL, c).groups())
                                for c in cells]
    return rows


def horizons(out):
    return [int(h) for h in re.findall(r"regret at t=(\d+)", out)]


@pytest.fixture(scope="module")
def example():
    """The example as a module, to call its functions in this process."""
    origin = importlib.util.spec_from_file_location("bandit_example", BANDIT)
    mod = importlib.util.module_from_spec(origin)
    origin.loader.exec_module(mod)
    return mod


def test_local_processes_lockstep_and_reproducible(tmp_path):
    args = ["--horizon", "300", "--repetitions", "5", "--seed", "7"]
    first = bandit(tmp_path, "--jobs", "2", *args)
    rows = table(first.stdout)
    assert set(rows) == {"KL-UCB", "UCB1", "Thompson", "Lai–Robbins bound"}
    assert all(len(r) == 3 for r in rows.values())
    assert "| policy | regret at t=30 | regret at t=150 | regret at t=300 |" in first.stdout
    assert "lock-step" in first.stdout
    for name, cells in rows.items():
        if name != "Lai–Robbins bound":
            assert all(lo <= mean <= hi for mean, lo, hi in cells), (name, cells)
    assert (tmp_path / "regret.png").stat().st_size > 10000
    assert str(tmp_path / "regret.png") in first.stdout
    # same seed: the same table with other blocks (one worker) and per repetition
    again = bandit(tmp_path, "--jobs", "1", *args)
    alone = bandit(tmp_path, "--jobs", "3", "--no-lockstep", *args)
    assert "lock-step" not in alone.stdout
    assert table(again.stdout) == rows == table(alone.stdout)


@pytest.mark.parametrize("family,extra", [
    ("bernoulli", ["--means", "0.9", "0.8", "0.8", "0.5"]),
    ("bounded", []),
    ("poisson", ["--c", "1"]),
    ("exponential", ["--means", "0.5", "3", "1"]),
    ("gaussian", ["--means", "-0.5", "0", "0.5", "--sigma", "2"]),
])
def test_lockstep_is_the_per_repetition_run(example, family, extra):
    """Both paths on the same seeds give the same regret at every round, to the
    bit: the same random streams, the same arithmetic, the same tie rule."""
    ns = example.parse(["--family", family, "--plot", "x.png"] + extra)[1]
    T = 150
    seeds = np.random.SeedSequence(11).spawn(3)
    task = [family, ns.means, T, ns.c, ns.sigma, ns.precision, list(range(1, T + 1)), seeds]
    lock = example.run_block(task + [True])
    alone = example.run_block(task + [False])
    assert [set(r) for r in lock] == [set(example.policies_for(family))] * 3
    for a, b in zip(lock, alone):
        for name in a:
            assert np.array_equal(a[name], b[name]), (family, name)
    # repetitions do not see each other: the first alone, in lock-step
    single = example.run_block(task[:-1] + [seeds[:1], True])
    assert all(np.array_equal(single[0][n], lock[0][n]) for n in lock[0])


@pytest.mark.parametrize("family", FAMILIES)
def test_peers_and_lower_bound_rows(tmp_path, family):
    out = bandit(tmp_path, "--family", family, "--horizon", "200", "--repetitions", "2",
                 "--jobs", "1").stdout
    rows = table(out)
    expected = {"KL-UCB", "Thompson", "Lai–Robbins bound"}
    if family in ("bernoulli", "bounded"):
        expected.add("UCB1")
    if family == "bounded":
        expected.add("empirical KL-UCB")
    assert set(rows) == expected
    bound = rows["Lai–Robbins bound"]
    # the constant times log(t): the ratios to log(t) agree to the printed digits
    ratios = [b / math.log(h) for b, h in zip(bound, horizons(out))]
    assert max(ratios) - min(ratios) < 0.1 / math.log(20) and min(ratios) > 0


def test_lower_bound_gaussian_closed_form(tmp_path):
    # divergence (mu* - mu)^2 / (2 sigma^2): the constant is the sum of 2 sigma^2 / gap
    out = bandit(tmp_path, "--family", "gaussian", "--means", "1", "0.5", "0", "-0.5",
                 "--sigma", "1.5", "--horizon", "200", "--repetitions", "2", "--jobs", "1").stdout
    c = sum(2 * 1.5 ** 2 / g for g in (0.5, 1.0, 1.5))
    for b, h in zip(table(out)["Lai–Robbins bound"], horizons(out)):
        assert abs(b - c * math.log(h)) <= 0.05 + 1e-9


def test_bounded_lower_bound_divergence(example):
    """The divergence of the bounded family's bound: for a law on {0, 1} it is
    the Bernoulli divergence; for a law on the grid it is the budget at which
    maxEV's best mean reaches the target, and it is no smaller than the
    Bernoulli divergence of the means (Bernoulli laws are the hardest)."""
    x = np.arange(example.GRID + 1) / example.GRID
    for m, target in [(0.3, 0.6), (0.5, 0.55), (0.05, 0.9)]:
        p = np.zeros_like(x)
        p[0], p[-1] = 1 - m, m
        assert example.k_inf(p, x, target) == pytest.approx(quorvel.klBern(m, target), rel=1e-9)
    for m, target in [(0.3, 0.6), (0.45, 0.5), (0.5, 0.6)]:
        p = example.grid_law(m)
        mean = float(np.dot(p, x))
        k = example.k_inf(p, x, target)
        assert k > quorvel.klBern(mean, target)
        best = float(np.dot(quorvel.maxEV(p, x, k), x))
        assert best == pytest.approx(target, abs=2e-3)


@pytest.mark.parametrize("alpha", [0.3, 0.5, 1.0, 2.5, 60.0])
def test_thompson_gamma_sampler_has_the_gamma_law(example, alpha):
    """The vectorized rejection sampler behind Thompson's draws, fallbacks
    included (two candidates both fail about once in 400 at shape 1), against
    the Gamma law; and the Beta draws made of two of them."""
    stats = pytest.importorskip("scipy.stats")
    g = np.random.default_rng(3)
    N = 20000

    def gamma(shape, boost):
        # candidates first: 2 x repetitions x variates; a NaN logarithm fails one
        with np.errstate(invalid="ignore", divide="ignore"):
            return example.standard_gamma(np.full((1, N), shape), g.standard_normal((2, 1, N)),
                                          np.log(g.random((2, 1, N))),
                                          g.random((1, N)) if boost else None, [g])[0]
    x = gamma(alpha, alpha < 1)
    assert stats.kstest(x, stats.gamma(alpha).cdf).pvalue > 1e-3
    if alpha >= 1:
        y = gamma(3.0, False)
        assert stats.kstest(x / (x + y), stats.beta(alpha, 3.0).cdf).pvalue > 1e-3


@pytest.mark.parametrize("family", ["bernoulli", "bounded"])
def test_kl_ucb_and_thompson_beat_ucb1(tmp_path, family):
    rows = table(bandit(tmp_path, "--family", family, "--horizon", "2000",
                        "--repetitions", "6", "--seed", "1", "--jobs", "3").stdout)
    for name in ("KL-UCB", "Thompson") + (("empirical KL-UCB",) if family == "bounded" else ()):
        assert rows[name][-1][0] < rows["UCB1"][-1][0], name


BAD_ARGUMENTS = [
    (["--family", "cauchy"], "invalid choice"),
    (["--seed", "-3"], "--seed: must be at least 0"),
    (["--seed", "1.5"], "not an integer"),
    (["--horizon", "0"], "must be positive"),
    (["--horizon", "-5"], "must be positive"),
    (["--horizon", "ten"], "not an integer"),
    (["--horizon", "5"], "must exceed the number of arms (5)"),
    (["--repetitions", "0"], "must be positive"),
    (["--jobs", "0"], "must be positive"),
    (["--means", "0.5", "1.5"], "in [0, 1]"),
    (["--means", "-0.1,0.5"], "space-separated (--means -0.1 0.5)"),
    (["--means", "0.1,0.5"], "space-separated"),
    (["--means", "0.5"], "at least two arms"),
    (["--means", "a", "b"], "'a' is not a number"),
    (["--means"], "expected at least one argument"),
    (["--family", "poisson", "--means", "1", "-2"], "positive, not -2"),
    (["--family", "exponential", "--means", "1", "inf"], "positive, not inf"),
    (["--family", "gaussian", "--means", "-1e-3", "nan"], "finite, not nan"),
    (["--family", "bounded", "--means", "0.5", "1"], "in (0, 1)"),
    (["--c", "-1"], "non-negative"),
    (["--sigma", "0"], "positive number"),
    (["--precision", "1e-300"], "cannot end"),
    (["--family", "exponential", "--means", "1e6", "1", "--precision", "1e-9"], "cannot end"),
    (["--precision", "nan"], "positive number"),
    (["--plot", "no-such-folder/r.png"], "no folder"),
    (["--plot", "/proc/r.png"], "cannot write '/proc/r.png'"),
    (["--plot", "."], "'.' is a folder; name a file in it, such as ./regret.png"),
    (["--plot", "/tmp/"], "is a folder"),
    (["--family", "gaussian", "--means", "-1e308", "1e308"], "keep the sums of"),
    (["--family", "gaussian", "--means", "0", "1", "--sigma", "1e200"], "finite double"),
    # means that the divergence's clamp makes one: the clamp is named
    (["--means", "0", "1e-16"], "klBern raises means at or below 1e-15 to 1e-15, so 0 and 1e-16"),
    (["--means", "1", "0.9999999999999999"], "klBern lowers means at or above 1 - 1e-15"),
    (["--family", "poisson", "--means", "1e-20", "1e-16"], "klPoisson raises means at or below"),
    (["--family", "exponential", "--means", "1e-300", "1e-299"],
     "klExp raises means at or below 1e-15 to 1e-15, so 1e-300 and 1e-299"),
    # a divergence that rounds to 0 between distinct means
    (["--family", "gaussian", "--means", "0", "1e-300"], "is 0 in double precision"),
    # a bracket too wide for the default precision: the means are at fault,
    # not a --precision the user never gave
    (["--family", "poisson", "--means", "1e15", "1"],
     "error: --means: with poisson means up to 1e+15 over 10000000 rounds"),
    (["--plot", "regret.xyz"], "matplotlib writes the extensions"),
    (["--plot", "regret"], "matplotlib writes the extensions"),
    (["--dask", "tcp://127.0.0.1:1", "--dask-timeout", "1"], "cannot reach a scheduler"),
    (["--dask", "nonsense://x", "--dask-timeout", "1"], "cannot reach a scheduler"),
]


def one_error(r, prog, words):
    """A usage error: status 2, nothing on standard output, and on standard
    error no traceback and one error line, which names the fault."""
    assert r.returncode == 2, r.stderr
    assert "Traceback" not in r.stderr and r.stdout == ""
    errors = [line for line in r.stderr.splitlines() if "error" in line]
    assert len(errors) == 1 and errors[0].startswith(prog + ": error:"), r.stderr
    assert words in errors[0], r.stderr


@pytest.mark.parametrize("args,words", BAD_ARGUMENTS, ids=[" ".join(a) for a, _ in BAD_ARGUMENTS])
def test_bad_arguments(tmp_path, args, words):
    # a horizon and a number of repetitions that would run for long: the check
    # comes before the run, which never starts (nothing on standard output)
    big = ["--horizon", "10000000", "--repetitions", "1000"]
    if any(a == "--horizon" for a in args):
        big = []
    one_error(run([BANDIT] + big + args, tmp_path, check=False, timeout=120), "bandit.py", words)
    assert os.listdir(str(tmp_path)) == [], "the plot path's probe left a file"


def test_clamp_is_the_divergences(example):
    """The clamp the messages name is the one the divergences apply."""
    for f in (quorvel.klBern, quorvel.klPoisson, quorvel.klExp):
        assert f(example.CLAMP / 2, 0.5) == f(example.CLAMP, 0.5) != f(2 * example.CLAMP, 0.5)
    one = 1 - example.CLAMP
    assert quorvel.klBern(1.0, 0.5) == quorvel.klBern(one, 0.5) != quorvel.klBern(one - 1e-15, 0.5)


def test_plot_path_probe_leaves_files_as_they_were(example, tmp_path):
    new, old = tmp_path / "new.png", tmp_path / "old.png"
    old.write_bytes(b"an earlier plot")
    for path in (new, old):
        example.parse(["--plot", str(path)])
    assert not new.exists() and old.read_bytes() == b"an earlier plot"


def test_closed_pipe_ends_quietly(tmp_path):
    """As in | head -1: the reader goes after the first line, long before the
    table; the example ends with the status that SIGPIPE gives, and says nothing."""
    p = subprocess.Popen([sys.executable, BANDIT, "--no-progress", "--no-plot", "--horizon",
                          "5000", "--repetitions", "4", "--jobs", "1"], cwd=str(tmp_path),
                         env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert p.stdout.readline().startswith(b"bernoulli arms")
    p.stdout.close()
    err = p.stderr.read()
    assert p.wait(timeout=300) == 141 and err == b"", err.decode()


@pytest.mark.parametrize("lockstep", [True, False])
def test_progress_counts_every_round(example, lockstep):
    """run_block reports the rounds it plays as it plays them, about REPORTS
    times per policy and repetition, and in all horizon x policies x
    repetitions."""
    ns = example.parse(["--family", "bounded", "--plot", "x.png"])[1]
    T, R = 500, 3                        # REPORTS divides T
    ticks = []
    task = ["bounded", ns.means, T, ns.c, ns.sigma, ns.precision, [T // 2, T],
            np.random.SeedSequence(5).spawn(R), lockstep]
    example.run_block(task, ticks.append)
    P = len(example.policies_for("bounded"))
    assert sum(ticks) == T * P * R
    reports = len(ticks) if not lockstep else len(ticks) * P * R
    assert reports == example.REPORTS * P * R


def bar_percentages(stderr):
    return [int(v) for v in re.findall(r"repetitions:\s+(\d+)%", stderr)]


@pytest.mark.parametrize("args", [
    ["--jobs", "1", "--repetitions", "1", "--horizon", "30000"],       # in this process
    ["--jobs", "2", "--repetitions", "50", "--horizon", "20000"],      # two worker processes
], ids=["one process", "worker processes"])
def test_progress_bar_moves(tmp_path, args):
    """The bar moves as the rounds are played, not by whole blocks of
    repetitions (one block here, or two)."""
    r = run([BANDIT, "--no-plot"] + args, tmp_path)
    seen = bar_percentages(r.stderr)
    assert seen[-1] == 100 and seen == sorted(seen), r.stderr
    assert len({v for v in seen if 0 < v < 100}) >= 3, r.stderr


@pytest.mark.parametrize("args", [
    ["--jobs", "2", "--repetitions", "50"],            # two worker processes
    ["--jobs", "1", "--repetitions", "4"],             # this process alone
    ["--jobs", "3", "--repetitions", "6", "--no-lockstep", "--no-progress"],
], ids=["worker processes", "one process", "per repetition"])
def test_ctrl_c_ends_with_one_line(tmp_path, args):
    """Ctrl-C (SIGINT to the whole process group, as a terminal sends it) in
    the middle of a long run: one line, status 130, no traceback from any
    process, and no process left behind."""
    # SIGINT's default action, as under a terminal: a run started in the
    # background of a shell without job control (CI, nohup) inherits it
    # ignored, and Python then installs no handler for it
    p = subprocess.Popen([sys.executable, BANDIT, "--no-plot", "--horizon", "1000000"] + args,
                         cwd=str(tmp_path), env=child_env(), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, universal_newlines=True, start_new_session=True,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert p.stdout.readline().startswith("bernoulli arms")
        time.sleep(1.5)                  # the workers are playing by now
        os.killpg(p.pid, signal.SIGINT)
        out, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGKILL)
    assert p.returncode == 130, err
    assert "Traceback" not in err and "Error" not in err, err
    lines = [l for l in err.replace("\r", "\n").splitlines() if l.strip()]
    assert lines[-1] == "bandit.py: interrupted" and not [l for l in lines[:-1]
                                                           if "repetitions:" not in l], err
    deadline = time.monotonic() + 10
    while group_alive(p.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not group_alive(p.pid), "a worker process outlived the interrupt"


@pytest.mark.parametrize("args,where", [
    (["--repetitions", "4"], "on 1 local process, lock-step,"),
    (["--repetitions", "50", "--jobs", "2"], "on 2 local processes, lock-step,"),
    (["--repetitions", "3", "--jobs", "1", "--no-lockstep"], "on 1 local process, seed"),
    (["--repetitions", "3", "--jobs", "8", "--no-lockstep"], "on 3 local processes, seed"),
])
def test_where_it_runs(tmp_path, args, where):
    out = bandit(tmp_path, "--no-plot", "--horizon", "20", *args).stdout
    assert where in out.splitlines()[0], out


@pytest.mark.parametrize("horizon,ticks", [
    (6, [1, 2, 5]), (40, [1, 2, 5, 10, 20]), (100, [1, 10, 100]), (10000, [1, 10, 100, 1000, 10000])])
def test_time_axis_has_ticks(example, horizon, ticks):
    """The log-scale time axis has more than one labelled tick at any horizon."""
    cps = sorted(set(np.unique(np.linspace(1, horizon, min(horizon, 400)).astype(int)).tolist()))
    names = example.policies_for("bernoulli")
    results = [{n: np.linspace(0, 3, len(cps)) for n in names}]
    fig = example.figure(results, names, "bernoulli", cps, 1.0, "t")
    for ax in fig.axes:
        lo, hi = ax.get_xlim()
        assert [round(t) for t in ax.get_xticks() if lo <= t <= hi] == ticks


def test_huge_means_give_compact_cells(tmp_path):
    r = bandit(tmp_path, "--family", "gaussian", "--means", "-1e150", "1e150", "--horizon", "50",
               "--repetitions", "2", "--jobs", "1")
    # the first round plays the worst arm, every later one the best
    assert table(r.stdout)["KL-UCB"] == [(2e150, 2e150, 2e150)] * 3
    assert "| KL-UCB | 2e+150 [2e+150, 2e+150] |" in r.stdout
    assert "Warning" not in r.stderr, r.stderr


@pytest.mark.parametrize("family,repetitions,jobs,sizes", [
    ("bernoulli", 10, 15, [10]),            # a block too small to share
    ("bernoulli", 50, 15, [25, 25]),
    ("poisson", 120, 3, [40, 40, 40]),
    ("bounded", 3, 15, [1, 1, 1]),          # the empirical KL-UCB plays alone anyway
])
def test_worker_processes_where_they_pay(example, family, repetitions, jobs, sizes):
    blocks = example.split(family, repetitions, jobs, True)
    assert [len(b) for b in blocks] == sizes
    assert sorted(i for b in blocks for i in b) == list(range(repetitions))
    assert example.split(family, 4, jobs, False) == [[0], [1], [2], [3]]


NUMBA_EXAMPLE = os.path.join(EXAMPLES, "numba_policy.py")
HAVE_NUMBA = importlib.util.find_spec("numba") is not None
NUMBA_BAD = [
    (["--lib", "/nonexistent.so"],
     "--lib: /nonexistent.so: cannot open" if HAVE_NUMBA else "needs Numba"),
    (["--horizon", "0"], "--horizon must be positive"),
    (["--horizon", "ten"], "invalid int value: 'ten'"),
    (["--means", "0.5", "2"], "--means must lie in [0, 1]"),
    (["--seed", "-1"], "--seed must be in [0, 2^32)"),
    (["no Numba"], "needs Numba (pip install \".[numba]\""),
]


@pytest.mark.parametrize("args,words", NUMBA_BAD, ids=[" ".join(a) for a, _ in NUMBA_BAD])
def test_numba_example_bad_arguments(tmp_path, args, words):
    env = child_env()
    if args == ["no Numba"]:             # a numba that fails to import, first on the path
        (tmp_path / "numba.py").write_text("raise ImportError('No module named numba')\n")
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env["PYTHONPATH"]])
        args = []
    r = subprocess.run([sys.executable, NUMBA_EXAMPLE] + args, cwd=str(tmp_path), env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                       timeout=300)
    one_error(r, "numba_policy.py", words)


@test_clib.pytestmark
def test_readme_c_line_builds_the_c_example(prefix, tmp_path):
    """The README's command for the C example, run as written from a checkout
    (examples/ beside it), against the installed C library."""
    with open(os.path.join(ROOT, "README.md")) as f:
        lines = [l.strip() for l in f if l.startswith("cc examples/c/kl_indexes.c ")]
    assert len(lines) == 1, lines
    os.symlink(EXAMPLES, str(tmp_path / "examples"))
    env = test_clib.clean_env(PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"))
    test_clib.sh(["bash", "-c", lines[0]], cwd=str(tmp_path), env=env)
    out = test_clib.sh([str(tmp_path / "kl_indexes")],
                       env=test_clib.clean_env(LD_LIBRARY_PATH=str(prefix / "lib")))
    assert "klBern(0.3, 0.5)            = %.17g" % quorvel.klBern(0.3, 0.5) in out, out


def test_negative_means_taken_as_values(tmp_path):
    out = bandit(tmp_path, "--family", "gaussian", "--means", "-0.5", "-1e-1", "0.5",
                 "--horizon", "50", "--repetitions", "2", "--jobs", "1").stdout
    assert "means -0.5, -0.1, 0.5" in out


def test_local_dask_cluster(tmp_path):
    args = ["--jobs", "2", "--horizon", "300", "--repetitions", "4", "--seed", "7"]
    out = bandit(tmp_path, "--dask", "local", *args)
    assert "a local Dask cluster" in out.stdout
    # the client closes before the cluster: no worker complains at shutdown
    assert not re.search("Traceback|rror|Warning", out.stderr), out.stderr
    assert table(out.stdout) == table(bandit(tmp_path, *args).stdout)


def dask_command():
    exe = os.path.join(os.path.dirname(sys.executable), "dask")
    return [exe] if os.path.exists(exe) else [sys.executable, "-m", "dask"]


@pytest.fixture
def dask_processes(tmp_path):
    """A Dask scheduler and two workers, each a process of Dask's own command
    line, on the loopback interface; the address of the scheduler."""
    pytest.importorskip("distributed")
    procs = []

    def start(*args):
        log = open(str(tmp_path / ("dask-%d.log" % len(procs))), "w")
        p = subprocess.Popen(dask_command() + list(args), cwd=str(tmp_path), env=child_env(),
                             stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        procs.append((p, log))
        return p

    try:
        info = tmp_path / "scheduler.json"
        start("scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--scheduler-file", str(info))
        deadline = time.monotonic() + 60
        while not info.exists() or not info.read_text().strip():
            assert procs[0][0].poll() is None, "the scheduler stopped"
            assert time.monotonic() < deadline, "the scheduler did not start"
            time.sleep(0.1)
        time.sleep(0.2)                  # the file is written in one piece, but be sure
        address = json.loads(info.read_text())["address"]
        for _ in range(2):
            start("worker", address, "--nthreads", "1", "--no-dashboard",
                  "--host", "127.0.0.1")
        from distributed import Client
        with Client(address, timeout=30) as client:
            client.wait_for_workers(2, timeout=60)
        yield address
    finally:
        for p, log in reversed(procs):   # workers first, then the scheduler
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p, log in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            log.close()
            # a worker's nanny has a child process in the same group: wait for
            # the whole group, and end what is left of it
            deadline = time.monotonic() + 10
            while group_alive(p.pid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if group_alive(p.pid):
                os.killpg(p.pid, signal.SIGKILL)


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.timeout(180)
def test_dask_scheduler_and_workers_as_processes(tmp_path, dask_processes):
    args = ["--family", "bounded", "--horizon", "300", "--repetitions", "4", "--seed", "5"]
    out = bandit(tmp_path, "--dask", dask_processes, *args)
    assert "Dask cluster at %s" % dask_processes in out.stdout
    local = bandit(tmp_path, "--jobs", "2", *args)
    rows = table(out.stdout)
    assert "empirical KL-UCB" in rows and rows == table(local.stdout)


def test_ffi_example(tmp_path):
    out = run([os.path.join(EXAMPLES, "ffi.py"), quorvel.__file__], tmp_path).stdout
    assert "_klucb" in out and "_maxEV" in out


def test_entries_pickle_as_builtins():
    for name in ("klBern", "klucbBern", "maxEV"):
        f = getattr(quorvel, name)
        assert pickle.loads(pickle.dumps(f)) is f


@pytest.mark.parametrize("module", ["quorvel", pytest.param(
    "quorvel_ufunc", marks=pytest.mark.skipif(SANITIZED, reason="the sanitized build has no mypy run"))])
def test_stub_matches_the_module(tmp_path, module):
    # the stub-only packages are found, as in site-packages, on the module
    # search path; quorvel_ufunc lies beside quorvel
    path = os.pathsep.join([os.path.dirname(quorvel.__file__), os.path.join(ROOT, "stubs")])
    env = dict(os.environ, PYTHONPATH=path)
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", module], cwd=str(tmp_path),
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, timeout=600)
    assert r.returncode == 0, r.stdout
