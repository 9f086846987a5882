"""Argument binding of the template callable and its introspection attributes."""

import copy
import ctypes
import gc
import inspect
import pickle
import re
import traceback
import types

import numpy as np
import pytest

from fakega import PARAMETERS, Holder, Objective, Penalty, template_args

_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.restype = ctypes.py_object
_PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]


class Key(str):
    """A str subclass: accepted as a keyword, compared by its text."""


def c_call(function, args, kwargs):
    """Call through the C interface, handing the keyword dictionary over exactly as it is."""
    return _PyObject_Call(function, tuple(args), kwargs)


@pytest.fixture
def params(log, fake):
    # distinct values for the slots that the fake library sees, so a slot bound to the wrong
    # parameter shows up; a penalty function so that PUN_M / PUN_F take part
    return template_args(log, MAXGEN=2, NIND=6, SUBPOP=3, PUN_M=Holder(pen=Penalty(log)), PUN_F="pen",
                         recopt=0.7, pm=0.05, GGAP=0.25)


def bound(log, result):
    """What reached the body for each observable parameter."""
    crtrp, recombin = log.of("crtrp")[0], log.of("recombin")[0]
    mutbga, selecting = log.of("mutbga")[0], log.of("selecting")[0]
    return dict(NIND=crtrp.args[0], FieldDR=crtrp.args[1], recombinStyle=recombin.args[0],
                recopt=recombin.args[2], SUBPOP=recombin.args[3], pm=mutbga.args[2],
                selectStyle=selecting.args[0], MAXGEN=result[0].shape[0],
                evaluations=len(log.of("aimfuc")), penalties=len(log.of("punishing")),
                drawn=len(log.of("trcplot")))


def expected(params, drawing):
    return dict(NIND=params["NIND"], FieldDR=params["FieldDRs"][0], recombinStyle=params["recombinStyle"],
                recopt=params["recopt"], SUBPOP=params["SUBPOP"], pm=params["pm"],
                selectStyle=params["selectStyle"], MAXGEN=2, evaluations=3, penalties=2,
                drawn=0 if drawing == 0 else 1)


def shuffled(d):
    return dict(reversed(list(d.items())))


def with_drawing(p, value):
    return {**p, "drawing": value}


def first(p, n):
    return list(p.values())[:n]


def rest(p, n, skip=()):
    return {k: v for k, v in list(p.items())[n:] if k not in skip}


# (positional arguments, keyword dictionary or None, drawing the body must see); "c" marks a call
# through the C interface
BINDINGS = {
    "16 positional": (lambda p: (first(p, 16), None), 1),
    "17 positional": (lambda p: (first(with_drawing(p, 0), 17), None), 0),
    "16 positional, empty keywords": (lambda p: (first(p, 16), {}), 1),
    "16 positional, empty keywords (c)": (lambda p: (first(p, 16), {}), 1),
    "16 positional, drawing by keyword": (lambda p: (first(p, 16), {"drawing": 0}), 0),
    "all by keyword, reversed": (lambda p: ((), shuffled(with_drawing(p, 0))), 0),
    "16 by keyword, drawing omitted": (lambda p: ((), shuffled(p)), 1),
    "5 positional, rest by keyword": (lambda p: (first(p, 5), rest(with_drawing(p, 0), 5)), 0),
    "15 positional, distribute by keyword": (lambda p: (first(p, 15), rest(p, 15)), 1),
    "drawing as a str subclass key (c)": (lambda p: (first(p, 16), {Key("drawing"): 0}), 0),
    "equal but not identical names (c)": (lambda p: (first(p, 14), {
        "".join(["p", "m"]): p["pm"], Key("distribute"): p["distribute"], "drawing": 0}), 0),
}


@pytest.mark.parametrize("case", list(BINDINGS))
def test_binding_fills_every_slot(qm, log, params, case):
    build, drawing = BINDINGS[case]
    args, kwargs = build(params)
    if case.endswith("(c)"):
        result = c_call(qm.quillmere, args, kwargs)
    else:
        result = qm.quillmere(*args, **(kwargs or {}))
    got, want = bound(log, result), expected(params, drawing)
    assert got == want
    for name in ("NIND", "FieldDR", "recombinStyle", "recopt", "SUBPOP", "pm", "selectStyle"):
        assert got[name] is want[name], name      # the caller's objects themselves


def at_least(given):
    return f"quillmere() takes at least 16 positional arguments ({given} given)"


def at_most(given):
    return f"quillmere() takes at most 17 positional arguments ({given} given)"


def twice(name):
    return f"quillmere() got multiple values for keyword argument '{name}'"


def unexpected(name):
    return f"quillmere() got an unexpected keyword argument '{name}'"


NOT_STR = "quillmere() keywords must be strings"

BINDING_ERRORS = {
    "no arguments": (lambda p: ([], None), at_least(0)),
    "15 positional": (lambda p: (first(p, 15), None), at_least(15)),
    "18 positional": (lambda p: (first(with_drawing(p, 1), 17) + [None], None), at_most(18)),
    "18 positional, keywords": (lambda p: (first(with_drawing(p, 1), 17) + [None], {"drawing": 0}),
                                at_most(18)),
    "18 positional, empty keywords (c)": (lambda p: (first(with_drawing(p, 1), 17) + [None], {}),
                                          at_most(18)),
    "AIM_F missing, 15 given": (lambda p: (first(p, 1), rest(p, 1, skip={"AIM_F"})), at_least(1)),
    "required missing before an unknown keyword": (lambda p: (first(p, 15), {"bogus": 1}), at_least(15)),
    "17 positional and drawing": (lambda p: (first(with_drawing(p, 1), 17), {"drawing": 0}), twice("drawing")),
    "16 positional and AIM_M": (lambda p: (first(p, 16), {"AIM_M": None}), twice("AIM_M")),
    "17 positional and AIM_M": (lambda p: (first(with_drawing(p, 1), 17), {"AIM_M": None}), twice("AIM_M")),
    "2 positional, AIM_M again": (lambda p: (first(p, 2), {**rest(p, 2), "AIM_M": None}), twice("AIM_M")),
    "capitalised Drawing": (lambda p: (first(p, 16), {"Drawing": 0}), unexpected("Drawing")),
    "unknown after all 17 by keyword": (lambda p: ((), {**with_drawing(p, 0), "extra": 1}), unexpected("extra")),
    "non-str key (c)": (lambda p: (first(p, 16), {1: 0}), NOT_STR),
    "bytes key (c)": (lambda p: (first(p, 16), {b"drawing": 0}), NOT_STR),
    "unknown str before a non-str key (c)": (lambda p: (first(p, 16), {"bogus": 1, 2: 0}), unexpected("bogus")),
    "non-str key before an unknown str (c)": (lambda p: (first(p, 16), {2: 0, "bogus": 1}), NOT_STR),
    "found names do not hide an unknown one (c)": (lambda p: (first(p, 15), {
        "".join(["distri", "bute"]): False, Key("drawing"): 0, "bogus": 1}), unexpected("bogus")),
}


def assert_binding_error(exc, message):
    assert type(exc) is TypeError
    assert str(exc) == message
    entries = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename == "morvex\\quillmere"]
    assert [(f.name, f.lineno) for f in entries] == [("quillmere.quillmere", 7)]


@pytest.mark.parametrize("case", list(BINDING_ERRORS))
def test_binding_errors(qm, log, params, case):
    build, message = BINDING_ERRORS[case]
    args, kwargs = build(params)
    with pytest.raises(TypeError) as info:
        if case.endswith("(c)"):
            c_call(qm.quillmere, args, kwargs)
        else:
            qm.quillmere(*args, **(kwargs or {}))
    assert_binding_error(info.value, message)
    assert log == []          # the body was not entered


def test_renaming_changes_no_message(qm, log, params):
    function = qm.quillmere
    try:
        function.__name__, function.__qualname__ = "x", "y"
        assert (function.__name__, function.__qualname__) == ("x", "y")
        with pytest.raises(TypeError) as info:
            function(*first(params, 15))
        assert_binding_error(info.value, at_least(15))
    finally:
        function.__name__ = function.__qualname__ = "quillmere"


def test_assigned_defaults_do_not_change_binding(qm, log, params):
    function = qm.quillmere
    try:
        function.__defaults__ = (0,)
        assert function.__defaults__ == (0,)
        assert inspect.signature(function).parameters["drawing"].default == 0
        result = function(*first(params, 16))
        assert bound(log, result)["drawn"] == 1           # drawing was still bound to 1
    finally:
        function.__defaults__ = (1,)


VARNAMES = PARAMETERS + (
    "aimfuc", "punishing", "NVAR", "pop_trace", "var_trace", "start_time", "index", "FieldDR", "Chrom",
    "LegV", "ObjV", "repnum", "ax", "gen", "badCounter", "SelCh", "LegVSel", "ObjVSel", "FitnV",
    "bestIdx", "feasible", "idx", "dis", "end_time", "times", "best_gen", "best_ObjV", "i")


def test_code_object(qm):
    code = qm.quillmere.__code__
    assert len(VARNAMES) == 45 and code.co_varnames == VARNAMES
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (17, 0, 0)
    assert code.co_name == "quillmere"
    assert code.co_filename == "morvex\\quillmere"
    assert code.co_firstlineno == 7


def test_signature(qm):
    assert str(inspect.signature(qm.quillmere)) == "(" + ", ".join(PARAMETERS[:16]) + ", drawing=1)"


def test_function_attributes(qm):
    function = qm.quillmere
    assert function.__name__ == function.__qualname__ == "quillmere"
    assert function.__defaults__ == (1,)
    assert function.__kwdefaults__ is None and function.__closure__ is None
    assert function.__globals__ is vars(qm)
    # a function type of the module's own, tracked by the garbage collector (it holds a __dict__)
    assert type(function) is not types.FunctionType and gc.is_tracked(function)
    function.note = "kept"
    try:
        assert function.__dict__["note"] == "kept" and function.note == "kept"
    finally:
        del function.note
    renamed = qm.__name__
    try:
        qm.__name__ = "elsewhere"
        assert function.__module__ == "quillmere"     # a fixed text, not the module's current name
    finally:
        qm.__name__ = renamed


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_reference(qm, protocol):
    function = qm.quillmere
    assert function.__reduce__() == "quillmere"
    assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.deepcopy(function) is function


def sections(doc):
    heads = ["语法：", "输入参数：", "输出参数：", "模板使用注意："]
    starts = [doc.index(h) for h in heads]
    assert starts == sorted(starts)
    return [doc[a:b] for a, b in zip(starts, starts[1:] + [len(doc)])]


def word(name):
    # ASCII boundaries only: the Chinese text around a name counts as word characters for \b
    return re.compile(rf"(?<![A-Za-z0-9_]){name}(?![A-Za-z0-9_])")


def entry(text, name, following):
    start = word(name).search(text).start()
    end = word(following).search(text, start + 1).start()
    return text[start:end]


def test_documentation_text(qm):
    doc = qm.quillmere.__doc__
    assert doc.startswith("\nquillmere - 基于多种群独立进化单目标编程模板(实值编码)")
    usage, inputs, outputs, notes = sections(doc)
    assert "quillmere(AIM_M, 'aimfuc', None, None, ..., maxormin)" in usage

    # one entry per parameter, in parameter order (FieldDRs is documented under the name FieldDR)
    names = [("FieldDR" if n == "FieldDRs" else n) for n in PARAMETERS]
    starts = [word(n).search(inputs) for n in names]
    assert all(starts) and [m.start() for m in starts] == sorted(m.start() for m in starts)
    assert "Phen" in entry(inputs, "AIM_M", "AIM_F")
    assert "newFitnV" in entry(inputs, "PUN_M", "PUN_F")
    pm = entry(inputs, "pm", "distribute")
    assert "变异概率" in pm and "重组概率" not in pm         # pm is the mutation probability

    # pop_trace: two columns, the mean and the best objective value; no fitness column
    pop_trace = entry(outputs, "pop_trace", "var_trace")
    assert "平均" in pop_trace and "最优" in pop_trace and "目标函数值" in pop_trace
    assert "适应度" not in pop_trace
    assert "times" in outputs

    compact = re.sub(r"\s", "", notes)
    assert "[ObjV,LegV]=aimfuc(Phen,LegV)" in compact
    assert "newFitnV=punishing(LegV,FitnV)" in compact
    assert "maxormin" in compact and "-1" in compact


def test_keyword_values_outlive_their_dictionary(qm, log, fake):
    # the body holds its own references: emptying the caller's dictionary mid-run frees nothing it uses
    def emptying(k, Chrom, LegV):
        kwargs.clear()
        return np.sum(Chrom, axis=1, keepdims=True), LegV

    kwargs = template_args(log, Objective(log, emptying), drawing=0,
                           FieldDRs=[np.array([[0.0, 0.0], [1.0, 1.0]]) for _ in "ab"])
    result = c_call(qm.quillmere, (), kwargs)
    assert kwargs == {} and len(log.of("crtrp")) == 2 and result[0].shape == (3, 2)
