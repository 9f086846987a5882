"""morvex.recombin: pairing, group boundaries, gene conservation and the shape of each crossover."""

import math

import numpy as np
import pytest

import morvex as ga

ALL = ["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin", "recsbx", "recblx"]
SWAPPING = ["xovsp", "xovdp", "xovud", "xovsh"]  # children exchange genes: per-column multisets kept
DISCRETE = SWAPPING + ["recdis"]  # every child gene is one of its parents' genes in that column


@pytest.fixture(autouse=True)
def seeded():
    ga.seed(777)


def groups(rows, subpop):
    return [(g * rows // subpop, (g + 1) * rows // subpop) for g in range(subpop)]


def pairs_of(rows, subpop):
    """Mating pairs (consecutive rows inside each group) and the rows left alone."""
    pairs, single = [], []
    for a, b in groups(rows, subpop):
        pairs += [(i, i + 1) for i in range(a, b - 1, 2)]
        if (b - a) % 2:
            single.append(b - 1)
    return pairs, single


def distinct_parents(pairs_count, nvar):
    """Parent A of pair k holds k*1000 + j, parent B k*1000 + 500 + j: every gene traceable."""
    X = np.empty((2 * pairs_count, nvar))
    for k in range(pairs_count):
        X[2 * k] = k * 1000 + np.arange(nvar)
        X[2 * k + 1] = k * 1000 + 500 + np.arange(nvar)
    return X


# (Matrices above 4 KiB have their children written from the parents, the uncrossed rows
# copied in runs between the crossed pairs; smaller ones are copied whole and crossed in place.)
@pytest.mark.parametrize("rows, subpop", [(7, 1), (7, 2), (10, 3), (5, 5), (9, 4), (2, 1), (301, 3), (1000, 7)])
@pytest.mark.parametrize("recopt", [1.0, 0.5])
@pytest.mark.parametrize("name", ALL)
def test_children_stay_with_their_pair_inside_their_group(name, recopt, rows, subpop):
    # Each expected pair lives in its own value band far from the others, so a child bred
    # from rows of another pair or group, a shifted pairing or a row copied from elsewhere
    # leaves its band.
    pairs, single = pairs_of(rows, subpop)
    band = np.empty(rows)
    for k, (i, j) in enumerate(pairs):
        band[[i, j]] = 1e4 * (k + 1)
    for k, i in enumerate(single):
        band[i] = -1e4 * (k + 1)
    X = band[:, None] + np.random.default_rng(5).random((rows, 6))
    Y = ga.recombin(name, X, recopt, subpop)
    assert Y.shape == X.shape and Y.dtype == X.dtype
    np.testing.assert_array_equal(Y[single], X[single])
    for i, j in pairs:
        lo = np.minimum(X[i], X[j]).min() - 1.0
        hi = np.maximum(X[i], X[j]).max() + 1.0
        assert ((Y[[i, j]] >= lo) & (Y[[i, j]] <= hi)).all(), (name, i, j, Y[[i, j]])


@pytest.mark.parametrize("name", ALL)
def test_no_pair_is_crossed_at_rate_zero(name):
    X = distinct_parents(20, 5)
    np.testing.assert_array_equal(ga.recombin(name, X, 0.0), X)


def test_each_pair_is_crossed_with_probability_recopt():
    # 64 genes: a crossed pair keeps all its genes only with probability 2**-64
    X = distinct_parents(2000, 64)
    Y = ga.recombin("xovud", X, 0.3)
    crossed = int((Y[0::2] != X[0::2]).any(axis=1).sum())
    assert abs(crossed - 600) <= 3 * math.sqrt(2000 * 0.3 * 0.7), crossed


@pytest.mark.parametrize("nvar", [1, 2, 9])
@pytest.mark.parametrize("name", DISCRETE)
def test_child_genes_come_from_the_parents_column(name, nvar):
    X = distinct_parents(300, nvar)
    Y = ga.recombin(name, X, 1.0)
    A, B = X[0::2], X[1::2]
    for C in (Y[0::2], Y[1::2]):
        assert ((C == A) | (C == B)).all()


@pytest.mark.parametrize("name", SWAPPING)
def test_swapping_crossovers_conserve_each_columns_genes_per_pair(name):
    X = distinct_parents(300, 9)
    Y = ga.recombin(name, X, 1.0)
    A, B, C, D = X[0::2], X[1::2], Y[0::2], Y[1::2]
    # the second child takes exactly the genes the first left behind
    np.testing.assert_array_equal(np.where(C == A, B, A), D)


@pytest.mark.parametrize("name, max_switches", [("xovsp", 1), ("xovdp", 2)])
def test_point_crossovers_exchange_contiguous_segments(name, max_switches):
    nvar = 12
    X = distinct_parents(500, nvar)
    from_a = ga.recombin(name, X, 1.0)[0::2] == X[0::2]
    switches = np.abs(np.diff(from_a.astype(int), axis=1)).sum(axis=1)
    assert switches.max() <= max_switches
    assert (switches == max_switches).mean() > 0.5  # most pairs really cut at that many points


@pytest.mark.parametrize("name", ["xovsp", "xovud", "xovsh", "recdis"])
def test_about_half_the_genes_move(name):
    X = distinct_parents(1000, 20)
    moved = (ga.recombin(name, X, 1.0)[0::2] != X[0::2]).mean()
    assert abs(moved - 0.5) < 0.05, moved


@pytest.mark.parametrize("nvar", [63, 64, 65, 130])
@pytest.mark.parametrize("name", ["xovud", "recdis"])
def test_every_column_is_swapped_half_the_time(name, nvar):
    # masks may be cut from 64-bit words: no column, at a word boundary or not, may lag
    pairs = 2000
    X = distinct_parents(pairs, nvar)
    Y = ga.recombin(name, X, 1.0)
    rate = (Y[0::2] != X[0::2]).mean(axis=0)
    off = np.abs(rate - 0.5) > 5 * math.sqrt(0.25 / pairs)
    assert not off.any(), (np.flatnonzero(off), rate[off])
    if name == "xovud":
        np.testing.assert_array_equal(np.where(Y[0::2] == X[0::2], X[1::2], X[0::2]), Y[1::2])


def test_reclin_children_lie_on_the_line_through_their_parents():
    X = np.random.default_rng(6).normal(size=(400, 5))
    Y = ga.recombin("reclin", X, 1.0)
    A, B = X[0::2], X[1::2]
    for C in (Y[0::2], Y[1::2]):
        alpha = (C - A) / (B - A)  # one factor per child, shared by all its genes
        np.testing.assert_allclose(alpha, alpha[:, :1].repeat(5, axis=1), rtol=1e-7, atol=1e-9)
        assert (alpha >= -0.25 - 1e-9).all() and (alpha <= 1.25 + 1e-9).all()
        assert alpha.std() > 0.1


# 400 x 7 is written from the parents into a fresh matrix; 20 x 7 (under 4 KiB) is crossed in place in
# copied rows, which the last, overlapping batch of a row must not read back.
@pytest.mark.parametrize("shape, calls", [((400, 7), 1), ((20, 7), 60)])
@pytest.mark.parametrize("name, reach", [("recint", 0.25), ("recblx", 0.5)])
def test_arithmetic_children_stay_near_their_parents(name, reach, shape, calls):
    X = np.random.default_rng(7).normal(size=(shape[0] * calls, shape[1]))
    Y = np.vstack([ga.recombin(name, X[k * shape[0]:(k + 1) * shape[0]], 1.0) for k in range(calls)])
    A, B = X[0::2], X[1::2]
    span = np.abs(A - B)
    lo, hi = np.minimum(A, B) - reach * span - 1e-12, np.maximum(A, B) + reach * span + 1e-12
    for C in (Y[0::2], Y[1::2]):
        assert ((C >= lo) & (C <= hi)).all()
        assert not np.isin(C, X).any()  # genuinely new values, not copies
    # factors drawn per gene: children are not on the parents' line
    alpha = (Y[0::2] - A) / (B - A)
    assert alpha.std(axis=1).mean() > 0.05


def test_recsbx_children_are_symmetric_about_their_parents():
    X = np.random.default_rng(8).normal(size=(400, 5))
    Y = ga.recombin("recsbx", X, 1.0)
    np.testing.assert_allclose(Y[0::2] + Y[1::2], X[0::2] + X[1::2], rtol=1e-9, atol=1e-9)
    assert not np.isin(Y, X).all()


@pytest.mark.parametrize("shape", [(11, 4), (601, 9)])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int32])
@pytest.mark.parametrize("name", ALL)
def test_dtype_and_integer_values_preserved(name, dtype, shape):
    X = np.random.default_rng(9).integers(-50, 50, size=shape).astype(dtype)
    Y = ga.recombin(name, X, 0.8, 2)
    assert Y.dtype == X.dtype and Y.shape == X.shape
    _, single = pairs_of(shape[0], 2)  # the last row of the odd group
    np.testing.assert_array_equal(Y[single], X[single])
    if name in SWAPPING:
        np.testing.assert_array_equal(np.sort(Y, axis=0), np.sort(X, axis=0))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float32])
@pytest.mark.parametrize("name", ["recint", "reclin", "recsbx", "recblx"])
def test_children_near_the_dtype_limits_saturate(name, dtype):
    # children past the range of the dtype must stop at its limit, not wrap around to the
    # other sign (integers) or become infinite (floats)
    if np.dtype(dtype).kind == "i":
        top = int(np.iinfo(dtype).max)
        span = top // 8  # exact integers: a float detour would round top up past the range
    else:
        top = float(np.finfo(dtype).max)
        span = top / 8
    X = np.array([[top - span, -top], [top, -top + span]] * 50, dtype=dtype)
    Y = ga.recombin(name, X, 1.0)
    assert Y.dtype == dtype
    assert np.isfinite(Y).all()
    assert (Y[:, 0] > top - 2 * span).all() and (Y[:, 1] < -top + 2 * span).all()


@pytest.mark.parametrize("nvar", [30, 31])
def test_copies_are_exact_wherever_the_arrays_lie(nvar):
    # Large copies take another path when the result starts just after the source modulo 4 KiB;
    # sources at every 8-byte page offset meet both. 41 rows are 64-byte blocks and a tail of 48
    # bytes (30 columns) or 56 bytes (31 columns).
    rows = 41
    X = np.random.default_rng(3).random((rows, nvar))
    buf = np.empty(X.nbytes + 8192, dtype=np.uint8)
    base = (-buf.ctypes.data) % 4096
    skews = set()
    for off in range(0, 4096, 8):
        src = buf[base + off: base + off + X.nbytes].view(np.float64).reshape(rows, nvar)
        src[...] = X
        Y = ga.recombin("xovsp", src, 0.0)
        np.testing.assert_array_equal(Y, X)
        skews.add((Y.ctypes.data - src.ctypes.data) % 4096)
    assert any(1 <= s < 32 for s in skews) and any(not 1 <= s < 32 for s in skews)
