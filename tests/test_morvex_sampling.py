"""morvex: the distributions drawn by the arithmetic crossovers and by tournament selection."""

import numpy as np
import pytest

import morvex as ga

stats = pytest.importorskip("scipy.stats")

P_MIN = 1e-4  # a correct sampler fails one of these checks about once in 10,000 runs


@pytest.fixture(autouse=True)
def seeded():
    ga.seed(2027)


def parents(pairs, nvar, seed=11):
    """Random parents of mixed scale and sign, the two of a pair never equal."""
    r = np.random.default_rng(seed)
    X = r.normal(size=(2 * pairs, nvar)) * 10.0 ** r.integers(-3, 4, size=(2 * pairs, nvar))
    X[1::2] += np.where(X[1::2] == X[0::2], 1.0, 0.0)
    return X


def assert_independent_columns(F):
    """No two columns of F (one sample per row) are correlated beyond chance."""
    c = np.corrcoef(F.T)
    np.fill_diagonal(c, 0.0)
    assert np.abs(c).max() < 6.0 / np.sqrt(F.shape[0]), np.abs(c).max()


# NVAR 7 ends on an odd gene, 300 spans more than one batch of draws.
@pytest.mark.parametrize("nvar", [7, 300])
@pytest.mark.parametrize("name, kw", [("recint", {"d": 0.25}), ("recint", {"d": 0.0}),
                                      ("recblx", {"alpha": 0.5}), ("recblx", {"alpha": 0.0})])
def test_blend_factors_are_uniform_and_independent(name, kw, nvar):
    pairs = 4000 if nvar == 7 else 400
    X = parents(pairs, nvar)
    Y = ga.recombin(name, X, 1.0, **kw)
    A, B = X[0::2], X[1::2]
    if name == "recint":  # z = x + a (y - x), a uniform on [-d, 1 + d]
        lo, width = -kw["d"], 1.0 + 2.0 * kw["d"]
        F = [(C - A) / (B - A) for C in (Y[0::2], Y[1::2])]
    else:  # z uniform on [min - alpha I, max + alpha I]
        span = np.abs(A - B)
        lo, width = 0.0, 1.0
        F = [(C - (np.minimum(A, B) - kw["alpha"] * span)) / ((1.0 + 2.0 * kw["alpha"]) * span)
             for C in (Y[0::2], Y[1::2])]
    for f in F:
        assert stats.kstest(f.ravel(), "uniform", args=(lo, width)).pvalue > P_MIN
    # every gene and both children draw their own factor
    assert_independent_columns(np.hstack(F)[:, :40] if nvar == 7 else np.hstack([F[0][:, :20], F[1][:, :20]]))


def sbx_cdf(eta):
    q = eta + 1.0
    return lambda b: np.where(b <= 1.0, 0.5 * np.minimum(b, 1.0) ** q, 1.0 - 0.5 * np.maximum(b, 1.0) ** -q)


@pytest.mark.parametrize("nvar", [7, 300])
@pytest.mark.parametrize("eta", [0.5, 2.0, 15.0, 100.0])
def test_sbx_spread_factor_follows_its_distribution(eta, nvar):
    # Parents 0 and 1 in every gene: a crossed gene's children are (1 -+ beta) / 2, so beta is
    # their difference; a gene left alone keeps 0 and 1.
    pairs = 8000 if nvar == 7 else 200
    X = np.zeros((2 * pairs, nvar))
    X[1::2] = 1.0
    Y = ga.recombin("recsbx", X, 1.0, eta=eta)
    C0, C1 = Y[0::2], Y[1::2]
    crossed = C0 != 0.0
    np.testing.assert_array_equal(C1[~crossed], 1.0)
    assert (np.abs(C0 + C1 - 1.0) <= 1e-15 * (1.0 + np.abs(C1 - C0))).all()  # symmetric about 1/2
    total = crossed.size
    assert abs(crossed.sum() - total / 2) < 4.5 * np.sqrt(total / 4)
    beta = (C1 - C0)[crossed]
    assert stats.kstest(beta, sbx_cdf(eta)).pvalue > P_MIN
    # whether a gene is crossed does not depend on its neighbours or on the other genes' factors
    assert_independent_columns(crossed[:, :40].astype(float))


@pytest.mark.parametrize("eta", [1.0, 15.0])
def test_sbx_spread_factor_is_the_power_of_a_uniform(eta):
    # beta^(eta+1) / 2 (beta <= 1) and 1 - beta^-(eta+1) / 2 (beta > 1) give back the uniform u that
    # made beta: an inaccurate power shifts these values off [0, 1) or off uniform.
    X = np.zeros((2 * 3000, 10))
    X[1::2] = 1.0
    Y = ga.recombin("recsbx", X, 1.0, eta=eta)
    crossed = Y[0::2] != 0.0
    beta = (Y[1::2] - Y[0::2])[crossed]
    u = sbx_cdf(eta)(beta)
    assert ((u >= 0.0) & (u < 1.0)).all()
    assert stats.chisquare(np.histogram(u, bins=20, range=(0.0, 1.0))[0]).pvalue > P_MIN


@pytest.mark.parametrize("k", [1, 3, 4, 7])
@pytest.mark.parametrize("fit", [[3.0, 1.0, 5.0, 2.0, 4.0, 0.5, 6.0], [2.0, 1.0, 2.0, 2.0, 0.0, 1.0]])
def test_tournament_winners_follow_rank(fit, k):
    # The winner is the fittest of k uniform draws: the class of the c-th lowest fitness wins with
    # probability (m_c / n)^k - (m_{c-1} / n)^k, m_c the rows at or below it, shared evenly by its rows.
    f = np.array(fit)
    n = f.size
    Chrom = np.arange(n, dtype=float)[:, None]
    counts = np.zeros(n)
    for _ in range(20):
        S, _, _ = ga.selecting("tour", Chrom, f[:, None], 100.0, tour_size=k)
        counts += np.bincount(S[:, 0].astype(int), minlength=n)
    at_or_below = (f[None, :] <= f[:, None]).sum(axis=1)
    below = (f[None, :] < f[:, None]).sum(axis=1)
    ties = at_or_below - below
    expected = counts.sum() * ((at_or_below / n) ** k - (below / n) ** k) / ties
    assert stats.chisquare(counts, expected).pvalue > P_MIN, (counts, expected)
