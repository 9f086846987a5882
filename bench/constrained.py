#!/usr/bin/env python3
"""Constrained search quality at equal budgets: how many of the constrained problems each contender solves.

    python bench/constrained.py --jobs 6        # every problem of bench/constrained_problems.py, seeds 0..4;
                                                # writes bench/results/constrained.md and .json
    python bench/constrained.py --only morvex --jobs 6   # one contender at the standard budgets; its cells
                                                # replace its stored ones, the others come from the .json
    python bench/constrained.py --quick         # 3 problems, 1 seed, small budget; writes nothing
    python bench/constrained.py --problems g06,spring --seeds 0,1   # a subset; writes nothing unless --output

Budgets: B = 20,000 x D evaluations for the engineering designs and B = 240,000 for the g-problems,
the budget the g-suite's comparisons customarily use. An evaluation is one point: the objective,
the inequalities and the equalities are counted apart and each may be evaluated at most B times per
run; a run that would go past B is stopped ("cut") and scored at the best point it evaluated
(feasible before infeasible, then by value, then by violation).

Every contender's returned x is scored by this file, the same way for everyone: maxcv = max(0,
max g(x), max |h(x)| - 1e-4, distance outside the box); the run is feasible when maxcv = 0, and it
succeeds when it is feasible and f(x) - f* <= 1e-4 max(1, |f*|). The rule is one-sided: a feasible
value below the best-known one counts as solved (and is flagged), since f* is the best value known,
not a proven minimum. A design is solved when at least 4 of the 5 seeds succeed, a g-problem when at
least 3 do.

Equalities: morvex and pymoo take h(x) = 0 and apply their own tolerance of 1e-4 (pymoo's default
``cv_eq`` eps); SciPy's ``differential_evolution`` has no tolerance of its own and gets the band
-1e-4 <= h(x) <= 1e-4, so that every contender solves the same relaxed problem.

Contenders are rows of ``CONTENDERS``: a key, a label, the module they need, a callable
``run(problem, seed, budget, counter) -> x`` and a ``supported()`` check. Each (problem, seed,
contender) cell seeds its own generators, so ``--jobs N`` changes wall times only. Cells are kept in a
JSON file beside the results file, so that a later run of one contender is combined with the stored
cells of the others.
"""
from __future__ import annotations

import os

# One BLAS/OpenMP thread per process, set before NumPy is first imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import contextlib
import datetime
import inspect
import io
import json
import math
import statistics
import sys
import time
import warnings
from concurrent.futures import ProcessPoolExecutor
from dataclasses import dataclass
from typing import Callable

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402  (shared benchmark helpers: header, tables)
import constrained_problems as cp  # noqa: E402  (the problems)

DESIGN_BUDGET_PER_DIM = 20_000
G_BUDGET = 240_000
SEEDS = (0, 1, 2, 3, 4)
REL_TOL = 1e-4
NEED = {"design": 4, "g": 3}  # seeds out of 5 that must succeed for the problem to count as solved
QUICK_PROBLEMS = ("three_bar_truss", "g06", "g11")
QUICK_SEEDS = (0,)
QUICK_BUDGET = 3_000
DEFAULT_OUTPUT = os.path.join(HERE, "results", "constrained.md")


def budget_of(problem: cp.ConstrainedProblem, quick: bool = False) -> int:
    if quick:
        return QUICK_BUDGET
    return DESIGN_BUDGET_PER_DIM * problem.dim if problem.set == "design" else G_BUDGET


def budget_rule(quick: bool = False) -> str:
    if quick:
        return f"B = {QUICK_BUDGET:,} for every problem (--quick)"
    return f"B = {DESIGN_BUDGET_PER_DIM:,} x D for the designs, B = {G_BUDGET:,} for the g-problems"


class BudgetExhausted(Exception):
    """Raised by the counter when a call would take the run past its evaluation budget."""


def _better(a, b) -> bool:
    """Feasibility rule on (maxcv, f): feasible first, then lower f; among infeasible, lower maxcv."""
    (cv_a, f_a), (cv_b, f_b) = a, b
    if cv_a == 0 and cv_b == 0:
        return f_a < f_b
    return cv_a < cv_b


class Counter:
    """One run's objective and constraints: counts the points each is called at, stops at the budget,
    and keeps the best point either was evaluated at (scored by the bench, not counted)."""

    def __init__(self, problem: cp.ConstrainedProblem, budget: int):
        self.problem = problem
        self.budget = budget
        self.evals = 0
        self.cevals_of = {"g": 0, "h": 0}
        self.best = (math.inf, math.inf)  # (maxcv, f)
        self.best_x = None

    def _as_rows(self, X):
        X = np.asarray(X, dtype=float)
        return X if X.ndim == 2 else X.reshape(-1, self.problem.dim)

    def _track(self, X, f=None):
        """Keep the best of these points by the feasibility rule, scored here whichever function was called."""
        if not X.shape[0]:
            return
        f = self.problem.objective(X) if f is None else f
        cv = self.problem.maxcv(X)
        k = min(range(X.shape[0]), key=lambda i: (cv[i] > 0, f[i] if cv[i] == 0 else cv[i]))
        if _better((cv[k], f[k]), self.best) and not math.isnan(f[k]):
            self.best = (float(cv[k]), float(f[k]))
            self.best_x = X[k].copy()

    def rows(self, X):
        """(n, D) -> (n,) objective values."""
        X = self._as_rows(X)
        n = X.shape[0]
        if self.evals + n > self.budget:
            raise BudgetExhausted(f"{self.evals} + {n} objective evaluations exceed the budget {self.budget}")
        f = self.problem.objective(X)
        self.evals += n
        self._track(X, f)
        return f

    def one(self, x):
        """One point -> float, for solvers that call the objective point by point."""
        return float(self.rows(np.asarray(x, dtype=float)[None, :])[0])

    def _count_constraints(self, X, which):
        """Inequalities and equalities are counted apart: a point costs one evaluation of each."""
        n = X.shape[0]
        for w in which:
            if self.cevals_of[w] + n > self.budget:
                raise BudgetExhausted(f"{self.cevals_of[w]} + {n} constraint evaluations exceed the budget "
                                      f"{self.budget}")
        for w in which:
            self.cevals_of[w] += n
        # A solver may call the objective only at points that meet the constraints (SciPy's DE does).
        self._track(X)

    @property
    def cevals(self) -> int:
        return max(self.cevals_of.values())

    def ineq_rows(self, X):
        X = self._as_rows(X)
        self._count_constraints(X, "g")
        return self.problem.ineq(X)

    def eq_rows(self, X):
        X = self._as_rows(X)
        self._count_constraints(X, "h")
        return self.problem.eq(X)

    def both_rows(self, X):
        """(n, D) -> (n, ng + nh): inequalities then equalities."""
        X = self._as_rows(X)
        self._count_constraints(X, "gh")
        return np.hstack([self.problem.ineq(X), self.problem.eq(X)])


# --------------------------------------------------------------------------- contenders


def _default(func, name):
    return inspect.signature(func).parameters[name].default


def _points(x, fn):
    """Constraint values for one point (D,) -> (m,), or for rows (n, D) -> (n, m)."""
    x = np.asarray(x, dtype=float)
    out = fn(x)
    return out[0] if x.ndim == 1 else out


def morvex_supported() -> str | None:
    import morvex

    if "constraints" not in inspect.signature(morvex.minimize).parameters:
        return "morvex.minimize has no constraints argument in this build"
    return None


def run_morvex(problem, seed, budget, counter):
    """morvex.minimize with its defaults, the objective vectorised, constraints as NonlinearConstraint."""
    import morvex
    from scipy.optimize import NonlinearConstraint

    cons = []
    if problem.ng:
        cons.append(NonlinearConstraint(lambda x: _points(x, counter.ineq_rows), -np.inf, 0.0))
    if problem.nh:
        cons.append(NonlinearConstraint(lambda x: _points(x, counter.eq_rows), 0.0, 0.0))
    extra = {"integrality": list(problem.integrality)} if problem.integrality else {}
    res = morvex.minimize(counter.rows, list(problem.bounds), vectorized=True, constraints=cons, rng=seed,
                          maxfev=budget, **extra)
    return res.x


def run_scipy_de(problem, seed, budget, counter):
    """differential_evolution with its defaults (polish on), maxiter capped to fit the budget."""
    from scipy.optimize import NonlinearConstraint, differential_evolution

    popsize = _default(differential_evolution, "popsize")
    maxiter = min(_default(differential_evolution, "maxiter"), budget // (popsize * problem.dim) - 1)
    lb = np.r_[np.full(problem.ng, -np.inf), np.full(problem.nh, -cp.EQ_TOL)]
    ub = np.r_[np.zeros(problem.ng), np.full(problem.nh, cp.EQ_TOL)]
    con = NonlinearConstraint(lambda x: counter.both_rows(x)[0], lb, ub)
    seeding = {"rng": seed} if "rng" in inspect.signature(differential_evolution).parameters else {"seed": seed}
    extra = {"integrality": list(problem.integrality)} if problem.integrality else {}
    res = differential_evolution(counter.one, list(problem.bounds), maxiter=max(maxiter, 1), constraints=con,
                                 **seeding, **extra)
    return res.x


def run_pymoo(problem, seed, budget, counter):
    """pymoo's GA with its defaults and its own constraint handling, terminated at n_evals = B."""
    from pymoo.algorithms.soo.nonconvex.ga import GA
    from pymoo.optimize import minimize

    res = minimize(pymoo_problem(problem, counter), GA(), ("n_evals", budget), seed=seed, verbose=False)
    if res.X is None:  # no feasible point found: pymoo returns none
        return None
    return np.asarray(res.X, dtype=float).reshape(-1)


def pymoo_problem(problem, counter=None):
    """The problem as pymoo wants it: F, G (<= 0) and H (= 0) for a whole population."""
    from pymoo.core.problem import Problem

    objective = counter.rows if counter else problem.objective
    both = counter.both_rows if counter else (lambda X: np.hstack([problem.ineq(X), problem.eq(X)]))

    class _Wrapped(Problem):
        def __init__(self):
            super().__init__(n_var=problem.dim, n_obj=1, n_ieq_constr=problem.ng, n_eq_constr=problem.nh,
                             xl=problem.lower, xu=problem.upper, vtype=float)

        def _evaluate(self, x, out, *args, **kwargs):
            out["F"] = objective(x)
            gh = both(x)
            if problem.ng:
                out["G"] = gh[:, :problem.ng]
            if problem.nh:
                out["H"] = gh[:, problem.ng:]

    return _Wrapped()


@dataclass(frozen=True)
class Contender:
    key: str                    # for --only
    label: str                  # for the tables
    module: str                 # must import, else the contender is "n/a (not installed)"
    run: Callable               # run(problem, seed, budget, counter) -> x or None
    settings: str
    supported: Callable[[], str | None] = lambda: None  # a reason why it cannot run, or None


CONTENDERS = [
    Contender("morvex", "morvex minimize", "morvex", run_morvex,
              "defaults (the engine, polish on), vectorized objective, constraints as NonlinearConstraint "
              "(equalities with lb = ub = 0 and morvex's own tolerance), integrality where the problem has "
              "integers, maxfev B, rng = seed",
              morvex_supported),
    Contender("scipy-de", "SciPy differential_evolution", "scipy", run_scipy_de,
              "defaults (best1bin, popsize 15, tol 0.01, polish on), one NonlinearConstraint with "
              "equalities as the band |h| <= 1e-4, integrality where the problem has integers, "
              "maxiter min(1000, B/(15 D) - 1)"),
    Contender("pymoo", "pymoo GA", "pymoo", run_pymoo,
              "GA() defaults (pop 100, SBX, PM, tournament, feasibility-first comparison), G and H "
              "(equality eps 1e-4, its default), termination n_evals B; integer variables are continuous to "
              "it and rounded by the problem"),
]
BY_KEY = {c.key: c for c in CONTENDERS}


def unavailable(contender: Contender) -> str | None:
    """Why a contender cannot run here, or None."""
    try:
        __import__(contender.module)
    except Exception:  # a broken peer counts as not installed
        return "n/a (not installed)"
    try:
        reason = contender.supported()
    except Exception as exc:  # noqa: BLE001
        reason = f"{type(exc).__name__}: {exc}"
    return f"n/a ({reason})" if reason else None


# --------------------------------------------------------------------------- one cell


def _quiet_peers():
    warnings.simplefilter("ignore")
    with contextlib.suppress(Exception):
        from pymoo.config import Config

        Config.warnings["not_compiled"] = False


def run_cell(key: str, pname: str, seed: int, budget: int) -> dict:
    """One run of one contender on one problem; everything it needs is named by its arguments."""
    _quiet_peers()
    contender, problem = BY_KEY[key], cp.SUITE[pname]
    counter = Counter(problem, budget)
    cut = returned = False
    error = None
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            x = contender.run(problem, seed, budget, counter)
        except BudgetExhausted:
            x, cut = None, True
        except Exception as exc:  # noqa: BLE001  (a crashing contender loses the cell, not the run)
            x, error = None, f"{type(exc).__name__}: {exc}"[:200]
    wall = time.perf_counter() - t0
    if x is not None and np.shape(x) == (problem.dim,) and np.all(np.isfinite(x)):
        returned = True
    else:
        x = counter.best_x
    if x is None:
        value, cv = math.inf, math.inf
    else:
        x = np.asarray(x, dtype=float)
        value, cv = float(problem.objective(x)[0]), float(problem.maxcv(x)[0])
    return {
        "key": key, "problem": pname, "seed": seed, "budget": budget,
        "value": value, "maxcv": cv, "returned": returned, "cut": cut, "error": error,
        "best_value": counter.best[1], "best_maxcv": counter.best[0],
        "evals": counter.evals, "cevals": counter.cevals, "wall": wall,
        "x": None if x is None else [float(v) for v in x],
    }


def run_cells(cells, jobs, log):
    """Results keyed by (contender key, problem, seed); the same whatever `jobs` is."""
    out = {}
    total, done, t0 = len(cells), 0, time.perf_counter()
    # Long cells first, so that the pool does not end on a straggler.
    cells = sorted(cells, key=lambda c: (-c[3] * cp.SUITE[c[1]].dim, c))

    def record(r):
        nonlocal done
        out[(r["key"], r["problem"], r["seed"])] = r
        done += 1
        if done % 25 == 0 or done == total:
            log(f"  {done}/{total} runs, {time.perf_counter() - t0:.0f} s")

    if jobs <= 1 or not cells:
        for c in cells:
            record(run_cell(*c))
        return out
    with ProcessPoolExecutor(max_workers=jobs) as pool:
        for r in pool.map(run_cell, *zip(*cells), chunksize=1):
            record(r)
    return out


# --------------------------------------------------------------------------- scoring and tables


def tolerance(problem) -> float:
    return REL_TOL * max(1.0, abs(problem.fstar))


def score(r: dict) -> dict:
    problem = cp.SUITE[r["problem"]]
    feasible = r["maxcv"] == 0
    solved = feasible and r["value"] - problem.fstar <= tolerance(problem)
    below = feasible and r["value"] < problem.fstar - tolerance(problem)
    return {"feasible": feasible, "solved": solved, "below": below}


def summarise(results, contenders, pnames, seeds):
    table = {}
    for c in contenders:
        for p in pnames:
            rs = [results[(c.key, p, s)] for s in seeds]
            sc = [score(r) for r in rs]
            feas_values = [r["value"] for r, s in zip(rs, sc) if s["feasible"]]
            table[(c.key, p)] = {
                "feasible": sum(s["feasible"] for s in sc), "solved": sum(s["solved"] for s in sc),
                "below": sum(s["below"] for s in sc),
                "median": statistics.median(feas_values) if feas_values else None,
                "median_cv": statistics.median(r["maxcv"] for r in rs),
                "cut": sum(r["cut"] for r in rs), "errors": [r["error"] for r in rs if r["error"]],
                "wall": [r["wall"] for r in rs],
            }
    return table


def _need(problem, seeds) -> int:
    return min(NEED[problem.set], len(seeds)) if len(seeds) == len(SEEDS) else len(seeds) // 2 + 1


def fmt_value(v) -> str:
    if v is None or not math.isfinite(v):
        return "-"
    return f"{v:.8g}"


def render(results, avail, missing, pnames, seeds, quick, header, run_wall, jobs, origins):
    table = summarise(results, avail, pnames, seeds)
    n = len(seeds)
    md = [header, ""]
    md.append(f"Budgets: {budget_rule(quick)}; the objective and the constraints may each be evaluated at "
              "most B times per run (counted per point, inequalities and equalities apart); seeds "
              f"{', '.join(map(str, seeds))}. Every returned x is scored here, the same way for all contenders: "
              f"maxcv = max(0, max g(x), max |h(x)| - {cp.EQ_TOL:g}, distance outside the box); a run is feasible "
              f"when maxcv = 0 and succeeds when it is feasible and f(x) - f* <= {REL_TOL:g} max(1, |f*|) (one-sided: a feasible value below f* counts, and is flagged "
              "\"below f*\"). A run stopped at the budget (\"cut\"), or one that returns no point, is scored "
              "at the best point it evaluated (objective or constraints; feasible first, then by value, then by "
              "violation). A design is solved when at least "
              f"{_need(cp.SUITE['spring'], seeds)} of the {n} seeds succeed, a g-problem when at least "
              f"{_need(cp.SUITE['g01'], seeds)} do.")
    md.append("")
    md.append(f"Wall time of this run: {run_wall:.0f} s with --jobs {jobs} (cells run concurrently, so the "
              "per-run times include contention).")
    md.append("")
    md.append("## Contenders\n")
    rows = [(c.label, c.settings, origins.get(c.key, "this run")) for c in avail]
    rows += [(c.label, reason, "") for c, reason in missing]
    md.append(common.markdown_table(["contender", "settings", "cells from"], rows))

    sets = [s for s in cp.SETS if any(cp.SUITE[p].set == s for p in pnames)]
    names = {"design": "engineering designs", "g": "g-problems"}
    md.append("## Totals\n")
    for s in sets:
        ps = [p for p in pnames if cp.SUITE[p].set == s]
        need = _need(cp.SUITE[ps[0]], seeds)
        md.append(f"### {names[s]} ({len(ps)})\n")
        rows = []
        for c in avail:
            cells = [table[(c.key, p)] for p in ps]
            walls = [w for cell in cells for w in cell["wall"]]
            rows.append((c.label, f"{sum(x['feasible'] == n for x in cells)} of {len(ps)}",
                         f"{sum(x['solved'] >= need for x in cells)} of {len(ps)}",
                         f"{sum(x['feasible'] for x in cells)} of {len(ps) * n}",
                         f"{sum(x['solved'] for x in cells)} of {len(ps) * n}",
                         str(sum(x["below"] for x in cells)), str(sum(x["cut"] for x in cells)),
                         str(sum(len(x["errors"]) for x in cells)), f"{statistics.median(walls):.3g}"))
        rows += [(c.label, reason, "", "", "", "", "", "", "") for c, reason in missing]
        md.append(common.markdown_table(["contender", f"feasible in all {n} seeds", f"solved (>= {need} of {n})",
                                         "runs feasible", "runs solved", "below f*", "runs cut", "errors",
                                         "median wall per run (s)"], rows))

    md.append("## Where each contender fails\n")
    for c in avail:
        parts = []
        for s in sets:
            need = _need(cp.SUITE[next(p for p in pnames if cp.SUITE[p].set == s)], seeds)
            infeasible = [p for p in pnames if cp.SUITE[p].set == s and table[(c.key, p)]["feasible"] < n]
            unsolved = [p for p in pnames if cp.SUITE[p].set == s and table[(c.key, p)]["solved"] < need
                        and p not in infeasible]
            if infeasible:
                parts.append(f"{names[s]} not feasible in every seed: " + ", ".join(infeasible))
            if unsolved:
                parts.append(f"{names[s]} feasible but not solved: " + ", ".join(unsolved))
        md.append(f"- **{c.label}**: " + ("; ".join(parts) if parts else "solves every problem") + ".")
    for c, reason in missing:
        md.append(f"- **{c.label}**: {reason}.")
    md.append("")
    errors = [(c.label, p, e) for c in avail for p in pnames for e in table[(c.key, p)]["errors"]]
    if errors:
        md.append("Errors raised by a contender (the cell is scored at the best point it evaluated): "
                  + "; ".join(f"{lab} on {p}: {e}" for lab, p, e in errors[:10]) + ".\n")

    md.append("## Per problem\n")
    md.append(f"Each cell: feasible seeds / {n}, solved seeds / {n}, then the median value over the feasible "
              "runs (or, when no run is feasible, the median maxcv). Bold: the problem counts as solved.\n")
    heads = ["problem", "set", "D", "ng", "nh", "f*", "B"] + [c.label for c in avail] + [c.label for c, _ in missing]
    rows = []
    for p in pnames:
        t = cp.SUITE[p]
        row = [p, t.set, str(t.dim), str(t.ng), str(t.nh), f"{t.fstar:.10g}", f"{budget_of(t, quick):,}"]
        for c in avail:
            cell = table[(c.key, p)]
            mark = "**" if cell["solved"] >= _need(t, seeds) else ""
            tail = fmt_value(cell["median"]) if cell["median"] is not None else f"cv {cell['median_cv']:.1e}"
            row.append(f"{mark}{cell['feasible']}/{n} · {cell['solved']}/{n}{mark} · {tail}")
        row += ["n/a"] * len(missing)
        rows.append(row)
    md.append(common.markdown_table(heads, rows))
    return "\n".join(md)


# --------------------------------------------------------------------------- stored cells


def load_store(path):
    try:
        with open(path, encoding="utf-8") as fh:
            data = json.load(fh)
    except (OSError, ValueError):
        return {"cells": {}, "runs": {}}
    data.setdefault("cells", {})
    data.setdefault("runs", {})
    return data


def store_key(key, pname, seed):
    return f"{key}|{pname}|{seed}"


def merge_store(store, results, ran_keys, stamp):
    for (key, pname, seed), r in results.items():
        store["cells"][store_key(key, pname, seed)] = r
    for key in ran_keys:
        store["runs"][key] = stamp
    return store


def stored_results(store, contender, pnames, seeds, quick):
    """The stored cells of one contender for these problems and seeds at the current budgets, or None."""
    out = {}
    for p in pnames:
        for s in seeds:
            r = store["cells"].get(store_key(contender.key, p, s))
            if r is None or r.get("budget") != budget_of(cp.SUITE[p], quick):
                return None
            out[(contender.key, p, s)] = r
    return out


# --------------------------------------------------------------------------- command line


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"{len(QUICK_PROBLEMS)} problems, {len(QUICK_SEEDS)} seed, B = {QUICK_BUDGET}; writes nothing")
    p.add_argument("--problems", help="comma-separated names from bench/constrained_problems.py, or a set: "
                                      + ", ".join(cp.SETS))
    p.add_argument("--seeds", type=lambda s: common.int_list(s, "--seeds"), help="e.g. 0,1,2 or 0-4 (default 0-4)")
    p.add_argument("--only", type=lambda s: common.name_list(s, BY_KEY, "--only"),
                   help="comma-separated contender keys: " + ", ".join(BY_KEY))
    p.add_argument("--jobs", type=int, default=1, help="processes that run cells side by side (default 1)")
    p.add_argument("--output", help=f"results file (default {os.path.relpath(DEFAULT_OUTPUT)} for a run over "
                                    "every problem and seed); its cells go to the same name with .json")
    p.add_argument("--no-stored", action="store_true",
                   help="render only the contenders of this run, not the stored cells of the others")
    args = p.parse_args(argv)
    if args.jobs < 1:
        p.error(f"--jobs must be at least 1, got {args.jobs}")
    if args.problems:
        names = []
        for n in (n.strip() for n in args.problems.split(",")):
            if n in cp.SETS:
                names += [k for k, v in cp.SUITE.items() if v.set == n and k not in names]
            elif n:
                names.append(n)
        unknown = [n for n in names if n not in cp.SUITE]
        if unknown or not names:
            p.error(f"--problems: unknown {unknown or args.problems!r}; valid names: {', '.join(cp.SUITE)}")
        args.problems = list(dict.fromkeys(names))
    if args.seeds is not None and (not args.seeds or min(args.seeds) < 0):
        p.error(f"--seeds must be non-negative integers, got {args.seeds}")
    return args


def main(argv=None):
    args = parse_args(argv)
    quick = args.quick
    pnames = args.problems or list(QUICK_PROBLEMS if quick else cp.SUITE)
    seeds = args.seeds or list(QUICK_SEEDS if quick else SEEDS)
    chosen = [c for c in CONTENDERS if not args.only or c.key in args.only]
    full = not (quick or args.problems or args.seeds)
    output = args.output or (DEFAULT_OUTPUT if full else None)
    store_path = os.path.splitext(output)[0] + ".json" if output else None

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    avail, missing = [], []
    for c in chosen:
        reason = unavailable(c)
        (missing.append((c, reason)) if reason else avail.append(c))
    for c, reason in missing:
        log(f"{c.label}: {reason}")
    cells = [(c.key, p, s, budget_of(cp.SUITE[p], quick)) for c in avail for p in pnames for s in seeds]
    log(f"{len(pnames)} problems x {len(seeds)} seeds x {len(avail)} contenders = {len(cells)} runs, "
        f"{budget_rule(quick)}, {args.jobs} job(s)")
    t0 = time.perf_counter()
    results = run_cells(cells, args.jobs, log)
    run_wall = time.perf_counter() - t0

    origins = {}
    store = load_store(store_path) if store_path else {"cells": {}, "runs": {}}
    if store_path and not args.no_stored:
        for c in CONTENDERS:
            if c in avail:
                continue
            old = stored_results(store, c, pnames, seeds, quick)
            if old is not None:
                results.update(old)
                origins[c.key] = f"stored ({store['runs'].get(c.key, 'earlier run')})"
                avail.append(c)
                missing = [(m, r) for m, r in missing if m is not c]
        avail.sort(key=CONTENDERS.index)
    title = "Constrained search quality at equal evaluation budgets" + (
        " (--quick: small budget, not a result)" if quick else "")
    header = common.environment_header(title, ["morvex", "scipy", "pymoo"])
    text = render(results, avail, missing, pnames, seeds, quick, header, run_wall, args.jobs, origins)
    print(text)
    if output:
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        ran = {k: v for k, v in results.items() if k[0] in {c.key for c in chosen} and origins.get(k[0]) is None}
        merge_store(store, ran, sorted({k[0] for k in ran}), stamp)
        with open(store_path, "w", encoding="utf-8") as fh:
            json.dump(store, fh, indent=0, sort_keys=True)
            fh.write("\n")
        with open(output, "w", encoding="utf-8") as fh:
            fh.write(text + "\n")
        log(f"wrote {output} and {store_path}")
    log(f"wall time {run_wall:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
