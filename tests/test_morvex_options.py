"""morvex operator options (keyword-only): what each one controls, and their bad values."""

import numpy as np
import pytest

import morvex as ga


@pytest.fixture(autouse=True)
def seeded():
    ga.seed(31337)


def parents(pairs=500, nvar=4):
    return np.random.default_rng(1).normal(size=(2 * pairs, nvar))


@pytest.mark.parametrize("name, option", [("recint", "d"), ("reclin", "d"), ("recblx", "alpha")])
def test_zero_extension_keeps_children_between_their_parents(name, option):
    X = parents()
    Y = ga.recombin(name, X, 1.0, **{option: 0.0})
    lo, hi = np.minimum(X[0::2], X[1::2]), np.maximum(X[0::2], X[1::2])
    for C in (Y[0::2], Y[1::2]):
        assert ((C >= lo - 1e-12) & (C <= hi + 1e-12)).all()


@pytest.mark.parametrize("name, option, small, large", [
    ("recint", "d", 0.1, 1.0), ("recblx", "alpha", 0.1, 1.0), ("recsbx", "eta", 50.0, 1.0)])
def test_spread_options_widen_the_children(name, option, small, large):
    X = parents()
    mid = (X[0::2] + X[1::2]) / 2
    half = np.abs(X[0::2] - X[1::2]) / 2

    def reach(value):
        # distance of a child from its parents' midpoint, in half parent spans (1: on a parent)
        Y = ga.recombin(name, X, 1.0, **{option: value})
        return np.abs(np.abs(Y[0::2] - mid) / half - 1).mean()

    assert reach(large) > 1.2 * reach(small)


@pytest.mark.parametrize("op, option", [("mutbga", "scale"), ("mutgau", "sigma"), ("mutint", "scale")])
def test_mutation_step_grows_with_its_option(op, option):
    fd = np.array([[-1e4] * 3, [1e4] * 3])
    X = np.zeros((3000, 3), dtype=np.int64 if op == "mutint" else np.float64)

    def mean_step(value):
        return np.abs(getattr(ga, op)(X, fd, 1.0, **{option: value}) - X).mean()

    ratio = mean_step(0.04) / mean_step(0.01)
    assert 3.0 < ratio < 5.0, ratio  # the step is proportional to the option


def test_breeder_step_stays_below_twice_scale_times_range():
    fd = np.array([[-1.0, -100.0], [1.0, 100.0]])
    X = np.zeros((5000, 2))
    d = np.abs(ga.mutbga(X, fd, 1.0, scale=0.1) - X) / (fd[1] - fd[0])
    assert d.max() < 0.2 and d.max() > 0.05


def test_larger_tournaments_pick_the_best_more_often():
    Chrom = np.arange(8.0)[:, None]
    FitnV = np.arange(1.0, 9.0)[:, None]  # row 7 the fittest
    share = []
    for k in (1, 2, 4, 8):
        picks = np.concatenate([ga.selecting("tour", Chrom, FitnV, 1.0, tour_size=k)[0][:, 0]
                                for _ in range(200)])
        share.append((picks == 7).mean())
    assert share[0] < 0.2 and all(a < b for a, b in zip(share, share[1:])), share


@pytest.mark.parametrize("call, needles", [
    (lambda: ga.recombin("recblx", parents(), 1.0, alpha=-0.5), ["alpha", "-0.5"]),
    (lambda: ga.recombin("recint", parents(), 1.0, d=-1.0), ["d", "-1"]),
    (lambda: ga.recombin("recsbx", parents(), 1.0, eta=-2.0), ["eta", "-2"]),
    (lambda: ga.mutgau(parents(), [[-9] * 4, [9] * 4], 0.5, sigma=-0.1), ["sigma", "-0.1"]),
    (lambda: ga.mutbga(parents(), [[-9] * 4, [9] * 4], 0.5, scale=-3.0), ["scale", "-3"]),
    (lambda: ga.mutbga(parents(), [[-9] * 4, [9] * 4], 0.5, precision=0), ["precision", "0"]),
    (lambda: ga.selecting("tour", parents(), np.ones((1000, 1)), 0.5, tour_size=0), ["tour_size", "0"]),
])
def test_bad_option_values_are_named(call, needles):
    with pytest.raises(ValueError) as info:
        call()
    for needle in needles:
        assert needle in str(info.value)
