# The C++ kernels behind the public operators (see morvex/__init__.pyi for those). Each takes exact
# C-contiguous arrays and plain int / float scalars, raising TypeError for anything else.
from typing import Any, Callable, final

import numpy as np
import numpy.typing as npt

@final
class Operator:
    """A public operator: binds its arguments in C and calls its kernel, else its __wrapped__ function."""

    __wrapped__: Callable[..., Any]
    __name__: str
    __qualname__: str
    __module__: str
    def __call__(self, *args: Any, **kwargs: Any) -> Any: ...
    def __get__(self, obj: object, owner: type | None = ...) -> Any: ...

def fast_operator(func: Callable[..., Any], module: str) -> Operator: ...
def use_rng(generator: np.random.Generator, capsule: Any, lock: Any) -> None: ...
def crtrp(Nind: int, FieldDR: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]: ...
def crtip(Nind: int, FieldDR: npt.NDArray[np.float64]) -> npt.NDArray[np.int64]: ...
def recombin(
    REC_F: str, Chrom: npt.NDArray[Any], RecOpt: float, SUBPOP: int, d: float, eta: float, alpha: float
) -> npt.NDArray[Any]: ...
def mutbga(
    Chrom: npt.NDArray[Any], FieldDR: npt.NDArray[np.float64], pm: float | None, scale: float, precision: int
) -> npt.NDArray[Any]: ...
def mutgau(
    Chrom: npt.NDArray[Any], FieldDR: npt.NDArray[np.float64], pm: float | None, sigma: float
) -> npt.NDArray[Any]: ...
def mutint(
    Chrom: npt.NDArray[Any], FieldDR: npt.NDArray[np.float64], pm: float | None, scale: float, precision: int
) -> npt.NDArray[Any]: ...
def ranking(
    ObjV: npt.NDArray[np.float64], LegV: npt.NDArray[Any] | None, RFun: float | None, SUBPOP: int
) -> npt.NDArray[np.float64]: ...
def selecting(
    SEL_F: str,
    Chrom: npt.NDArray[Any],
    FitnV: npt.NDArray[np.float64],
    GGAP: float,
    SUBPOP: int,
    ObjV: npt.NDArray[Any] | None,
    LegV: npt.NDArray[Any] | None,
    tour_size: int,
) -> tuple[npt.NDArray[Any], npt.NDArray[Any] | None, npt.NDArray[Any] | None]: ...
