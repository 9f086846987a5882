"""Misbehaving callers: objectives that return the wrong thing, change what they were given, interrupt the run,
call the template again from inside, or change the module's namespace under its feet.

Each case ends with the documented exception or a correct result, and after every test a plain run must still
work (the `interpreter_stays_usable` fixture).
"""

from __future__ import annotations

import signal
import sys
import types
import warnings

import numpy as np
import pytest

import morvex as ga
import quillmere as qm

FIELD = np.array([[-2.0, -1.0, 0.0], [2.0, 1.0, 3.0]])
NIND, MAXGEN = 6, 4
NO_FEASIBLE = "error: no feasible solution. (没找到可行解。)"


def sphere_values(X):
    return np.sum(np.asarray(X, dtype=float) ** 2, axis=1, keepdims=True)


def sphere(Chrom, LegV):
    return sphere_values(Chrom), LegV


def run(aimfuc=sphere, fields=None, maxgen=MAXGEN, nind=NIND, **over):
    """One small minimisation run with `aimfuc`; keyword `over` replaces arguments by name."""
    args = dict(AIM_M=types.SimpleNamespace(aimfuc=aimfuc), AIM_F="aimfuc", PUN_M=None, PUN_F=None,
                FieldDRs=[FIELD.copy()] if fields is None else fields, problem="R", maxormin=1, MAXGEN=maxgen,
                NIND=nind, SUBPOP=1, GGAP=0.9, selectStyle="etour", recombinStyle="xovdp", recopt=0.8, pm=0.3,
                distribute=False, drawing=0)
    args.update(over)
    return qm.quillmere(**args)


def check_result(result, maxgen=MAXGEN):
    """A correct result: every generation recorded, inside the bounds, each best value that of its variables."""
    assert isinstance(result, list) and len(result) == 3
    pop_trace, var_trace, times = result
    assert pop_trace.shape == (maxgen, 2) and var_trace.shape == (maxgen, FIELD.shape[1])
    assert isinstance(times, float) and times >= 0
    assert not np.isnan(pop_trace[:, 1]).any()
    assert ((var_trace >= FIELD[0]) & (var_trace <= FIELD[1])).all()
    np.testing.assert_allclose(pop_trace[:, 1], sphere_values(var_trace)[:, 0], rtol=1e-12)


@pytest.fixture(autouse=True)
def interpreter_stays_usable(capsys):
    yield
    check_result(run())
    assert ga.ranking([[2.0], [1.0]]).ravel().tolist() == [0.0, 2.0]
    capsys.readouterr()


def body_entries(exc):
    tb, names = exc.__traceback__, []
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names.count("quillmere.quillmere")


# --------------------------------------------------------------------------- what the objective returns


def returning(make):
    return lambda Chrom, LegV: make(sphere_values(Chrom), LegV)


class Unlistable:
    def __iter__(self):
        raise LookupError("cannot iterate")


def failing_after_one(O, L):
    yield O
    raise LookupError("second item failed")


@pytest.mark.parametrize("make,error,message", [
    (lambda O, L: (np.vstack([O, O[:1]]), L), ValueError, None),
    (lambda O, L: (np.hstack([O, O]), L), ValueError, None),
    (lambda O, L: (O.ravel(), L), ValueError, None),
    (lambda O, L: (O, L[:-1]), ValueError, None),
    (lambda O, L: None, TypeError, None),
    (lambda O, L: 1.5, TypeError, None),
    (lambda O, L: (O, L, L), ValueError, "too many values to unpack (expected 2)"),
    (lambda O, L: [O], ValueError, "need more than 1 value to unpack"),
    (lambda O, L: (), ValueError, "need more than 0 values to unpack"),
    (lambda O, L: iter([O, L, O]), ValueError, "too many values to unpack (expected 2)"),
    (lambda O, L: (O.astype(str), L), TypeError, None),
    (lambda O, L: (np.full(O.shape, None), L), TypeError, None),
    (lambda O, L: Unlistable(), LookupError, "cannot iterate"),
    (failing_after_one, LookupError, "second item failed"),
    (lambda O, L: (np.full(O.shape, np.nan), L), RuntimeError, NO_FEASIBLE),
    (lambda O, L: (O, np.zeros_like(L)), RuntimeError, NO_FEASIBLE),
], ids=["extra-row", "two-columns", "flat", "short-LegV", "None", "number", "three-items", "one-item", "empty",
        "long-iterator", "str-values", "object-values", "iter-raises", "iteration-fails", "all-NaN",
        "all-infeasible"])
def test_malformed_objective_results_raise(make, error, message):
    with pytest.raises(error) as info:
        run(returning(make))
    if message is not None:
        assert str(info.value) == message
    assert body_entries(info.value) == 1


@pytest.mark.parametrize("make", [
    lambda O, L: [O, L],
    lambda O, L: (O.tolist(), L.tolist()),
    lambda O, L: (x for x in (O, L)),
    lambda O, L: np.array([O, L]),
    lambda O, L: (O, L.astype(np.int8)),
    lambda O, L: (O, L.astype(bool).tolist()),
], ids=["list", "nested-lists", "generator", "two-row-array", "int8-LegV", "bool-LegV-list"])
def test_unusual_but_valid_objective_results_work(make):
    check_result(run(returning(make)))


def test_nan_objective_values_rank_last():
    # Half the population evaluates to NaN: the run goes on and the recorded bests are the numeric ones.
    def aimfuc(Chrom, LegV):
        ObjV = sphere_values(Chrom)
        ObjV[::2] = np.nan
        return ObjV, LegV

    result = run(aimfuc)
    assert np.isfinite(result[0][:, 1]).all()
    check_result(result)


def test_garbage_collection_inside_the_objective():
    # A full collection while the template holds its arrays (and a cycle the objective builds around them).
    import gc

    class Node:
        pass

    def aimfuc(Chrom, LegV):
        node = Node()
        node.self, node.arrays = node, (Chrom, LegV)
        gc.collect()
        return sphere(Chrom, LegV)

    check_result(run(aimfuc))


class FailingOutput:
    def write(self, text):
        raise OSError("standard output is gone")

    def flush(self):
        pass


@pytest.mark.parametrize("stdout,error", [(FailingOutput(), OSError), (None, None)], ids=["raising", "none"])
def test_report_to_an_unusable_standard_output(stdout, error):
    # Swapped by hand: pytest's output capture changes sys.stdout between the phases of a test.
    saved, sys.stdout = sys.stdout, stdout
    try:
        if error is None:
            check_result(run())  # print() writes nothing when sys.stdout is None
        else:
            with pytest.raises(error, match="gone"):
                run()
    finally:
        sys.stdout = saved


# --------------------------------------------------------------------------- what the objective does to its input


def test_objective_changes_the_population_in_place():
    # The template passes its own arrays: snapping the genes to a grid in place is what every later step sees.
    def aimfuc(Chrom, LegV):
        Chrom[...] = np.round(Chrom * 4) / 4
        return sphere(Chrom, LegV)

    result = run(aimfuc)
    check_result(result)
    assert (result[1] * 4 == np.round(result[1] * 4)).all()


def flatten_in_place(Chrom, LegV):
    # Newer NumPy deprecates, and will refuse, assigning the shape: then the objective itself fails.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        Chrom.shape = (-1,)


@pytest.mark.parametrize("vandal,error", [
    (flatten_in_place, (ValueError, AttributeError)),
    (lambda Chrom, LegV: LegV.fill(0.0), RuntimeError),
    (lambda Chrom, LegV: Chrom.fill(np.nan), "either"),
    (lambda Chrom, LegV: Chrom.setflags(write=False), None),
], ids=["flattened", "LegV-zeroed", "filled-with-NaN", "made-read-only"])
def test_objective_vandalising_its_arguments(vandal, error):
    def aimfuc(Chrom, LegV):
        result = sphere(Chrom, LegV)
        vandal(Chrom, LegV)
        return result

    if error is None:
        assert run(aimfuc)[0].shape == (MAXGEN, 2)
    elif error == "either":
        # NaN genes: the library may carry them along or reject them, but cleanly.
        try:
            assert run(aimfuc)[0].shape == (MAXGEN, 2)
        except ValueError:
            pass
    else:
        with pytest.raises(error):
            run(aimfuc)


def test_objective_changing_the_bounds_in_place():
    fields = [FIELD.copy(), FIELD.copy()]

    def aimfuc(Chrom, LegV):
        fields[0][0] = fields[0][1] + 1  # lower bounds above the upper ones from now on
        return sphere(Chrom, LegV)

    with pytest.raises(ValueError, match="FieldDR"):
        run(aimfuc, fields=fields)


@pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning")  # the share divides by len(FieldDRs), now 0
def test_objective_emptying_the_field_descriptors():
    fields = [FIELD.copy(), FIELD.copy()]

    def aimfuc(Chrom, LegV):
        fields.clear()
        return sphere(Chrom, LegV)

    with pytest.raises(IndexError):
        run(aimfuc, fields=fields)


# --------------------------------------------------------------------------- interruptions


class Abort(BaseException):
    pass


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit, Abort])
@pytest.mark.parametrize("on_call", [1, 3])
def test_base_exceptions_pass_through_unchanged(exc_type, on_call):
    calls = []
    raised = exc_type("stop")

    def aimfuc(Chrom, LegV):
        calls.append(1)
        if len(calls) == on_call:
            raise raised
        return sphere(Chrom, LegV)

    with pytest.raises(exc_type) as info:
        run(aimfuc)
    assert info.value is raised
    assert body_entries(info.value) == 1


def test_interrupt_signal_during_a_run():
    # Ctrl-C arrives while the objective runs: the run stops with KeyboardInterrupt wherever the interpreter
    # notices it (the objective itself or the library code right after it).
    calls = []

    def aimfuc(Chrom, LegV):
        calls.append(1)
        if len(calls) == 2:
            signal.raise_signal(signal.SIGINT)
        return sphere(Chrom, LegV)

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            run(aimfuc)
    finally:
        signal.signal(signal.SIGINT, previous)


# --------------------------------------------------------------------------- re-entrancy


def test_objective_running_the_template_itself():
    inner_results = []

    def aimfuc(Chrom, LegV):
        inner_results.append(run(maxgen=2, nind=4))
        return sphere(Chrom, LegV)

    check_result(run(aimfuc))
    assert len(inner_results) == MAXGEN + 1
    for r in inner_results:
        check_result(r, maxgen=2)


def test_failure_inside_a_nested_run():
    def caught(Chrom, LegV):
        with pytest.raises(TypeError):
            qm.quillmere(1, 2, 3)
        return sphere(Chrom, LegV)

    check_result(run(caught))

    def escaping(Chrom, LegV):
        run(returning(lambda O, L: None))
        return sphere(Chrom, LegV)

    with pytest.raises(TypeError) as info:
        run(escaping)
    assert body_entries(info.value) == 2  # the inner run's entry and the outer one's


def test_unbounded_recursion_through_the_template():
    depth = [0]

    def aimfuc(Chrom, LegV):
        depth[0] += 1
        run(aimfuc)
        return sphere(Chrom, LegV)

    limit = sys.getrecursionlimit()
    # A lower limit keeps the C stack shallow; each level costs the template's and the objective's frames.
    sys.setrecursionlimit(len(_stack()) + 120)
    try:
        with pytest.raises(RecursionError):
            run(aimfuc)
    finally:
        sys.setrecursionlimit(limit)
    assert depth[0] > 5


def _stack():
    frames, f = [], sys._getframe()
    while f is not None:
        frames.append(f)
        f = f.f_back
    return frames


# --------------------------------------------------------------------------- the module namespace during a run


@pytest.fixture
def namespace():
    saved = dict(qm.__dict__)
    yield qm.__dict__
    for key in ("np", "ga", "time", "quillmere"):
        qm.__dict__[key] = saved[key]


def deleting(namespace, name, on_call=2):
    calls = []

    def aimfuc(Chrom, LegV):
        calls.append(1)
        if len(calls) == on_call:
            del namespace[name]
        return sphere(Chrom, LegV)

    return aimfuc


@pytest.mark.parametrize("name", ["ga", "np", "time"])
def test_deleting_a_module_name_during_the_run(namespace, name):
    with pytest.raises(NameError) as info:
        run(deleting(namespace, name))
    assert str(info.value) == f"name '{name}' is not defined"
    assert body_entries(info.value) == 1


def test_deleting_the_callable_during_its_own_run(namespace):
    f = qm.quillmere
    check_result(run(deleting(namespace, "quillmere")))
    assert "quillmere" not in namespace
    namespace["quillmere"] = f


def test_rebinding_ga_during_the_run(namespace):
    seen = []

    class Recording:
        def __getattr__(self, name):
            seen.append(name)
            return getattr(ga, name)

    calls = []

    def aimfuc(Chrom, LegV):
        calls.append(1)
        if len(calls) == 2:
            namespace["ga"] = Recording()
        return sphere(Chrom, LegV)

    check_result(run(aimfuc))
    # From the first pass's ranking on, every operation comes from the new object.
    assert seen[0] == "ranking" and {"recombin", "mutbga", "ranking", "selecting"} <= set(seen)


def test_numpy_replaced_by_something_else(namespace):
    def aimfuc(Chrom, LegV):
        namespace["np"] = types.SimpleNamespace(ones=np.ones)
        return sphere(Chrom, LegV)

    with pytest.raises(AttributeError):
        run(aimfuc)
