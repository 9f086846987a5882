"""Argument checks shared by every operator.

Each check either returns the argument in the form the kernels take
(C-contiguous float64 or int64, or a plain Python number) or raises a
TypeError / ValueError that names the parameter and the offending value.
The common case, an already well-formed float64 array, takes the shortest
path through each function: the checks run on every operator call of a
generation loop.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

_ndarray = np.ndarray
_F64 = np.dtype(np.float64)
_I64 = np.dtype(np.int64)
_NUMERIC_KINDS = "biuf"


def _as_array(x: Any, name: str) -> np.ndarray:
    if type(x) is _ndarray:
        a = x
    else:
        try:
            a = np.asarray(x)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"{name} must be a numeric array, got {x!r:.80}: {exc}") from None
    if a.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(f"{name} must have a numeric dtype, got dtype {a.dtype}")
    return a


def matrix(x: Any, name: str) -> np.ndarray:
    """`x` as a 2-D numeric array (any numeric dtype, possibly a view of the input)."""
    a = _as_array(x, name)
    if a.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array (one row per individual), got shape {a.shape}")
    return a


def float_matrix(a: np.ndarray) -> np.ndarray:
    """C-contiguous float64 copy-or-view of a numeric matrix (never written to)."""
    if a.dtype is _F64 and a.flags.c_contiguous:
        return a
    return np.ascontiguousarray(a, dtype=_F64)


def column(x: Any, name: str, rows: int, rows_of: str) -> np.ndarray:
    """`x` as a C-contiguous float64 vector of `rows` values.

    Accepts a column (rows x 1) or a flat vector; anything else is an error.
    """
    a = _as_array(x, name)
    shape = a.shape
    if a.ndim == 2:
        if shape[1] != 1:
            raise ValueError(f"{name} must be a column (rows x 1), got shape {shape}")
    elif a.ndim != 1:
        raise ValueError(f"{name} must be a column (rows x 1), got shape {shape}")
    if shape[0] != rows:
        raise ValueError(f"{name} has {shape[0]} rows, expected {rows} (the rows of {rows_of})")
    if a.dtype is _F64 and a.flags.c_contiguous:
        return a.reshape(rows)
    return np.ascontiguousarray(a, dtype=_F64).reshape(rows)


def bounds(x: Any, nvar: int | None = None, name: str = "FieldDR") -> np.ndarray:
    """FieldDR as a C-contiguous float64 2 x NVAR matrix with finite, ordered bounds."""
    a = _as_array(x, name)
    if a.ndim != 2 or a.shape[0] != 2:
        raise ValueError(f"{name} must be a 2 x NVAR array (lower bounds, upper bounds), got shape {a.shape}")
    if nvar is not None and a.shape[1] != nvar:
        raise ValueError(f"{name} has {a.shape[1]} columns, expected {nvar} (the columns of Chrom)")
    if a.shape[1] == 0:
        raise ValueError(f"{name} must have at least one column, got shape {a.shape}")
    if not (a.dtype is _F64 and a.flags.c_contiguous):
        a = np.ascontiguousarray(a, dtype=_F64)
    lower = a[0]
    upper = a[1]
    if not np.isfinite(a).all():
        j = int(np.flatnonzero(~np.isfinite(a).all(axis=0))[0])
        raise ValueError(f"{name} must hold finite bounds, got [{lower[j]}, {upper[j]}] in column {j}")
    if (lower > upper).any():
        j = int(np.flatnonzero(lower > upper)[0])
        raise ValueError(f"{name} lower bound above upper bound in column {j}: {lower[j]} > {upper[j]}")
    return a


def count(x: Any, name: str) -> int:
    """A positive integer (Python or NumPy integer; bool and float are rejected)."""
    if type(x) is int:
        n = x
    elif isinstance(x, (int, np.integer)) and not isinstance(x, (bool, np.bool_)):
        n = int(x)
    else:
        raise TypeError(f"{name} must be a positive integer, got {x!r:.80} of type {type(x).__name__}")
    if n < 1:
        raise ValueError(f"{name} must be a positive integer, got {n}")
    return n


def real(x: Any, name: str) -> float:
    """A real scalar (int, float, NumPy scalar or 0-d array) as a Python float."""
    if type(x) is float:
        return x
    if isinstance(x, (int, float, np.integer, np.floating, np.bool_)):
        return float(x)
    if isinstance(x, _ndarray) and x.ndim == 0 and x.dtype.kind in _NUMERIC_KINDS:
        return float(x)
    raise TypeError(f"{name} must be a real number, got {x!r:.80} of type {type(x).__name__}")


def probability(x: Any, name: str) -> float:
    """A real number in [0, 1]."""
    p = real(x, name)
    if not 0.0 <= p <= 1.0:  # also rejects NaN
        raise ValueError(f"{name} must be in [0, 1], got {p}")
    return p


def in_range(x: Any, name: str, lo: float, hi: float) -> float:
    """A real number in [lo, hi]."""
    v = real(x, name)
    if not lo <= v <= hi:
        raise ValueError(f"{name} must be in [{lo:g}, {hi:g}], got {v}")
    return v


def positive(x: Any, name: str) -> float:
    """A finite real number above 0."""
    v = real(x, name)
    if not (v > 0.0 and math.isfinite(v)):
        raise ValueError(f"{name} must be a finite number above 0, got {v}")
    return v


def non_negative(x: Any, name: str) -> float:
    """A finite real number of at least 0."""
    v = real(x, name)
    if not (v >= 0.0 and math.isfinite(v)):
        raise ValueError(f"{name} must be a finite number of at least 0, got {v}")
    return v


def subpop(x: Any, rows: int, rows_of: str = "Chrom") -> int:
    """SUBPOP: an integer from 1 to the number of rows."""
    if type(x) is int:
        n = x
    elif isinstance(x, (int, np.integer)) and not isinstance(x, (bool, np.bool_)):
        n = int(x)
    elif isinstance(x, (float, np.floating)) and float(x).is_integer():
        # The template hands SUBPOP through unchanged; 2.0 means 2.
        n = int(x)
    else:
        raise TypeError(f"SUBPOP must be an integer, got {x!r:.80} of type {type(x).__name__}")
    if not 1 <= n <= rows:
        raise ValueError(f"SUBPOP must be between 1 and the {rows} rows of {rows_of}, got {n}")
    return n


def name(x: Any, param: str, table: dict) -> Any:
    """Look `x` up in an operator table."""
    try:
        return table[x]
    except (KeyError, TypeError):
        pass
    if not isinstance(x, str):
        raise TypeError(f"{param} must be a str naming an operator, got {x!r:.80} of type {type(x).__name__}")
    valid = ", ".join(repr(k) for k in table)
    raise ValueError(f"{param} {x!r} is not a known operator; valid names are {valid}")
