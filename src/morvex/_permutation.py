"""Operators for permutation and binary encodings: permutation crossover and mutation, bit-flip
mutation, and decoding of bit strings into real values.

As in :mod:`morvex._core`, each function hands its arguments to its C++ kernel binding, which
normalises and checks them (naming the parameter and the offending value), keys the call's random
stream from its generator and runs the kernel once.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _kernels as _k

__all__ = ["recperm", "mutperm", "mutbin", "decode"]


def recperm(REC_F: str, Chrom: Any, RecOpt: float = 0.7, SUBPOP: int = 1, *,
            rng: np.random.Generator | None = None) -> np.ndarray:
    """Cross consecutive pairs of permutations with the named permutation crossover.

    Parameters
    ----------
    REC_F : str
        Operator name: ``"pmx"`` partially mapped, ``"ox"`` order, ``"cx"``
        cycle, ``"erx"`` edge recombination crossover.
    Chrom : array_like of integers, shape (rows, n)
        Parents, each row a permutation of ``0 .. n-1`` (n >= 2); rows
        ``(0, 1), (2, 3), ...`` of each group are mated. Not modified.
    RecOpt : float, default 0.7
        Probability in [0, 1] that a pair is crossed (otherwise it is copied).
    SUBPOP : int, default 1
        Number of contiguous groups (1 .. rows): group ``g`` holds rows
        ``g*rows//SUBPOP`` to ``(g+1)*rows//SUBPOP - 1``. Pairs never span two
        groups; the last row of an odd-sized group is copied unchanged.
    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    SelCh : ndarray, same shape and dtype as `Chrom`
        Offspring, children ``2i`` and ``2i+1`` in place of their parents;
        every row a permutation of ``0 .. n-1``.

    Raises
    ------
    TypeError
        If `REC_F` is not a str, `Chrom` does not have an integer dtype, or
        `RecOpt` or `SUBPOP` is not a number.
    ValueError
        If `REC_F` is unknown (the message lists the valid names), `Chrom` is
        not 2-D, has no row or fewer than 2 columns, a row is not a permutation
        of ``0 .. n-1`` (the message names the row), `RecOpt` is outside [0, 1]
        or `SUBPOP` outside 1 .. rows.

    Notes
    -----
    With parents ``x`` and ``y`` of length ``n``, and a segment ``[a, b)``
    given by two distinct cut points ``a < b`` drawn uniformly from
    ``0 .. n``:

    * ``pmx`` (Goldberg & Lingle 1985): child 1 takes ``y[a:b]`` in place
      and ``x``'s genes elsewhere; a gene of ``x`` that the segment already
      holds, ``x_j = y_k`` with ``a <= k < b``, is replaced by ``x_k``, again
      until the gene is not in the segment. Child 2 likewise with ``x`` and
      ``y`` exchanged.
    * ``ox`` (Davis 1985): child 1 takes ``x[a:b]`` in place; positions
      ``b, ..., n-1, 0, ..., a-1`` take, in this order, the genes of ``y``
      read from position ``b`` on (wrapping around) that are not in
      ``x[a:b]``. Child 2 likewise with ``x`` and ``y`` exchanged.
    * ``cx`` (Oliver, Smith & Holland 1987, with alternating cycles): the
      positions split into cycles, position ``i`` leading to the position of
      ``y_i`` in ``x``. Child 1 takes the 1st, 3rd, ... cycle (in order of
      their first position) from ``x`` and the others from ``y``; child 2 the
      opposite. Every gene keeps the position it has in one of the parents;
      a pair with one cycle only gives copies of the parents. It draws
      nothing but the pair's coin toss.
    * ``erx`` (Whitley, Starkweather & Fuquay 1989): rows are read as tours
      (the last gene neighbours the first). The edge map lists each gene's
      neighbours in either parent (2 to 4). A child starts with ``x_0`` or
      ``y_0`` (1/2 each) and moves from the current gene to its neighbour
      with the fewest neighbours left, or to a uniformly chosen gene left when
      it has none; a placed gene leaves every list. A tie goes to the gene
      that follows the current one in the child's own parent (``x`` for child
      1, ``y`` for child 2) when it is among the tied, else uniformly to one
      of them. Both children come from the same edge map, with independent
      draws.

    Every operator gives identical parents back unchanged. The int64 kernel
    works on every integer dtype (values are judged in their own dtype, then
    converted).

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> P = np.array([[0, 1, 2, 3, 4, 5, 6, 7],
    ...               [1, 0, 3, 2, 4, 7, 5, 6]])
    >>> ga.recperm("cx", P, 1.0).tolist()       # cycles {0, 1}, {2, 3}, {4}, {5, 6, 7}
    [[0, 1, 3, 2, 4, 7, 5, 6], [1, 0, 2, 3, 4, 5, 6, 7]]
    >>> C = ga.recperm("pmx", P, 1.0, rng=np.random.default_rng(0))
    >>> bool((np.sort(C, axis=1) == np.arange(8)).all())
    True
    """
    return _k.recperm(REC_F, Chrom, RecOpt, SUBPOP, rng)


def mutperm(MUT_F: str, Chrom: Any, pm: float | None = 1.0, *,
            rng: np.random.Generator | None = None) -> np.ndarray:
    """Mutate permutation rows with the named move.

    Parameters
    ----------
    MUT_F : str
        Operator name: ``"swap"``, ``"inversion"``, ``"insertion"`` or
        ``"scramble"``.
    Chrom : array_like of integers, shape (rows, n)
        Population, each row a permutation of ``0 .. n-1`` (n >= 2). Not
        modified.
    pm : float or None, default 1.0
        Probability in [0, 1] that a ROW is mutated (by one move); None means
        the default, 1.0. A single move already changes a permutation as
        much as one mutated gene changes a real-valued row, the effect of the
        per-gene default ``1 / NVAR`` of the real mutations, so every row
        gets one move unless you ask for fewer.
    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy; every row a permutation of ``0 .. n-1``.

    Raises
    ------
    TypeError
        If `MUT_F` is not a str, `Chrom` does not have an integer dtype or
        `pm` is not a number.
    ValueError
        If `MUT_F` is unknown (the message lists the valid names), `Chrom` is
        not 2-D, has no row or fewer than 2 columns, a row is not a permutation
        (the message names the row), or `pm` is outside [0, 1].

    Notes
    -----
    A mutated row draws two distinct positions ``i < j`` uniformly (each of
    the ``n (n - 1) / 2`` pairs alike), then:

    * ``swap``: genes ``i`` and ``j`` exchanged (Syswerda 1991,
      order-based mutation);
    * ``inversion``: the genes ``i .. j`` reversed (Holland 1975);
    * ``insertion``: the gene at ``i`` moved to position ``j``, or the one at
      ``j`` to position ``i`` (1/2 each), the genes between shifting by one
      (Syswerda 1991, position-based mutation);
    * ``scramble``: the genes ``i .. j`` shuffled uniformly (Fisher-Yates;
      Syswerda 1991). The shuffle leaves them in place with probability
      ``1 / (j - i + 1)!``.

    ``swap``, ``inversion`` and ``insertion`` always change a mutated row.
    Rows are independent, so there is no ``SUBPOP``: the mutated rows are
    found by geometric gaps, so the cost grows with the rows mutated.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> P = np.tile(np.arange(6), (3, 1))
    >>> M = ga.mutperm("inversion", P, rng=np.random.default_rng(1))
    >>> bool((np.sort(M, axis=1) == np.arange(6)).all()), bool((M != P).any(axis=1).all())
    (True, True)
    """
    return _k.mutperm(MUT_F, Chrom, pm, rng)


def mutbin(Chrom: Any, pm: float | None = None, *, rng: np.random.Generator | None = None) -> np.ndarray:
    """Bit-flip mutation of a binary population.

    Parameters
    ----------
    Chrom : array_like of bool or integers, shape (rows, NVAR)
        Population of 0-1 genes (bool, uint8 or any integer dtype holding
        only 0 and 1). Not modified.
    pm : float or None, default None
        Probability in [0, 1] that a bit flips; None means ``1 / NVAR`` (one
        flip per row on average).
    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy.

    Raises
    ------
    TypeError
        If `Chrom` has a float or other non-integer dtype, or `pm` is not a
        number.
    ValueError
        If `Chrom` is not 2-D, is empty, holds a value other than 0 and 1
        (the message names row and column), or `pm` is outside [0, 1].

    Notes
    -----
    Each bit ``b`` becomes ``1 - b`` with probability ``pm``, independently
    (Holland 1975). The kernel jumps from one flipped bit to the next by
    geometric gaps, so the cost grows with the flips made, not with the
    population size.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> B = np.zeros((2, 8), dtype=bool)
    >>> ga.mutbin(B, 1.0).astype(int).tolist()
    [[1, 1, 1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1, 1, 1]]
    >>> ga.mutbin(B, rng=np.random.default_rng(0)).dtype
    dtype('bool')
    """
    return _k.mutbin(Chrom, pm, rng)


def decode(Chrom: Any, lengths: Any, FieldDR: Any, *, gray: bool = False) -> np.ndarray:
    """Decode plain or Gray-coded bit strings into real values within bounds.

    Parameters
    ----------
    Chrom : array_like of bool or integers, shape (rows, sum(lengths))
        Bit strings, 0 and 1 (bool, uint8 or any integer dtype holding only
        0 and 1). Variable ``j`` takes the next ``lengths[j]`` bits, most
        significant first.
    lengths : int or sequence of int
        Bits per variable, each 1 .. 64; one integer gives every variable
        of `FieldDR` that many bits.
    FieldDR : array_like, shape (2, NVAR)
        Row 0 the lower, row 1 the upper bounds; finite, lower <= upper.
    gray : bool, default False
        Read every field as reflected binary Gray code.

    Returns
    -------
    Phen : ndarray of float64, shape (rows, NVAR)
        The decoded values, each within its bounds.

    Raises
    ------
    TypeError
        If `Chrom` or `lengths` has a non-integer dtype, or `gray` is not a
        bool.
    ValueError
        If a length is outside 1 .. 64, `FieldDR` is malformed or does not
        have one column per length, `Chrom` does not have ``sum(lengths)``
        columns or holds a value other than 0 and 1.

    Notes
    -----
    Field ``j`` of ``L = lengths[j]`` bits ``b_0 .. b_{L-1}`` has the value
    ``v = sum_i b_i 2^(L-1-i)``; in Gray code the bits are first converted:
    ``b_0 = g_0`` and ``b_i = b_{i-1} XOR g_i`` (Gray 1953; for genetic
    algorithms, Caruana & Schaffer 1988). Then

        x_j = lower_j + t (upper_j - lower_j),    t = v / (2^L - 1)

    so all zeros give ``lower_j`` and all ones ``upper_j`` exactly, and the
    ``2^L`` values are evenly spaced. ``t`` is computed in float64 (exact
    for ``L <= 53``; above, ``v`` and ``2^L - 1`` are rounded to the nearest
    double); ``x_j`` is non-decreasing in ``v`` and never leaves the bounds.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> B = np.array([[0, 0, 0, 1, 1, 1],
    ...               [1, 1, 1, 0, 1, 1]])
    >>> ga.decode(B, 3, [[0, -1], [7, 1]]).tolist()
    [[0.0, 1.0], [7.0, -0.14285714285714285]]
    >>> ga.decode(B, [3, 3], [[0, -1], [7, 1]], gray=True).tolist()
    [[0.0, 0.4285714285714286], [5.0, -0.4285714285714286]]
    """
    return _k.decode(Chrom, lengths, FieldDR, gray)
