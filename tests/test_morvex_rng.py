"""morvex: the per-call ``rng`` keyword and the library-wide generator."""

import numpy as np
import pytest

import morvex as ga

FD = np.array([[-1.0, 0.0, 2.0], [1.0, 5.0, 3.0]])
X = np.random.default_rng(0).uniform(size=(12, 3)) * (FD[1] - FD[0]) + FD[0]
FIT = np.linspace(0.0, 2.0, 12)[:, None]

DRAWING = {
    "crtrp": lambda **kw: ga.crtrp(6, FD, **kw),
    "crtip": lambda **kw: ga.crtip(6, FD, **kw),
    "recombin": lambda **kw: ga.recombin("recint", X, 0.9, **kw),
    "mutbga": lambda **kw: ga.mutbga(X, FD, 0.5, **kw),
    "mutgau": lambda **kw: ga.mutgau(X, FD, 0.5, **kw),
    "mutint": lambda **kw: ga.mutint(np.rint(X), FD, 0.5, **kw),
    "selecting": lambda **kw: ga.selecting("tour", X, FIT, **kw)[0],
    "recperm": lambda **kw: ga.recperm("erx", np.argsort(X, axis=1), 0.9, **kw),
    "mutperm": lambda **kw: ga.mutperm("insertion", np.argsort(X, axis=1), 0.5, **kw),
    "mutbin": lambda **kw: ga.mutbin(X > 1, 0.5, **kw),
}


@pytest.fixture(autouse=True)
def restore_library_generator():
    rng = ga.get_rng()
    yield
    ga.set_rng(rng)


@pytest.mark.parametrize("name", DRAWING)
def test_rng_draws_as_the_library_generator_would_and_leaves_it_alone(name):
    call = DRAWING[name]
    ga.seed(11)
    library_state = ga.get_rng().bit_generator.state
    own = call(rng=np.random.default_rng(3))
    assert ga.get_rng().bit_generator.state == library_state
    ga.set_rng(np.random.default_rng(3))
    np.testing.assert_array_equal(call(), own)


def test_a_call_advances_its_generator_by_four_draws():
    rng = np.random.default_rng(8)
    ga.crtrp(1000, FD, rng=rng)
    twin = np.random.default_rng(8)
    twin.bit_generator.advance(4)
    assert rng.bit_generator.state == twin.bit_generator.state


@pytest.mark.parametrize("bad", [np.random.RandomState(1), np.random.PCG64(1), 7, "rng"])
def test_rng_that_is_not_a_generator_is_refused(bad):
    with pytest.raises(TypeError, match="rng must be a numpy.random.Generator"):
        ga.crtrp(3, FD, rng=bad)


def test_get_rng_returns_the_generator_set():
    mine = np.random.default_rng(1)
    ga.set_rng(mine)
    assert ga.get_rng() is mine
