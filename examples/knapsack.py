"""A 0/1 knapsack: integer variables, a feasibility column and a penalty function.

Run:  python examples/knapsack.py
Thirty items with random weights and values; the knapsack holds a third of their total
weight.  The objective returns the packed value and a feasibility column (weight within the
capacity).  Ranking already puts overweight packings below every feasible one; the penalty
function also cuts their fitness to a tenth, so selection rarely keeps them, yet a few
survive to carry good item combinations across the capacity limit.  The answer is compared
with the exact optimum from dynamic programming.
"""
import sys

import numpy as np

import morvex

rng = np.random.default_rng(2024)
WEIGHTS = rng.integers(5, 40, size=30)
VALUES = rng.integers(10, 100, size=30)
CAPACITY = int(WEIGHTS.sum() // 3)


def packing(X):
    """X holds one 0/1 row per candidate packing."""
    weight = X @ WEIGHTS
    return X @ VALUES, (weight <= CAPACITY).astype(float)


def penalty(legv, fitnv):
    """Fitness of infeasible packings scaled down (larger fitness is better)."""
    return np.where(legv == 0, 0.1 * fitnv, fitnv)


def exact_optimum():
    best = np.zeros(CAPACITY + 1, dtype=np.int64)
    for w, v in zip(WEIGHTS, VALUES):
        best[w:] = np.maximum(best[w:], best[:-w] + v)
    return int(best[-1])


def main():
    res = morvex.maximize(packing, [(0, 1)] * WEIGHTS.size, vectorized=True, integrality=True,
                          penalty=penalty, method="template", maxgen=200, popsize=80, crossover="xovud",
                          selection="etour", seed=3)
    print(res)
    chosen = np.flatnonzero(res.x)
    optimum = exact_optimum()
    weight = int(WEIGHTS[chosen].sum())
    print(f"items {chosen.tolist()}")
    print(f"value {res.fun:.0f} of the optimum {optimum}, weight {weight} of {CAPACITY}")
    return 0 if res.success and weight <= CAPACITY and res.fun >= 0.95 * optimum else 1


if __name__ == "__main__":
    sys.exit(main())
