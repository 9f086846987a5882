from concurrent.futures import Executor
from os import PathLike
from typing import Any, Callable, Literal, NamedTuple, Protocol, Sequence, Union

import numpy as np
import numpy.typing as npt

from ._encoding import Binary, Permutation

__all__ = ["minimize", "maximize", "OptimizeResult", "Trace"]

SELECTION_NAMES: tuple[str, ...]
CROSSOVER_NAMES: tuple[str, ...]

_Bounds = Union[Sequence[tuple[float, float]], Sequence[Sequence[float]], npt.ArrayLike, Any]
_Selection = Literal["rws", "sus", "tour", "etour"]
_Crossover = Literal["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin", "recsbx", "recblx"]

class _SupportsSubmit(Protocol):
    """Anything with an Executor-like submit, e.g. a Dask ``Client``."""

    def submit(self, fn: Callable[..., Any], /, *args: Any, **kwargs: Any) -> Any: ...

class Trace(NamedTuple):
    pop_trace: npt.NDArray[np.float64]
    var_trace: npt.NDArray[np.float64]

class OptimizeResult(dict[str, Any]):
    x: npt.NDArray[np.float64]
    fun: float
    generation: int
    nit: int
    status: int
    population: npt.NDArray[Any]
    population_values: npt.NDArray[np.float64]
    history: npt.NDArray[Any]
    island_x: npt.NDArray[np.float64]
    island_fun: npt.NDArray[np.float64]
    trace: Trace | None
    time: float
    nfev: int
    success: bool
    message: str
    def __getattr__(self, name: str) -> Any: ...

def minimize(
    func: Callable[..., Any],
    bounds: _Bounds | None = ...,
    args: tuple[Any, ...] = ...,
    *,
    vectorized: bool = ...,
    integrality: bool | Sequence[bool] | npt.NDArray[np.bool_] | None = ...,
    maxgen: int | None = ...,
    popsize: int = ...,
    subpops: int | Sequence[_Bounds] = ...,
    selection: _Selection = ...,
    crossover: _Crossover | Literal["ox", "pmx", "cx", "erx"] | None = ...,
    recopt: float = ...,
    pm: float | None = ...,
    distribute: bool = ...,
    penalty: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike] | None = ...,
    seed: int | np.random.Generator | None = ...,
    plot: bool | Literal["live", 0, 1, 2] = ...,
    plot_dir: str | PathLike[str] | None = ...,
    disp: bool = ...,
    progress: bool = ...,
    executor: Executor | _SupportsSubmit | None = ...,
    chunksize: int | None = ...,
    callback: Callable[[OptimizeResult], Any] | None = ...,
    maxfev: int | None = ...,
    maxiter: int | None = ...,
    max_time: float | None = ...,
    target: float | None = ...,
    tol: float | None = ...,
    atol: float = ...,
    stall: int | None = ...,
    stall_tol: float = ...,
    x0: npt.ArrayLike | None = ...,
    rng: int | np.random.Generator | None = ...,
    polish: bool | None = ...,
    migration: int | tuple[int, int] | None = ...,
    method: Literal["engine", "template"] = ...,
    encoding: Permutation | Binary | None = ...,
    local_search: Callable[[npt.NDArray[Any]], tuple[npt.ArrayLike, float]] | None = ...,
    local_share: float | None = ...,
    constraints: Any = ...,
    eq_tol: float = ...,
    constraint_rule: Literal["feasibility", "epsilon", "stochastic"] | None = ...,
) -> OptimizeResult: ...
def maximize(
    func: Callable[..., Any],
    bounds: _Bounds | None = ...,
    args: tuple[Any, ...] = ...,
    *,
    vectorized: bool = ...,
    integrality: bool | Sequence[bool] | npt.NDArray[np.bool_] | None = ...,
    maxgen: int | None = ...,
    popsize: int = ...,
    subpops: int | Sequence[_Bounds] = ...,
    selection: _Selection = ...,
    crossover: _Crossover | Literal["ox", "pmx", "cx", "erx"] | None = ...,
    recopt: float = ...,
    pm: float | None = ...,
    distribute: bool = ...,
    penalty: Callable[[npt.NDArray[np.float64], npt.NDArray[np.float64]], npt.ArrayLike] | None = ...,
    seed: int | np.random.Generator | None = ...,
    plot: bool | Literal["live", 0, 1, 2] = ...,
    plot_dir: str | PathLike[str] | None = ...,
    disp: bool = ...,
    progress: bool = ...,
    executor: Executor | _SupportsSubmit | None = ...,
    chunksize: int | None = ...,
    callback: Callable[[OptimizeResult], Any] | None = ...,
    maxfev: int | None = ...,
    maxiter: int | None = ...,
    max_time: float | None = ...,
    target: float | None = ...,
    tol: float | None = ...,
    atol: float = ...,
    stall: int | None = ...,
    stall_tol: float = ...,
    x0: npt.ArrayLike | None = ...,
    rng: int | np.random.Generator | None = ...,
    polish: bool | None = ...,
    migration: int | tuple[int, int] | None = ...,
    method: Literal["engine", "template"] = ...,
    encoding: Permutation | Binary | None = ...,
    local_search: Callable[[npt.NDArray[Any]], tuple[npt.ArrayLike, float]] | None = ...,
    local_share: float | None = ...,
    constraints: Any = ...,
    eq_tol: float = ...,
    constraint_rule: Literal["feasibility", "epsilon", "stochastic"] | None = ...,
) -> OptimizeResult: ...
