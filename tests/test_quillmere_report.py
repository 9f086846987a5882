"""The end of a run: best generation, the report on standard output and the returned list."""

import json
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from fakega import FakeTime, Objective, keep_offspring, scripted, template_args


def offspring_fittest(ObjV, LegV, RFun, SUBPOP):
    """The last row is the fittest: with one parent and one offspring the offspring always wins, so
    the objective function alone decides what each generation records."""
    return np.arange(1.0, ObjV.shape[0] + 1.0)[:, None]


@pytest.fixture
def scripted_run(qm, fake, log, namespace):
    namespace["time"] = FakeTime(log, start=100.0, step=2.5)
    fake.set("ranking", offspring_fittest).set("selecting", keep_offspring)

    def call(values, legal=None, **given):
        objective = Objective(log, scripted(values, legal))
        args = template_args(log, objective, **{"NIND": 1, "drawing": 0, **given})
        return qm.quillmere(*args.values())

    return call


def report(best, variables, generation, times):
    return [str(("最优的目标函数值为：", best)), "最优的控制变量值为：",
            *[str(v) for v in variables], str(("最优的一代是第", generation, "代")),
            str(("时间已过", times, "秒"))]


@pytest.mark.parametrize("maxormin, best_row", [(1, 1), (1.0, 1), (-1, 0), (-1.0, 0)])
def test_report_and_result(scripted_run, log, capsys, maxormin, best_row):
    # best objective value per generation: 5, 3, 3, 4 (the earliest of equal values wins)
    pop_trace, var_trace, times = scripted_run([9, 5, 3, 3, 4], maxormin=maxormin, MAXGEN=4)
    np.testing.assert_array_equal(pop_trace[:, 1], [5, 3, 3, 4])
    offspring = [c.seen[0][0] for c in log.of("aimfuc")[1:]]
    np.testing.assert_array_equal(var_trace, offspring)
    assert times == 2.5

    lines = capsys.readouterr().out.splitlines()
    best = np.float64(pop_trace[best_row, 1])
    assert lines == report(best, var_trace[best_row], np.intp(best_row + 1), 2.5)
    assert len(lines) == 4 + 3
    assert lines[-1] == "('时间已过', 2.5, '秒')"


@pytest.mark.parametrize("maxormin", [1, -1])
def test_early_end_reports_the_best_recorded_generation(scripted_run, log, capsys, maxormin):
    # generation 0 is recorded, then the best individual is always infeasible: rows 1 and 2 stay NaN
    values = [maxormin * 7.0] * 32
    legal = [1, 1] + [0] * 30
    pop_trace, var_trace, times = scripted_run(values, legal, maxormin=maxormin, MAXGEN=3)
    assert len(log.of("recombin")) == 1 + 30
    assert pop_trace[0, 1] == maxormin * 7.0 and np.isnan(pop_trace[1:, 1]).all()
    assert capsys.readouterr().out.splitlines() == report(
        np.float64(maxormin * 7.0), var_trace[0], np.intp(1), times)


@pytest.mark.parametrize("drawing", [0, 1])
@pytest.mark.parametrize("maxormin", [1, -1])
def test_nothing_recorded_is_no_feasible_solution(scripted_run, log, capsys, maxormin, drawing):
    with pytest.raises(RuntimeError) as info:
        scripted_run([1.0] * 40, [0] * 40, maxormin=maxormin, MAXGEN=2, drawing=drawing)
    assert str(info.value) == "error: no feasible solution. (没找到可行解。)"
    assert capsys.readouterr().out == ""
    assert len(log.of("trcplot")) == drawing      # the plot comes before the verdict



PRINT_CONTRACT = """
    import builtins, json, sys
    sys.path.insert(0, sys.argv[1])
    import quillmere
    from fakega import FakeGA, Log, template_args

    log = Log()
    quillmere.ga = FakeGA(log)
    real, seen = builtins.print, []

    def first(*args, **kwargs):
        seen.append(["first", len(args), sorted(kwargs), type(args[0]).__name__])

    def second(*args, **kwargs):
        seen.append(["second"])

    builtins.print = first          # in place before the first print of the process
    quillmere.quillmere(*template_args(log, drawing=0).values())
    builtins.print = second         # too late: the first one was kept
    quillmere.quillmere(*template_args(log, drawing=0).values())
    builtins.print = real
    print(json.dumps(seen))
"""


def test_every_line_is_one_call_of_the_print_taken_at_the_first_print():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(PRINT_CONTRACT), str(pathlib.Path(__file__).parent)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    one_report = [["first", 1, [], kind] for kind in ("tuple", "str", "float64", "float64", "float64",
                                                      "tuple", "tuple")]
    assert seen == one_report * 2
