"""Failures inside the template: unpacking, propagation, traceback entries, references."""

import gc
import pathlib
import re
import sys
import traceback
import tracemalloc

import numpy as np
import pytest

from fakega import PARAMETERS, Holder, Objective, RecordingNumpy, template_args

LINES_H = pathlib.Path(__file__).resolve().parents[1] / "src" / "quillmere" / "template" / "lines.h"
LINES = {name: int(value) for name, value in re.findall(r"\b(L_\w+)\s*=\s*(\d+)", LINES_H.read_text())}
LABEL = "morvex\\quillmere"


class Boom(Exception):
    """Raised by a stand-in; must reach the caller as this very object."""


def own_entries(exc):
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc.__traceback__) if f.filename == LABEL]


def own_frame(exc):
    tb = exc.__traceback__
    while tb is not None and tb.tb_frame.f_code.co_filename != LABEL:
        tb = tb.tb_next
    return tb


# ---- unpacking of fixed-size results ---------------------------------------------------------------

def shaped(kind, items):
    items = list(items)
    if kind == "tuple":
        return tuple(items)
    if kind == "list":
        return items
    return (item for item in items)


def too_many(n):
    return ValueError, f"too many values to unpack (expected {n})"


def too_few(got):
    return ValueError, f"need more than {got} value{'' if got == 1 else 's'} to unpack"


@pytest.mark.parametrize("kind", ["tuple", "list", "generator"])
@pytest.mark.parametrize("count, error", [
    (4, too_many(3)), (2, too_few(2)), (1, too_few(1)), (0, too_few(0))])
def test_selection_result_of_the_wrong_length(run, fake, kind, count, error):
    select = fake.impl["selecting"]

    def selecting(*args):
        return shaped(kind, (list(select(*args)) + [None])[:count])

    fake.set("selecting", selecting)
    with pytest.raises(error[0]) as info:
        run()
    assert str(info.value) == error[1]
    assert own_entries(info.value) == [("quillmere.quillmere", LINES["L_SELECTING"])]


@pytest.mark.parametrize("target", [0, 1], ids=["first evaluation", "offspring evaluation"])
@pytest.mark.parametrize("kind", ["tuple", "list", "generator"])
@pytest.mark.parametrize("count, error", [(3, too_many(2)), (1, too_few(1)), (0, too_few(0))])
def test_objective_result_of_the_wrong_length(run, log, target, kind, count, error):
    def result(k, out):
        return shaped(kind, (list(out) * 2)[:count]) if k == target else out

    with pytest.raises(error[0]) as info:
        run(Objective(log, result=result))
    assert str(info.value) == error[1]
    line = LINES["L_FIRST_EVAL" if target == 0 else "L_EVAL"]
    assert own_entries(info.value) == [("quillmere.quillmere", line)]


@pytest.mark.parametrize("returned", [None, 5], ids=["None", "number"])
@pytest.mark.parametrize("where", ["objective", "selecting"])
def test_results_that_cannot_be_iterated(run, fake, log, where, returned):
    if where == "objective":
        runner = lambda: run(Objective(log, result=lambda k, out: returned))
    else:
        fake.set("selecting", lambda *args: returned)
        runner = run
    with pytest.raises(TypeError, match="not iterable"):
        runner()


@pytest.mark.parametrize("where", ["objective", "selecting"])
def test_error_while_taking_items_passes_unchanged(run, fake, log, where):
    boom = Boom("third item")

    def items(first):
        yield from first[:2]
        raise boom

    if where == "objective":
        runner = lambda: run(Objective(log, result=lambda k, out: items(list(out) * 2)))
    else:
        select = fake.impl["selecting"]
        fake.set("selecting", lambda *args: items(list(select(*args))))
        runner = run
    with pytest.raises(Boom) as info:
        runner()
    assert info.value is boom


@pytest.mark.parametrize("kind", ["list", "generator"])
def test_selection_results_that_unpack_into_three(run, fake, log, namespace, kind):
    namespace["np"] = RecordingNumpy(log)
    select, chosen = fake.impl["selecting"], []

    def selecting(*args):
        chosen.append(select(*args))
        return shaped(kind, chosen[-1])

    fake.set("selecting", selecting)
    run(MAXGEN=2)
    recombin, vstack = log.of("recombin"), log.of("np.vstack")
    Chrom, ObjV, LegV = chosen[0]           # the items themselves become the next parents
    assert recombin[1].args[1] is Chrom
    assert vstack[4].args[0][0] is ObjV and vstack[5].args[0][0] is LegV


@pytest.mark.parametrize("form", ["list", "generator", "array"])
def test_objective_results_that_unpack_into_two(run, log, namespace, form):
    namespace["np"] = RecordingNumpy(log)
    made = []

    def result(k, out):
        made.append(out)
        if form == "list":
            return list(out)
        if form == "generator":
            return (item for item in out)
        return np.stack(out)          # a 2 x rows x 1 array unpacks into its two rows

    run(Objective(log, result=result), MAXGEN=1)
    vstack = log.of("np.vstack")
    for k, stacked in ((0, vstack[1]), (1, vstack[2])):      # ObjV, then LegV
        parents, offspring = stacked.args[0]
        if form == "array":
            np.testing.assert_array_equal(parents, made[0][k])
            np.testing.assert_array_equal(offspring, made[1][k])
        else:
            assert parents is made[0][k] and offspring is made[1][k]


# ---- failures propagate unchanged, with one traceback entry ----------------------------------------

class Context:
    def __init__(self, fake, log, monkeypatch):
        self.fake, self.log, self.monkeypatch = fake, log, monkeypatch
        self.exc = Boom("raised by a stand-in")

    def raising(self, *args):
        raise self.exc


def op(name, **given):
    def prepare(ctx):
        ctx.fake.set(name, ctx.raising)
        return given
    return prepare


def evaluation(target):
    def prepare(ctx):
        def fn(k, Chrom, LegV):
            if k == target:
                raise ctx.exc
            return np.sum(Chrom, axis=1, keepdims=True), LegV
        return dict(objective=Objective(ctx.log, fn))
    return prepare


def given(**values):
    return lambda ctx: values


def narrow_offspring(ctx):
    ctx.fake.set("mutbga", lambda Chrom, FieldDR, pm: Chrom[:, :1].copy())
    return {}


def two_columns(ctx):
    fn = lambda k, Chrom, LegV: (np.hstack([Chrom[:, :1], Chrom[:, 1:2]]), LegV)
    return dict(objective=Objective(ctx.log, fn))


def infeasible(ctx):
    fn = lambda k, Chrom, LegV: (np.sum(Chrom, axis=1, keepdims=True), LegV * 0)
    return dict(objective=Objective(ctx.log, fn), MAXGEN=1)


def short_selection(ctx):
    select = ctx.fake.impl["selecting"]
    ctx.fake.set("selecting", lambda *args: select(*args)[:2])
    return {}


def missing(name):
    def prepare(ctx):
        ctx.fake.set(name, None)
        return {}
    return prepare


def failing_stdout(ctx):
    class Closed:
        def write(self, text):
            raise ctx.exc

        def flush(self):
            pass

    ctx.monkeypatch.setattr(sys, "stdout", Closed())
    return {}


# case: (statement of lines.h, exception type, preparation); Boom cases must give the stand-in's object
FAILURES = {
    "objective lookup": ("L_AIMFUC", AttributeError, given(AIM_F="absent")),
    "objective name not a str": ("L_AIMFUC", TypeError, given(AIM_F=5)),
    "penalty lookup": ("L_PUNISHING", AttributeError, given(PUN_M=Holder(), PUN_F="absent")),
    "empty FieldDRs": ("L_NVAR", IndexError, given(FieldDRs=[])),
    "descriptor without shape": ("L_NVAR", AttributeError, given(FieldDRs=[None])),
    "FieldDRs not subscriptable": ("L_NVAR", TypeError, given(FieldDRs=None)),
    "one-dimensional descriptor": ("L_NVAR", IndexError, given(FieldDRs=[np.zeros(3)])),
    "MAXGEN not a dimension": ("L_POP_TRACE", TypeError, given(MAXGEN="3")),
    "MAXGEN negative": ("L_POP_TRACE", ValueError, given(MAXGEN=-1)),
    "crtrp": ("L_CRTRP", Boom, op("crtrp")),
    "crtip": ("L_CRTIP", Boom, op("crtip", problem="I")),
    "unknown problem": ("L_FIRST_EVAL", UnboundLocalError, given(problem="x")),
    "first evaluation": ("L_FIRST_EVAL", Boom, evaluation(0)),
    "recombin": ("L_RECOMBIN", Boom, op("recombin")),
    "mutbga": ("L_MUTBGA", Boom, op("mutbga")),
    "mutgau": ("L_MUTGAU", Boom, op("mutgau")),
    "mutgau missing": ("L_MUTGAU", AttributeError, missing("mutgau")),
    "mutint": ("L_MUTINT", Boom, op("mutint", problem="I")),
    "offspring evaluation": ("L_EVAL", Boom, evaluation(1)),
    "merge of mismatched offspring": ("L_MERGE_CHROM", ValueError, narrow_offspring),
    "ranking": ("L_RANKING", Boom, op("ranking")),
    "penalty": ("L_PENALTY", Boom, lambda ctx: dict(PUN_M=Holder(pen=ctx.raising), PUN_F="pen")),
    "objective values with two columns": ("L_BEST_VALUE", ValueError, two_columns),
    "progress plot": ("L_SGAPLOT", Boom, op("sgaplot", drawing=2)),
    "distribute without a truth value": ("L_DISTRIBUTE_TEST", ValueError, given(distribute=np.ones(2))),
    "selecting": ("L_SELECTING", Boom, op("selecting")),
    "selection result too short": ("L_SELECTING", ValueError, short_selection),
    "trace plot": ("L_TRCPLOT", Boom, op("trcplot", drawing=1)),
    "maxormin neither 1 nor -1": ("L_ISNAN_BEST", UnboundLocalError, given(maxormin=0)),
    "no feasible solution": ("L_NO_FEASIBLE", RuntimeError, infeasible),
    "print": ("L_PRINT_BEST", Boom, failing_stdout),
}


def call_failing(qm, ctx, case):
    _, error, prepare = FAILURES[case]
    given = dict(prepare(ctx))
    objective = given.pop("objective", None)
    args = template_args(ctx.log, objective, **given)
    with pytest.raises(error) as info:
        qm.quillmere(*args.values())
    return info.value


@pytest.fixture
def ctx(fake, log, monkeypatch):
    return Context(fake, log, monkeypatch)


@pytest.mark.parametrize("case", list(FAILURES))
def test_failure_reaches_the_caller_with_one_entry(qm, ctx, case):
    statement, error, _ = FAILURES[case]
    exc = call_failing(qm, ctx, case)
    if error is Boom:
        assert exc is ctx.exc
    assert own_entries(exc) == [("quillmere.quillmere", LINES[statement])]
    tb = own_frame(exc)
    assert tb.tb_frame.f_globals is vars(qm)
    if error is Boom:
        # the entry sits directly above the stand-in that raised
        below = tb.tb_next
        assert below is not None
        assert pathlib.Path(below.tb_frame.f_code.co_filename).name in (pathlib.Path(__file__).name, "fakega.py")


def test_distinct_statements_have_distinct_lines():
    statements = sorted({statement for statement, _, _ in FAILURES.values()})
    assert len({LINES[s] for s in statements}) == len(statements)
    assert LINES["L_DEF"] == 7 and all(LINES[s] != 7 for s in statements)


def test_entries_of_one_statement_share_their_code_object(qm, fake, log, monkeypatch):
    codes = []
    for _ in range(2):
        exc = call_failing(qm, Context(fake, log, monkeypatch), "recombin")
        codes.append(own_frame(exc).tb_frame.f_code)
    assert codes[0] is codes[1]
    assert (codes[0].co_name, codes[0].co_filename) == ("quillmere.quillmere", LABEL)


def test_no_feasible_solution_message(qm, ctx, capsys):
    exc = call_failing(qm, ctx, "no feasible solution")
    assert type(exc) is RuntimeError
    assert exc.args == ("error: no feasible solution. (没找到可行解。)",)
    assert capsys.readouterr().out == ""


# ---- references ------------------------------------------------------------------------------------

def caller_objects(args):
    """The caller's objects whose reference counts only this call can move (shared singletons,
    small integers and names interned by the interpreter are left out)."""
    objs = list(args.values()) + list(vars(args["AIM_M"]).values())
    if isinstance(args["FieldDRs"], (list, tuple)):
        objs += list(args["FieldDRs"])
    if isinstance(args["PUN_M"], Holder):
        objs += list(vars(args["PUN_M"]).values())
    return [o for o in objs if not isinstance(o, (type(None), bool, int, str))]


@pytest.mark.parametrize("case", ["success", "binding error"] + list(FAILURES))
def test_no_references_leak(qm, fake, log, namespace, monkeypatch, case):
    namespace["np"] = RecordingNumpy(log)       # track NumPy's results too

    def arguments():
        ctx = Context(fake, log, monkeypatch)
        given = dict(FAILURES[case][2](ctx)) if case in FAILURES else {}
        objective = given.pop("objective", None)
        given = {"drawing": 2, "distribute": True, "GGAP": 0.9 + len(log), **given}
        return list(template_args(log, objective, **given).values())

    def call(values):
        try:
            qm.quillmere(*(values[:15] if case == "binding error" else values))
        except Exception as exc:
            exc.with_traceback(None)        # the stand-in keeps its exception: drop the frames

    call(arguments())                # the first use fills the caches (code objects, print)
    values = arguments()
    objs = caller_objects(dict(zip(PARAMETERS, values)))
    log.forget()
    gc.collect()
    before = [sys.getrefcount(o) for o in objs]
    call(values)
    log.forget()
    gc.collect()
    assert [sys.getrefcount(o) for o in objs] == before
    assert log.alive() == []         # no intermediate array outlives the call


@pytest.mark.parametrize("case", ["success", "first evaluation", "offspring evaluation", "ranking",
                                  "selecting", "selection result too short", "objective values with two columns",
                                  "no feasible solution", "maxormin neither 1 nor -1"])
def test_runs_with_numpy_itself_keep_no_memory(qm, fake, log, monkeypatch, case):
    # with the real NumPy bound the body may take shortcuts of its own; large populations make any
    # array kept beyond a call show up in the traced memory
    def call():
        ctx = Context(fake, log, monkeypatch)
        given = dict(FAILURES[case][2](ctx)) if case in FAILURES else {}
        objective = given.pop("objective", None)
        big = dict(NIND=100, MAXGEN=2, distribute=True, drawing=0,
                   FieldDRs=[np.array([[0.0] * 40, [1.0] * 40])] * 2)
        try:
            qm.quillmere(*template_args(log, objective, **{**big, **given}).values())
        except Exception as exc:
            exc.with_traceback(None)
        log.forget()
        log.made.clear()

    call()
    tracemalloc.start()
    try:
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(4):
            call()
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 16_000, f"{grown} bytes kept after four runs"
