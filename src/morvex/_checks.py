"""Argument normalisation of the slow path.

The kernels take exact arrays (C-contiguous, native numeric dtype) and plain
Python ``int`` / ``float`` scalars, and check every value themselves (ranges,
shapes, NaN, bounds), so that each value error is worded once, in the
bindings. Anything else makes a kernel raise TypeError; the operator then
brings its arguments into that form here and calls again. These functions
therefore only check *kinds* (numeric or not, integer or not) and convert;
each error names the parameter and the offending value.
"""

from __future__ import annotations

from typing import Any

import numpy as np

_ndarray = np.ndarray
_F64 = np.dtype(np.float64)
_I64 = np.dtype(np.int64)
_NUMERIC_KINDS = "biuf"


def _short(x: Any) -> str:
    text = repr(x)
    return text if len(text) <= 80 else text[:77] + "..."


def numeric(x: Any, name: str) -> np.ndarray:
    """`x` as a NumPy array of a real numeric dtype (a view when it already is one)."""
    if type(x) is _ndarray:
        a = x
    else:
        try:
            a = np.asarray(x)
        except (ValueError, TypeError) as exc:
            raise ValueError(f"{name} must be a rectangular numeric array, got {_short(x)}: {exc}") from None
    if a.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(f"{name} must have a real numeric dtype, got dtype {a.dtype}")
    return a


def _contiguous(a: np.ndarray, dtype: np.dtype | None = None) -> np.ndarray:
    # A base-class array, C-contiguous, aligned and in native byte order: the form the kernels read.
    a = np.asarray(a, dtype=dtype, order="C")
    if not (a.flags.aligned and a.dtype.isnative):
        a = a.astype(a.dtype.newbyteorder("="), order="C")
    return a


def exact(a: np.ndarray) -> np.ndarray:
    """`a` in the kernels' form, keeping its dtype (copied only when needed)."""
    return _contiguous(a)


def as_f64(x: Any, name: str) -> np.ndarray:
    """`x` as a C-contiguous float64 array."""
    return _contiguous(numeric(x, name), _F64)


def real(x: Any, name: str) -> float:
    """A real scalar (Python or NumPy number, or 0-d array) as a Python float."""
    if isinstance(x, (int, float, np.integer, np.floating, np.bool_)):
        return float(x)
    if isinstance(x, _ndarray) and x.ndim == 0 and x.dtype.kind in _NUMERIC_KINDS:
        return float(x)
    raise TypeError(f"{name} must be a real number, got {_short(x)} of type {type(x).__name__}")


def real_or_none(x: Any, name: str) -> float | None:
    return None if x is None else real(x, name)


def integer(x: Any, name: str, *, whole_floats: bool = False) -> int:
    """An integer (Python or NumPy; bool rejected) as a Python int.

    With `whole_floats`, a float with an integral value (2.0) is accepted too.
    """
    if isinstance(x, (int, np.integer)) and not isinstance(x, (bool, np.bool_)):
        return int(x)
    if isinstance(x, _ndarray) and x.ndim == 0 and x.dtype.kind in "iu":
        return int(x)
    if whole_floats and isinstance(x, (float, np.floating)) and float(x).is_integer():
        return int(x)
    raise TypeError(f"{name} must be an integer, got {_short(x)} of type {type(x).__name__}")


def operator_name(x: Any, name: str) -> str:
    if isinstance(x, str):
        return str(x)
    raise TypeError(f"{name} must be a str naming an operator, got {_short(x)} of type {type(x).__name__}")


def as_kernel_matrix(x: Any, name: str) -> np.ndarray:
    """Chrom for the real-valued kernels: float64 or int64 (integer and bool kinds), C-contiguous."""
    a = numeric(x, name)
    return _contiguous(a, _I64 if a.dtype.kind in "biu" else _F64)


def restore(values: np.ndarray, dtype: np.dtype) -> np.ndarray:
    """Give kernel output (float64 / int64) the caller's dtype back; values saturate at its range."""
    if values.dtype == dtype:
        return values
    kind = dtype.kind
    if kind == "f":
        if values.dtype.itemsize > dtype.itemsize:
            # Finite values beyond the narrower range saturate; infinities and NaN stay as they are.
            info = np.finfo(dtype)
            values = np.where(np.isfinite(values), np.clip(values, info.min, info.max), values)
        return values.astype(dtype)
    if kind == "b":
        return np.clip(np.rint(values), 0, 1) != 0
    info = np.iinfo(dtype)
    if values.dtype.kind == "f":
        values = np.rint(values)
    return np.clip(values, info.min, info.max).astype(dtype)


def restore_inside(values: np.ndarray, dtype: np.dtype, FieldDR: np.ndarray) -> np.ndarray:
    """:func:`restore` for mutation results: a narrower float dtype must not round over a bound."""
    out = restore(values, dtype)
    if dtype.kind == "f" and out.dtype != _F64:
        lower, upper = FieldDR[0], FieldDR[1]
        wide = out.astype(_F64)
        above, below = wide > upper, wide < lower
        if above.any():
            out[above] = np.nextafter(out[above], np.array(-np.inf, dtype=dtype))
        if below.any():
            out[below] = np.nextafter(out[below], np.array(np.inf, dtype=dtype))
    return out
