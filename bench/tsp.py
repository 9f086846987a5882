#!/usr/bin/env python3
"""Travelling-salesman tour quality at equal evaluation budgets: morvex's permutation GA, alone and with 2-opt, against DEAP.

    python bench/tsp.py --jobs 4                 # 5 instances x 5 seeds x every contender, B = 100,000;
                                                 # writes bench/results/tsp.md and tsp.json beside it
    python bench/tsp.py --only deap --jobs 4     # one contender; its cells replace its stored ones and the
                                                 # tables are drawn with the stored cells of the others
    python bench/tsp.py --quick                  # 2 instances, 1 seed, B = 3,000; writes nothing

Instances (bench/tsp_instances.json, made and checked by bench/tsp_optima.py): 50, 60, 70, 80 and 100
cities at seeded random integer coordinates in a 1000 x 1000 square, distances rounded to the nearest
integer, each with its exact optimum. Every run gets B = 100,000 evaluations; the objective is wrapped
in a counter that raises as soon as a call would take the run past B. A local-search call counts as
one evaluation. A run is scored at the tour it returns, checked to be a permutation and measured again
here; DEAP's eaSimple has no evaluation budget of its own, so it runs until the counter stops it and
is scored at the best tour it evaluated (its hall of fame, the last partial generation included).

Contenders are rows of ``CONTENDERS``: a key, a label, an availability check and a callable
``run(instance, seed, budget, counter) -> tour``. Each (instance, seed, contender) cell seeds its own
generators, so ``--jobs N`` changes no result, only the wall times. Cells are kept in a JSON file beside
the markdown, so that a run of some contenders is combined with the stored cells of the others.

Exit status 1 means a returned tour was shorter than the stored optimum (a wrong optimum or objective).
"""
from __future__ import annotations

import os

# One BLAS/OpenMP thread per process, set before NumPy is first imported.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import contextlib
import datetime
import importlib
import io
import json
import math
import random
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
import tsp_optima  # noqa: E402  (the instances, their distances and exact optima)

BUDGET = 100_000
SEEDS = (0, 1, 2, 3, 4)
WITHIN = 1.0  # per cent above the optimum that counts as reaching it
NEED_WITHIN = 4  # seeds of 5 that GA + 2-opt must bring within WITHIN %
QUICK_INSTANCES = ("rand50", "rand100")
QUICK_SEEDS = (0,)
QUICK_BUDGET = 3_000
DEFAULT_OUTPUT = os.path.join(HERE, "results", "tsp.md")

# DEAP's own travelling-salesman example.
DEAP_POP, DEAP_CXPB, DEAP_MUTPB, DEAP_INDPB, DEAP_TOURNSIZE = 300, 0.7, 0.2, 0.05, 3


@dataclass(frozen=True)
class Instance:
    name: str
    n: int
    optimum: int
    dist: np.ndarray

    def lengths(self, X) -> np.ndarray:
        """(k, n) tours -> (k,) closed-tour lengths."""
        X = np.asarray(X, dtype=np.int64)
        return self.dist[X, np.roll(X, -1, axis=1)].sum(axis=1)


def load_instances() -> dict[str, Instance]:
    out = {}
    for i in tsp_optima.load()["instances"]:
        out[i["name"]] = Instance(i["name"], i["n"], i["optimum"], tsp_optima.distances(i["coords"]))
    return out


INSTANCES = load_instances()


class BudgetExhausted(Exception):
    """Raised by the counter when a call would take the run past its evaluation budget."""


class Counter:
    """One run's objective: counts evaluations, stops the run at the budget, keeps the best tour."""

    def __init__(self, inst: Instance, budget: int):
        self.inst, self.budget = inst, budget
        self.f = inst.lengths  # replaced by the contender's own objective where it brings one
        self.local = None  # the contender's local search, if any
        self.evals = 0
        self.best = math.inf
        self.best_x = None

    def _keep(self, X, f):
        f = np.asarray(f, dtype=float).reshape(-1)
        if len(f):
            k = int(np.argmin(f))
            if f[k] < self.best:  # NaN never wins
                self.best, self.best_x = float(f[k]), np.array(X[k], dtype=np.int64)

    def rows(self, X):
        """(k, n) tours -> k lengths: the vectorised objective."""
        X = np.asarray(X)
        if X.ndim != 2:
            X = X.reshape(-1, self.inst.n)
        if self.evals + len(X) > self.budget:
            raise BudgetExhausted(f"{self.evals} + {len(X)} evaluations exceed the budget {self.budget}")
        f = self.f(X)
        self.evals += len(X)
        self._keep(X, f)
        return f

    def ls(self, x):
        """The contender's local search, one evaluation per call."""
        if self.evals + 1 > self.budget:
            raise BudgetExhausted(f"a local search after {self.evals} evaluations exceeds the budget {self.budget}")
        self.evals += 1
        x_new, f_new = self.local(x)
        self._keep(np.asarray(x_new)[None, :], [f_new])
        return x_new, f_new

    def deap_map(self, _evaluate, individuals):
        """DEAP's toolbox.map: one vectorised call per generation, cut to what is left of the budget."""
        room = self.budget - self.evals
        batch = individuals[:room]
        f = self.rows(np.array(batch, dtype=np.int64)) if batch else []
        if len(batch) < len(individuals):
            raise BudgetExhausted(f"generation of {len(individuals)} cut at the budget {self.budget}")
        return [(float(v),) for v in f]


# --------------------------------------------------------------------------- contenders


def _morvex_reason():
    """None when morvex has the permutation encoding and the TSP problem, else why not."""
    try:
        morvex = importlib.import_module("morvex")
    except Exception as exc:  # a broken build counts as missing
        return f"n/a (morvex does not import: {type(exc).__name__})"
    missing = []
    if not hasattr(morvex, "Permutation"):
        missing.append("morvex.Permutation")
    try:
        problems = importlib.import_module("morvex.problems")
        if not hasattr(problems, "tsp"):
            missing.append("morvex.problems.tsp")
    except ImportError:
        missing.append("morvex.problems")
    return f"n/a (this build has no {' or '.join(missing)})" if missing else None


def _deap_reason():
    try:
        importlib.import_module("deap")
        return None
    except Exception:
        return "n/a (not installed)"


def run_morvex(inst, seed, budget, counter, *, two_opt=False):
    """minimize over Permutation(n) with its defaults, the problem's own vectorised objective, maxfev B."""
    import morvex
    import morvex.problems

    obj, ls = morvex.problems.tsp(inst.dist)
    counter.f, counter.local = obj, ls
    extra = {"local_search": counter.ls} if two_opt else {}
    res = morvex.minimize(counter.rows, encoding=morvex.Permutation(inst.n), vectorized=True, maxfev=budget,
                          rng=seed, **extra)
    return res.x


def run_morvex_2opt(inst, seed, budget, counter):
    return run_morvex(inst, seed, budget, counter, two_opt=True)


_DEAP_CLASSES = []


def run_deap(inst, seed, budget, counter):
    """eaSimple as in DEAP's TSP example, run until the counter stops it; the best tour evaluated."""
    from deap import algorithms, base, creator, tools

    if not _DEAP_CLASSES:
        if not hasattr(creator, "TspFitnessMin"):
            creator.create("TspFitnessMin", base.Fitness, weights=(-1.0,))
            creator.create("TspIndividual", list, fitness=creator.TspFitnessMin)
        _DEAP_CLASSES.append(creator.TspIndividual)
    random.seed(seed)
    n = inst.n
    tb = base.Toolbox()
    tb.register("indices", random.sample, range(n), n)
    tb.register("individual", tools.initIterate, _DEAP_CLASSES[0], tb.indices)
    tb.register("population", tools.initRepeat, list, tb.individual)
    tb.register("evaluate", lambda ind: (float(inst.lengths([ind])[0]),))  # unused: map feeds counter.rows
    tb.register("map", counter.deap_map)
    tb.register("mate", tools.cxPartialyMatched)
    tb.register("mutate", tools.mutShuffleIndexes, indpb=DEAP_INDPB)
    tb.register("select", tools.selTournament, tournsize=DEAP_TOURNSIZE)
    hof = tools.HallOfFame(1)
    with contextlib.suppress(BudgetExhausted):
        algorithms.eaSimple(tb.population(n=DEAP_POP), tb, cxpb=DEAP_CXPB, mutpb=DEAP_MUTPB, ngen=budget,
                            halloffame=hof, verbose=False)
    return counter.best_x


@dataclass(frozen=True)
class Contender:
    key: str                    # for --only
    label: str                  # for the tables
    reason: Callable            # None when the contender can run, else the n/a text
    run: Callable               # run(instance, seed, budget, counter) -> tour
    settings: str


CONTENDERS = [
    Contender("deap", "DEAP eaSimple", _deap_reason, run_deap,
              f"DEAP's TSP example: population {DEAP_POP}, cxPartialyMatched, mutShuffleIndexes(indpb "
              f"{DEAP_INDPB}), selTournament({DEAP_TOURNSIZE}), cxpb {DEAP_CXPB}, mutpb {DEAP_MUTPB}; stopped "
              "by the counter at B; tour = best evaluated"),
    Contender("morvex-ga", "morvex GA", _morvex_reason, run_morvex,
              "minimize(encoding=Permutation(n), vectorized=True, maxfev=B) with its defaults, objective of "
              "morvex.problems.tsp"),
    Contender("morvex-2opt", "morvex GA + 2-opt", _morvex_reason, run_morvex_2opt,
              "as morvex GA with local_search = the 2-opt of morvex.problems.tsp (one evaluation per call)"),
]
BY_KEY = {c.key: c for c in CONTENDERS}


# --------------------------------------------------------------------------- one cell


def run_cell(key: str, name: str, seed: int, budget: int) -> dict:
    """One run of one contender on one instance; everything it needs is named by its arguments."""
    warnings.simplefilter("ignore")
    contender, inst = BY_KEY[key], INSTANCES[name]
    counter = Counter(inst, budget)
    cut = False
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            x = contender.run(inst, seed, budget, counter)
        except BudgetExhausted:
            x, cut = None, True
    wall = time.perf_counter() - t0
    x = None if x is None else np.asarray(x)
    if x is None or x.shape != (inst.n,) or not np.array_equal(np.sort(x), np.arange(inst.n)):
        x, cut = counter.best_x, True  # no valid tour returned: scored at the best one evaluated
    length = int(inst.lengths(x[None, :])[0]) if x is not None else None
    return {"key": key, "instance": name, "seed": seed, "budget": budget, "length": length,
            "best_evaluated": None if not math.isfinite(counter.best) else counter.best,
            "evals": counter.evals, "cut": cut, "wall": round(wall, 3)}


def run_cells(cells, jobs, log):
    out = {}
    total, t0 = len(cells), time.perf_counter()
    # Large instances and DEAP (the slowest per evaluation) first, so that the pool does not end on a straggler.
    cells = sorted(cells, key=lambda c: (c[0] != "deap", -INSTANCES[c[1]].n))
    if jobs <= 1:
        results = map(run_cell, *zip(*cells))
        pool = contextlib.nullcontext()
    else:
        pool = ProcessPoolExecutor(max_workers=jobs)
        results = pool.map(run_cell, *zip(*cells), chunksize=1)
    with pool:
        for done, r in enumerate(results, 1):
            out[(r["key"], r["instance"], r["seed"])] = r
            if done % 5 == 0 or done == total:
                log(f"  {done}/{total} runs, {time.perf_counter() - t0:.0f} s")
    return out


# --------------------------------------------------------------------------- stored cells


def _json_path(md_path: str) -> str:
    return os.path.splitext(md_path)[0] + ".json"


def load_store(path: str) -> dict:
    try:
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)
    except (OSError, ValueError):
        return {"cells": [], "contenders": {}}


def merge(store: dict, results: dict, ran: list, budget: int, seeds, names, meta: dict) -> tuple[dict, list]:
    """Cells of the contenders run now replace their stored ones; the others' stored cells stay when they
    were measured on the same budget, seeds and instances. Returns the new store and the stored keys used."""
    cells = {(c["key"], c["instance"], c["seed"]): c for c in store.get("cells", [])}
    contenders = dict(store.get("contenders", {}))
    ran_keys = {c.key for c in ran}
    cells = {k: v for k, v in cells.items() if k[0] not in ran_keys}
    reused = []
    for key in {k[0] for k in cells}:
        want = {(key, n, s) for n in names for s in seeds}
        if key in BY_KEY and want <= cells.keys() and all(cells[k]["budget"] == budget for k in want):
            reused.append(key)
    cells.update(results)
    for c in ran:
        contenders[c.key] = meta
    return {"budget": budget, "cells": sorted(cells.values(), key=lambda c: (c["key"], c["instance"], c["seed"])),
            "contenders": contenders}, reused


# --------------------------------------------------------------------------- tables


def gap(length, inst) -> float:
    return 100.0 * (length - inst.optimum) / inst.optimum


def render(results, shown, missing, names, seeds, budget, header, run_wall, jobs, store_meta):
    md = [header, ""]
    md.append(f"Budget B = {budget:,} evaluations per run (a local-search call counts as one); seeds "
              f"{', '.join(map(str, seeds))}. Every objective is wrapped in a counter that stops the run when a "
              "call would exceed B. Lengths are those of the returned tours, checked to be permutations and "
              "measured again by the benchmark; gap = (length - optimum) / optimum. A run \"cut\" by the "
              "counter, or returning no valid tour, is scored at the best tour it evaluated.")
    md.append("")
    md.append("Instances (bench/tsp_instances.json): n cities at integer coordinates drawn uniformly from "
              "{0, ..., 1000}^2 with a fixed seed; distance = Euclidean distance rounded to the nearest integer; "
              "optimum = exact, from a subtour-cut integer programme solved by SciPy's milp "
              "(bench/tsp_optima.py recomputes and checks it).")
    md.append("")
    md.append(f"Wall time of this run: {run_wall:.0f} s with --jobs {jobs} (cells run concurrently, so the "
              "per-run times below include contention).")
    md.append("")
    md.append("## Contenders\n")
    rows = []
    for c in shown:
        m = store_meta.get(c.key, {})
        rows.append((c.label, c.settings, f"{m.get('date', '?')}, revision {m.get('revision', '?')}"))
    rows += [(c.label, c.settings, why) for c, why in missing]
    md.append(common.markdown_table(["contender", "settings", "cells measured"], rows))

    md.append("## Tour lengths\n")
    md.append(f"Per instance and contender over the seeds: median, best and worst tour length, their gaps to the "
              f"optimum, and the seeds within {WITHIN:g} % of the optimum.\n")
    heads = ["instance", "n", "optimum", "contender", "median", "best", "worst", "median gap %", "best gap %",
             "worst gap %", f"within {WITHIN:g} %", "cut", "median wall (s)"]
    rows, summary = [], {}
    for name in names:
        inst = INSTANCES[name]
        for c in shown:
            rs = [results[(c.key, name, s)] for s in seeds]
            ls = [r["length"] for r in rs if r["length"] is not None]
            if not ls:
                rows.append([name, inst.n, inst.optimum, c.label] + ["no tour"] * 7 +
                            [sum(r["cut"] for r in rs), ""])
                continue
            med = statistics.median(ls)
            within = sum(gap(v, inst) <= WITHIN for v in ls)
            summary[(c.key, name)] = (med, within)
            rows.append([name, inst.n, inst.optimum, c.label, f"{med:g}", min(ls), max(ls), f"{gap(med, inst):.2f}",
                         f"{gap(min(ls), inst):.2f}", f"{gap(max(ls), inst):.2f}", f"{within}/{len(seeds)}",
                         sum(r["cut"] for r in rs), f"{statistics.median(r['wall'] for r in rs):.2f}"])
        for c, _ in missing:
            rows.append([name, inst.n, inst.optimum, c.label, "n/a"] + [""] * 8)
    md.append(common.markdown_table(heads, rows))

    md.append("## Targets\n")
    need = min(NEED_WITHIN, len(seeds))
    rows = []
    for name in names:
        ga, deap, two = summary.get(("morvex-ga", name)), summary.get(("deap", name)), summary.get(("morvex-2opt", name))
        t1 = "n/a" if ga is None or deap is None else (
            f"{'met' if ga[0] < deap[0] else 'NOT met'} ({ga[0]:g} vs {deap[0]:g})")
        t2 = "n/a" if two is None else f"{'met' if two[1] >= need else 'NOT met'} ({two[1]}/{len(seeds)})"
        rows.append((name, t1, t2))
    md.append(common.markdown_table(
        ["instance", "morvex GA median shorter than DEAP's", f"GA + 2-opt within {WITHIN:g} % in >= {need} seeds"],
        rows))
    return "\n".join(md)


# --------------------------------------------------------------------------- command line


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--quick", action="store_true",
                   help=f"{len(QUICK_INSTANCES)} instances, {len(QUICK_SEEDS)} seed, B = {QUICK_BUDGET}; writes nothing")
    p.add_argument("--instances", type=lambda s: common.name_list(s, INSTANCES, "--instances"),
                   help="comma-separated names: " + ", ".join(INSTANCES))
    p.add_argument("--seeds", type=lambda s: common.int_list(s, "--seeds"), help="e.g. 0,1,2 or 0-4 (default 0-4)")
    p.add_argument("--only", type=lambda s: common.name_list(s, BY_KEY, "--only"),
                   help="comma-separated contender keys: " + ", ".join(BY_KEY))
    p.add_argument("--budget", type=int, help=f"evaluations per run (default {BUDGET:,})")
    p.add_argument("--jobs", type=int, default=1, help="processes that run cells side by side (default 1)")
    p.add_argument("--output", help=f"results file (default {os.path.relpath(DEFAULT_OUTPUT)} unless --quick, "
                                    "--instances, --seeds or --budget narrow the run); its cells go to the "
                                    ".json beside it")
    args = p.parse_args(argv)
    if args.jobs < 1:
        p.error(f"--jobs must be at least 1, got {args.jobs}")
    if args.budget is not None and args.budget < DEAP_POP:
        p.error(f"--budget must be at least {DEAP_POP} evaluations, got {args.budget}")
    if args.seeds is not None and (not args.seeds or min(args.seeds) < 0):
        p.error(f"--seeds must be non-negative integers, got {args.seeds}")
    return args


def main(argv=None):
    args = parse_args(argv)
    quick = args.quick
    names = args.instances or list(QUICK_INSTANCES if quick else INSTANCES)
    seeds = args.seeds or list(QUICK_SEEDS if quick else SEEDS)
    budget = args.budget or (QUICK_BUDGET if quick else BUDGET)
    chosen = [c for c in CONTENDERS if not args.only or c.key in args.only]
    narrowed = quick or args.instances or args.seeds or args.budget
    output = args.output or (None if narrowed else DEFAULT_OUTPUT)

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    ran, missing = [], []
    for c in chosen:
        why = c.reason()
        if why:
            log(f"{c.label}: {why}")
            missing.append((c, why))
        else:
            ran.append(c)
    cells = [(c.key, n, s, budget) for c in ran for n in names for s in seeds]
    log(f"{len(names)} instances x {len(seeds)} seeds x {len(ran)} contenders = {len(cells)} runs, "
        f"B = {budget:,}, {args.jobs} job(s)")
    t0 = time.perf_counter()
    results = run_cells(cells, args.jobs, log) if cells else {}
    run_wall = time.perf_counter() - t0

    revision = common.git_revision(HERE)
    meta = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
            "revision": revision}
    store_meta = {c.key: meta for c in ran}
    shown = list(ran)
    if output:
        json_path = _json_path(output)
        store, reused = merge(load_store(json_path), results, ran, budget, seeds, names, meta)
        for key in reused:
            c = BY_KEY[key]
            if c in ran:
                continue
            missing = [(m, why) for m, why in missing if m.key != key]
            shown.append(c)
            store_meta[key] = store["contenders"].get(key, {})
            log(f"{c.label}: stored cells of {store_meta[key].get('date', '?')}")
        results = {(c["key"], c["instance"], c["seed"]): c for c in store["cells"]}
    # The results file lists every contender: the ones left out by --only, with why they have no cells.
    named = {c.key for c in shown} | {c.key for c, _ in missing}
    missing += [(c, c.reason() or "not run (left out by --only)") for c in CONTENDERS if c.key not in named]
    shown.sort(key=CONTENDERS.index)
    missing.sort(key=lambda m: CONTENDERS.index(m[0]))
    low = [r for r in results.values() if r["length"] is not None and r["length"] < INSTANCES[r["instance"]].optimum]
    title = "TSP tour quality at equal evaluation budgets" + (" (--quick: small budget, not a result)" if quick else "")
    header = common.environment_header(title, ["morvex", "deap", "scipy"])
    text = render(results, shown, missing, names, seeds, budget, header, run_wall, args.jobs, store_meta)
    print(text)
    if output:
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        with open(output, "w", encoding="utf-8") as fh:
            fh.write(text + "\n")
        with open(json_path, "w", encoding="utf-8") as fh:
            json.dump(store, fh, indent=1)
            fh.write("\n")
        log(f"wrote {output} and {json_path}")
    for r in low:
        log(f"ERROR: {r['key']} on {r['instance']} seed {r['seed']}: tour of length {r['length']} below the "
            f"optimum {INSTANCES[r['instance']].optimum}")
    log(f"wall time {run_wall:.1f} s")
    return 1 if low else 0


if __name__ == "__main__":
    sys.exit(main())
