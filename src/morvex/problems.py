"""Test problems for the permutation encoding: the travelling salesman problem with a 2-opt local search.

``obj, ls = morvex.problems.tsp(dist)`` gives the objective (closed-tour length) and the local search
to hand to :func:`morvex.minimize` with ``encoding=morvex.Permutation(n)`` and ``local_search=ls``.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _kernels
from ._parallel import _describe

__all__ = ["TSP", "TourLength", "TwoOpt", "tsp", "tsp_from_coords"]


def _check_tours(dist, tour, name):
    """A tour or a batch of tours as int64 rows; a ValueError naming `name` unless each is a permutation."""
    n = dist.shape[0]
    arr = np.asarray(tour)
    if arr.dtype.kind not in "iu":
        if arr.dtype.kind == "f" and np.isfinite(arr).all() and (arr == np.rint(arr)).all():
            arr = arr.astype(np.int64)
        else:
            raise TypeError(f"{name} must be integers (a permutation of 0 .. {n - 1}), got {_describe(tour)}")
    if arr.ndim not in (1, 2) or arr.shape[-1] != n:
        raise ValueError(f"{name} must be a tour of {n} cities (or a 2-D batch of them), got shape {arr.shape}")
    rows = arr.reshape(-1, n).astype(np.int64, copy=False)
    bad = (np.sort(rows, axis=1) != np.arange(n)).any(axis=1)
    if bad.any():
        raise ValueError(f"{name} must be a permutation of 0 .. {n - 1}, got {_describe(rows[int(np.argmax(bad))].tolist())}")
    return arr.astype(np.int64, copy=False)


class TourLength:
    """Closed-tour length ``sum_i dist[t_i, t_(i+1 mod n)]`` of one tour (a float) or of each row of a 2-D batch."""

    def __init__(self, dist):
        self.dist = dist

    def __call__(self, tour):
        t = _check_tours(self.dist, tour, "tour")
        lengths = self.dist[t, np.roll(t, -1, axis=-1)].sum(axis=-1)
        return float(lengths) if t.ndim == 1 else lengths

    def __repr__(self):
        return f"TourLength(<{self.dist.shape[0]} cities>)"


class TwoOpt:
    """2-opt local search: ``ls(tour) -> (improved tour, its length)``.

    Each pass evaluates the length change of every move in turn, O(n^2) per pass (reversing
    ``t[i+1 .. j]`` replaces edges ``(t_i, t_i+1)`` and ``(t_j, t_j+1)`` by ``(t_i, t_j)`` and
    ``(t_i+1, t_j+1)``), and applies each move that shortens the tour at once (first
    improvement), until a pass finds none (Croes 1958). The tour never gets longer; the caller's
    array is not changed. A C++ kernel.
    """

    def __init__(self, dist):
        self.dist = dist

    def __call__(self, tour):
        t = _check_tours(self.dist, tour, "tour")
        if t.ndim != 1:
            raise ValueError(f"tour must be one tour (1-D), got shape {t.shape}")
        return _kernels.two_opt(self.dist, t)

    def __repr__(self):
        return f"TwoOpt(<{self.dist.shape[0]} cities>)"


class TSP(NamedTuple):
    """A travelling salesman instance: unpacks as ``(objective, local_search)``."""

    objective: TourLength
    local_search: TwoOpt

    @property
    def dist(self):
        """The distance matrix (a read-only copy of the one given)."""
        return self.objective.dist


def tsp(dist):
    """A travelling salesman problem over a distance matrix.

    Parameters
    ----------
    dist : array_like, shape (n, n)
        Distances between ``n >= 2`` cities: finite, non-negative reals, symmetric (the 2-opt
        moves reverse parts of the tour). Copied.

    Returns
    -------
    TSP
        A pair ``(objective, local_search)``: ``objective(tour)`` is the length of the closed
        tour (a float), or one length per row of a 2-D batch (for ``vectorized=True``);
        ``local_search(tour)`` is a 2-opt descent returning ``(tour, length)``.

    Raises
    ------
    TypeError
        If `dist` is not numeric.
    ValueError
        If `dist` is not square, has fewer than 2 cities, holds a non-finite or negative value, or
        is not symmetric.

    Examples
    --------
    >>> import numpy as np, morvex
    >>> xy = np.array([[0, 0], [1, 0], [1, 1], [0, 1]])
    >>> obj, ls = morvex.problems.tsp(np.hypot(*(xy[:, None] - xy[None, :]).T))
    >>> obj(np.array([0, 2, 1, 3])) > obj(np.array([0, 1, 2, 3]))
    True
    >>> tour, length = ls(np.array([0, 2, 1, 3]))
    >>> round(length, 6)
    4.0
    """
    try:
        d = np.array(dist)
    except (TypeError, ValueError):
        raise TypeError(f"dist must be a square matrix of real numbers, got {_describe(dist)}") from None
    if d.dtype.kind not in "biuf":
        raise TypeError(f"dist must hold real numbers, got dtype {d.dtype}")
    if d.ndim != 2 or d.shape[0] != d.shape[1]:
        raise ValueError(f"dist must be a square matrix, got shape {d.shape}")
    if d.shape[0] < 2:
        raise ValueError(f"dist must hold at least 2 cities, got {d.shape[0]}")
    d = np.ascontiguousarray(d, dtype=np.float64)
    if not np.isfinite(d).all():
        raise ValueError("dist must hold finite values")
    if (d < 0).any():
        r, c = np.argwhere(d < 0)[0]
        raise ValueError(f"dist must be non-negative, got dist[{r}, {c}] = {d[r, c]!r}")
    if not np.allclose(d, d.T, rtol=1e-12, atol=0.0):
        r, c = np.argwhere(~np.isclose(d, d.T, rtol=1e-12, atol=0.0))[0]
        raise ValueError(f"dist must be symmetric, got dist[{r}, {c}] = {d[r, c]!r} and dist[{c}, {r}] = {d[c, r]!r}")
    d.flags.writeable = False
    return TSP(TourLength(d), TwoOpt(d))


def tsp_from_coords(xy):
    """A Euclidean travelling salesman problem: :func:`tsp` of the distances between the points `xy`.

    Parameters
    ----------
    xy : array_like, shape (n, dim)
        City coordinates, finite reals, ``n >= 2``.

    Examples
    --------
    >>> import morvex
    >>> obj, ls = morvex.problems.tsp_from_coords([[0, 0], [3, 0], [3, 4]])
    >>> obj([0, 1, 2])
    12.0
    """
    try:
        p = np.asarray(xy)
    except (TypeError, ValueError):
        raise TypeError(f"xy must be an (n, dim) array of coordinates, got {_describe(xy)}") from None
    if p.dtype.kind not in "biuf":
        raise TypeError(f"xy must hold real numbers, got dtype {p.dtype}")
    if p.ndim != 2 or p.shape[1] < 1:
        raise ValueError(f"xy must be an (n, dim) array of coordinates, got shape {p.shape}")
    if p.shape[0] < 2:
        raise ValueError(f"xy must hold at least 2 cities, got {p.shape[0]}")
    p = p.astype(np.float64)
    if not np.isfinite(p).all():
        raise ValueError("xy must hold finite coordinates")
    return tsp(np.sqrt(((p[:, None, :] - p[None, :, :]) ** 2).sum(axis=-1)))
