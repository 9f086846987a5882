"""The evolutionary operators: population creation, crossover, mutation, ranking, selection.

Each operator hands its arguments to its C++ kernel binding, which brings every
argument into the one form the kernel reads (C-contiguous, aligned arrays of
the dtype it works in; plain C numbers), checks every value, naming the
parameter and the offending value, keys the call's random stream from its
generator and runs the kernel once. A call draws from `rng` when given, else
from the library-wide generator (:func:`morvex.seed`, :func:`morvex.set_rng`).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _checks as ck
from . import _kernels as _k

__all__ = ["crtfld", "crtrp", "crtip", "recombin", "mutbga", "mutgau", "mutint", "ranking", "selecting"]

# --------------------------------------------------------------------------- creation


def crtfld(ranges: Any, borders: Any = None, varTypes: Any = None) -> np.ndarray:
    """Build a field descriptor (FieldDR) from variable ranges and their borders.

    Parameters
    ----------
    ranges : array_like, shape (2, NVAR)
        Row 0 the lower, row 1 the upper end of each variable's range;
        finite, lower <= upper.
    borders : array_like, shape (2, NVAR), optional
        1 where the matching end of `ranges` belongs to the domain, 0 where
        it does not. None: both ends belong to every domain.
    varTypes : array_like, shape (NVAR,), optional
        0 for a real-valued variable, 1 for an integer-valued one. None: all
        real-valued.

    Returns
    -------
    FieldDR : ndarray of float64, shape (2, NVAR)
        Bounds that every operator of the library treats as inclusive: an
        excluded end of a real variable moves to the next double inside the
        range; an integer variable gets ``ceil(lower)`` and ``floor(upper)``,
        moved one further inside when that end is an excluded integer.

    Raises
    ------
    TypeError
        If an argument is not numeric.
    ValueError
        If a shape does not match, `ranges` is not finite or not ordered, a
        border or type is neither 0 nor 1, or a domain ends up empty.

    Notes
    -----
    The population operators draw from ``[lower, upper)`` (``crtrp``) or
    ``ceil(lower) .. floor(upper)`` (``crtip``) and the mutations clip to
    ``[lower, upper]``, so a descriptor from this function keeps every
    individual inside the open or closed domain it describes.

    Examples
    --------
    >>> import morvex as ga
    >>> ga.crtfld([[0, 1], [1, 5]], [[0, 1], [1, 0]], [1, 1]).tolist()
    [[1.0, 1.0], [1.0, 4.0]]
    """
    r = ck.as_f64(ranges, "ranges")
    if r.ndim != 2 or r.shape[0] != 2 or r.shape[1] == 0:
        raise ValueError(f"ranges must be a 2 x NVAR array (lower ends, upper ends), got shape {r.shape}")
    nvar = r.shape[1]
    if not np.isfinite(r).all():
        j = int(np.flatnonzero(~np.isfinite(r).all(axis=0))[0])
        raise ValueError(f"ranges must be finite, got [{r[0, j]}, {r[1, j]}] in column {j}")
    if (r[0] > r[1]).any():
        j = int(np.flatnonzero(r[0] > r[1])[0])
        raise ValueError(f"ranges lower end above upper end in column {j}: {r[0, j]} > {r[1, j]}")

    def flags(x, name, shape):
        if x is None:
            return np.ones(shape, dtype=bool) if name == "borders" else np.zeros(shape, dtype=bool)
        a = ck.as_f64(x, name)
        if a.shape != shape:
            raise ValueError(f"{name} must have shape {shape}, got {a.shape}")
        bad = (a != 0) & (a != 1)
        if bad.any():
            raise ValueError(f"{name} must hold 0 or 1, got {a[bad][0]}")
        return a == 1

    inside = flags(borders, "borders", (2, nvar))
    integer = flags(varTypes, "varTypes", (nvar,))
    lower, upper = r[0].copy(), r[1].copy()
    real = ~integer
    lower[real & ~inside[0]] = np.nextafter(lower[real & ~inside[0]], np.inf)
    upper[real & ~inside[1]] = np.nextafter(upper[real & ~inside[1]], -np.inf)
    ilo, ihi = np.ceil(r[0]), np.floor(r[1])
    ilo += integer & ~inside[0] & (ilo == r[0])
    ihi -= integer & ~inside[1] & (ihi == r[1])
    lower[integer], upper[integer] = ilo[integer], ihi[integer]
    empty = lower > upper
    if empty.any():
        j = int(np.flatnonzero(empty)[0])
        raise ValueError(f"the domain of column {j} is empty: range [{r[0, j]}, {r[1, j]}] with borders "
                         f"{int(inside[0, j])}, {int(inside[1, j])}" + (" for an integer variable" if integer[j] else ""))
    return np.vstack([lower, upper])


def crtrp(Nind: int, FieldDR: Any, *, rng: np.random.Generator | None = None) -> np.ndarray:
    """Create a real-valued population uniformly inside the bounds.

    Parameters
    ----------
    Nind : int
        Number of individuals (rows), at least 1.
    FieldDR : array_like, shape (2, NVAR)
        Row 0 the lower bounds, row 1 the upper bounds of the variables;
        finite, lower <= upper.

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    Chrom : ndarray of float64, shape (Nind, NVAR)
        Gene ``j`` uniform in ``[lower_j, upper_j)``; a column with
        ``lower_j == upper_j`` holds ``lower_j``.

    Raises
    ------
    TypeError
        If `Nind` is not an integer or `FieldDR` is not numeric.
    ValueError
        If `Nind` is below 1 or `FieldDR` is not a 2 x NVAR matrix of finite,
        ordered bounds.

    Notes
    -----
    ``x_ij = lower_j + u_ij (upper_j - lower_j)`` with ``u_ij`` uniform in
    [0, 1) (53 random bits per gene).

    Examples
    --------
    >>> import morvex as ga
    >>> ga.seed(1)
    >>> ga.crtrp(4, [[-1, 0], [1, 10]]).shape
    (4, 2)
    """
    return _k.crtrp(Nind, FieldDR, rng)


def crtip(Nind: int, FieldDR: Any, *, rng: np.random.Generator | None = None) -> np.ndarray:
    """Create an integer-valued population uniformly inside the bounds.

    Parameters
    ----------
    Nind : int
        Number of individuals (rows), at least 1.
    FieldDR : array_like, shape (2, NVAR)
        Row 0 the lower bounds, row 1 the upper bounds; every column must hold
        at least one integer.

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    Chrom : ndarray of int64, shape (Nind, NVAR)
        Gene ``j`` uniform over the integers ``ceil(lower_j) .. floor(upper_j)``
        inclusive.

    Raises
    ------
    TypeError
        If `Nind` is not an integer or `FieldDR` is not numeric.
    ValueError
        If `Nind` is below 1, `FieldDR` is malformed, or a column holds no
        integer.

    Notes
    -----
    Each gene is drawn without modulo bias (Lemire's bounded integers).

    Examples
    --------
    >>> import morvex as ga
    >>> ga.seed(1)
    >>> c = ga.crtip(5, [[0, -3], [1, 3]])
    >>> bool(((c >= [0, -3]) & (c <= [1, 3])).all())
    True
    """
    return _k.crtip(Nind, FieldDR, rng)


# --------------------------------------------------------------------------- crossover

def recombin(REC_F: str, Chrom: Any, RecOpt: float = 0.7, SUBPOP: int = 1, *,
             d: float = 0.25, eta: float = 15.0, alpha: float = 0.5,
             rng: np.random.Generator | None = None) -> np.ndarray:
    """Cross consecutive pairs of rows with the named crossover operator.

    Parameters
    ----------
    REC_F : str
        Operator name: ``"xovsp"`` single-point, ``"xovdp"`` two-point,
        ``"xovud"`` uniform, ``"xovsh"`` shuffle, ``"recdis"`` discrete,
        ``"recint"`` intermediate, ``"reclin"`` line, ``"recsbx"`` simulated
        binary crossover, ``"recblx"`` BLX-alpha.
    Chrom : array_like, shape (rows, NVAR)
        Parents; rows ``(0, 1), (2, 3), ...`` of each group are mated.
    RecOpt : float, default 0.7
        Probability in [0, 1] that a pair is crossed (otherwise it is copied).
    SUBPOP : int, default 1
        Number of contiguous groups (1 .. rows); pairs never span two groups
        and the last row of an odd-sized group is copied unchanged.
    d : float, default 0.25
        Extension of ``recint`` / ``reclin`` beyond the parents (>= 0).
    eta : float, default 15
        Distribution index of ``recsbx`` (> 0; larger keeps children closer to
        their parents).
    alpha : float, default 0.5
        Extension of ``recblx`` (>= 0).

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    SelCh : ndarray, same shape and dtype as `Chrom`
        Offspring, child ``2i`` and ``2i+1`` in place of their parents.
        Integer input stays integer (arithmetic crossovers round).

    Raises
    ------
    TypeError
        If `REC_F` is not a str or `Chrom` is not numeric.
    ValueError
        If `REC_F` is unknown (the message lists the valid names), `Chrom` is
        not 2-D, `RecOpt` is outside [0, 1] or `SUBPOP` outside 1 .. rows.

    Notes
    -----
    With parents ``x`` and ``y``:

    * ``xovsp``: cut point ``c`` uniform in 1 .. NVAR-1, genes ``j >= c``
      exchanged (Holland 1975).
    * ``xovdp``: genes in ``[c1, c2)`` exchanged, ``c1 <= c2`` two sorted
      uniform points in 0 .. NVAR (De Jong 1975).
    * ``xovud``: each gene exchanged with probability 1/2 (Syswerda 1989).
    * ``xovsh``: single-point crossover on randomly permuted columns,
      permutation undone afterwards (Eshelman, Caruana & Schaffer 1989).
    * ``recdis``: each child gene taken from ``x`` or ``y`` with probability
      1/2, independently for both children (Mühlenbein & Schlierkamp-Voosen
      1993).
    * ``recint``: ``z_j = x_j + a_j (y_j - x_j)``, ``a_j`` uniform in
      ``[-d, 1 + d]`` per gene; ``reclin`` draws one ``a`` per child
      (Mühlenbein & Schlierkamp-Voosen 1993).
    * ``recsbx``: ``z = ((1 +- b) x + (1 -+ b) y) / 2`` with
      ``b = (2u)^(1/(eta+1))`` for ``u <= 1/2`` and
      ``(2 (1-u))^(-1/(eta+1))`` otherwise, each gene crossed with
      probability 1/2 (Deb & Agrawal 1995). Children are not clipped; the
      mutation that follows brings them back inside the bounds.
    * ``recblx``: ``z_j`` uniform in ``[min - alpha I, max + alpha I]``,
      ``I = |x_j - y_j|`` (Eshelman & Schaffer 1993).

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(3)
    >>> P = np.arange(12.0).reshape(4, 3)
    >>> C = ga.recombin("xovsp", P, 1.0)
    >>> bool((np.sort(C, axis=0) == np.sort(P, axis=0)).all())
    True
    """
    return _k.recombin(REC_F, Chrom, RecOpt, SUBPOP, d, eta, alpha, rng)


# --------------------------------------------------------------------------- mutation


def mutbga(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           scale: float = 0.1, precision: int = 16, rng: np.random.Generator | None = None) -> np.ndarray:
    """Breeder-GA mutation of a real-valued population.

    Parameters
    ----------
    Chrom : array_like, shape (rows, NVAR)
        Population; not modified.
    FieldDR : array_like, shape (2, NVAR)
        Lower and upper bounds.
    pm : float or None, default None
        Probability in [0, 1] that a gene mutates; None means ``1 / NVAR``.
    scale : float, default 0.1
        Mutation range as a fraction of each variable's domain (> 0).
    precision : int, default 16
        Number of terms ``k`` of the step sum (1 .. 52).

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy, every gene inside ``[lower, upper]`` (integer dtypes are
        rounded and kept inside ``[ceil(lower), floor(upper)]``).

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `Chrom` is empty or holds NaN or infinity, `FieldDR` does not match `Chrom`,
        bounds are not finite or not ordered, or `pm` is outside [0, 1].

    Notes
    -----
    A mutated gene becomes ``x +- r_j delta`` with the sign chosen with
    probability 1/2, ``r_j = scale (upper_j - lower_j)`` and
    ``delta = sum_{i=0}^{k-1} a_i 2^-i``, each ``a_i`` 1 with probability
    ``1/k``, so small steps are far more frequent than large ones
    (Mühlenbein & Schlierkamp-Voosen 1993); all ``a_i`` are 0 with
    probability ``(1 - 1/k)^k`` (36 % for k = 16), which leaves that gene as
    it is. The result is clipped to the bounds.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(0)
    >>> FieldDR = np.array([[0.0] * 5, [1.0] * 5])
    >>> M = ga.mutbga(ga.crtrp(10, FieldDR), FieldDR, 0.5)
    >>> bool(((M >= 0) & (M <= 1)).all())
    True
    """
    return _k.mutbga(Chrom, FieldDR, pm, scale, precision, rng)


def mutgau(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           sigma: float = 0.1, rng: np.random.Generator | None = None) -> np.ndarray:
    """Gaussian mutation scaled to each variable's range.

    Parameters
    ----------
    Chrom : array_like, shape (rows, NVAR)
        Population; not modified.
    FieldDR : array_like, shape (2, NVAR)
        Lower and upper bounds.
    pm : float or None, default None
        Probability in [0, 1] that a gene mutates; None means ``1 / NVAR``.
    sigma : float, default 0.1
        Standard deviation as a fraction of each variable's domain (> 0).

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy, every gene inside the bounds.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `Chrom` is empty or holds NaN or infinity, `FieldDR` does not match `Chrom`,
        bounds are not finite or not ordered, or `pm` is outside [0, 1].

    Notes
    -----
    A mutated gene becomes ``x + sigma (upper_j - lower_j) N(0, 1)``, clipped
    to the bounds (Schwefel 1981; the fixed-sigma form of Bäck & Schwefel
    1993).

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(0)
    >>> FieldDR = np.array([[-5.0] * 3, [5.0] * 3])
    >>> ga.mutgau(np.zeros((4, 3)), FieldDR, 1.0).shape
    (4, 3)
    """
    return _k.mutgau(Chrom, FieldDR, pm, sigma, rng)


def mutint(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           scale: float = 0.1, precision: int = 16, rng: np.random.Generator | None = None) -> np.ndarray:
    """Integer mutation: breeder-GA steps of whole units.

    Parameters
    ----------
    Chrom : array_like, shape (rows, NVAR)
        Population; not modified. Non-integer values are rounded first.
    FieldDR : array_like, shape (2, NVAR)
        Lower and upper bounds; every column must hold an integer.
    pm : float or None, default None
        Probability in [0, 1] that a gene mutates; None means ``1 / NVAR``.
    scale : float, default 0.1
        Step range as a fraction of each variable's domain (> 0).
    precision : int, default 16
        Number of terms of the step sum (1 .. 52).

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy holding integer values inside
        ``[ceil(lower), floor(upper)]`` (a float input stays float).

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `Chrom` is empty or holds NaN or infinity, `FieldDR` does not match `Chrom`, a
        column holds no integer, or `pm` is outside [0, 1].

    Notes
    -----
    A mutated gene moves by ``+- (1 + floor(r_j delta))`` with ``r_j`` and
    ``delta`` as in :func:`mutbga`, so it always changes unless it sits at a
    bound, and unit steps are the most frequent.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(0)
    >>> FieldDR = np.array([[0] * 4, [9] * 4])
    >>> M = ga.mutint(ga.crtip(6, FieldDR), FieldDR, 0.5)
    >>> M.dtype, bool(((M >= 0) & (M <= 9)).all())
    (dtype('int64'), True)
    """
    return _k.mutint(Chrom, FieldDR, pm, scale, precision, rng)


# --------------------------------------------------------------------------- ranking


def ranking(ObjV: Any, LegV: Any = None, RFun: float | None = None, SUBPOP: int = 1, *, CV: Any = None,
            rule: str = "feasibility", eps: float = 0.0, pf: float | None = None,
            rng: np.random.Generator | None = None) -> np.ndarray:
    """Linear-ranking fitness, smaller objective values fitter, optionally by amount of violation.

    Parameters
    ----------
    ObjV : array_like, shape (rows, 1) or (rows,)
        Objective values (the library minimises).
    LegV : array_like, shape (rows, 1) or (rows,), optional
        Feasibility: 0 infeasible, any other value feasible. None: all feasible.
    RFun : float or None, default None
        Selective pressure ``SP`` in [1, 2]; None means 2.
    SUBPOP : int, default 1
        Number of contiguous groups ranked separately (1 .. rows).
    CV : array_like, shape (rows, 1) or (rows,), optional
        Total constraint violation of each row: finite, >= 0, 0 meaning feasible.
    rule : {"feasibility", "epsilon", "stochastic"}, default "feasibility"
        How rows with a violation rank (see Notes); "epsilon" and "stochastic" need `CV`.
    eps : float, default 0
        Violation level of ``rule="epsilon"``: rows violating by at most `eps` count as feasible.
    pf : float, optional
        Probability of comparing by value in ``rule="stochastic"`` (default 0.45).
    rng : numpy.random.Generator, optional
        Source of the draws of ``rule="stochastic"``; None: the library generator.

    Returns
    -------
    FitnV : ndarray of float64, shape (rows, 1)
        Fitness, larger is fitter.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `ObjV` is not a column, `LegV` or `CV` has other rows than `ObjV`,
        `CV` holds a negative, NaN or infinite value, `RFun` is outside
        [1, 2], `SUBPOP` outside 1 .. rows, `rule` is unknown, or an option
        is given to a rule that does not take it.

    Notes
    -----
    Within a group of ``n`` rows sorted from worst (position ``k = 0``) to
    best (``k = n - 1``) the fitness is

    ``F(k) = 2 - SP + 2 (SP - 1) k / (n - 1)``

    (``F = 1`` when ``n = 1``), so the mean fitness is 1 and the best row
    expects ``SP`` copies under proportional selection (Baker 1985).
    Infeasible rows rank below every feasible row; NaN objective values rank
    below everything; rows with equal values (and equal feasibility) share
    the mean of their fitness values.

    With `CV`, the order follows Deb's feasibility rules (Deb 2000): feasible
    rows (``CV == 0`` and accepted by `LegV`) rank above every infeasible row
    and among themselves by value; infeasible rows rank by violation, ties by
    value, and rows that `LegV` rejects below those it accepts. Without `CV`
    the ranking is the one above, exactly. ``rule="epsilon"`` is the same
    with rows of ``CV <= eps`` counted feasible (the epsilon-constrained
    method, Takahama & Sakai 2005). ``rule="stochastic"`` is stochastic
    ranking (Runarsson & Yao 2000): at most ``n`` bubble-sort sweeps over
    adjacent pairs, each pair compared by value when both are feasible or
    with probability `pf`, else by violation; a sweep without swaps ends
    them. Its positions are the ranks (no ties but among NaN values).

    Examples
    --------
    >>> import morvex as ga
    >>> ga.ranking([[3.0], [1.0], [2.0]]).ravel().tolist()
    [0.0, 2.0, 1.0]
    >>> ga.ranking([[3.0], [1.0], [2.0]], CV=[0.0, 0.5, 0.0]).ravel().tolist()
    [1.0, 0.0, 2.0]
    """
    return _k.ranking(ObjV, LegV, RFun, SUBPOP, CV=CV, rule=rule, eps=eps, pf=pf, rng=rng)


# --------------------------------------------------------------------------- selection


def selecting(SEL_F: str, Chrom: Any, FitnV: Any, GGAP: float = 1.0, SUBPOP: int = 1,
              ObjV: Any = None, LegV: Any = None, *, tour_size: int = 2,
              rng: np.random.Generator | None = None):
    """Select rows of a population by fitness, group by group.

    Parameters
    ----------
    SEL_F : str
        Operator name: ``"rws"`` roulette wheel, ``"sus"`` stochastic
        universal sampling, ``"tour"`` tournament, ``"etour"`` elitist
        tournament.
    Chrom : array_like, shape (rows, NVAR)
        Population.
    FitnV : array_like, shape (rows, 1) or (rows,)
        Fitness, larger is fitter; no NaN; finite and non-negative for
        ``rws`` and ``sus``.
    GGAP : float, default 1.0
        Generation gap: ``round(GGAP * rows)`` rows are selected in all
        (>= 0).
    SUBPOP : int, default 1
        Number of contiguous groups (1 .. rows). The selected rows are shared
        out over the groups in proportion to their sizes and each group
        selects from its own rows only.
    ObjV, LegV : array_like, optional
        Columns aligned with `Chrom`; their selected rows are returned too.
    tour_size : int, default 2
        Tournament size of ``tour`` and ``etour`` (>= 1).

    rng : numpy.random.Generator, optional
        Generator to draw from; None means the library-wide one
        (:func:`morvex.seed`, :func:`morvex.set_rng`).

    Returns
    -------
    Chrom : ndarray
        Selected rows, in random order within each group, groups in order.
    ObjV, LegV : ndarray or None
        The same rows of `ObjV` and `LegV` (None when not given).

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `SEL_F` is unknown (the message lists the valid names), row counts
        differ, `FitnV` holds NaN (or, for ``rws``/``sus``, negative or
        infinite values), `GGAP` is negative or `SUBPOP` outside 1 .. rows.

    Notes
    -----
    Group ``g`` of ``G`` groups over ``R`` rows holds rows
    ``[g R // G, (g + 1) R // G)`` and selects
    ``round(N e_g / R) - round(N e_{g-1} / R)`` rows, ``e_g`` its end row and
    ``N = round(GGAP R)``.

    * ``rws``: each pick is row ``i`` with probability ``f_i / sum f``
      (Goldberg 1989).
    * ``sus``: ``N`` equally spaced pointers with one random offset over the
      same wheel, so row ``i`` is picked ``floor`` or ``ceil`` of its expected
      ``N f_i / sum f`` times (Baker 1987).
    * ``tour``: each pick is the fittest of ``tour_size`` rows drawn with
      replacement (Goldberg & Deb 1991).
    * ``etour``: as ``tour``, but the group's fittest row is always among
      the picks.

    A group whose fitness sums to 0 selects uniformly.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(0)
    >>> Chrom = np.arange(8.0).reshape(4, 2)
    >>> S, O, L = ga.selecting("sus", Chrom, [[1], [1], [1], [1]], 1.0)
    >>> sorted(S[:, 0].tolist()), O, L
    ([0.0, 2.0, 4.0, 6.0], None, None)
    """
    return _k.selecting(SEL_F, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV, tour_size, rng)
