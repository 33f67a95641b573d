"""What several test files share and that needs no build: the divergence
helper over doubles, the drivers compiled from tests/*.cpp (cached in the
build folder under the hash of everything they are made from), and the
reader of the 50-digit answers in tests/tables/ that tests/make_tables.py
writes."""
import hashlib
import json
import math
import os
import shlex
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("QUORVEL_BUILD", os.path.join(ROOT, "build")))
TABLES = os.path.join(HERE, "tables")
INF = float("inf")


def kl(p, q):
    """The divergence of q from p normalised over its positive entries, in
    logarithms, so that a weight of 5e-324 counts as it is (infinite where a
    positive entry of p has no weight)."""
    P = math.fsum(x for x in p if x > 0)
    lP = math.log(P)
    return math.fsum(x / P * ((math.log(x) - lP) - math.log(y)) if y > 0 else INF
                     for x, y in zip(p, q) if x > 0)


def fp_flags():
    """The compiler's floating-point flags of every build of the kernels: the
    one line of cmake/fp-flags.txt."""
    with open(os.path.join(ROOT, "cmake", "fp-flags.txt")) as f:
        return shlex.split(f.readline())


def compiler():
    return shutil.which("g++") or shutil.which("c++")


def _digest(cmd, inputs):
    """The hash of a compile: the command, the compiler's version and the
    bytes of every source and kernel header it may read."""
    h = hashlib.sha256()
    h.update(json.dumps(cmd).encode())
    h.update(subprocess.check_output([cmd[0], "--version"]))
    for path in sorted(set(inputs)):
        h.update(path.encode())
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:20]


def compiled(name, sources, flags=(), shared=False, libs=("-lm",)):
    """The driver `name` built from sources (paths) with the project's
    floating-point flags, the kernels' folder on the include path: made once
    per content of its inputs and kept in the build folder
    (test-drivers/), so that a second run of the suite finds it made.  The
    hash covers every file of kernels/ and tests/ that a source may include,
    so that an edit anywhere there makes it anew."""
    cxx = compiler()
    if cxx is None:
        return None
    cmd = ([cxx, "-std=c++17"] + list(flags) + fp_flags() + ["-I" + os.path.join(ROOT, "kernels")]
           + (["-shared", "-fPIC"] if shared else []) + list(sources))
    kernels = os.path.join(ROOT, "kernels")
    inputs = list(sources) + [os.path.join(kernels, f) for f in os.listdir(kernels)
                              if f.endswith((".hpp", ".h", ".cpp"))] \
        + [os.path.join(HERE, f) for f in os.listdir(HERE) if f.endswith((".hpp", ".h"))]
    folder = os.path.join(BUILD, "test-drivers")
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "%s-%s%s" % (name, _digest(cmd, inputs), ".so" if shared else ""))
    if not os.path.exists(out):
        tmp = "%s.%d.tmp" % (out, os.getpid())
        subprocess.check_call(cmd + ["-o", tmp] + list(libs))
        os.replace(tmp, out)   # whole or not at all, whoever else builds it
    return out


# The tables of 50-digit answers.

def table_path(name):
    return os.path.join(TABLES, name + ".json")


def source_hash(*paths):
    """The hash of the sources a table is made by: a table made by another
    version of the model is noticed (test_tables.py)."""
    h = hashlib.sha256()
    for path in paths:
        with open(path, "rb") as f:
            h.update(f.read().replace(b"\r\n", b"\n"))
    return h.hexdigest()


def problem_key(p, V, d, digits):
    """The key of a problem of the dual in its table: its doubles, exactly."""
    text = "%s|%s|%s|%d" % (",".join(float(x).hex() for x in p),
                            ",".join(float(v).hex() for v in V), float(d).hex(), digits)
    return hashlib.sha256(text.encode()).hexdigest()[:24]


_tables = {}
RECORD = os.environ.get("QUORVEL_RECORD_TABLES")   # set by make_tables.py
recorded = {}
solved_live = [0]  # the answers the table lacked, for the summary of a run


def _dual_table():
    if "dual" not in _tables:
        path = table_path("dual")
        if os.path.exists(path):
            with open(path) as f:
                _tables["dual"] = json.load(f)
        else:
            _tables["dual"] = {"answers": {}}
    return _tables["dual"]


def dual(p, V, d, digits=50, weights=True):
    """The optimum of the dual for (p, V, d) at the digits asked for, as
    dual_reference.solve gives it (an Answer), read from tests/tables/dual.json;
    with weights=False only its value, outcome and root (q and slack None), for
    the tests of the index alone, whose rows keep no weights.  While
    make_tables.py records, the answer is solved and kept instead."""
    import dual_reference as dr
    key = problem_key(p, V, d, digits)
    if RECORD:
        if key not in recorded:
            recorded[key] = [encode(p, V, d, digits, dr.solve(p, V, d, digits)), False]
        recorded[key][1] |= weights
        return decode(recorded[key][0], p, V, weights)
    row = _dual_table()["answers"].get(key)
    if row is None or (weights and "pairs" not in row):
        # A problem the table lacks is solved as it comes, by the same model:
        # slower, never weaker.  So are the problems beyond the suite's that
        # QUORVEL_EMPIRICAL_PROBLEMS and QUORVEL_EXTREMES_PROBLEMS ask for,
        # and those that the tests draw with other bits where the C runtime's
        # log and pow give other bits (its forms for a processor without
        # FMA, say: the problems' generators use them).  make_tables.py adds
        # the suite's own.
        solved_live[0] += 1
        return dr.solve(p, V, d, digits)
    return decode(row, p, V, weights)


def _mp_str(x, digits):
    import mpmath
    return None if x is None else mpmath.nstr(x, digits, min_fixed=1, max_fixed=0)


def encode(p, V, d, digits, answer):
    """A row of the table: the answer's numbers to the digits asked for (its
    value and root to 10 more).  The weights and slacks go by the pair (p_i,
    V_i), which decides them but for the entry j that a zero-entry outcome
    weighs, so that a row of 10^5 entries with few distinct pairs stays small:
    "pairs" holds [i, q_i, slack_i] for the first entry i of each pair,
    "odd" the same for the entries that differ from the first of their pair."""
    pairs, odd = {}, []
    for i, (x, v, w, s) in enumerate(zip(p, V, answer.q, answer.slack)):
        entry = [i, _mp_str(w, digits), s]
        if pairs.setdefault((float(x).hex(), float(v).hex()), entry)[1:] != entry[1:]:
            odd.append(entry)   # the entry j, or those of its pair after it
    return {"digits": digits, "n": len(p), "d": float(d).hex(), "outcome": answer.outcome,
            "value": _mp_str(answer.value, digits + 10),
            "l": _mp_str(answer.l, digits + 10), "s": _mp_str(answer.s, digits + 10),
            "t": _mp_str(answer.t, digits + 10), "cond": answer.cond, "bits": answer.bits,
            "pairs": list(pairs.values()), "odd": odd}


def decode(row, p, V, weights=True):
    import mpmath
    import dual_reference as dr
    with mpmath.workprec(dr._bits(row["digits"]) + 64):
        num = {}

        def mp(s):
            if s is None:
                return None
            if s not in num:
                num[s] = mpmath.mpf(s)
            return num[s]
        q = slack = None
        if weights:
            pairs = {(float(p[i]).hex(), float(V[i]).hex()): (mp(w), s) for i, w, s in row["pairs"]}
            q, slack = [], []
            for x, v in zip(p, V):
                w, s = pairs[(float(x).hex(), float(v).hex())]
                q.append(w)
                slack.append(s)
            for i, w, s in row["odd"]:
                q[i], slack[i] = mp(w), s
        return dr.Answer(q, mp(row["value"]), row["outcome"], mp(row["l"]), mp(row["s"]),
                         mp(row["t"]), row["cond"], slack, row["bits"])


def write_answers(path, head, rows):
    """The dual's table: its head, then one answer a few lines long, one pair
    of its weights a line (rows without weights drop theirs)."""
    import json
    out = ["{"] + ['"%s": %s,' % (k, json.dumps(v)) for k, v in sorted(head.items())]
    out.append('"answers": {')
    items = sorted(rows.items())
    for n, (key, (row, weights)) in enumerate(items):
        rest = {k: v for k, v in row.items() if k not in ("pairs", "odd")}
        text = json.dumps(rest, sort_keys=True)
        if weights:
            text = text[:-1] + ', "odd": %s, "pairs": [\n%s]}' % (
                json.dumps(row["odd"]), ",\n".join(json.dumps(x) for x in row["pairs"]))
        out.append("%s: %s%s" % (json.dumps(key), text, "," if n + 1 < len(items) else ""))
    out.append("}}")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def write_json(path, obj):
    """One entry a line where that reads best: sorted keys, no compression."""
    with open(path, "w") as f:
        json.dump(obj, f, indent=1, sort_keys=True)
        f.write("\n")



# The series constants of the certified search, read from its source.

class _Poly(object):
    """A polynomial in r with double coefficients, to read the Bernoulli
    series' c_j as the kernel writes them (products by r and rr are exact)."""

    def __init__(self, c):
        self.c = dict(c)

    def _lift(self, o):
        return o if isinstance(o, _Poly) else _Poly({0: float(o)})

    def __add__(self, o):
        o, c = self._lift(o), dict(self.c)
        for k, v in o.c.items():
            c[k] = c.get(k, 0.0) + v
        return _Poly(c)
    __radd__ = __add__

    def __mul__(self, o):
        o, c = self._lift(o), {}
        for i, a in self.c.items():
            for j, b in o.c.items():
                c[i + j] = c.get(i + j, 0.0) + a * b
        return _Poly(c)
    __rmul__ = __mul__


def _floats(text):
    import re
    return [float(x) for x in re.findall(r"-?\d+\.\d*(?:e[-+]?\d+)?", text)]


def certified_constants(path=None):
    """The constants of kernels/certified.hpp that the series' error bounds
    are about: the Bernoulli series' c_1 .. c_8 (by power of r = 1 - 2p) and
    its bound factor, the pieces of g_root above and below 1, the series of
    g_root far below 1, and the constant e of near_one's ratio bound."""
    import re
    with open(path or os.path.join(ROOT, "kernels", "certified.hpp")) as f:
        src = f.read()
    body = src[src.index("static double series_root("):src.index("static double near_one(")]
    bern = {}
    for name, expr in re.findall(r"const double (c[1-8]) = (.*?);", body, re.S):
        poly = eval(" ".join(expr.split()), {"__builtins__": {}},
                    {"r": _Poly({1: 1.0}), "rr": _Poly({2: 1.0})})
        bern[name] = {str(k): v for k, v in sorted(poly.c.items())}
    factor = float(re.search(r"const double bound = ([0-9.e+-]+) \* at", body).group(1))
    pieces = {}
    for side in ("g_above", "g_below"):
        block = re.search(r"constexpr double %s\[\d+\]\[12\] = \{(.*?)\n\};" % side, src, re.S).group(1)
        pieces[side] = [_floats(row) for row in re.findall(r"\{([^{}]*)\}", block)]
    far = src[src.index("inline T g_root_far_below("):]
    far = far[far.index("return"):far.index(";", far.index("return"))]
    near = src[src.index("static double near_one("):]
    e = float(re.search(r"const double rho = ([0-9.]+) \*", near).group(1))
    return {"bern": bern, "bern_factor": factor, "g_above": pieces["g_above"],
            "g_below": pieces["g_below"], "far_below": _floats(far), "e": e}
