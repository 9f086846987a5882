"""Property-based fuzzing of the template callable's argument binding.

Random positional tuples and keyword dictionaries (parameter names, near misses, arbitrary text, str subclasses
and, through the C call interface, keys that are not str at all) are bound by the callable and, independently, by
`expected_binding`, a plain statement of the binding rules. The body never gets far: the object bound to `AIM_M`
records the attribute the body asks it for, the one bound to `PUN_M` likewise, and the one bound to `FieldDRs`
raises `Entered` at the first subscript. So a successful binding is observed as `Entered`, with a log that shows
which objects reached the first five parameters, and a failed one as the TypeError with its exact message.

A second property hands the body random values, junk among them, for every parameter: the call must end in a
well-formed result or an ordinary exception, never a crash.
"""

from __future__ import annotations

import contextlib
import ctypes
import io
import math
import warnings

import numpy as np
import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

import quillmere as qm

PARAMS = ("AIM_M", "AIM_F", "PUN_M", "PUN_F", "FieldDRs", "problem", "maxormin", "MAXGEN", "NIND", "SUBPOP",
          "GGAP", "selectStyle", "recombinStyle", "recopt", "pm", "distribute", "drawing")
REQUIRED = PARAMS[:16]
NEAR_MISSES = ("Drawing", "aim_m", "AIM_M ", "drawing_", "maxOrMin", "fielddrs", "", "self", "args", "kwargs")

# PyObject_Call hands the dictionary to the callable as it is, keys of any type included; PyObject_CallObject
# passes no dictionary at all.
_PyObject_Call = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_Call", ctypes.pythonapi))
_PyObject_CallObject = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(
    ("PyObject_CallObject", ctypes.pythonapi))


class Entered(Exception):
    """Raised by the FieldDRs probe: the body started, so the binding succeeded."""


class Probe:
    """Records what the body asks of it; raises Entered at the first subscript."""

    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        self.log.append((self.tag, name))
        return lambda *args: None

    def __getitem__(self, key):
        self.log.append((self.tag, key))
        raise Entered()

    def __repr__(self):
        return f"<{self.tag} probe>"


class Token:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return f"<{self.name}>"


class Name(str):
    """A str subclass: binds like the plain name it spells."""


ENTERED_LOG = [("AIM_M", "aimfuc_name"), ("PUN_M", "punishing_name"), ("FieldDRs", 0)]


def slot_values(log):
    """The values the caller means for the seventeen parameters, in order."""
    values = [Probe("AIM_M", log), "aimfuc_name", Probe("PUN_M", log), "punishing_name", Probe("FieldDRs", log)]
    return values + [Token(p) for p in PARAMS[5:]]


def count_error(given):
    least = given < 16
    return (f"quillmere() takes {'at least' if least else 'at most'} {16 if least else 17} "
            f"positional arguments ({given} given)")


def expected_binding(n, kw):
    """The binding rules, stated on their own: None when the body is entered, else the TypeError message.

    `kw` is None when the call carries no keyword dictionary at all.
    """
    if kw is None:
        return None if n in (16, 17) else count_error(n)
    if n > 17:
        return count_error(n)
    left = len(kw)
    for number in range(n + 1, 17):
        if PARAMS[number - 1] in kw:
            left -= 1
        else:
            return count_error(number - 1)
    if n <= 16 and left > 0 and "drawing" in kw:
        left -= 1
    if left > 0:
        for key in kw:
            if not isinstance(key, str):
                return "quillmere() keywords must be strings"
            if key in PARAMS[n:]:
                continue
            if key in PARAMS[:n]:
                return f"quillmere() got multiple values for keyword argument '{key}'"
            return f"quillmere() got an unexpected keyword argument '{key}'"
    return None


def last_entry(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


@st.composite
def calls(draw):
    """(n, keys, route): n positional arguments and the keyword dictionary's keys in order."""
    n = draw(st.one_of(st.integers(0, 19), st.sampled_from([0, 1, 15, 16, 16, 17, 17, 18])))
    route = draw(st.sampled_from(["python", "c_dict", "c_dict", "c_null"]))
    if route == "c_null":
        return n, None, route
    str_keys = st.one_of(st.sampled_from(PARAMS), st.sampled_from(NEAR_MISSES), st.text(max_size=6),
                         st.sampled_from(PARAMS).map(Name))
    any_keys = str_keys if route == "python" else st.one_of(
        str_keys, st.integers(-3, 3), st.none(), st.sampled_from([b"AIM_M", ("drawing",), 1.5]))
    if draw(st.booleans()):
        # The parameters that positions leave open, some dropped, some repeated, plus a few strays.
        keys = [p for p in PARAMS[n:] if draw(st.integers(0, 9)) < 9]
        keys += draw(st.lists(any_keys, max_size=3))
        keys = draw(st.permutations(keys))
    else:
        keys = draw(st.lists(any_keys, max_size=20))
    return n, keys, route


@settings(max_examples=400, deadline=None, database=None)
@given(calls())
@example((16, None, "c_null"))
@example((16, [], "c_dict"))
@example((15, None, "c_null"))
@example((15, [], "c_dict"))
@example((18, ["AIM_M"], "python"))
@example((1, list(PARAMS[2:16]), "python"))
@example((17, ["drawing"], "python"))
@example((16, ["AIM_M"], "python"))
@example((16, ["Drawing"], "python"))
@example((16, [3], "c_dict"))
@example((16, ["drawing", 3], "c_dict"))
@example((5, [3, "AIM_M"], "c_dict"))
@example((0, list(reversed(PARAMS)), "python"))
@example((0, [Name(p) for p in PARAMS], "python"))
@example((14, ["nope"] + list(PARAMS[14:16]), "python"))
def test_binding_matches_the_rules(call):
    n, keys, route = call
    log = []
    values = slot_values(log)
    args = tuple(values[:min(n, 17)]) + tuple(Token(f"extra{i}") for i in range(17, n))
    kw = None
    if keys is not None:
        kw = {}
        for key in keys:
            kw[key] = values[PARAMS.index(key)] if isinstance(key, str) and key in PARAMS else Token(repr(key))
    want = expected_binding(n, kw)
    f = qm.quillmere
    with pytest.raises((Entered, TypeError)) as info:
        if route == "python":
            f(*args, **kw)
        elif route == "c_dict":
            _PyObject_Call(f, args, kw)
        else:
            _PyObject_CallObject(f, args)
    if want is None:
        assert info.type is Entered, f"binding refused: {info.value}"
        # Each of the first five parameters got the object meant for it.
        assert log == ENTERED_LOG
    else:
        assert info.type is TypeError and str(info.value) == want
        entry = last_entry(info.value.__traceback__)
        code = entry.tb_frame.f_code
        assert (code.co_name, code.co_filename, entry.tb_lineno) == ("quillmere.quillmere", "morvex\\quillmere", 7)
        assert log == [], "the body ran although the binding failed"



# --------------------------------------------------------------------------- what a bound call does with junk


class Objective:
    def aimfuc(self, Chrom, LegV):
        return np.sum(np.asarray(Chrom, dtype=float) ** 2, axis=1, keepdims=True), LegV


class Penalty:
    def punishing(self, LegV, FitnV):
        return FitnV * np.where(np.asarray(LegV) != 0, 1.0, 0.5)


JUNK = [None, "x", -1, 0, 1.5, math.nan, [], (), np.array([1, 2]), np.float64(2.0), True, object()]
FIELD = np.array([[-1.0, 0.0], [1.0, 4.0]])


@st.composite
def settings_values(draw):
    """Seventeen argument values: sensible ones, each replaced by junk now and then."""
    sensible = dict(
        AIM_M=st.just(Objective()), AIM_F=st.just("aimfuc"),
        PUN_M=st.none(), PUN_F=st.none(),
        FieldDRs=st.sampled_from([[FIELD], [FIELD, FIELD * 2], (FIELD,), np.stack([FIELD, FIELD])]),
        problem=st.sampled_from(["R", "I"]), maxormin=st.sampled_from([1, -1, 1.0]),
        MAXGEN=st.sampled_from([0, 1, 2, 3, 4, 2, 3]), NIND=st.integers(2, 8), SUBPOP=st.sampled_from([1, 1, 2, 3]),
        GGAP=st.floats(0, 1),
        selectStyle=st.sampled_from(["rws", "sus", "tour", "etour"]),
        recombinStyle=st.sampled_from(["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin",
                                       "recsbx", "recblx"]),
        recopt=st.floats(0, 1), pm=st.one_of(st.none(), st.floats(0, 1)), distribute=st.booleans(),
        drawing=st.sampled_from([0, 0, 1]))
    values = []
    for name in PARAMS:
        if draw(st.integers(0, 11)) == 11:
            values.append(draw(st.sampled_from(JUNK)))
        else:
            values.append(draw(sensible[name]))
    if draw(st.booleans()) and values[2] is None and values[3] is None:
        values[2:4] = [Penalty(), "punishing"]
    return values


@settings(max_examples=300, deadline=None, database=None)
@given(settings_values())
def test_any_argument_values_end_in_a_result_or_an_exception(values):
    # Whatever reaches the body, the call returns a well-formed result or raises an ordinary exception; it never
    # crashes, and the caller's arrays come back as they were.
    fields = values[4]
    before = [np.array(f, copy=True) for f in fields] if isinstance(fields, (list, tuple, np.ndarray)) else None
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = qm.quillmere(*values)
    except Exception as exc:  # noqa: BLE001 - any ordinary exception is an allowed outcome
        # ... except SystemError, the interpreter's report of an extension that broke the C API's rules.
        assert not isinstance(exc, SystemError), exc
    else:
        pop_trace, var_trace, times = result
        maxgen = values[7]
        assert pop_trace.shape == (maxgen, 2) and var_trace.shape[0] == maxgen
        assert isinstance(times, float)
        assert len(out.getvalue().splitlines()) == 4 + var_trace.shape[1]
    if before is not None:
        for f, b in zip(fields, before):
            np.testing.assert_array_equal(f, b)
