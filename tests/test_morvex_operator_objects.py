"""morvex's public operators as C objects: argument binding, the fall back to the documented Python
function, function-like behaviour (inspect, help, pickle, binding as methods) and no leaks."""

from __future__ import annotations

import gc
import inspect
import os
import pickle
import pydoc
import sys
import types
import weakref

import numpy as np
import pytest

import morvex as ga
from morvex import _core, _kernels
from test_reliability_leaks import assert_flat

NAMES = ["crtrp", "crtip", "recombin", "mutbga", "mutgau", "mutint", "ranking", "selecting"]

FD = np.array([[0.0, -1.0, 2.0, -5.0], [1.0, 1.0, 3.0, 5.0]])
C = np.random.default_rng(1).uniform(0.0, 1.0, (6, 4)) * (FD[1] - FD[0]) + FD[0]
IC = np.rint(C).astype(np.int64)
OBJ = np.array([[3.0], [1.0], [2.0], [5.0], [4.0], [0.5]])
LEG = np.array([[1.0], [0.0], [1.0], [1.0], [0.0], [1.0]])
FIT = np.linspace(0.2, 2.0, 6).reshape(6, 1)
TOUR_SIZE = "".join(["tour", "_size"])  # equal to the parameter name, but not the interned object


def spied(name):
    """An operator over a copy of _core.<name> whose kernel calls are recorded: the recorded list stays
    empty exactly when the operator took the call itself."""
    real = getattr(_core, name)
    calls = []
    namespace = dict(vars(_core))
    kernel = namespace["_" + name]

    def recording(*args):
        calls.append(args)
        return kernel(*args)

    namespace["_" + name] = recording
    func = types.FunctionType(real.__code__, namespace, name, real.__defaults__)
    func.__kwdefaults__ = real.__kwdefaults__
    return _kernels.fast_operator(func, "morvex"), calls


def same(a, b):
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
    elif a is None:
        assert b is None
    else:
        assert type(a) is type(b) and a.dtype == b.dtype
        np.testing.assert_array_equal(a, b)


def seeded(f, args, kwargs):
    ga.seed(12)
    return f(*args, **kwargs)


# Well-formed calls: each must be bound and run in C and give what the documented function gives.
BOUND = [
    ("crtrp", (5, FD), {}),
    ("crtip", (), {"Nind": 5, "FieldDR": FD}),
    ("recombin", ("xovsp", C), {}),
    ("recombin", ("recint", C, 0.9, 2), {"d": 0.1, "eta": 3.0, "alpha": 0.2}),
    ("recombin", (), {"REC_F": "recblx", "Chrom": C, "SUBPOP": 3, "alpha": 0.3}),
    ("recombin", ("recsbx", IC), {"eta": 2.0, "RecOpt": 1.0}),
    ("mutbga", (C, FD), {}),
    ("mutbga", (C, FD), {"precision": 8, "pm": None, "scale": 0.2}),
    ("mutgau", (), {"sigma": 0.3, "FieldDR": FD, "Chrom": C}),
    ("mutint", (IC, FD, 0.5), {"scale": 0.3}),
    ("ranking", (OBJ,), {}),
    ("ranking", (OBJ, LEG, 1.5, 2), {}),
    ("ranking", (), {"ObjV": OBJ, "SUBPOP": 3, "RFun": 1.2}),
    ("selecting", ("sus", C, FIT), {}),
    ("selecting", ("tour", C, FIT, 0.5, 2, OBJ, LEG), {"tour_size": 3}),
    ("selecting", ("etour", C, FIT), {"LegV": LEG, TOUR_SIZE: 4}),
]


@pytest.mark.parametrize("name, args, kwargs", BOUND)
def test_well_formed_calls_are_bound_in_c_and_match_the_python_function(name, args, kwargs):
    if sys.gettrace() or sys.getprofile():
        pytest.skip("under a tracer or profiler every call goes through the Python function")
    op, calls = spied(name)
    got = seeded(op, args, kwargs)
    assert calls == []
    same(got, seeded(getattr(_core, name), args, kwargs))
    same(seeded(getattr(ga, name), args, kwargs), got)


# Arguments the kernels cannot take as they are: the Python function normalises them, with the same
# random stream as before.
CONVERTED = [
    ("crtrp", (np.int64(5), FD.tolist()), {}),
    ("crtip", (5, FD.astype(np.float32)), {}),
    ("recombin", ("xovdp", C[:, ::-1]), {}),
    ("recombin", ("recint", C.astype(np.float32), np.float32(0.9)), {}),
    ("recombin", ("xovud", IC.tolist(), 1.0, np.int64(2)), {}),
    ("mutbga", (C.tolist(), FD, 0.5), {"precision": np.int32(12)}),
    ("mutgau", (C.astype(np.float32), FD.tolist()), {}),
    ("mutint", (IC.astype(np.int32), FD, np.float32(0.5)), {}),
    ("ranking", (OBJ.ravel().tolist(), LEG.astype(bool)), {}),
    ("ranking", (OBJ[::-1], None, np.float64(1.5), np.int8(2)), {}),
    ("selecting", ("rws", C.tolist(), FIT.ravel()), {}),
    ("selecting", ("tour", C, FIT.astype(np.float32), 1.0, 1, OBJ.tolist()), {"tour_size": np.int64(3)}),
]


@pytest.mark.parametrize("name, args, kwargs", CONVERTED)
def test_arguments_that_need_conversion_go_to_the_python_function(name, args, kwargs):
    op, calls = spied(name)
    got = seeded(op, args, kwargs)
    assert calls, "the Python function should have taken this call"
    same(got, seeded(getattr(_core, name), args, kwargs))
    same(seeded(getattr(ga, name), args, kwargs), got)


def raised(f, args, kwargs):
    with pytest.raises(Exception) as info:
        f(*args, **kwargs)
    return info.value


# Calls that cannot be bound, and calls the kernels reject: the same exception, word for word.
REJECTED = [
    ("recombin", (), {}),
    ("recombin", ("xovsp",), {}),
    ("recombin", ("xovsp", C, 0.7, 1, 0.25), {}),
    ("recombin", ("xovsp", C), {"Chrom": C}),
    ("recombin", ("xovsp", C), {"dd": 0.1}),
    ("mutbga", (C, FD), {"sigma": 0.1}),
    ("mutgau", (C,), {"FieldDR": FD, "pm": 0.1, "sigma": 0.1, "scale": 0.1}),
    ("selecting", ("sus", C, FIT, 1.0, 1, None, None, 2), {}),
    ("ranking", (), {"LegV": LEG}),
    ("crtrp", (5,), {"fielddr": FD}),
    ("recombin", ("xovzz", C), {}),
    ("recombin", ("xovsp", C, 1.5), {}),
    ("recombin", ("xovsp", C, "0.7"), {}),
    ("recombin", (b"xovsp", C), {}),
    ("mutbga", (C, FD[::-1]), {}),
    ("mutbga", (C, FD), {"precision": 60}),
    ("mutint", (IC, FD, 1.5), {}),
    ("mutgau", (C, FD), {"sigma": -1.0}),
    ("crtrp", (0, FD), {}),
    ("crtip", (True, FD), {}),
    ("ranking", (OBJ, LEG[:4]), {}),
    ("ranking", (OBJ, None, 2.5), {}),
    ("selecting", ("rws", C, -FIT), {}),
    ("selecting", ("tour", C, FIT), {"tour_size": 0}),
    ("selecting", ("sus", C, FIT, 1.0, 1, OBJ[:3]), {}),
    ("selecting", ("sus", C, FIT.astype(object)), {}),
]


@pytest.mark.parametrize("name, args, kwargs", REJECTED)
def test_rejected_calls_raise_what_the_python_function_raises(name, args, kwargs):
    expected = raised(getattr(_core, name), args, kwargs)
    got = raised(getattr(ga, name), args, kwargs)
    assert isinstance(expected, (TypeError, ValueError))
    assert type(got) is type(expected) and str(got) == str(expected)


def refuses_huge_allocations():
    if "ASAN_OPTIONS" in os.environ:
        return False  # the sanitizer's allocator aborts on a request this large instead of failing it
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() in ("0", "2")
    except OSError:
        return False


@pytest.mark.skipif(not refuses_huge_allocations(), reason="needs a system that refuses an 8 TB allocation")
def test_cpp_exceptions_are_translated_as_nanobind_translates_them():
    # 2e11 x 5 rows to select: an index buffer of 8 TB, which fails to allocate (std::bad_alloc).
    args = ("sus", C[:5], FIT[:5], 2e11)
    expected = raised(_core.selecting, args, {})
    got = raised(ga.selecting, args, {})
    assert type(expected) is type(got) is MemoryError and str(got) == str(expected)


@pytest.mark.parametrize("name", NAMES)
def test_operators_look_like_their_functions(name):
    op, func = getattr(ga, name), getattr(_core, name)
    assert type(op) is _kernels.Operator and op is not func
    assert (op.__name__, op.__qualname__, op.__module__) == (name, name, "morvex")
    assert op.__doc__ == func.__doc__ and op.__wrapped__ is func and inspect.unwrap(op) is func
    assert inspect.signature(op) == inspect.signature(func)
    assert inspect.isroutine(op) and callable(op)
    assert name in repr(op)
    # help(): the signature (on one line, or one parameter per line on newer Pythons) and the docstring.
    text = "".join(pydoc.render_doc(op, renderer=pydoc.plaintext).split())
    assert name + "".join(str(inspect.signature(func)).split()) in text.replace(",)", ")")
    assert "".join(func.__doc__.split()) in text


@pytest.mark.parametrize("hook", [sys.setprofile, sys.settrace])
def test_profilers_and_tracers_see_the_documented_functions(hook):
    seen = []

    def watch(frame, event, arg):
        if event == "call":
            seen.append((frame.f_code.co_name, frame.f_code.co_filename))
        return None

    hook(watch)
    try:
        ga.ranking(OBJ)
        ga.selecting("sus", C, FIT, tour_size=2)
    finally:
        hook(None)
    assert [(n, f) for n, f in seen if f == _core.__file__] == [("ranking", _core.__file__),
                                                                ("selecting", _core.__file__)]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_operators_pickle_by_reference(protocol):
    ops = [getattr(ga, n) for n in NAMES]
    back = pickle.loads(pickle.dumps(ops, protocol))
    assert len(back) == len(ops) and all(a is b for a, b in zip(back, ops))


def test_operators_bind_as_methods_like_functions():
    class Holder:
        rank = ga.ranking

    holder = Holder()
    assert Holder.rank is ga.ranking
    bound = holder.rank
    assert isinstance(bound, types.MethodType) and bound.__func__ is ga.ranking and bound.__self__ is holder
    # The instance arrives as the first argument, as it would for a function.
    assert str(raised(bound, (OBJ,), {})) == str(raised(_core.ranking, (holder, OBJ), {}))


def test_operators_are_weakly_referenced_and_collected_in_cycles():
    op, _ = spied("ranking")
    op.me = op  # a cycle through the instance dictionary
    ref = weakref.ref(op)
    assert ref() is op
    del op
    gc.collect()
    assert ref() is None


def test_the_type_only_makes_operators_for_the_kernels_functions():
    with pytest.raises(TypeError):
        _kernels.Operator()

    def recombin(REC_F, Chrom, RecOpt=0.7):
        return None

    def ranking(ObjV, LegV=None, SUBPOP=1, RFun=None):  # the kernel's parameters, in another order
        return None

    def selecting(*args):
        return None

    def unknown(ObjV):
        return None

    for func in (recombin, ranking, selecting, unknown):
        with pytest.raises(ValueError, match=func.__name__):
            _kernels.fast_operator(func, "morvex")
    with pytest.raises(ValueError, match="function"):
        _kernels.fast_operator(len, "morvex")


LEAK_PATHS = {
    "keywords": lambda: ga.selecting("tour", C, FIT, ObjV=OBJ, tour_size=3),
    "defaults": lambda: ga.mutbga(C, FD),
    "converted": lambda: ga.recombin("xovud", C.tolist(), 1.0),
    "unbound": lambda: ga.recombin("xovsp", C, bogus=1),
    "kernel-error": lambda: ga.ranking(OBJ, LEG, 3.0),
    "converted-error": lambda: ga.mutgau(C.tolist(), FD, sigma=-1.0),
}


@pytest.mark.parametrize("path", LEAK_PATHS)
def test_no_leaks_on_any_path(path):
    call = LEAK_PATHS[path]

    def action():
        try:
            call()
        except (TypeError, ValueError):
            pass

    used = ["selecting", "mutbga", "recombin", "ranking", "mutgau"]
    assert_flat(action, [C, FD, FIT, OBJ, LEG] + [getattr(m, n) for m in (ga, _core) for n in used])
