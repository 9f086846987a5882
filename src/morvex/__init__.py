"""morvex: evolutionary operators with C++ kernels.

Field descriptors (:func:`crtfld`), population creation (:func:`crtrp`,
:func:`crtip`), crossover (:func:`recombin`), mutation (:func:`mutbga`,
:func:`mutgau`, :func:`mutint`),
fitness assignment (:func:`ranking`), selection (:func:`selecting`), progress
plots (:func:`sgaplot`, :func:`trcplot`) and a high-level front door
(:func:`minimize`, :func:`maximize`). Every operator draws from one
library-wide generator: :func:`seed`, :func:`set_rng`, :func:`get_rng`.
"""

from ._random import get_rng, seed, set_rng
from . import _core
from ._core import crtfld
from ._kernels import fast_operator as _fast_operator

# The operators a run calls many times per generation are C objects standing for the documented
# functions of _core (their __wrapped__): a well-formed call goes straight to the kernel, anything
# else to the function itself.
crtrp = _fast_operator(_core.crtrp, __name__)
crtip = _fast_operator(_core.crtip, __name__)
recombin = _fast_operator(_core.recombin, __name__)
mutbga = _fast_operator(_core.mutbga, __name__)
mutgau = _fast_operator(_core.mutgau, __name__)
mutint = _fast_operator(_core.mutint, __name__)
ranking = _fast_operator(_core.ranking, __name__)
selecting = _fast_operator(_core.selecting, __name__)
del _fast_operator
from .plot import sgaplot, trcplot
from .optimize import OptimizeResult, maximize, minimize

__version__ = "0.1.0"

__all__ = [
    "seed", "set_rng", "get_rng",
    "crtfld", "crtrp", "crtip",
    "recombin",
    "mutbga", "mutgau", "mutint",
    "ranking", "selecting",
    "sgaplot", "trcplot",
    "minimize", "maximize", "OptimizeResult",
]
