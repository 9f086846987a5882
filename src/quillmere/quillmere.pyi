"""Type stub of the extension module ``quillmere``: the multi-population GA template."""

from types import ModuleType
from typing import Any, Final, Protocol, Sequence, SupportsIndex, Union

import numpy as _np
import numpy.typing as _npt

# Names the template looks up in this namespace at every use; rebinding them changes
# what the next call uses.
np: ModuleType
ga: ModuleType
time: ModuleType
__test__: dict[str, Any]

class _FieldDR(Protocol):
    """A 2 x NVAR bounds matrix: row 0 the lower bounds, row 1 the upper bounds."""

    @property
    def shape(self) -> tuple[int, ...]: ...

class _TemplateFunction(Protocol):
    __name__: str
    __qualname__: str
    __module__: str
    __doc__: str
    __defaults__: tuple[Any, ...] | None
    __kwdefaults__: None
    __closure__: None
    __globals__: dict[str, Any]
    __code__: Any
    __dict__: dict[str, Any]
    def __call__(
        self,
        AIM_M: Any,
        AIM_F: str,
        PUN_M: Any,
        PUN_F: str | None,
        FieldDRs: Sequence[_FieldDR],
        problem: str,
        maxormin: int,
        MAXGEN: SupportsIndex,
        NIND: SupportsIndex,
        SUBPOP: int,
        GGAP: Any,
        selectStyle: str,
        recombinStyle: str,
        recopt: float,
        pm: float | None,
        distribute: bool,
        drawing: int = 1,
    ) -> list[Union[_npt.NDArray[_np.float64], float]]:
        """Run the template; returns ``[pop_trace, var_trace, times]``.

        ``getattr(AIM_M, AIM_F)(Chrom, LegV)`` must return ``(ObjV, LegV)`` columns;
        ``getattr(PUN_M, PUN_F)(LegV, FitnV)`` (only when ``PUN_F`` is not None) the
        adjusted fitness column.  Prints a report of 4 + NVAR lines to standard output.
        """

quillmere: Final[_TemplateFunction]
