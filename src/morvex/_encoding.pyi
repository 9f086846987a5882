from typing import Any, Sequence

import numpy as np
import numpy.typing as npt

__all__ = ["Permutation", "Binary"]

class Permutation:
    n: int
    crossovers: tuple[str, ...]
    mutations: tuple[str, ...]
    def __init__(self, n: int | np.integer[Any]) -> None: ...
    @property
    def length(self) -> int: ...

class Binary:
    nbits: int | list[int]
    bounds: list[tuple[float, float]] | None
    gray: bool
    crossovers: tuple[str, ...]
    mutations: tuple[str, ...]
    def __init__(self, nbits: int | Sequence[int], bounds: Sequence[tuple[float, float]] | Any | None = ...,
                 gray: bool = ...) -> None: ...
    @property
    def length(self) -> int: ...
