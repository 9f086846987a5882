"""morvex.ranking: linear ranking within groups, ties, infeasible and NaN rows."""

import numpy as np
import pytest

import morvex as ga


NAN = np.nan


# Fitness at rank position k (0 worst .. n-1 best) is 2 - SP + 2 (SP - 1) k / (n - 1).
@pytest.mark.parametrize(
    "ObjV, LegV, RFun, SUBPOP, desired",
    [
        ([3, 1, 2], None, None, 1, [0, 2, 1]),
        ([3, 1, 2], None, 1.5, 1, [0.5, 1.5, 1.0]),
        ([3, 1, 2], None, 1.0, 1, [1, 1, 1]),
        ([-3, -1, -2], None, None, 1, [2, 0, 1]),  # maximisation passes -ObjV
        ([1, 1, 3], None, None, 1, [1.5, 1.5, 0]),  # a tie shares the mean of its positions
        ([2, 2, 2, 2], None, 1.7, 1, [1, 1, 1, 1]),
        ([1, 2, 3], [0, 1, 1], None, 1, [0, 2, 1]),  # infeasible below every feasible row
        ([3, 1, 2], [5, 0.5, -1], None, 1, [0, 2, 1]),  # any non-zero LegV is feasible
        ([NAN, 5, 1, 2], [1, 0, 1, 1], None, 1, [0, 2 / 3, 2, 4 / 3]),  # NaN below infeasible
        ([1, 2, 3, 4, 5, 6], None, None, 2, [2, 1, 0, 2, 1, 0]),
        ([5, 4, 3, 2, 1, 0, 9], None, None, 2, [0, 1, 2, 2 / 3, 4 / 3, 2, 0]),  # groups of 3 and 4
        ([3, 1, 2], None, None, 3, [1, 1, 1]),  # one row per group
        ([7], None, None, 1, [1]),
        # values that trouble a sort by value: infinities, signed zeros, the float extremes
        ([np.inf, -np.inf, 0], None, None, 1, [0, 2, 1]),
        ([0.0, -0.0, 1], None, None, 1, [1.5, 1.5, 0]),
        ([1e308, -1e308, 5e-324, 0], None, None, 1, [0, 2, 2 / 3, 4 / 3]),
        ([1 + 2**-52, 1, 1 + 2**-51, 1], None, None, 1, [2 / 3, 5 / 3, 0, 5 / 3]),
    ],
)
def test_known_fitness(ObjV, LegV, RFun, SUBPOP, desired):
    col = np.array(ObjV, dtype=float).reshape(-1, 1)
    leg = None if LegV is None else np.array(LegV, dtype=float).reshape(-1, 1)
    F = ga.ranking(col, leg, RFun, SUBPOP)
    assert F.shape == (len(ObjV), 1) and F.dtype == np.float64
    np.testing.assert_allclose(F[:, 0], desired, rtol=0, atol=1e-12)


@pytest.mark.parametrize("seed, size", [(s, "small") for s in range(6)] + [(6, "large"), (7, "large")])
def test_ranking_properties_on_random_populations(seed, size):
    rng = np.random.default_rng(seed)
    if size == "small":  # down to 2 rows, and up to one row per group
        rows = int(rng.integers(2, 40))
        subpop = int(rng.integers(1, rows + 1))
    else:
        rows = int(rng.integers(2000, 5000))
        subpop = int(rng.integers(1, 12))
    sp = float(rng.uniform(1.0, 2.0))
    ObjV = rng.integers(0, 6, size=(rows, 1)).astype(float)  # many ties
    ObjV[rng.random(rows) < 0.1] = np.nan
    LegV = (rng.random((rows, 1)) > 0.25).astype(float)
    F = ga.ranking(ObjV, LegV, sp, subpop)[:, 0]
    for a, b in [(g * rows // subpop, (g + 1) * rows // subpop) for g in range(subpop)]:
        f, o, ok = F[a:b], ObjV[a:b, 0], LegV[a:b, 0] != 0
        n = b - a
        # linear ranking keeps the mean fitness of a group at 1, ties or not
        assert f.sum() == pytest.approx(n)
        if n > 1:
            assert (f >= 2 - sp - 1e-12).all() and (f <= sp + 1e-12).all()
        nan = np.isnan(o)
        good, bad = ok & ~nan, ~ok & ~nan
        if good.any() and (bad | nan).any():
            assert f[good].min() > f[bad | nan].max()
        if bad.any() and nan.any():
            assert f[bad].min() > f[nan].max()
        order = np.argsort(o[good], kind="stable")
        og, fg = o[good][order], f[good][order]
        step = np.diff(fg)
        # along increasing ObjV the fitness falls at every new value and stays within a tie
        assert (step[np.diff(og) > 0] < 0).all()
        assert np.allclose(step[np.diff(og) == 0], 0, atol=1e-12)


def test_nested_lists_accepted():
    F = ga.ranking([[3], [1], [2]], [[1], [1], [0]])
    np.testing.assert_allclose(F[:, 0], [1, 2, 0])


SPECIAL = np.array([np.inf, -np.inf, 1e308, -1e308, 5e-324, -5e-324, 0.0, -0.0, 1.0, 1 + 2**-52])


def average_ranks(key):
    """1 = smallest key, ties at their average rank, NaN below everything (as the ranking treats it)."""
    nan = np.isnan(key)
    r = np.full(key.size, (nan.sum() + 1) / 2)
    _, inverse, counts = np.unique(key[~nan], return_inverse=True, return_counts=True)
    ends = np.cumsum(counts)
    r[~nan] = ((ends - counts + 1 + ends) / 2)[inverse.ravel()] + nan.sum()
    return r


@pytest.mark.parametrize("values", ["special", "ties", "wide"])
def test_large_groups_match_average_ranks(values):
    # fitness from the formula, with ties at their average rank (1 = worst)
    rng = np.random.default_rng(21)
    rows, subpop, sp = 3000, 3, 1.8
    if values == "special":
        ObjV = rng.choice(SPECIAL, size=rows)
    elif values == "ties":
        ObjV = rng.integers(0, 4, size=rows).astype(float)
    else:
        ObjV = rng.choice([-1, 1], size=rows) * 10.0 ** rng.uniform(-300, 300, size=rows)
    F = ga.ranking(ObjV[:, None], None, sp, subpop)[:, 0]
    for a, b in [(g * rows // subpop, (g + 1) * rows // subpop) for g in range(subpop)]:
        r = average_ranks(-ObjV[a:b])
        np.testing.assert_allclose(F[a:b], 2 - sp + 2 * (sp - 1) * (r - 1) / (b - a - 1), rtol=0, atol=1e-9)


def reference_fitness(ObjV, LegV, sp, subpop):
    """Linear ranking from a stable argsort: feasible, then infeasible, then NaN rows, best first;
    equal values (0.0 and -0.0 are equal) share the mean of their positions, all NaN rows tie."""
    rows = len(ObjV)
    F = np.empty(rows)
    for a, b in [(g * rows // subpop, (g + 1) * rows // subpop) for g in range(subpop)]:
        o, n = ObjV[a:b], b - a
        nan = np.isnan(o)
        cls = np.where(nan, 2, np.where(LegV[a:b] == 0, 1, 0))
        val = np.where(nan, 0.0, o) + 0.0
        order = np.lexsort((val, cls))  # stable: by class, then by value
        c, v = cls[order], val[order]
        new = np.r_[True, (c[1:] != c[:-1]) | (v[1:] != v[:-1])]
        run = np.cumsum(new) - 1
        first = np.flatnonzero(new)
        last = np.r_[first[1:], n] - 1
        pos = ((first + last) / 2)[run]  # mean position of each row's run, 0 = best
        F[a + order] = 2 - sp + 2 * (sp - 1) * (n - 1 - pos) / (n - 1)
    return F


def converging_sphere(rng, rows):
    """Objective values of a population closing in on the optimum of the Sphere function: most rows
    pile up near 0 over many orders of magnitude, a few stay far away."""
    spread = 10.0 ** rng.uniform(-8, 1, size=rows)
    x = rng.normal(size=(rows, 10)) * spread[:, None]
    return (x * x).sum(axis=1)


# Above 2^17 rows a group is sorted in two distribution steps; the shapes below send it down both
# kinds of step (by value and by bit pattern) and the deeper levels of each.
@pytest.mark.parametrize(
    "seed, shape, rows, subpop",
    [
        (1, "converging", 150_000, 1),
        (2, "converging", 300_000, 2),
        (3, "outliers", 150_000, 1),
        (4, "ties", 150_000, 1),
        (5, "special", 140_000, 1),
        (6, "wide", 140_000, 3),
        (7, "ulps", 150_000, 1),
        (8, "uniform", 20_000, 4),
    ],
)
def test_large_groups_match_reference(seed, shape, rows, subpop):
    rng = np.random.default_rng(seed)
    if shape == "converging":
        ObjV = converging_sphere(rng, rows)
    elif shape == "outliers":  # a tight cluster, one row in 100 far above it
        ObjV = 5.0 + rng.normal(size=rows) * 1e-9
        far = rng.random(rows) < 0.01
        ObjV[far] = rng.uniform(10, 1e6, size=far.sum())
    elif shape == "ties":  # few distinct values, both zeros among them
        ObjV = rng.choice([-0.0, 0.0, 1.0, 2.0, 3.5, 1e6, -7.0], size=rows)
    elif shape == "special":
        ObjV = np.concatenate([converging_sphere(rng, rows - 2000), rng.choice(SPECIAL, size=2000)])
        ObjV[: rows // 50] = 10.0 ** rng.uniform(-323.5, -308, size=rows // 50)  # subnormals
        rng.shuffle(ObjV)
    elif shape == "ulps":  # neighbouring doubles above 1, most of them within a few steps of it
        ObjV = 1.0 + np.floor(2.0 ** rng.uniform(0, 20, size=rows)) * 2.0**-52
    elif shape == "wide":
        ObjV = rng.choice([-1, 1], size=rows) * 10.0 ** rng.uniform(-300, 300, size=rows)
    else:
        ObjV = rng.uniform(-1, 1, size=rows)
    ObjV[rng.random(rows) < 0.01] = np.nan
    LegV = (rng.random(rows) > 0.05).astype(float)
    sp = 1.7
    F = ga.ranking(ObjV[:, None], LegV[:, None], sp, subpop)[:, 0]
    np.testing.assert_allclose(F, reference_fitness(ObjV, LegV, sp, subpop), rtol=0, atol=1e-9)
