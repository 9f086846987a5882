"""The evolution template driven by the recording fake operator library: calls, record rule, loop."""

import contextlib
import math
import sys
import types
import warnings

import numpy as np
import pytest

import fakega
from fakega import (FakeGA, FakeTime, Holder, Log, Objective, Penalty, RecordingNumpy, keep_offspring,
                    scripted, template_args, value_ranking)

TITLE = "子种群{}各代种群最优个体目标函数值"
LABELS = [["种群个体平均目标函数值", "种群最优个体目标函数值"]]
MUTATIONS = ("mutbga", "mutgau", "mutint")


@pytest.fixture
def traced(namespace, log):
    """NumPy and the clock recorded into the same log as the fake library."""
    namespace["np"] = RecordingNumpy(log)
    namespace["time"] = FakeTime(log)


def mutations_per_pass(log):
    passes = []
    for name in log.names():
        if name == "recombin":
            passes.append([])
        elif name in MUTATIONS:
            passes[-1].append(name)
    return passes


def descriptors(*uppers, nvar=2):
    return [np.array([[0.0] * nvar, [float(u)] * nvar]) for u in uppers]


# ---- one complete run, recorded call by call ------------------------------------------------------

PASS_CALLS = ["np.ones", "aimfuc", "np.vstack", "np.vstack", "np.vstack", "ranking", "punishing",
              "np.argmax", "np.where", "np.argmax", "np.isnan", "np.where", "np.sum", "sgaplot",
              "np.argsort", "np.diff", "np.max", "np.min", "np.hstack", "np.min", "np.exp", "selecting"]


@pytest.fixture
def full_run(qm, fake, log, traced):
    args = template_args(log, PUN_M=Holder(pen=Penalty(log)), PUN_F="pen", MAXGEN=2, NIND=4,
                         SUBPOP=1, distribute=True, drawing=2, recopt=0.7, pm=0.05)
    result = qm.quillmere(*args.values())
    return args, result


def test_order_of_calls(full_run, log):
    names = log.names()
    end = names.index("trcplot")
    assert names[:end + 1] == (
        ["np.zeros", "np.zeros", "time.time", "crtrp", "np.ones", "aimfuc"]
        + ["recombin", "mutbga"] + PASS_CALLS
        + ["recombin", "mutbga", "mutgau"] + PASS_CALLS
        + ["time.time", "trcplot"])
    # the best generation is found with NumPy alone; nothing else of the library is called
    assert all(n.startswith("np.") for n in names[end + 1:])
    assert all(call.kwargs == {} for call in log)


def test_arguments_are_the_callers_and_the_previous_results(full_run, log):
    args, result = full_run
    of = log.of
    FieldDR = args["FieldDRs"][0]
    zeros, ones, aim, vstack = of("np.zeros"), of("np.ones"), of("aimfuc"), of("np.vstack")
    crtrp, recombin, mutbga, mutgau = of("crtrp")[0], of("recombin"), of("mutbga"), of("mutgau")[0]
    ranking, punishing, selecting = of("ranking"), of("punishing"), of("selecting")

    assert zeros[0].args == ((2, 2),) and zeros[0].args[0][0] is args["MAXGEN"]
    assert zeros[1].args == ((2, 3),)
    assert crtrp.args[0] is args["NIND"] and crtrp.args[1] is FieldDR
    assert ones[0].args == ((4, 1),) and ones[0].args[0][0] is args["NIND"]
    assert aim[0].args[0] is crtrp.result and aim[0].args[1] is ones[0].result
    np.testing.assert_array_equal(aim[0].seen[1], np.ones((4, 1)))

    for p, parents in enumerate([crtrp.result, selecting[0].result[0]]):
        r = recombin[p]
        assert r.args[0] is args["recombinStyle"] and r.args[1] is parents
        assert r.args[2] is args["recopt"] and r.args[3] is args["SUBPOP"]
        assert mutbga[p].args[0] is r.result and mutbga[p].args[1] is FieldDR
        assert mutbga[p].args[2] is args["pm"]
    assert mutgau.args[0] is mutbga[1].result and mutgau.args[1] is FieldDR and mutgau.args[2] is args["pm"]

    for p, (offspring, parents) in enumerate([(mutbga[0].result, (crtrp.result, *aim[0].result)),
                                              (mutgau.result, selecting[0].result)]):
        assert ones[p + 1].args == ((offspring.shape[0], 1),)
        evaluation = aim[p + 1]
        assert evaluation.args[0] is offspring and evaluation.args[1] is ones[p + 1].result
        merged = vstack[3 * p:3 * p + 3]
        for k, stacked in enumerate(merged):
            (pieces,) = stacked.args
            assert type(pieces) is list and len(pieces) == 2
            assert pieces[0] is parents[k]
            assert pieces[1] is (offspring if k == 0 else evaluation.result[k - 1])
        Chrom, ObjV, LegV = (m.result for m in merged)
        rank = ranking[p]
        np.testing.assert_array_equal(rank.seen[0], args["maxormin"] * ObjV)
        assert rank.args[1] is LegV and rank.args[2] is None and rank.args[3] is args["SUBPOP"]
        assert punishing[p].args[0] is LegV and punishing[p].args[1] is rank.result
        sel = selecting[p]
        assert sel.args[0] is args["selectStyle"] and sel.args[1] is Chrom
        assert sel.args[2] is punishing[p].result          # the penalised fitness, scaled in place
        assert sel.args[3] == 0.5 and type(sel.args[3]) is float
        assert sel.args[4] is args["SUBPOP"] and sel.args[5] is ObjV and sel.args[6] is LegV

    pop_trace = result[0]
    sgaplot = of("sgaplot")
    assert [c.args[1:3] for c in sgaplot] == [(TITLE.format(1), False)] * 2
    assert [c.args[4] for c in sgaplot] == [0, 1]
    assert sgaplot[0].args[3] is None and sgaplot[1].args[3] is sgaplot[0].result
    assert sgaplot[0].seen[0].shape == (2, 1)
    assert sgaplot[0].seen[0][0, 0] == pop_trace[0, 1] and math.isnan(sgaplot[0].seen[0][1, 0])
    np.testing.assert_array_equal(sgaplot[1].seen[0], pop_trace[:, [1]])

    (trcplot,) = of("trcplot")
    assert trcplot.args[0] is pop_trace and trcplot.args[1] == LABELS
    assert type(result) is list and len(result) == 3
    assert result[2] == 2.5 and type(result[2]) is float       # end minus start of the fake clock


def test_callee_fetched_before_its_arguments_and_operand_order(run, log):
    class Sign(int):
        __array_ufunc__ = None          # keep NumPy from taking over the product

        def __mul__(self, other):
            log.record("maxormin * ObjV", (other,), {})
            return int(self) * other

        def __rmul__(self, other):
            log.record("ObjV * maxormin", (other,), {})
            return other * int(self)

    class Count(int):
        def __mul__(self, other):
            log.record("MAXGEN * 10", (other,), {})
            return int(self) * other

        def __rmul__(self, other):
            log.record("10 * MAXGEN", (other,), {})
            return other * int(self)

    result = run(maxormin=Sign(1), MAXGEN=Count(2))
    names = log.names(fetches=True)
    assert "ObjV * maxormin" not in names and "MAXGEN * 10" not in names
    at = [i for i, n in enumerate(names) if n == "ranking"]
    assert len(at) == 2 and all(names[i - 2:i] == ["get ranking", "maxormin * ObjV"] for i in at)
    # the stop test forms 10 * MAXGEN afresh in every pass that passes the loop test
    assert [c.args for c in log.of("10 * MAXGEN")] == [(10,), (10,)]
    assert result[0].shape == (2, 2)


@pytest.mark.parametrize("GGAP", [0.9, None, "a str", 3])
def test_selection_always_gets_the_shared_half(run, log, GGAP):
    run(GGAP=GGAP)
    run(GGAP=GGAP)
    gaps = [c.args[3] for c in log.of("selecting")]        # the log keeps them all alive
    assert len(gaps) == 6 and all(g == 0.5 and type(g) is float for g in gaps)
    assert len({id(g) for g in gaps}) == 1                  # one constant, shared by every call


def test_without_a_penalty_name_the_penalty_module_is_never_touched(run):
    class Untouchable:
        def __getattribute__(self, name):
            raise AssertionError(f"PUN_M.{name} was read")

    result = run(PUN_M=Untouchable(), PUN_F=None)
    assert len(result) == 3


# ---- record or forget -----------------------------------------------------------------------------

@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, object])
@pytest.mark.parametrize("sign", [1, -1, 1.0])
def test_record_rule_over_two_subpopulations(qm, fake, log, sign, dtype):
    # NIND 1, the offspring replace the parents: the merged population is [parent; offspring].
    #   sub 1: 5 | 4 -> row 0 takes 4;  4 | 3 (infeasible) forgotten;  3 (inf.) | 2 -> row 1 takes 2
    #   sub 2: 6 | 7 -> 6 worse than 4, forgotten;  7 | 4 -> equal, row 0 again;  4 | 1 -> row 1 takes 1
    # The objective values come in several dtypes: the comparisons and the stores follow NumPy.
    values = [sign * v for v in (5, 4, 3, 2, 6, 7, 4, 1)]
    objective = Objective(log, scripted(values, legal=[1, 1, 0, 1, 1, 1, 1, 1]),
                          result=lambda k, out: (out[0].astype(dtype), out[1]))
    fake.set("selecting", keep_offspring)
    args = template_args(log, objective, FieldDRs=descriptors(1, 1), maxormin=sign, MAXGEN=2, NIND=1,
                         drawing=2)
    pop_trace, var_trace, _ = qm.quillmere(*args.values())

    expected = np.array([[(5 + 4) / 2 / 2 + (7 + 4) / 2 / 2, 4.0],
                         [2 / 1 / 2 + (4 + 1) / 2 / 2, 1.0]]) * sign
    np.testing.assert_allclose(pop_trace, expected)
    aim = log.of("aimfuc")
    assert len(aim) == 8 and len(log.of("recombin")) == 6
    # the recording individual is the offspring row of sub 2's passes 2 and 3
    np.testing.assert_array_equal(var_trace, np.vstack([aim[6].seen[0][0], aim[7].seen[0][0]]))
    sgaplot = log.of("sgaplot")
    assert [(c.args[1], c.args[4]) for c in sgaplot] == [
        (TITLE.format(1), 0), (TITLE.format(1), 1), (TITLE.format(2), 0), (TITLE.format(2), 1)]
    assert sgaplot[0].args[3] is None and sgaplot[1].args[3] is sgaplot[0].result
    assert sgaplot[2].args[3] is None and sgaplot[3].args[3] is sgaplot[2].result


def test_fitness_tie_goes_to_the_parent(qm, fake, log):
    # equal fitness everywhere: the first row, a parent, is the fittest even though its offspring differs
    fake.set("ranking", lambda ObjV, LegV, RFun, SUBPOP: np.ones((ObjV.shape[0], 1)))
    objective = Objective(log, scripted([5.0, 6.0]))
    args = template_args(log, objective, FieldDRs=descriptors(1), MAXGEN=1, NIND=1, drawing=0)
    pop_trace, var_trace, _ = qm.quillmere(*args.values())
    assert pop_trace[0, 1] == 5.0
    np.testing.assert_array_equal(var_trace[0], log.of("crtrp")[0].returned[0])


def test_hopeless_subpopulation_stops_after_ten_times_maxgen_forgotten_passes(qm, fake, log):
    # the first subpopulation never has a feasible best individual; the second records every pass
    objective = Objective(log, lambda k, Chrom, LegV: (np.full((Chrom.shape[0], 1), 10.0 - k),
                                                       np.full((Chrom.shape[0], 1), float(k > 20))))
    fake.set("selecting", keep_offspring)
    FieldDRs = descriptors(1, 1)
    args = template_args(log, objective, FieldDRs=FieldDRs, MAXGEN=2, NIND=2, drawing=2)
    pop_trace, _, _ = qm.quillmere(*args.values())

    crtrp = log.of("crtrp")
    assert len(crtrp) == 2 and all(c.args[1] is d for c, d in zip(crtrp, FieldDRs))   # the objects, in order
    names = log.names()
    second = names.index("crtrp", 1)
    assert names[:second].count("recombin") == 20
    assert names[second:].count("recombin") == 2
    assert [c.args[3] is None for c in log.of("sgaplot")] == [True, False]
    np.testing.assert_array_equal(pop_trace[:, 1], [10.0 - 22, 10.0 - 23])


def test_maxormin_zero_forgets_recorded_rows_and_ends_unbound(qm, fake, log, capsys):
    args = template_args(log, FieldDRs=descriptors(1, 1), maxormin=0, MAXGEN=2, drawing=1)
    with pytest.raises(UnboundLocalError) as info:
        qm.quillmere(*args.values())
    assert str(info.value) == "local variable 'best_ObjV' referenced before assignment"
    assert np.array_equal(log.of("ranking")[0].seen[0], np.zeros((8, 1)))     # 0 * ObjV
    names = log.names()
    second = names.index("crtrp", 1)
    assert names[:second].count("recombin") == 2 and names[second:].count("recombin") == 20
    assert names[-1] == "trcplot" and capsys.readouterr().out == ""


# ---- mutation choice --------------------------------------------------------------------------------

def ties(count, nan=False):
    """Objective: call k gives every row a value below all earlier ones; the best value appears
    ``count`` times (``nan``: the best row holds NaN instead)."""

    def fn(k, Chrom, LegV):
        values = np.arange(Chrom.shape[0], dtype=float) - 1000.0 * k
        values[:count] = values[0]
        if nan:
            values[0] = np.nan
        return values[:, None], LegV

    return fn


def nan_fittest(ObjV, LegV, RFun, SUBPOP):
    return value_ranking(ObjV, LegV, RFun, SUBPOP) + 1000.0 * np.isnan(ObjV)


def select_top(count):
    def selecting(SEL_F, Chrom, FitnV, GGAP, SUBPOP, ObjV, LegV):
        order = np.argsort(-FitnV[:, 0], kind="stable")[:count]
        return Chrom[order], ObjV[order], LegV[order]

    return selecting


BGA, GAU, INT = "mutbga", "mutgau", "mutint"


@pytest.mark.parametrize("problem, NIND, tied, changes, expected", [
    ("R", 4, 1, {}, [[BGA], [BGA, GAU], [BGA, GAU]]),
    ("R", 100, 1, {}, [[BGA]] * 3),                  # threshold 1.0: one match is not enough
    ("R", 100, 2, {}, [[BGA], [BGA, GAU], [BGA, GAU]]),
    ("R", 200, 2, {}, [[BGA]] * 3),
    ("R", 200, 3, {}, [[BGA], [BGA, GAU], [BGA, GAU]]),
    # 200 offspring from 100 parents: the threshold comes from the parents (1.0), not the offspring
    ("R", 100, 2, {"recombin": lambda s, C, r, S: np.vstack([C, C]), "selecting": select_top(100)},
     [[BGA], [BGA, GAU], [BGA, GAU]]),
    ("R", 4, "nan", {"ranking": nan_fittest}, [[BGA]] * 3),   # NaN at the fittest: repnum 0 (and no usable best value)
    ("I", 4, 1, {}, [[INT]] * 3),
])
def test_mutation_choice(qm, fake, log, problem, NIND, tied, changes, expected):
    for name, fn in changes.items():
        fake.set(name, fn)
    fn = ties(1, nan=True) if tied == "nan" else ties(tied)
    args = template_args(log, Objective(log, fn), problem=problem, NIND=NIND,
                         FieldDRs=[np.array([[0, 0], [50, 50]])], drawing=0)
    with pytest.raises(RuntimeError) if tied == "nan" else contextlib.nullcontext():
        qm.quillmere(*args.values())
    assert mutations_per_pass(log) == expected
    for evaluation in log.of("aimfuc"):        # a fresh column of ones for exactly the rows evaluated
        np.testing.assert_array_equal(evaluation.seen[1], np.ones((evaluation.args[0].shape[0], 1)))
    created = "crtrp" if problem == "R" else "crtip"
    assert log.names().count(created) == 1 and log.of(created)[0].args[0] is NIND


@pytest.mark.parametrize("problem", ["r", "Rx", None, "I "])
def test_unknown_problem_ends_before_the_first_evaluation(qm, fake, log, traced, problem):
    args = template_args(log, problem=problem)
    with pytest.raises(UnboundLocalError) as info:
        qm.quillmere(*args.values())
    assert str(info.value) == "local variable 'Chrom' referenced before assignment"
    assert log.names() == ["np.zeros", "np.zeros", "time.time", "np.ones"]


# ---- diversity ---------------------------------------------------------------------------------------

def worked_example(qm, fake, log, distribute, feasible=True):
    """Merged ObjV (0, 10, 1) with fitness (1, 1, 1): two parents, one offspring."""
    fake.set("recombin", lambda s, Chrom, r, S: Chrom[:1].copy())
    fake.set("ranking", lambda ObjV, LegV, RFun, SUBPOP: np.ones((ObjV.shape[0], 1)))
    objective = Objective(log, scripted([[0.0, 10.0]] + [[1.0]] * 20, legal=[float(feasible)] * 21))
    args = template_args(log, objective, NIND=2, MAXGEN=1, distribute=distribute, drawing=0)
    return qm.quillmere(*args.values())


@pytest.mark.parametrize("distribute, adjusted", [
    (True, True), (1, True), (1.0, True), (False, False), (0, False), (None, False), (2, False)])
def test_diversity_adjustment(qm, fake, log, distribute, adjusted):
    worked_example(qm, fake, log, distribute)
    (ranking,), (selecting,) = log.of("ranking"), log.of("selecting")
    assert selecting.args[2] is ranking.result          # scaled in place, not rebound
    want = [[1.1994], [2.4821], [2.4821]] if adjusted else [[1.0]] * 3
    np.testing.assert_allclose(selecting.seen[2], want, atol=1e-4)
    if adjusted:
        np.testing.assert_allclose(selecting.seen[2][:, 0], np.exp([2 / 11, 10 / 11, 10 / 11]))


def test_diversity_adjustment_also_on_forgotten_passes(qm, fake, log):
    # nothing is feasible: every pass is forgotten
    with pytest.raises(RuntimeError):
        worked_example(qm, fake, log, True, feasible=False)
    selecting = log.of("selecting")
    assert len(selecting) == 10
    np.testing.assert_allclose(selecting[0].seen[2][:, 0], np.exp([2 / 11, 10 / 11, 10 / 11]))


def test_diversity_leaves_equal_objective_values_alone(run, log, fake):
    fake.set("ranking", lambda ObjV, LegV, RFun, SUBPOP: np.arange(ObjV.shape[0], 0, -1.0)[:, None])
    run(Objective(log, scripted([3.0] * 4)), distribute=True)
    for ranking, selecting in zip(log.of("ranking"), log.of("selecting")):
        np.testing.assert_array_equal(selecting.seen[2], ranking.returned)


def test_distribute_without_a_truth_value_fails(run):
    with pytest.raises(ValueError, match="truth value"):
        run(distribute=np.array([True, False]))


# ---- progress display and final plot --------------------------------------------------------------

@pytest.mark.parametrize("drawing, final, progress", [
    (0, 0, 0), (1, 1, 0), (2, 1, 3), (2.0, 1, 3), (True, 1, 0), (None, 1, 0)])
def test_drawing(run, log, drawing, final, progress):
    run(drawing=drawing)
    assert (len(log.of("trcplot")), len(log.of("sgaplot"))) == (final, progress)


def test_default_drawing_plots_the_final_trace_only(run, log):
    run()
    assert len(log.of("trcplot")) == 1 and log.of("sgaplot") == []


def test_ten_subpopulations(qm, fake, log):
    args = template_args(log, FieldDRs=descriptors(*[1] * 10), MAXGEN=1, SUBPOP=2, drawing=2)
    qm.quillmere(*args.values())
    sgaplot = log.of("sgaplot")
    assert [c.args[1] for c in sgaplot] == [TITLE.format(i) for i in range(1, 11)]
    assert all(c.args[3] is None for c in sgaplot)      # a fresh handle for every subpopulation


def test_subpopulations_run_one_after_another(qm, fake, log):
    # three descriptors, SUBPOP 2: the loop follows FieldDRs; later ones are narrower, so every pass records
    FieldDRs = tuple(descriptors(3, 2, 1, nvar=4))
    originals = [d.copy() for d in FieldDRs]
    args = template_args(log, FieldDRs=FieldDRs, SUBPOP=2, MAXGEN=2, drawing=0)
    _, var_trace, _ = qm.quillmere(*args.values())
    for d, original in zip(FieldDRs, originals):
        np.testing.assert_array_equal(d, original)          # the caller's bounds are left alone
    current = None
    for call in log:
        if call.name == "crtrp":
            current = call.args[1]
        elif call.name in MUTATIONS:
            assert call.args[1] is current
        elif call.name in ("recombin", "ranking"):
            assert call.args[-1] == 2
    crtrp = log.of("crtrp")
    assert len(crtrp) == 3 and all(c.args[1] is d for c, d in zip(crtrp, FieldDRs))
    assert log.names().count("recombin") == 6 and var_trace.shape == (2, 4)


# ---- loop bounds -----------------------------------------------------------------------------------

def test_maxgen_zero_runs_no_pass_and_fails_in_the_reduction(qm, fake, log):
    args = template_args(log, FieldDRs=descriptors(1, 1), MAXGEN=0, drawing=1)
    with pytest.raises(ValueError, match="empty|zero-size"):
        qm.quillmere(*args.values())
    assert log.names() == ["crtrp", "aimfuc", "crtrp", "aimfuc", "trcplot"]
    assert log.of("trcplot")[0].args[0].shape == (0, 2)


def test_maxgen_one_runs_one_pass_per_subpopulation(qm, fake, log):
    args = template_args(log, FieldDRs=descriptors(1, 1), MAXGEN=1, drawing=0)
    pop_trace, var_trace, _ = qm.quillmere(*args.values())
    assert log.names().count("recombin") == 2
    assert pop_trace.shape == (1, 2) and var_trace.shape == (1, 2)


def test_empty_field_descriptors_fail_before_anything_runs(qm, fake, log, traced):
    args = template_args(log, FieldDRs=[])
    with pytest.raises(IndexError):
        qm.quillmere(*args.values())
    assert log == []


# ---- late binding of the module names --------------------------------------------------------------

def stand_in(name, log):
    return {"ga": FakeGA, "np": RecordingNumpy, "time": FakeTime}[name](log)


@pytest.mark.parametrize("name, first", [("ga", "ranking"), ("np", "np.vstack"), ("time", "time.time")])
def test_names_are_looked_up_at_every_use(qm, fake, log, namespace, name, first):
    namespace["np"], namespace["time"] = RecordingNumpy(log), FakeTime(log)
    later = Log()
    replacement = stand_in(name, later)
    switch_at = 1 if name != "time" else 3        # time is next read after the last evaluation

    def switching(k, Chrom, LegV):
        if k == switch_at:
            namespace[name] = replacement
        return np.sum(Chrom, axis=1, keepdims=True), LegV

    result = qm.quillmere(*template_args(log, Objective(log, switching), drawing=1).values())
    assert later.names()[0] == first
    prefix = {"ga": "", "np": "np.", "time": "time."}[name]
    after = log.names()[[i for i, n in enumerate(log.names()) if n == "aimfuc"][switch_at] + 1:]
    if name == "ga":
        assert not set(after) & {"recombin", "ranking", "selecting", "trcplot"}
    else:
        assert not [n for n in after if n.startswith(prefix)]
    assert len(result) == 3


NUMPY_USED = ("zeros", "ones", "vstack", "hstack", "where", "argmax", "argmin", "argsort", "diff", "sum",
              "max", "min", "exp", "isnan")


def test_functions_replaced_inside_numpy_are_the_ones_called(qm, fake, log, namespace, monkeypatch):
    # the same run twice: through a recording stand-in bound as np, then with the real NumPy whose
    # functions are replaced by recording wrappers; the body must reach the wrappers every time
    def arguments(record):
        return template_args(record, MAXGEN=2, distribute=True, drawing=1).values()

    namespace["np"] = RecordingNumpy(log)
    qm.quillmere(*arguments(log))
    through_stand_in = log.names()
    log.forget()

    namespace["np"] = np

    def wrapper(name, function):
        def replaced(*args, **kwargs):
            if sys._getframe(1).f_code.co_filename != fakega.__file__:     # not a fake's own use
                log.record("np." + name, args, kwargs)
            return function(*args, **kwargs)
        return replaced

    for name in NUMPY_USED:
        monkeypatch.setattr(np, name, wrapper(name, getattr(np, name)))
    qm.quillmere(*arguments(log))
    end = through_stand_in.index("trcplot") + 1
    assert log.names()[:end] == through_stand_in[:end]


@pytest.mark.parametrize("name", ["np", "ga", "time"])
def test_names_bound_to_modules_with_a_module_getattr(qm, log, namespace, name):
    # a module that hands out its operations through __getattr__ only: attribute lookup as getattr does it
    namespace["ga"] = FakeGA(log)
    stand = stand_in(name, log)
    module = types.ModuleType("lazy_" + name)
    module.__getattr__ = lambda attr: getattr(stand, attr)
    namespace[name] = module
    result = qm.quillmere(*template_args(log).values())
    assert len(result) == 3
    assert {"np": "np.zeros", "ga": "crtrp", "time": "time.time"}[name] in log.names()


@pytest.mark.parametrize("name", ["np", "ga", "time"])
def test_names_fall_back_to_the_builtins(qm, log, namespace, monkeypatch, name):
    namespace["ga"] = FakeGA(log)
    del namespace[name]
    monkeypatch.setattr("builtins." + name, stand_in(name, log), raising=False)
    result = qm.quillmere(*template_args(log).values())
    assert len(result) == 3
    assert {"np": "np.zeros", "ga": "crtrp", "time": "time.time"}[name] in log.names()


@pytest.mark.parametrize("name", ["np", "ga", "time"])
def test_missing_names_raise_name_error(qm, log, namespace, name):
    namespace["ga"] = FakeGA(log)
    del namespace[name]
    with pytest.raises(NameError) as info:
        qm.quillmere(*template_args(log).values())
    assert str(info.value) == f"name '{name}' is not defined"


def test_range_and_runtime_error_come_from_the_builtins_taken_at_import(qm, fake, log, namespace):
    def no_range(*args):
        raise AssertionError("the namespace's range was used")

    namespace["range"], namespace["RuntimeError"] = no_range, KeyError
    pop_trace, var_trace, _ = qm.quillmere(*template_args(log).values())
    assert pop_trace.shape == (3, 2)
    infeasible = Objective(log, lambda k, Chrom, LegV: (np.sum(Chrom, axis=1, keepdims=True), LegV * 0))
    with pytest.raises(RuntimeError) as info:
        qm.quillmere(*template_args(log, infeasible, MAXGEN=1).values())
    assert type(info.value) is RuntimeError


def test_a_call_from_inside_the_objective_binds_on_its_own(qm, fake, log):
    reference = qm.quillmere(*template_args(log, drawing=0).values())
    inner = []

    def nesting(k, Chrom, LegV):
        if k == 1:
            inner.append(qm.quillmere(*template_args(Log(), FieldDRs=descriptors(5), MAXGEN=1, NIND=2,
                                                     maxormin=-1, drawing=0).values()))
        return np.sum(Chrom, axis=1, keepdims=True), LegV

    outer = qm.quillmere(*template_args(log, Objective(log, nesting), drawing=0).values())
    for got, want in zip(outer[:2], reference[:2]):
        np.testing.assert_array_equal(got, want)
    assert inner[0][0].shape == (1, 2) and inner[0][1].shape == (1, 2)


# ---- clean runs ------------------------------------------------------------------------------------

@pytest.mark.parametrize("maxormin, problem", [(1, "R"), (-1, "R"), (1, "I"), (-1, "I")])
def test_runs_without_warnings(qm, fake, log, maxormin, problem):
    args = template_args(log, FieldDRs=descriptors(3, 3, 3), maxormin=maxormin, problem=problem,
                         MAXGEN=4, distribute=True, drawing=2, PUN_M=Holder(pen=Penalty(log)), PUN_F="pen")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pop_trace, var_trace, times = qm.quillmere(*args.values())
    assert not np.isnan(pop_trace).any() and not np.isnan(var_trace).any()
    assert times >= 0.0
