"""No leaks: thousands of calls through every success and error path leave reference counts and memory flat.

Each scenario runs warm-up windows and then measured windows of the same calls. A real per-call leak grows every
window by at least one object per call (tens of bytes, one reference), so the test asks that at least one window
stays below a few bytes per call, and that the reference count of every object the caller lent, and of the
interned names and small integers the template uses, moves by less than a tenth of the call count. Caches that
fill once (traceback code objects, NumPy's dispatch caches) fill during the warm-up.
"""

from __future__ import annotations

import ctypes
import gc
import subprocess
import sys
import textwrap
import tracemalloc
import types
import weakref

import numpy as np
import pytest

import morvex as ga
import quillmere as qm

WINDOW, WINDOWS, MAX_WARMUP_WINDOWS = 200, 3, 12
BYTES_PER_CALL = 16

# Objects the template body uses on every call: interned names, small integers and the singletons. A reference
# leaked to one of them costs no memory, so their counts are watched as well.
SHARED = ["np", "ga", "time", "crtrp", "crtip", "recombin", "mutbga", "mutgau", "mutint", "ranking", "selecting",
          "trcplot", "vstack", "zeros", "ones", "where", "argmax", "argsort", "isnan", "nan", "shape", "aimfuc",
          "drawing", "AIM_M", 0, 1, 2, 10, -1, None, True, False, Ellipsis]

_PyObject_Call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi))


class Null:
    """A standard output that keeps nothing (a StringIO would grow with every report)."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def assert_flat(action, lent, window=WINDOW):
    """Run `action` until memory settles, then WINDOWS measured windows of `window` calls each.

    NumPy fills address-keyed caches for a while (longer under AddressSanitizer, whose quarantine delays the reuse
    of addresses), so the warm-up lasts until one window stays below BYTES_PER_CALL per call, at most
    MAX_WARMUP_WINDOWS windows. Then at least one measured window must stay below that bound (a leak grows every
    window alike), and no watched reference count may move by a tenth of the measured calls.
    """
    watched = list(lent) + SHARED
    limit = window * BYTES_PER_CALL

    def grow():
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(window):
            action()
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before

    tracemalloc.start()
    try:
        for _ in range(MAX_WARMUP_WINDOWS):
            if grow() < limit:
                break
        refs0 = [sys.getrefcount(o) for o in watched]
        growth = [grow() for _ in range(WINDOWS)]
        refs1 = [sys.getrefcount(o) for o in watched]
    finally:
        tracemalloc.stop()
    assert min(growth) < limit, f"traced memory grew by {growth} bytes per {window} calls"
    calls = window * WINDOWS
    moved = [(repr(o)[:40], b - a) for o, a, b in zip(watched, refs0, refs1) if abs(b - a) >= calls // 10]
    assert not moved, f"reference counts moved over {calls} calls: {moved}"


# --------------------------------------------------------------------------- the template


def sphere(Chrom, LegV):
    return np.sum(np.asarray(Chrom, dtype=float) ** 2, axis=1, keepdims=True), LegV


def penalty(LegV, FitnV):
    return FitnV * 0.5 + 0.5


class Problem:
    """One small run's arguments, all distinct objects so that their reference counts can be watched."""

    def __init__(self, aimfuc=sphere, problem="R", maxormin=1, subpops=1, penalised=False, distribute=False,
                 maxgen=2):
        self.aim = types.SimpleNamespace(aimfuc=aimfuc)
        self.pun = types.SimpleNamespace(punishing=penalty)
        self.fields = [np.array([[-1.0, -2.0], [1.0, 2.0]]) for _ in range(subpops)]
        self.args = [self.aim, "aimfuc", self.pun if penalised else None, "punishing" if penalised else None,
                     self.fields, problem, maxormin, maxgen, 4, 1, 0.9, "sus", "xovud", 0.7, 0.2, distribute, 0]

    def lent(self):
        return [self.aim, self.aim.aimfuc, self.pun, self.fields, *self.fields, *self.args]

    def __call__(self, *replace, **kw):
        args = list(self.args)
        for i, v in replace:
            args[i] = v
        return qm.quillmere(*args, **kw)


def raising(error, window=WINDOW, **problem_kw):
    p = Problem(**problem_kw)

    def action():
        try:
            p()
        except error:
            pass
        else:
            raise AssertionError(f"{error.__name__} expected")

    return p, action, window


@pytest.fixture(autouse=True)
def quiet(monkeypatch):
    monkeypatch.setattr(sys, "stdout", Null())


@pytest.mark.parametrize("config", [
    dict(),
    dict(problem="I", maxormin=-1, subpops=2, penalised=True, distribute=True),
], ids=["real", "integer-penalised-diverse"])
def test_successful_runs_do_not_leak(config):
    p = Problem(**config)
    results = []

    def action():
        r = p()
        assert len(r) == 3
        results.append(r)
        results.clear()

    assert_flat(action, p.lent())


def objective_raising_on(call_number):
    calls = [0]

    def aimfuc(Chrom, LegV):
        calls[0] += 1
        if calls[0] % call_number == 0:
            raise ArithmeticError("objective failed")
        return sphere(Chrom, LegV)

    return aimfuc


def returning(make):
    return lambda Chrom, LegV: make(sphere(Chrom, LegV))


@pytest.mark.parametrize("error,problem_kw", [
    (ArithmeticError, dict(aimfuc=objective_raising_on(1))),
    (ArithmeticError, dict(aimfuc=objective_raising_on(3))),
    (ValueError, dict(aimfuc=returning(lambda r: (*r, r[1])))),
    (ValueError, dict(aimfuc=returning(lambda r: [r[0]]))),
    (ValueError, dict(aimfuc=returning(lambda r: iter([])))),
    (ValueError, dict(aimfuc=returning(lambda r: (x for x in (*r, r[0]))))),
    (TypeError, dict(aimfuc=returning(lambda r: None))),
    # Every pass is forgotten until the stop test: ten passes a call, so fewer calls.
    (RuntimeError, dict(aimfuc=returning(lambda r: (r[0], np.zeros_like(r[1]))), maxgen=1, window=60)),
    (UnboundLocalError, dict(maxormin=0)),
    (UnboundLocalError, dict(problem="r")),
], ids=["objective-raises-first", "objective-raises-later", "three-items", "one-item", "empty-iterator",
        "generator-too-long", "not-iterable", "no-feasible-solution", "maxormin-0", "unknown-problem"])
def test_failing_runs_do_not_leak(error, problem_kw):
    p, action, window = raising(error, **problem_kw)
    assert_flat(action, p.lent(), window)


def test_binding_errors_do_not_leak():
    p = Problem()
    args = tuple(p.args)

    def action():
        for call in (lambda: qm.quillmere(*args[:15]),
                     lambda: qm.quillmere(*args, Drawing=0),
                     lambda: qm.quillmere(*args, AIM_M=args[0]),
                     lambda: qm.quillmere(*args, *args),
                     lambda: _PyObject_Call(qm.quillmere, args[:16], {"drawing": 0, 7: args[0]})):
            try:
                call()
            except TypeError:
                pass
            else:
                raise AssertionError("binding error expected")

    assert_flat(action, p.lent(), window=WINDOW // 4)


def test_lookup_failures_do_not_leak():
    p = Problem()
    real_ga = qm.ga

    class Selecting:
        """A library whose selection returns two items instead of three."""

        def __getattr__(self, name):
            if name == "selecting":
                return lambda *args: real_ga.selecting(*args)[:2]
            return getattr(real_ga, name)

    def action():
        for replace, error in (((1, "missing"), AttributeError), ((4, []), IndexError)):
            try:
                p(replace)
            except error:
                pass
        qm.ga = Selecting()
        try:
            p()
        except ValueError:
            pass
        del qm.ga
        try:
            p()
        except NameError:
            pass
        finally:
            qm.ga = real_ga

    try:
        assert_flat(action, p.lent() + [real_ga], window=WINDOW // 2)
    finally:
        qm.ga = real_ga


# --------------------------------------------------------------------------- the operator library


FIELD = np.array([[-1.0, 0.0, -5.0], [1.0, 3.0, 5.0]])
CHROM = np.random.default_rng(0).uniform(-1, 1, (8, 3)) * [1, 1.5, 5] + [0, 1.5, 0]
ICHROM = np.rint(CHROM).astype(np.int64)
OBJ = np.arange(8.0)[::-1].reshape(8, 1).copy()
LEG = np.array([[1.0], [0], [1], [1], [1], [0], [1], [1]])
FIT = np.linspace(0.1, 2.0, 8).reshape(8, 1)
PERM = np.argsort(np.random.default_rng(1).random((8, 5)), axis=1)

OPERATIONS = {
    "crtrp": lambda: ga.crtrp(8, FIELD),
    "crtip": lambda: ga.crtip(8, FIELD),
    "recombin-xovsp": lambda: ga.recombin("xovsp", CHROM, 0.9, 2),
    "recombin-recsbx": lambda: ga.recombin("recsbx", ICHROM, 1.0),
    "mutbga": lambda: ga.mutbga(CHROM, FIELD, 0.5),
    "mutgau": lambda: ga.mutgau(CHROM, FIELD),
    "mutint": lambda: ga.mutint(ICHROM, FIELD, 0.5),
    "ranking": lambda: ga.ranking(OBJ, LEG, 1.5, 2),
    "ranking-violation": lambda: ga.ranking(OBJ, LEG, 1.5, 2, CV=np.abs(OBJ), rule="epsilon", eps=0.5),
    "ranking-stochastic": lambda: ga.ranking(OBJ, None, None, 2, CV=np.abs(OBJ), rule="stochastic",
                                             rng=np.random.default_rng(1)),
    "selecting": lambda: ga.selecting("etour", CHROM, FIT, 0.5, 2, OBJ, LEG),
    "recperm-erx": lambda: ga.recperm("erx", PERM, 0.9, 2),
    "recperm-pmx-int32": lambda: ga.recperm("pmx", PERM.astype(np.int32), 1.0),
    "mutperm": lambda: ga.mutperm("scramble", PERM),
    "mutbin": lambda: ga.mutbin(PERM < 3, 0.3),
    "decode": lambda: ga.decode(PERM < 3, [2, 3], FIELD[:, :2], gray=True),
}

FAILURES = {
    "unknown-name": (ValueError, lambda: ga.recombin("xovzz", CHROM)),
    "bad-bounds": (ValueError, lambda: ga.mutbga(CHROM, FIELD[::-1])),
    "bad-shape": (ValueError, lambda: ga.crtrp(3, FIELD[:1])),
    "bad-type": (TypeError, lambda: ga.crtip("8", FIELD)),
    "nan-fitness": (ValueError, lambda: ga.selecting("rws", CHROM, np.full((8, 1), np.nan))),
    "row-mismatch": (ValueError, lambda: ga.ranking(OBJ, LEG[:5])),
    "negative-violation": (ValueError, lambda: ga.ranking(OBJ, CV=-np.abs(OBJ) - 1.0)),
    "probability": (ValueError, lambda: ga.mutint(ICHROM, FIELD, 1.5)),
    "object-dtype": (TypeError, lambda: ga.recombin("xovdp", CHROM.astype(object))),
    "not-a-permutation": (ValueError, lambda: ga.recperm("ox", PERM + 1)),
    "not-bits": (ValueError, lambda: ga.decode(PERM, 5, FIELD[:, :1])),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_operations_do_not_leak(name):
    op = OPERATIONS[name]
    assert_flat(op, [FIELD, CHROM, ICHROM, OBJ, LEG, FIT, PERM])


@pytest.mark.parametrize("name", FAILURES)
def test_operation_errors_do_not_leak(name):
    error, op = FAILURES[name]

    def action():
        try:
            op()
        except error:
            pass
        else:
            raise AssertionError(f"{error.__name__} expected")

    assert_flat(action, [FIELD, CHROM, ICHROM, OBJ, LEG, FIT, PERM])


# --------------------------------------------------------------------------- garbage collection


def test_callable_reports_its_dict_to_the_collector():
    f = qm.quillmere
    d = f.__dict__
    assert gc.is_tracked(f)
    assert any(r is d for r in gc.get_referents(f)), "the callable's traversal skips its __dict__"


def test_cycle_through_the_callables_dict_is_collected():
    # The interpreter keeps the callable in the module namespace and in its copy of that namespace for
    # single-phase modules; once both entries are gone, a cycle through the callable's __dict__ is the only
    # thing left holding it, and the collector must free the whole cycle (traverse, clear, dealloc).
    script = textwrap.dedent("""
        import gc, sys, weakref
        import quillmere as qm
        f = qm.quillmere
        for holder in gc.get_referrers(f):
            if isinstance(holder, dict) and holder is not globals():
                for key in [k for k, v in holder.items() if v is f]:
                    del holder[key]
        del qm
        class Node:
            pass
        node = Node()
        node.f = f
        f.node = node
        f.__dict__["self"] = f
        alive = weakref.ref(node)
        extra = sys.getrefcount(f) - 4  # f, node.f, f.self and the call's own argument
        del f, node
        gc.collect()
        print(extra, alive() is None, len(gc.garbage))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    extra, collected, garbage = out.stdout.split()
    assert extra == "0", "something besides the namespaces still holds the callable"
    assert collected == "True", "the cycle through the callable's __dict__ was not collected"
    assert garbage == "0"


def test_cycle_through_a_returned_trace_is_collected():
    # The result list and its arrays belong to the caller alone: a cycle built on them goes away.
    p = Problem()
    result = p()

    class Holder:
        pass

    h = Holder()
    h.result = result
    result.append(h)
    alive = weakref.ref(h)
    del h, result
    gc.collect()
    assert alive() is None
