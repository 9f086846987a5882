"""Audit of the extension against its documented behaviour: cases found missing elsewhere.

Each test shows one behaviour in the smallest setting that exposes it.  A case that could crash the
interpreter when the behaviour is wrong runs in a child interpreter, so the suite reports a failure
instead of dying.
"""

import contextlib
import io
import re
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest

# A tiny deterministic operator library: the parents are copied as offspring, the smaller objective
# value is the fitter, and selection keeps the upper half of the merged population.
FAKE_GA = textwrap.dedent("""
    import numpy as np

    class FakeGA:
        def crtrp(self, NIND, FieldDR):
            return np.full((NIND, FieldDR.shape[1]), float(FieldDR[0, 0]))
        crtip = crtrp
        def recombin(self, style, Chrom, recopt, SUBPOP):
            return Chrom.copy()
        def mutbga(self, SelCh, FieldDR, pm):
            return SelCh
        mutgau = mutint = mutbga
        def ranking(self, ObjV, LegV, _, SUBPOP):
            return -np.asarray(ObjV, dtype=float)
        def selecting(self, style, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV):
            n = Chrom.shape[0] // 2
            return Chrom[:n], ObjV[:n], LegV[:n]
        def sgaplot(self, *args):
            return None
        def trcplot(self, *args):
            return None
""")


def fake_ga():
    scope = {}
    exec(FAKE_GA, scope)
    return scope["FakeGA"]()


def run_child(code):
    proc = subprocess.run([sys.executable, "-c", FAKE_GA + textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"child interpreter failed ({proc.returncode}): {proc.stderr[-2000:]}"
    return proc.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("maxormin, value", [
    (1, 0.1),    # float32(0.1) lies above 0.1
    (-1, 0.7),   # float32(0.7) lies below 0.7
])
def test_record_test_compares_a_float64_best_with_float32_values_as_numpy_does(qm, namespace, maxormin, value):
    # Subpopulation 1 records row 0 with a float64 value; subpopulation 2 reaches the same value in
    # float32.  Whether it records the row again is what NumPy's own expression of the record test
    # answers in this environment (legacy value-based casting compares in float32, NEP 50 in float64).
    namespace["ga"] = fake_ga()

    def aimfuc(Phen, LegV):
        dtype = np.float64 if Phen[0, 0] == 0 else np.float32
        return np.full((Phen.shape[0], 1), value, dtype=dtype), LegV

    fields = [np.array([[0.0], [1.0]]), np.array([[1.0], [2.0]])]
    with contextlib.redirect_stdout(io.StringIO()):
        pop_trace, var_trace, _ = qm.quillmere(types.SimpleNamespace(aimfuc=aimfuc), "aimfuc", None, None,
                                               fields, "R", maxormin, 1, 4, 2, 0.9, "rws", "xovsp", 0.7, 0.1,
                                               False, 0)
    stored = np.float64(value)
    best = np.array([np.float32(value)])
    op = (lambda s, b: s >= b) if maxormin == 1 else (lambda s, b: s <= b)
    recorded_again = bool(op(stored, best))  # the sense test is true in both cases
    assert var_trace[0, 0] == (1.0 if recorded_again else 0.0)
    assert pop_trace[0, 1] == (float(np.float32(value)) if recorded_again else value)


def test_keyword_values_stay_alive_while_the_callers_key_drops_them_during_binding():
    # A key whose hash collides with 'AIM_F' runs its __eq__ during the binding's lookup of 'AIM_F'
    # and removes the entry of AIM_M, the last reference to that object.  The bound value is the
    # caller's object itself and must stay valid for the whole call.
    assert run_child("""
        import ctypes, io, contextlib, weakref
        import numpy as np
        import quillmere

        quillmere.ga = FakeGA()
        died, died_before_use = [], []

        class Holder:
            @staticmethod
            def aimfuc(Phen, LegV):
                died_before_use.append(bool(died))
                return np.zeros((Phen.shape[0], 1)), LegV

        kw = {}

        class Key(str):
            armed = False
            def __hash__(self):
                return hash("AIM_F")
            def __eq__(self, other):
                if Key.armed:
                    Key.armed = False
                    del kw["AIM_M"]
                    del kw[self]
                return False
            __ne__ = str.__ne__

        holder = Holder()
        watch = weakref.ref(holder, lambda r: died.append(True))
        kw["AIM_M"] = holder
        del holder
        kw[Key("spare")] = 0
        kw.update(AIM_F="aimfuc", PUN_M=None, PUN_F=None, FieldDRs=[np.array([[0.0], [1.0]])],
                  problem="R", maxormin=1, MAXGEN=2, NIND=4, SUBPOP=1, GGAP=0.9, selectStyle="rws",
                  recombinStyle="xovsp", recopt=0.7, pm=0.1, distribute=False, drawing=0)
        Key.armed = True
        call = ctypes.pythonapi.PyObject_Call
        call.restype = ctypes.py_object
        call.argtypes = [ctypes.py_object] * 3
        with contextlib.redirect_stdout(io.StringIO()):
            result = call(quillmere.quillmere, (), kw)
        print(len(result), not any(died_before_use) or "AIM_M freed during binding")
    """) == "3 True"


def test_init_entries_with_the_same_line_reuse_one_code_object():
    # Two failed imports in one process, both at the import of the operator library (line 4).
    assert run_child("""
        import sys
        sys.modules["morvex"] = None
        entries = []
        for _ in range(2):
            try:
                import quillmere
            except ImportError as e:
                tb = e.__traceback__
                while tb.tb_next is not None:
                    tb = tb.tb_next
                entries.append(tb)
            sys.modules.pop("quillmere", None)
        first, second = entries
        print(first.tb_frame.f_code.co_name, first.tb_lineno, second.tb_lineno,
              first.tb_frame.f_code is second.tb_frame.f_code)
    """) == "init quillmere 4 4 True"


def test_documentation_of_field_dr_names_no_operation_the_library_lacks(qm):
    # The FieldDR entry says the bounds were settled when the operator library built the descriptor;
    # an operation it names there has to exist in that library.
    import morvex
    doc = qm.quillmere.__doc__
    start = doc.index("FieldDR")
    entry = doc[start:doc.index("problem", start)]
    vocabulary = {"FieldDR", "array", "float", "lb", "ub"}
    names = set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", entry)) - vocabulary
    assert {name for name in names if not hasattr(morvex, name)} == set()


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")  # np.asmatrix itself
def test_record_stores_the_element_of_a_one_element_matrix_row(qm, namespace):
    # An objective written with np.matrix columns: ObjV[bestIdx] is a 1 x 1 matrix, whose indexing
    # stays two-dimensional.  The record stores its single element, without NumPy's deprecation of
    # storing an array into one cell (or its error, once the deprecation has expired).
    namespace["ga"] = fake_ga()

    def aimfuc(Phen, LegV):
        return np.asmatrix(np.sum(Phen ** 2, axis=1, keepdims=True)), LegV

    field = np.array([[1.5, 1.5], [2.0, 2.0]])  # the fake creates rows of 1.5: objective value 4.5
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with contextlib.redirect_stdout(io.StringIO()):
            pop_trace, var_trace, _ = qm.quillmere(types.SimpleNamespace(aimfuc=aimfuc), "aimfuc", None, None,
                                                   [field], "R", 1, 3, 4, 1, 0.9, "rws", "xovsp", 0.7, 0.1,
                                                   False, 0)
    assert pop_trace[:, 1].tolist() == [4.5] * 3
    assert var_trace.tolist() == [[1.5, 1.5]] * 3
