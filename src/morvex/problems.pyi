from typing import Any, NamedTuple, overload

import numpy as np
import numpy.typing as npt

__all__ = ["TSP", "TourLength", "TwoOpt", "tsp", "tsp_from_coords"]

class TourLength:
    dist: npt.NDArray[np.float64]
    def __init__(self, dist: npt.NDArray[np.float64]) -> None: ...
    def __call__(self, tour: npt.ArrayLike) -> Any: ...

class TwoOpt:
    dist: npt.NDArray[np.float64]
    def __init__(self, dist: npt.NDArray[np.float64]) -> None: ...
    def __call__(self, tour: npt.ArrayLike) -> tuple[npt.NDArray[np.int64], float]: ...

class TSP(NamedTuple):
    objective: TourLength
    local_search: TwoOpt
    @property
    def dist(self) -> npt.NDArray[np.float64]: ...

def tsp(dist: npt.ArrayLike) -> TSP: ...
def tsp_from_coords(xy: npt.ArrayLike) -> TSP: ...
