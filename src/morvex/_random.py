"""The library-wide random generator shared by every operator.

All operators draw from one ``numpy.random.Generator``. Each kernel call takes
a 256-bit key from its bit generator (four 64-bit draws through the
``BitGenerator`` capsule, made while holding the bit generator's lock, so a
user who hands in a generator and also draws from it in other threads sees a
consistent stream) and expands it with xoshiro256++ inside the kernel: the same
generator state gives the same results, and each call advances the generator
by exactly four draws.
"""

from __future__ import annotations

import numpy as np

from . import _kernels

__all__ = ["seed", "set_rng", "get_rng"]


class _State:
    """The current generator; the kernels get its bit generator's capsule and lock.

    The capsule and lock never change for a given bit generator, so the kernels
    are told once here instead of on every operator call.
    """

    __slots__ = ("rng", "capsule", "lock")

    def __init__(self) -> None:
        self.rng: np.random.Generator
        self.capsule: object
        self.lock: object
        self.use(np.random.Generator(np.random.PCG64()))

    def use(self, rng: np.random.Generator) -> None:
        bitgen = rng.bit_generator
        _kernels.use_rng(rng, bitgen.capsule, bitgen.lock)
        self.rng = rng
        self.capsule = bitgen.capsule
        self.lock = bitgen.lock


_state = _State()


def seed(n: int | None = None) -> None:
    """Reseed the library-wide generator.

    Parameters
    ----------
    n : int or None
        Seed of a fresh ``PCG64`` bit generator; None draws fresh entropy from
        the operating system.

    Raises
    ------
    TypeError
        If `n` is neither None nor an integer.
    ValueError
        If `n` is negative.

    Notes
    -----
    The same seed gives the same results for the same sequence of operator
    calls, in one process or across runs.

    Examples
    --------
    >>> import morvex as ga
    >>> ga.seed(42); a = ga.crtrp(3, [[0, 0], [1, 1]])
    >>> ga.seed(42); b = ga.crtrp(3, [[0, 0], [1, 1]])
    >>> bool((a == b).all())
    True
    """
    if n is not None:
        if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
            raise TypeError(f"seed must be an int or None, got {type(n).__name__}")
        if n < 0:
            raise ValueError(f"seed must be non-negative, got {n}")
        n = int(n)
    _state.use(np.random.Generator(np.random.PCG64(n)))


def set_rng(rng: np.random.Generator) -> None:
    """Make `rng` the library-wide generator.

    Parameters
    ----------
    rng : numpy.random.Generator
        Any generator; its bit generator is used directly (not copied), so
        draws made by the operators advance `rng` and vice versa.

    Raises
    ------
    TypeError
        If `rng` is not a ``numpy.random.Generator``.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.set_rng(np.random.default_rng(7))
    """
    if not isinstance(rng, np.random.Generator):
        raise TypeError(f"rng must be a numpy.random.Generator, got {type(rng).__name__}")
    _state.use(rng)


def get_rng() -> np.random.Generator:
    """Return the library-wide generator.

    Returns
    -------
    numpy.random.Generator
        The generator the operators draw from (the object itself).

    Examples
    --------
    >>> import morvex as ga
    >>> ga.get_rng().bit_generator.__class__.__name__
    'PCG64'
    """
    return _state.rng
