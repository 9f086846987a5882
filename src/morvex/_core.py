"""The evolutionary operators: population creation, crossover, mutation, ranking, selection."""

from __future__ import annotations

from typing import Any

import numpy as np

from . import _checks as ck
from ._random import _state

__all__ = ["crtrp", "crtip", "recombin", "mutbga", "mutgau", "mutint", "ranking", "selecting"]

_F64 = np.dtype(np.float64)
_I64 = np.dtype(np.int64)


def _group_edges(rows: int, subpop: int) -> list[int]:
    # Group g holds rows [g*R//S, (g+1)*R//S): sizes differ by at most one.
    return [g * rows // subpop for g in range(subpop + 1)]


def _int_bounds(FieldDR: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    lo = np.ceil(FieldDR[0])
    hi = np.floor(FieldDR[1])
    bad = lo > hi
    if bad.any():
        j = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"FieldDR column {j} holds no integer: [{FieldDR[0, j]}, {FieldDR[1, j]}]"
        )
    return lo, hi


def _restore_dtype(values: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """Cast float64 results back to the caller's dtype (integer kinds are rounded)."""
    if dtype is _F64:
        return values
    kind = dtype.kind
    if kind == "f":
        return values.astype(dtype)
    values = np.rint(values)
    if kind == "b":
        return values != 0
    info = np.iinfo(dtype)
    return np.clip(values, info.min, info.max).astype(dtype)


# --------------------------------------------------------------------------- creation


def crtrp(Nind: int, FieldDR: Any) -> np.ndarray:
    """Create a real-valued population uniformly inside the bounds.

    Parameters
    ----------
    Nind : int
        Number of individuals (rows), at least 1.
    FieldDR : array_like, shape (2, NVAR)
        Row 0 the lower bounds, row 1 the upper bounds of the variables;
        finite, lower <= upper.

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
    n = ck.count(Nind, "Nind")
    fd = ck.bounds(FieldDR)
    lower = fd[0]
    width = fd[1] - lower
    with _state.lock:
        u = _state.rng.random((n, fd.shape[1]))
    out = lower + u * width
    # lower + u*width can round up to upper itself; keep the interval half-open.
    np.minimum(out, np.where(width > 0, np.nextafter(fd[1], -np.inf), lower), out=out)
    return out


def crtip(Nind: int, FieldDR: Any) -> np.ndarray:
    """Create an integer-valued population uniformly inside the bounds.

    Parameters
    ----------
    Nind : int
        Number of individuals (rows), at least 1.
    FieldDR : array_like, shape (2, NVAR)
        Row 0 the lower bounds, row 1 the upper bounds; every column must hold
        at least one integer.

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
    n = ck.count(Nind, "Nind")
    fd = ck.bounds(FieldDR)
    lo, hi = _int_bounds(fd)
    with _state.lock:
        out = _state.rng.integers(lo.astype(np.int64), hi.astype(np.int64), size=(n, fd.shape[1]),
                                  dtype=np.int64, endpoint=True)
    return out


# --------------------------------------------------------------------------- crossover


def _xovsp(rng, p1, p2, opt):
    m, n = p1.shape
    if n < 2:
        return p1.copy(), p2.copy()
    cut = rng.integers(1, n, size=(m, 1))
    swap = np.arange(n) >= cut
    return np.where(swap, p2, p1), np.where(swap, p1, p2)


def _xovdp(rng, p1, p2, opt):
    m, n = p1.shape
    if n < 2:
        return p1.copy(), p2.copy()
    a = rng.integers(0, n + 1, size=(m, 1))
    b = rng.integers(0, n + 1, size=(m, 1))
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    j = np.arange(n)
    swap = (j >= lo) & (j < hi)
    return np.where(swap, p2, p1), np.where(swap, p1, p2)


def _xovud(rng, p1, p2, opt):
    swap = rng.random(p1.shape) < 0.5
    return np.where(swap, p2, p1), np.where(swap, p1, p2)


def _xovsh(rng, p1, p2, opt):
    m, n = p1.shape
    if n < 2:
        return p1.copy(), p2.copy()
    # Shuffle the columns, cut once, unshuffle: the genes swapped are a random
    # subset whose size is uniform in 1 .. n-1.
    cut = rng.integers(1, n, size=(m, 1))
    order = np.argsort(rng.random((m, n)), axis=1)
    swap = np.empty((m, n), dtype=bool)
    np.put_along_axis(swap, order, np.arange(n) >= cut, axis=1)
    return np.where(swap, p2, p1), np.where(swap, p1, p2)


def _recdis(rng, p1, p2, opt):
    a = rng.random(p1.shape) < 0.5
    b = rng.random(p1.shape) < 0.5
    return np.where(a, p2, p1), np.where(b, p2, p1)


def _recint(rng, p1, p2, opt):
    d = opt["d"]
    a = rng.uniform(-d, 1 + d, size=p1.shape)
    b = rng.uniform(-d, 1 + d, size=p1.shape)
    diff = p2 - p1
    return p1 + a * diff, p1 + b * diff


def _reclin(rng, p1, p2, opt):
    d = opt["d"]
    m = p1.shape[0]
    a = rng.uniform(-d, 1 + d, size=(m, 1))
    b = rng.uniform(-d, 1 + d, size=(m, 1))
    diff = p2 - p1
    return p1 + a * diff, p1 + b * diff


def _recsbx(rng, p1, p2, opt):
    eta = opt["eta"]
    u = rng.random(p1.shape)
    beta = np.where(u <= 0.5, (2 * u) ** (1 / (eta + 1)), (1 / (2 * (1 - u))) ** (1 / (eta + 1)))
    on = rng.random(p1.shape) < 0.5
    beta = np.where(on, beta, 1.0)
    s = p1 + p2
    d = beta * (p1 - p2)
    return 0.5 * (s + d), 0.5 * (s - d)


def _recblx(rng, p1, p2, opt):
    alpha = opt["alpha"]
    lo = np.minimum(p1, p2)
    span = np.abs(p1 - p2)
    a = rng.random(p1.shape)
    b = rng.random(p1.shape)
    w = (1 + 2 * alpha) * span
    base = lo - alpha * span
    return base + a * w, base + b * w


# name -> (function, arithmetic?).  Arithmetic crossovers compute new values and
# are rounded for integer populations; the others only move genes around.
_RECOMBINERS = {
    "xovsp": (_xovsp, False),
    "xovdp": (_xovdp, False),
    "xovud": (_xovud, False),
    "xovsh": (_xovsh, False),
    "recdis": (_recdis, False),
    "recint": (_recint, True),
    "reclin": (_reclin, True),
    "recsbx": (_recsbx, True),
    "recblx": (_recblx, True),
}


def recombin(REC_F: str, Chrom: Any, RecOpt: float = 0.7, SUBPOP: int = 1, *,
             d: float = 0.25, eta: float = 15.0, alpha: float = 0.5) -> np.ndarray:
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
    fn, arithmetic = ck.name(REC_F, "REC_F", _RECOMBINERS)
    X = ck.matrix(Chrom, "Chrom")
    p = ck.probability(RecOpt, "RecOpt")
    rows = X.shape[0]
    if rows == 0:
        raise ValueError("Chrom must have at least one row, got shape (0, %d)" % X.shape[1])
    S = ck.subpop(SUBPOP, rows)
    opt = {"d": ck.non_negative(d, "d"), "eta": ck.positive(eta, "eta"),
           "alpha": ck.non_negative(alpha, "alpha")}
    edges = _group_edges(rows, S)
    firsts = np.concatenate([np.arange(edges[g], edges[g + 1] - 1, 2) for g in range(S)])
    dtype = X.dtype
    work = np.asarray(X, dtype=_F64) if arithmetic else X
    out = np.array(work, dtype=work.dtype, order="C", copy=True)
    if firsts.size:
        p1 = work[firsts]
        p2 = work[firsts + 1]
        rng = _state.rng
        with _state.lock:
            crossed = rng.random(firsts.size) < p
            c1, c2 = fn(rng, p1, p2, opt)
        keep = ~crossed
        c1[keep] = p1[keep]
        c2[keep] = p2[keep]
        out[firsts] = c1
        out[firsts + 1] = c2
    if arithmetic:
        return _restore_dtype(out, dtype)
    return out


# --------------------------------------------------------------------------- mutation


def _mutation_args(Chrom, FieldDR, pm):
    X = ck.matrix(Chrom, "Chrom")
    fd = ck.bounds(FieldDR, X.shape[1])
    p = 1.0 / X.shape[1] if pm is None else ck.probability(pm, "pm")
    return X, fd, p


def _finish_real(values: np.ndarray, X: np.ndarray, fd: np.ndarray) -> np.ndarray:
    """Clip into the bounds and give integer input its dtype back."""
    if X.dtype.kind in "biu":
        lo, hi = _int_bounds(fd)
        return _restore_dtype(np.clip(np.rint(values), lo, hi), X.dtype)
    np.clip(values, fd[0], fd[1], out=values)
    return _restore_dtype(values, X.dtype)


def mutbga(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           scale: float = 0.1, precision: int = 16) -> np.ndarray:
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
        If `FieldDR` does not match `Chrom`, bounds are not finite or not
        ordered, or `pm` is outside [0, 1].

    Notes
    -----
    A mutated gene becomes ``x +- r_j delta`` with the sign chosen with
    probability 1/2, ``r_j = scale (upper_j - lower_j)`` and
    ``delta = sum_{i=0}^{k-1} a_i 2^-i``, each ``a_i`` 1 with probability
    ``1/k``, so small steps are far more frequent than large ones
    (Mühlenbein & Schlierkamp-Voosen 1993). The result is clipped to the
    bounds.

    Examples
    --------
    >>> import numpy as np, morvex as ga
    >>> ga.seed(0)
    >>> FieldDR = np.array([[0.0] * 5, [1.0] * 5])
    >>> M = ga.mutbga(ga.crtrp(10, FieldDR), FieldDR, 0.5)
    >>> bool(((M >= 0) & (M <= 1)).all())
    True
    """
    X, fd, p = _mutation_args(Chrom, FieldDR, pm)
    s = ck.positive(scale, "scale")
    k = ck.count(precision, "precision")
    if k > 52:
        raise ValueError(f"precision must be between 1 and 52, got {k}")
    out = np.array(X, dtype=_F64, order="C", copy=True)
    rng = _state.rng
    with _state.lock:
        mask = rng.random(out.shape) < p
        m = int(mask.sum())
        alphas = rng.random((m, k)) < 1.0 / k
        sign = np.where(rng.random(m) < 0.5, -1.0, 1.0)
    delta = alphas @ (2.0 ** -np.arange(k))
    r = (s * (fd[1] - fd[0]))[np.nonzero(mask)[1]]
    out[mask] += sign * r * delta
    return _finish_real(out, X, fd)


def mutgau(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           sigma: float = 0.1) -> np.ndarray:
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

    Returns
    -------
    ndarray, same shape and dtype as `Chrom`
        Mutated copy, every gene inside the bounds.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `FieldDR` does not match `Chrom`, bounds are not finite or not
        ordered, or `pm` is outside [0, 1].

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
    X, fd, p = _mutation_args(Chrom, FieldDR, pm)
    sg = ck.positive(sigma, "sigma")
    out = np.array(X, dtype=_F64, order="C", copy=True)
    rng = _state.rng
    with _state.lock:
        mask = rng.random(out.shape) < p
        z = rng.standard_normal(int(mask.sum()))
    r = (sg * (fd[1] - fd[0]))[np.nonzero(mask)[1]]
    out[mask] += r * z
    return _finish_real(out, X, fd)


def mutint(Chrom: Any, FieldDR: Any, pm: float | None = None, *,
           scale: float = 0.1, precision: int = 16) -> np.ndarray:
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
        If `FieldDR` does not match `Chrom`, a column holds no integer, or
        `pm` is outside [0, 1].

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
    X, fd, p = _mutation_args(Chrom, FieldDR, pm)
    s = ck.positive(scale, "scale")
    k = ck.count(precision, "precision")
    if k > 52:
        raise ValueError(f"precision must be between 1 and 52, got {k}")
    lo, hi = _int_bounds(fd)
    out = np.clip(np.rint(np.asarray(X, dtype=_F64)), lo, hi)
    rng = _state.rng
    with _state.lock:
        mask = rng.random(out.shape) < p
        m = int(mask.sum())
        alphas = rng.random((m, k)) < 1.0 / k
        sign = np.where(rng.random(m) < 0.5, -1.0, 1.0)
    delta = alphas @ (2.0 ** -np.arange(k))
    r = (s * (hi - lo))[np.nonzero(mask)[1]]
    out[mask] += sign * (1.0 + np.floor(r * delta))
    np.clip(out, lo, hi, out=out)
    if X.dtype.kind == "f":
        return out.astype(X.dtype, copy=False)
    return _restore_dtype(out, X.dtype)


# --------------------------------------------------------------------------- ranking


def ranking(ObjV: Any, LegV: Any = None, RFun: float | None = None, SUBPOP: int = 1) -> np.ndarray:
    """Linear-ranking fitness, smaller objective values fitter.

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

    Returns
    -------
    FitnV : ndarray of float64, shape (rows, 1)
        Fitness, larger is fitter.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `ObjV` is not a column, `LegV` has other rows than `ObjV`, `RFun`
        is outside [1, 2] or `SUBPOP` outside 1 .. rows.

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

    Examples
    --------
    >>> import morvex as ga
    >>> ga.ranking([[3.0], [1.0], [2.0]]).ravel().tolist()
    [0.0, 2.0, 1.0]
    """
    obj = ck._as_array(ObjV, "ObjV")
    if obj.ndim == 2 and obj.shape[1] == 1 or obj.ndim == 1:
        rows = obj.shape[0]
    else:
        raise ValueError(f"ObjV must be a column (rows x 1), got shape {obj.shape}")
    if rows == 0:
        raise ValueError("ObjV must have at least one row, got shape %s" % (obj.shape,))
    obj = ck.column(obj, "ObjV", rows, "ObjV")
    feasible = np.ones(rows, dtype=bool) if LegV is None else ck.column(LegV, "LegV", rows, "ObjV") != 0
    sp = 2.0 if RFun is None else ck.in_range(RFun, "RFun", 1.0, 2.0)
    S = ck.subpop(SUBPOP, rows, "ObjV")
    edges = _group_edges(rows, S)
    out = np.empty(rows, dtype=_F64)
    nan = np.isnan(obj)
    cat = np.where(nan, 2, np.where(feasible, 0, 1))
    val = np.where(nan, 0.0, obj)
    for g in range(S):
        a, b = edges[g], edges[g + 1]
        n = b - a
        if n == 1:
            out[a] = 1.0
            continue
        c, v = cat[a:b], val[a:b]
        order = np.lexsort((v, c))  # best first
        k = n - 1 - np.arange(n)
        f = 2.0 - sp + 2.0 * (sp - 1.0) * k / (n - 1)
        cs, vs = c[order], v[order]
        start = np.ones(n, dtype=bool)
        start[1:] = (cs[1:] != cs[:-1]) | (vs[1:] != vs[:-1])
        run = np.cumsum(start) - 1
        means = np.bincount(run, weights=f) / np.bincount(run)
        out[a + order] = means[run]
    return out.reshape(rows, 1)


# --------------------------------------------------------------------------- selection


def _check_select_fitness(f: np.ndarray, proportional: bool) -> None:
    if np.isnan(f).any():
        i = int(np.flatnonzero(np.isnan(f))[0])
        raise ValueError(f"FitnV must not hold NaN, got NaN in row {i}")
    if proportional:
        if not np.isfinite(f).all():
            i = int(np.flatnonzero(~np.isfinite(f))[0])
            raise ValueError(f"FitnV must be finite for proportional selection, got {f[i]} in row {i}")
        if (f < 0).any():
            i = int(np.flatnonzero(f < 0)[0])
            raise ValueError(f"FitnV must be non-negative for proportional selection, got {f[i]} in row {i}")


def _rws(rng, f, m, opt):
    total = f.sum()
    if total <= 0:
        return rng.integers(0, f.size, size=m)
    c = np.cumsum(f)
    idx = np.searchsorted(c, rng.random(m) * c[-1], side="right")
    return np.minimum(idx, f.size - 1)


def _sus(rng, f, m, opt):
    total = f.sum()
    if total <= 0:
        return rng.integers(0, f.size, size=m)
    c = np.cumsum(f)
    step = c[-1] / m
    pointers = (rng.random() + np.arange(m)) * step
    idx = np.searchsorted(c, pointers, side="right")
    return rng.permutation(np.minimum(idx, f.size - 1))


def _tour(rng, f, m, opt):
    k = opt["tour_size"]
    cand = rng.integers(0, f.size, size=(m, k))
    win = np.argmax(f[cand], axis=1)
    return cand[np.arange(m), win]


def _etour(rng, f, m, opt):
    if m == 0:
        return np.empty(0, dtype=np.intp)
    best = int(np.argmax(f))
    rest = _tour(rng, f, m - 1, opt)
    return rng.permutation(np.concatenate(([best], rest)))


# name -> (function, proportional?)
_SELECTORS = {
    "rws": (_rws, True),
    "sus": (_sus, True),
    "tour": (_tour, False),
    "etour": (_etour, False),
}


def _aligned(x, name, rows):
    if x is None:
        return None
    a = ck._as_array(x, name)
    if a.ndim not in (1, 2) or a.shape[0] != rows:
        raise ValueError(f"{name} has shape {a.shape}, expected {rows} rows (the rows of Chrom)")
    return a


def selecting(SEL_F: str, Chrom: Any, FitnV: Any, GGAP: float = 1.0, SUBPOP: int = 1,
              ObjV: Any = None, LegV: Any = None, *, tour_size: int = 2):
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
    fn, proportional = ck.name(SEL_F, "SEL_F", _SELECTORS)
    X = ck.matrix(Chrom, "Chrom")
    rows = X.shape[0]
    if rows == 0:
        raise ValueError("Chrom must have at least one row, got shape (0, %d)" % X.shape[1])
    f = ck.column(FitnV, "FitnV", rows, "Chrom")
    gap = ck.non_negative(GGAP, "GGAP")
    S = ck.subpop(SUBPOP, rows)
    k = ck.count(tour_size, "tour_size")
    _check_select_fitness(f, proportional)
    obj = _aligned(ObjV, "ObjV", rows)
    leg = _aligned(LegV, "LegV", rows)
    total = int(np.floor(gap * rows + 0.5))
    edges = _group_edges(rows, S)
    picks = []
    opt = {"tour_size": k}
    rng = _state.rng
    with _state.lock:
        prev = 0
        for g in range(S):
            a, b = edges[g], edges[g + 1]
            cum = (2 * total * b + rows) // (2 * rows)
            m = cum - prev
            prev = cum
            picks.append(a + fn(rng, f[a:b], m, opt))
    idx = np.concatenate(picks).astype(np.intp)
    return (X[idx], None if obj is None else obj[idx], None if leg is None else leg[idx])
