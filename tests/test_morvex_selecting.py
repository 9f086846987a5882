"""morvex.selecting: counts per group, group boundaries, frequencies, elitism and row alignment."""

import math

import numpy as np
import pytest

import morvex as ga

stats = pytest.importorskip("scipy.stats")

NAMES = ["rws", "sus", "tour", "etour"]


@pytest.fixture(autouse=True)
def seeded():
    ga.seed(4242)


def groups(rows, subpop):
    return [(g * rows // subpop, (g + 1) * rows // subpop) for g in range(subpop)]


def group_of(rows, subpop):
    tag = np.empty(rows, dtype=int)
    for g, (a, b) in enumerate(groups(rows, subpop)):
        tag[a:b] = g
    return tag


def tagged(rows, nvar=3):
    """Chrom whose row i holds i in every column, and ObjV / LegV derived from i."""
    ids = np.arange(rows, dtype=float)
    Chrom = np.repeat(ids[:, None], nvar, axis=1)
    return Chrom, 10.0 * ids[:, None] + 0.5, (ids[:, None] % 3 != 0).astype(float)


def selected_ids(Chrom):
    ids = Chrom[:, 0]
    assert (Chrom == ids[:, None]).all(), "selected rows are not copies of input rows"
    return ids.astype(int)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("nind, subpop", [(1, 1), (5, 2), (7, 3), (10, 10), (8, 1), (13, 4)])
def test_template_generation_keeps_exactly_nind_rows(name, nind, subpop):
    # The template ranks the 2*NIND merged rows and selects with GGAP 0.5: every
    # generation must keep exactly NIND individuals, for any NIND and SUBPOP.
    rows = 2 * nind
    Chrom, ObjV, LegV = tagged(rows)
    FitnV = ga.ranking(ObjV, LegV, None, subpop)
    S, O, L = ga.selecting(name, Chrom, FitnV, 0.5, subpop, ObjV, LegV)
    assert S.shape == (nind, 3) and O.shape == (nind, 1) and L.shape == (nind, 1)
    src = group_of(rows, subpop)[selected_ids(S)]
    assert (np.diff(src) >= 0).all()
    share = np.bincount(src, minlength=subpop)
    half = np.array([(b - a) / 2 for a, b in groups(rows, subpop)])
    assert (np.abs(share - half) < 1).all(), (share, half)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("rows, subpop, ggap", [(30, 4, 0.3), (7, 2, 0.5), (9, 3, 1.0), (50, 7, 0.62),
                                               (5001, 7, 0.5), (10, 10, 0.5)])
def test_counts_follow_ggap_and_group_sizes(name, rows, subpop, ggap):
    Chrom, ObjV, LegV = tagged(rows)
    FitnV = np.random.default_rng(1).uniform(0.5, 2.0, size=(rows, 1))
    S, _, _ = ga.selecting(name, Chrom, FitnV, ggap, subpop, ObjV, LegV)
    assert abs(S.shape[0] - ggap * rows) <= 0.5
    src = group_of(rows, subpop)[selected_ids(S)]
    assert (np.diff(src) >= 0).all(), "groups not kept in contiguous blocks in group order"
    for g, (a, b) in enumerate(groups(rows, subpop)):
        assert abs((src == g).sum() - ggap * (b - a)) < 1, (g, (src == g).sum())


@pytest.mark.parametrize("name", NAMES)
def test_objv_and_legv_follow_their_rows(name):
    Chrom, ObjV, LegV = tagged(20)
    Chrom = Chrom.astype(np.int64)
    ObjV[[3, 11]] = np.nan  # NaN objective values are carried along, not judged
    FitnV = np.linspace(0.1, 2.0, 20)[:, None]
    S, O, L = ga.selecting(name, Chrom, FitnV, 1.0, 2, ObjV, LegV)
    assert S.dtype == np.int64
    ids = selected_ids(S)
    np.testing.assert_array_equal(O, ObjV[ids])
    np.testing.assert_array_equal(L, LegV[ids])
    S, O, L = ga.selecting(name, Chrom, FitnV, 1.0, 2)
    assert O is None and L is None and S.shape == (20, 3)


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.int32, np.uint8])
@pytest.mark.parametrize("nvar", [1, 2, 3, 5, 16, 17, 31, 32, 33, 40])
def test_selected_rows_are_exact_copies(dtype, nvar):
    # Distinct values in every column: rows are copied in vector-sized pieces, the last piece
    # overlapping the one before, so a misplaced piece shows as a wrong column somewhere.
    rows = 64
    Chrom = np.random.default_rng(nvar).integers(0, 200, size=(rows, nvar)).astype(dtype)
    ids = np.arange(rows, dtype=float)[:, None]
    S, O, _ = ga.selecting("tour", Chrom, np.ones((rows, 1)), 2.0, 1, ids)
    assert S.dtype == Chrom.dtype and S.shape == (2 * rows, nvar)
    np.testing.assert_array_equal(S, Chrom[O[:, 0].astype(int)])


def repeated_counts(name, FitnV, subpop, calls):
    rows = FitnV.shape[0]
    Chrom, _, _ = tagged(rows, 1)
    counts = np.zeros(rows, dtype=int)
    per_call = []
    for _ in range(calls):
        ids = selected_ids(ga.selecting(name, Chrom, FitnV, 1.0, subpop)[0])
        c = np.bincount(ids, minlength=rows)
        per_call.append(c)
        counts += c
    return counts, np.array(per_call)


@pytest.mark.parametrize("name", ["rws", "sus"])
def test_proportional_selection_frequencies_follow_fitness_per_group(name):
    # group 0 has equal fitness, group 1 rising fitness with a zero that is never picked
    f = np.array([1.0, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 2.0, 3.0, 4.0])
    counts, per_call = repeated_counts(name, f[:, None], 2, 400)
    expected = np.concatenate([np.full(5, 400.0), 400 * 5 * f[5:] / f[5:].sum()])
    assert counts[5] == 0
    keep = expected > 0
    assert stats.chisquare(counts[keep], expected[keep]).pvalue > 1e-4, counts
    if name == "sus":
        # one spin of equally spaced pointers: each row floor or ceil of its expectation
        e = expected / 400
        assert ((per_call >= np.floor(e)) & (per_call <= np.ceil(e))).all()


@pytest.mark.parametrize("name", ["rws", "sus"])
@pytest.mark.parametrize("scale", [1e308, 1.0], ids=["sum overflows", "plain"])
def test_proportional_selection_follows_fitness_whose_sum_overflows(name, scale):
    # 1e308 + 1e308 is infinite: the wheel must still share the picks out 2 : 2 : 1, and the row of
    # zero fitness at the end (where a spin past the last slot would land) must never be picked.
    shares = np.array([1.0, 1.0, 0.5, 0.0, 0.25, 0.0])
    counts, per_call = repeated_counts(name, (shares * scale)[:, None], 1, 300)
    expected = 300 * shares.size * shares / shares.sum()
    assert counts[3] == 0 and counts[-1] == 0, counts
    keep = expected > 0
    assert stats.chisquare(counts[keep], expected[keep]).pvalue > 1e-4, counts
    if name == "sus":
        e = expected / 300
        assert ((per_call >= np.floor(e)) & (per_call <= np.ceil(e))).all(), per_call


def test_tournament_frequencies_follow_rank():
    # binary tournament, contestants drawn with or without replacement: the winning
    # chances of the rank-r individual (1 worst .. n best) are (2r - 1)/n^2 or 2(r - 1)/(n(n - 1))
    n, calls = 5, 600
    f = np.array([[3.0], [1.0], [5.0], [2.0], [4.0]])  # ranks 3, 1, 5, 2, 4
    counts, _ = repeated_counts("tour", f, 1, calls)
    r = f[:, 0]
    total = n * calls
    with_repl = total * (2 * r - 1) / n**2
    without = total * 2 * (r - 1) / (n * (n - 1))
    p_with = stats.chisquare(counts, with_repl).pvalue
    keep = without > 0
    p_without = stats.chisquare(counts[keep], without[keep]).pvalue if counts[~keep].sum() == 0 else 0.0
    assert max(p_with, p_without) > 1e-4, counts


@pytest.mark.parametrize("seed", range(8))
def test_etour_keeps_the_best_of_every_group(seed):
    rows, subpop = 24, 5
    Chrom, ObjV, LegV = tagged(rows)
    FitnV = np.random.default_rng(seed).permutation(rows).astype(float)[:, None]
    ids = selected_ids(ga.selecting("etour", Chrom, FitnV, 0.5, subpop, ObjV, LegV)[0])
    src = group_of(rows, subpop)
    for g, (a, b) in enumerate(groups(rows, subpop)):
        best = a + int(np.argmax(FitnV[a:b, 0]))
        assert best in ids[src[ids] == g], (g, best, ids)


@pytest.mark.parametrize("name", NAMES)
def test_selected_rows_come_in_random_order(name):
    # equal fitness: sus takes every row once; all of them must not keep the input order,
    # since recombin mates consecutive rows
    rows = 20
    Chrom, _, _ = tagged(rows)
    FitnV = np.ones((rows, 1))
    orders = [selected_ids(ga.selecting(name, Chrom, FitnV, 1.0, 1)[0]) for _ in range(3)]
    if name == "sus":
        for ids in orders:
            np.testing.assert_array_equal(np.sort(ids), np.arange(rows))
    assert not all((np.diff(ids) >= 0).all() for ids in orders)


def test_tournament_pressure_prefers_the_fitter_row():
    # two rows: a binary tournament picks the fitter unless both contestants are the weaker
    Chrom, _, _ = tagged(2)
    counts, _ = repeated_counts("tour", np.array([[1.0], [2.0]]), 1, 500)
    assert counts[1] > counts[0] + 3 * math.sqrt(1000 * 0.25)
