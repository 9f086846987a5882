"""The library-wide random generator, which operators called without ``rng`` draw from.

Each operator call draws from one ``numpy.random.Generator``: its ``rng``
argument, or this library-wide one. The call holds its own reference to that
generator for its whole length and takes a 256-bit key from its bit generator
(four 64-bit draws through the ``BitGenerator`` capsule, made while holding the
bit generator's lock, as NumPy's own methods do), which the kernel expands with
xoshiro256++: the same generator state gives the same results, and each call
advances the generator by exactly four draws. So :func:`seed` and
:func:`set_rng` may run in any thread at any moment: a call in progress keeps
drawing from the generator it started with.
"""

from __future__ import annotations

import numpy as np

from . import _kernels

__all__ = ["seed", "set_rng", "get_rng"]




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
    _kernels.set_library_generator(np.random.Generator(np.random.PCG64(n)))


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
    _kernels.set_library_generator(rng)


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
    return _kernels.library_generator()
