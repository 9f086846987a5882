"""Recording stand-ins for the operator library, NumPy, ``time`` and the caller's functions.

The template looks ``ga``, ``np`` and ``time`` up in its module namespace at every use, so a test binds
these objects there (``quillmere.ga = FakeGA(log)``) and reads back, from one shared :class:`Log`, every
call that reached them: its name, the argument objects themselves (for identity checks), a copy of
every array argument as it was at the moment of the call, and any keyword arguments (there must be
none).  Every result is deterministic; a test changes one operation with :meth:`FakeGA.set`.
"""

from __future__ import annotations

import weakref

import numpy

__all__ = [
    "Call", "Log", "FakeGA", "RecordingNumpy", "FakeTime", "Holder", "Objective", "Penalty",
    "Handle", "OPERATIONS", "PARAMETERS", "keep_offspring", "scripted", "value_ranking",
    "template_args",
]

PARAMETERS = ("AIM_M", "AIM_F", "PUN_M", "PUN_F", "FieldDRs", "problem", "maxormin", "MAXGEN",
              "NIND", "SUBPOP", "GGAP", "selectStyle", "recombinStyle", "recopt", "pm",
              "distribute", "drawing")

OPERATIONS = ("crtrp", "crtip", "recombin", "mutbga", "mutgau", "mutint",
              "ranking", "selecting", "sgaplot", "trcplot")


def _snapshot(obj):
    if isinstance(obj, numpy.ndarray):
        return obj.copy()
    if isinstance(obj, (list, tuple)):
        return type(obj)(_snapshot(item) for item in obj)
    return obj


class Call:
    """One recorded call: ``name``, ``args`` (the objects), ``seen`` (copies at call time), ``kwargs``,
    ``result`` (the object handed back) and ``returned`` (a copy of it as it was handed back)."""

    __slots__ = ("name", "args", "seen", "kwargs", "result", "returned")

    def __init__(self, name, args, kwargs):
        self.name = name
        self.args = args
        self.seen = tuple(_snapshot(a) for a in args)
        self.kwargs = kwargs
        self.result = self.returned = None

    def __repr__(self):
        return f"Call({self.name!r}, {len(self.args)} args)"


class Log(list):
    """The ordered calls of one run, shared by every stand-in of a test."""

    def __init__(self):
        super().__init__()
        self.made = []          # weak references to every array a stand-in handed to the template

    def record(self, name, args, kwargs):
        call = Call(name, args, kwargs)
        self.append(call)
        return call

    def keep(self, result):
        for item in result if isinstance(result, (tuple, list)) else (result,):
            if isinstance(item, numpy.ndarray):
                self.made.append(weakref.ref(item))
        return result

    def names(self, prefix=None, fetches=False):
        """Names of the recorded calls (attribute fetches ``get <name>`` only with ``fetches``)."""
        return [c.name for c in self
                if (fetches or not c.name.startswith("get "))
                and (prefix is None or c.name.startswith(prefix))]

    def of(self, name):
        return [c for c in self if c.name == name]

    def alive(self):
        return [r() for r in self.made if r() is not None]

    def forget(self):
        """Drop every reference the log holds to the template's objects (the weak ones stay)."""
        self.clear()


class Handle:
    """The opaque plot handle returned by the fake ``sgaplot``."""

    def __init__(self, number):
        self.number = number

    def __repr__(self):
        return f"Handle({self.number})"


# ---- default operations: cheap, deterministic, with the shapes the template relies on ----------------

def _crtrp(Nind, FieldDR):
    lb, ub = numpy.asarray(FieldDR, dtype=float)
    steps = (numpy.arange(Nind, dtype=float)[:, None] + 1.0) / (Nind + 1.0)
    return lb + (ub - lb) * steps


def _crtip(Nind, FieldDR):
    return numpy.floor(_crtrp(Nind, FieldDR)).astype(numpy.int64)


def _recombin(REC_F, Chrom, RecOpt, SUBPOP):
    return Chrom[::-1].copy()


def _mutbga(Chrom, FieldDR, pm):
    # halfway towards the lower bounds: a run on a monotone objective improves every generation
    lb = numpy.asarray(FieldDR, dtype=float)[0]
    return (Chrom + lb) / 2.0


def _mutgau(Chrom, FieldDR, pm):
    return Chrom * 1.0


def _mutint(Chrom, FieldDR, pm):
    lb = numpy.asarray(FieldDR)[0].astype(Chrom.dtype)
    return numpy.maximum(Chrom - 1, lb)


def value_ranking(ObjV, LegV, RFun, SUBPOP):
    """Linear ranking by value alone (smaller is fitter, the earlier row wins a tie); LegV is ignored,
    so that a test can make the fittest individual infeasible."""
    values = numpy.asarray(ObjV, dtype=float)[:, 0]
    order = numpy.argsort(values, kind="stable")
    fitness = numpy.empty(values.shape[0])
    fitness[order] = numpy.arange(values.shape[0], 0, -1, dtype=float)
    return fitness[:, None]


def _selecting(SEL_F, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV):
    count = int(round(GGAP * Chrom.shape[0]))
    order = numpy.argsort(-numpy.asarray(FitnV, dtype=float)[:, 0], kind="stable")[:count]
    return Chrom[order], ObjV[order], LegV[order]


def keep_offspring(SEL_F, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV):
    """Selection that keeps exactly the offspring rows (the lower half of the merged population)."""
    half = Chrom.shape[0] // 2
    return Chrom[half:], ObjV[half:], LegV[half:]


def _trcplot(trace, labels, *rest):
    return "trace figure"


class FakeGA:
    """The ten operations of the operator library, recorded into ``log``."""

    def __init__(self, log, **impl):
        object.__setattr__(self, "log", log)
        object.__setattr__(self, "handles", 0)
        defaults = dict(crtrp=_crtrp, crtip=_crtip, recombin=_recombin, mutbga=_mutbga,
                        mutgau=_mutgau, mutint=_mutint, ranking=value_ranking,
                        selecting=_selecting, sgaplot=self._sgaplot, trcplot=_trcplot)
        defaults.update(impl)
        object.__setattr__(self, "impl", defaults)
        object.__setattr__(self, "fetched", [])

    def set(self, name, fn):
        """Replace one operation (``None`` removes it, so that fetching it raises AttributeError)."""
        if fn is None:
            self.impl.pop(name, None)
        else:
            self.impl[name] = fn
        return self

    def _sgaplot(self, data, title, flag, handle, gen):
        object.__setattr__(self, "handles", self.handles + 1)
        return Handle(self.handles)

    def __getattr__(self, name):
        impl = self.__dict__["impl"]
        if name not in impl:
            raise AttributeError(f"fake operator library has no operation {name!r}")
        log, fn = self.__dict__["log"], impl[name]
        log.record("get " + name, (), {})

        def operation(*args, **kwargs):
            call = log.record(name, args, kwargs)
            call.result = log.keep(fn(*args, **kwargs))
            call.returned = _snapshot(call.result)
            return call.result

        return operation


class RecordingNumpy:
    """NumPy itself, with every function call recorded as ``np.<name>``; other attributes pass through."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        attr = getattr(numpy, name)
        if not callable(attr) or isinstance(attr, type):
            return attr
        log = self._log

        def function(*args, **kwargs):
            call = log.record("np." + name, args, kwargs)
            call.result = log.keep(attr(*args, **kwargs))
            return call.result

        return function


class FakeTime:
    """A clock that reads ``start``, ``start + step``, ... one value per call of ``time()``."""

    def __init__(self, log, start=1000.0, step=2.5):
        self._log, self._next, self._step = log, start, step

    def time(self, *args, **kwargs):
        call = self._log.record("time.time", args, kwargs)
        call.result, self._next = self._next, self._next + self._step
        return call.result


class Holder:
    """The caller's module: any object that holds the functions as attributes."""

    def __init__(self, **functions):
        self.__dict__.update(functions)


def scripted(values, legal=None):
    """A result function for :class:`Objective` that answers call k with the column ``values[k]``
    (a number or a sequence of one value per row) and the feasibility ``legal[k]`` (default all 1)."""

    def fn(call_number, Chrom, LegV):
        rows = Chrom.shape[0]
        obj = numpy.broadcast_to(numpy.asarray(values[call_number], dtype=float), (rows,))
        leg = 1.0 if legal is None else legal[call_number]
        leg = numpy.broadcast_to(numpy.asarray(leg, dtype=float), (rows,))
        return obj[:, None].copy(), leg[:, None].copy()

    return fn


def _row_sums(call_number, Chrom, LegV):
    return numpy.sum(numpy.asarray(Chrom, dtype=float), axis=1, keepdims=True), LegV


class Objective:
    """The caller's objective function.  ``fn(call_number, Chrom, LegV)`` gives the result (default:
    the row sums, with the feasibility column handed back); ``result`` may turn it into any object,
    to exercise the unpacking."""

    def __init__(self, log, fn=_row_sums, result=None, name="aimfuc"):
        self.log, self.fn, self.result, self.name = log, fn, result, name
        self.count = 0

    def __call__(self, *args, **kwargs):
        call = self.log.record(self.name, args, kwargs)
        number, self.count = self.count, self.count + 1
        out = self.log.keep(self.fn(number, *args))
        call.result = out if self.result is None else self.result(number, out)
        return call.result


class Penalty:
    """The caller's penalty function: halves the fitness of infeasible rows (a new column)."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args, **kwargs):
        call = self.log.record("punishing", args, kwargs)
        LegV, FitnV = args
        call.result = self.log.keep(numpy.where(numpy.asarray(LegV) == 0, FitnV * 0.5, FitnV))
        return call.result


def template_args(log, objective=None, **given):
    """The template's arguments as an ordered dict in parameter order: a small real problem (3 variables,
    4 individuals, 3 generations, one subpopulation, minimisation), with ``given`` replacing any of them.
    ``drawing`` is left out (so that it takes its default) unless it is given."""
    if objective is None:
        objective = Objective(log)
    args = dict(AIM_M=Holder(aimfuc=objective), AIM_F="aimfuc", PUN_M=None, PUN_F=None,
                FieldDRs=[numpy.array([[0.0, 0.0, 0.0], [1.0, 2.0, 4.0]])], problem="R",
                maxormin=1, MAXGEN=3, NIND=4, SUBPOP=1, GGAP=0.9, selectStyle="rws",
                recombinStyle="xovsp", recopt=0.7, pm=0.05, distribute=False)
    unknown = set(given) - set(PARAMETERS)
    if unknown:
        raise KeyError(f"not a parameter of the template: {sorted(unknown)}")
    args.update(given)
    return {name: args[name] for name in PARAMETERS if name in args}
