"""Single-machine scheduling with a permutation GA: minimise the total weighted tardiness.

Run:  python examples/scheduling.py
Nine jobs with processing times, due dates and weights go through one machine in the order of
a permutation; a job finishing after its due date costs its weight per unit of lateness. The GA
(morvex.Permutation, vectorized objective) is compared with the optimum of all 9! orders.
"""
import itertools
import sys

import numpy as np

import morvex

rng = np.random.default_rng(9)
TIME = rng.integers(1, 10, size=9)
DUE = rng.integers(5, int(TIME.sum()), size=9)
WEIGHT = rng.integers(1, 5, size=9)


def tardiness(orders):
    """Total weighted tardiness of each order (one permutation of the jobs per row)."""
    finish = np.cumsum(TIME[orders], axis=-1)
    return (WEIGHT[orders] * np.maximum(finish - DUE[orders], 0)).sum(axis=-1)


def brute_force():
    orders = np.array(list(itertools.permutations(range(9))))
    costs = tardiness(orders)
    return int(costs.min())


def main():
    res = morvex.minimize(tardiness, encoding=morvex.Permutation(9), vectorized=True, crossover="ox",
                          maxfev=5_000, rng=4)
    optimum = brute_force()
    print(res.message)
    print(f"job order {res.x.tolist()}: total weighted tardiness {res.fun:.0f}, "
          f"optimum of all 9! orders {optimum}, after {res.nfev} evaluations")
    return 0 if res.fun == optimum else 1


if __name__ == "__main__":
    sys.exit(main())
