from os import PathLike
from typing import Optional, Sequence, Union

import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.figure import Figure

__all__ = ["ProgressHandle", "sgaplot", "trcplot"]

PLOT_DIR_ENV: str

_Path = Union[str, PathLike[str]]

class ProgressHandle:
    figure: Figure
    axes: Axes
    path: Optional[str]
    def __init__(self, figure: Figure, axes: Axes, managed: bool = ...) -> None: ...

def sgaplot(
    data: npt.ArrayLike,
    title: Optional[str],
    flag: bool = ...,
    handle: Union[ProgressHandle, Axes, None] = ...,
    gen: Optional[int] = ...,
    *,
    save_dir: Optional[_Path] = ...,
) -> ProgressHandle: ...
def trcplot(
    trace: npt.ArrayLike,
    labels: Union[Sequence[str], Sequence[Sequence[str]], None],
    titles: Optional[Sequence[str]] = ...,
    *,
    xlabel: str = ...,
    ylabel: str = ...,
    save_dir: Optional[_Path] = ...,
    show: Optional[bool] = ...,
    log: bool = ...,
) -> list[Figure]: ...
