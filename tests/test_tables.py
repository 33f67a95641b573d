"""The checked-in tables of tests/tables/ (made by tests/make_tables.py): each
made by the model and the script the tree holds, and the series' error
bounds checked against the constants and margins of kernels/certified.hpp
directly, so that a changed coefficient or margin fails here."""
import json
import os

import mpmath
import pytest

import helpers
import make_tables

HERE = helpers.HERE


def table(name):
    with open(helpers.table_path(name)) as f:
        return json.load(f)


@pytest.fixture(scope="module")
def series():
    return table("series")


def test_the_dual_table_is_the_models():
    t = table("dual")
    assert t["model"] == helpers.source_hash(os.path.join(HERE, "dual_reference.py")), \
        "dual_reference.py changed since tables/dual.json was made: run python tests/make_tables.py"
    assert t["digits"] == 50 and t["answers"]
    # every row the model's answer, to its digits, with its weights where kept
    for key, row in t["answers"].items():
        assert row["digits"] in (50, 80) and row["value"] and row["outcome"], key
        assert "pairs" not in row or 0 < len(row["pairs"]) + len(row["odd"]) <= row["n"], key


def test_the_series_table_is_made_by_this_script_for_these_constants(series):
    assert series["made_by"] == make_tables.series_hash(), \
        "the series' derivation changed since tables/series.json was made: run make_tables.py"
    # the bounds were measured for the constants the kernel holds
    assert helpers.certified_constants() == series["kernel"], \
        "kernels/certified.hpp's series constants are not those of tables/series.json"


def nearest(text):
    with mpmath.workdps(70):
        return float(mpmath.mpf(text))


def constant_rows(series):
    """(where, the kernel's double, the exact value it rounds, as 50 digits,
    how far apart they may be: 0 for the nearest double)."""
    k = helpers.certified_constants()
    rows = []
    for name, exact in sorted(series["bern"]["exact"].items()):
        assert sorted(exact) == sorted(k["bern"][name]), (name, sorted(exact), sorted(k["bern"][name]))
        rows += [("Bernoulli %s, r^%s" % (name, i), k["bern"][name][i], v, 0.0)
                 for i, v in exact.items()]
    for side in ("g_above", "g_below"):
        assert len(k[side]) == len(series[side]["exact"])
        for j, (row, exact) in enumerate(zip(k[side], series[side]["exact"])):
            # the fit's solve rounds the coefficients of high degree, whose
            # interpolant is the least well conditioned, to an ulp or so of
            # them: within 2^-60, which moves v = 1 + t P(s) (t < 4, |s| <= 1)
            # by less than a thirtieth of its rounding
            rows += [("%s[%d][%d]" % (side, j, i), c, v, 2.0 ** -60)
                     for i, (c, v) in enumerate(zip(row, exact))]
    assert len(k["far_below"]) == len(series["far_below"]["exact"])
    rows += [("far below, n = %d" % (n + 1), c, v, 0.0)
             for n, (c, v) in enumerate(zip(k["far_below"], series["far_below"]["exact"]))]
    rows.append(("near_one's e", k["e"], series["near_one"]["e"], 0.0))
    return rows


def test_every_series_constant_is_its_exact_value_rounded(series):
    rows = constant_rows(series)
    with mpmath.workdps(70):
        wrong = [(where, c, v) for where, c, v, apart in rows
                 if c != nearest(v) and not abs(mpmath.mpf(c) - mpmath.mpf(v)) <= apart]
    assert len(rows) > 180 and not wrong, wrong[:5]


def test_the_margins_cover_the_tabled_bounds(series):
    """The error bounds, measured at 50 digits, against what the kernel
    allows for them: the Bernoulli series' factor (err = factor |t| z^9),
    the 2^-40 relative that the zone allows a root of g_root where no step
    follows, the 2^-14 above which the expansion far above 1 would take a
    second Halley step, and near_one's ratio bound and tail bound (shares
    below 1)."""
    k = helpers.certified_constants()
    rows = [("Bernoulli series, |z| <= 1.5", series["bern"]["error_over_t_z9"]["1.5"], k["bern_factor"]),
            ("Bernoulli series, |z| <= 3", series["bern"]["error_over_t_z9"]["3"], k["bern_factor"]),
            ("g_root's pieces above 1", series["g_above"]["error"], 2.0 ** -40),
            ("g_root's pieces below 1", series["g_below"]["error"], 2.0 ** -40),
            ("g_root's series far below 1", series["far_below"]["error"], 2.0 ** -40),
            ("g_root's expansion, D >= 1000", series["far_above"]["error_from_1000"], 2.0 ** -40),
            ("g_root's expansion, D in [8, 1000]", series["far_above"]["error_8_to_1000"], 2.0 ** -14),
            ("near_one's ratios over e (k + 1)", series["near_one"]["ratio_over_e_k1"], 1.0),
            ("near_one's tail, share of its bound", series["near_one"]["share_of_bound"], 1.0)]
    over = [(what, bound, margin) for what, bound, margin in rows if not 0 < bound <= margin]
    assert not over, over
