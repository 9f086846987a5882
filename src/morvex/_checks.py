"""Argument normalisation of the functions written in Python (the operators' is in their C++ bindings)."""

from __future__ import annotations

from typing import Any

import numpy as np

_F64 = np.dtype(np.float64)
_NUMERIC_KINDS = "biuf"


def _short(x: Any) -> str:
    text = repr(x)
    return text if len(text) <= 80 else text[:77] + "..."


def as_f64(x: Any, name: str) -> np.ndarray:
    """`x` as a C-contiguous float64 array; each error names the parameter and the offending value."""
    try:
        a = np.asarray(x)
    except (ValueError, TypeError) as exc:
        raise ValueError(f"{name} must be a rectangular numeric array, got {_short(x)}: {exc}") from None
    if a.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(f"{name} must have a real numeric dtype (bool, integer or float), got dtype {a.dtype}")
    return np.ascontiguousarray(a, dtype=_F64)
