"""Cost of one generation of the evolution engine against DEAP, pymoo and the template, objective excluded.

Every contender evolves a population of 100 on a 30-variable sphere for GENS generations with a
vectorised objective, which times itself; its time is taken out, so the figures are the cost of the
algorithm alone per generation. Runs are interleaved (A B C D E A B C D E ...), each after
gc.collect(); the table shows medians and minima over the repeats and the ratios of the medians.
A second table compares minimize (engine, no polish) with Evolution.run on the same runs.

    python bench/engine.py            # full run
    python bench/engine.py --quick    # a few seconds
"""
from __future__ import annotations

import argparse
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import emit, environment_header, fmt_time, markdown_table, prepare_process  # noqa: E402

NIND, NVAR = 100, 30


class Sphere:
    """Vectorised sphere that adds up the time spent inside it."""

    def __init__(self):
        self.ns = 0
        self.rows = 0

    def __call__(self, X):
        t0 = time.perf_counter_ns()
        v = (X * X).sum(axis=1)
        self.ns += time.perf_counter_ns() - t0
        self.rows += X.shape[0]
        return v


def run_evolution(gens, seed):
    import numpy as np
    import morvex

    f = Sphere()
    t0 = time.perf_counter_ns()
    morvex.Evolution([(-5.12, 5.12)] * NVAR, popsize=NIND, rng=seed).run(f, vectorized=True, maxiter=gens)
    return time.perf_counter_ns() - t0 - f.ns
    del np


def run_minimize(gens, seed):
    import morvex

    f = Sphere()
    t0 = time.perf_counter_ns()
    morvex.minimize(f, [(-5.12, 5.12)] * NVAR, vectorized=True, maxiter=gens, popsize=NIND, rng=seed,
                    polish=False)
    return time.perf_counter_ns() - t0 - f.ns


def run_template(gens, seed):
    import morvex

    f = Sphere()
    t0 = time.perf_counter_ns()
    morvex.minimize(f, [(-5.12, 5.12)] * NVAR, vectorized=True, maxgen=gens, popsize=NIND, seed=seed,
                    method="template")
    return time.perf_counter_ns() - t0 - f.ns


def deap_runner():
    try:
        from deap import algorithms, base, creator, tools
    except ImportError:
        return None
    import random

    import numpy as np

    if not hasattr(creator, "BenchFitness"):
        creator.create("BenchFitness", base.Fitness, weights=(-1.0,))
        creator.create("BenchIndividual", list, fitness=creator.BenchFitness)

    def run(gens, seed):
        random.seed(seed)
        f = Sphere()
        tb = base.Toolbox()
        tb.register("attr", random.uniform, -5.12, 5.12)
        tb.register("individual", tools.initRepeat, creator.BenchIndividual, tb.attr, NVAR)
        tb.register("population", tools.initRepeat, list, tb.individual)
        tb.register("evaluate", lambda ind: None)  # replaced by the vectorised map below
        tb.register("mate", tools.cxUniform, indpb=0.5)
        tb.register("mutate", tools.mutGaussian, mu=0.0, sigma=1.0, indpb=1.0 / NVAR)
        tb.register("select", tools.selTournament, tournsize=2)

        def vector_map(_func, individuals):  # DEAP's best case: one vectorised call per generation
            individuals = list(individuals)
            if not individuals:
                return []
            v = f(np.array(individuals, dtype=float))
            return [(float(x),) for x in v]

        tb.register("map", vector_map)
        pop = tb.population(n=NIND)
        t0 = time.perf_counter_ns()
        algorithms.eaMuPlusLambda(pop, tb, mu=NIND, lambda_=NIND, cxpb=0.9, mutpb=0.1, ngen=gens, verbose=False)
        return time.perf_counter_ns() - t0 - f.ns

    return run


def pymoo_runner():
    try:
        from pymoo.algorithms.soo.nonconvex.ga import GA
        from pymoo.core.problem import Problem
        from pymoo.optimize import minimize as pymoo_minimize
    except ImportError:
        return None
    import numpy as np

    class P(Problem):
        def __init__(self, f):
            super().__init__(n_var=NVAR, n_obj=1, xl=-5.12, xu=5.12)
            self.f = f

        def _evaluate(self, X, out, *args, **kwargs):
            out["F"] = self.f(X)

    def run(gens, seed):
        f = Sphere()
        t0 = time.perf_counter_ns()
        pymoo_minimize(P(f), GA(pop_size=NIND, n_offsprings=NIND, eliminate_duplicates=False), ("n_gen", gens),
                       seed=seed, verbose=False)
        return time.perf_counter_ns() - t0 - f.ns

    del np
    return run


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--out", default=None, help="also write the tables to this markdown file")
    a = ap.parse_args(argv)
    core = prepare_process()
    gens, repeats = (50, 3) if a.quick else (200, 7)
    contenders = {"Evolution.run": run_evolution, "minimize (engine)": run_minimize, "template": run_template}
    peers = {"DEAP eaMuPlusLambda": deap_runner(), "pymoo GA": pymoo_runner()}
    contenders.update({k: v for k, v in peers.items() if v is not None})
    sink: list[str] = []
    emit(environment_header(
        "Evolution engine: cost per generation, objective excluded", peers=["deap", "pymoo", "scipy"],
        extra={"problem": f"sphere, NIND {NIND} x NVAR {NVAR}, {gens} generations, vectorised objective",
               "DEAP": "eaMuPlusLambda mu = lambda = 100, cxpb 0.9 + mutpb 0.1, cxUniform, mutGaussian, "
                       "selTournament(2), vectorised toolbox.map",
               "pymoo": "GA(pop_size=100, n_offsprings=100, eliminate_duplicates=False)",
               "repeats": f"{repeats}, interleaved"}, core=core), sink)
    for name, run in contenders.items():  # warm-up
        run(min(gens, 10), 0)
    samples = {name: [] for name in contenders}
    for r in range(repeats):
        for name, run in contenders.items():
            gc.collect()
            samples[name].append(run(gens, r) / gens)
    med = {k: statistics.median(v) for k, v in samples.items()}
    ref = med["Evolution.run"]
    rows = [[name, fmt_time(med[name]), fmt_time(min(samples[name])), f"{med[name] / ref:.1f}"]
            for name in contenders]
    for name in peers:
        if peers[name] is None:
            rows.append([name, "n/a (not installed)", "", ""])
    emit(markdown_table(["contender", "median per generation", "min", "x Evolution.run"], rows), sink)
    over = med["minimize (engine)"] / ref - 1.0
    emit(f"minimize over Evolution.run: {100 * over:+.1f} % per generation (medians of the same run)\n", sink)
    if a.out:
        with open(a.out, "w") as fh:
            fh.write("\n".join(sink))


if __name__ == "__main__":
    main()
