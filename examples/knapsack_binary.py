"""A 0/1 knapsack as bit strings: morvex.Binary(nbits) compared with the dynamic-programming optimum.

Run:  python examples/knapsack_binary.py
Forty items with random weights and values; the knapsack holds a third of their total weight.
Each individual is a uint8 bit string, one bit per item. The objective returns the packed value
and whether the packing fits, so overweight packings rank below every feasible one. See
examples/knapsack.py for the same problem as integer variables on the template.
"""
import sys

import numpy as np

import morvex

rng = np.random.default_rng(2025)
WEIGHTS = rng.integers(5, 40, size=40)
VALUES = rng.integers(10, 100, size=40)
CAPACITY = int(WEIGHTS.sum() // 3)


def packing(B):
    """B holds one bit string per row (vectorized)."""
    return B @ VALUES, B @ WEIGHTS <= CAPACITY


def exact_optimum():
    best = np.zeros(CAPACITY + 1, dtype=np.int64)
    for w, v in zip(WEIGHTS, VALUES):
        best[w:] = np.maximum(best[w:], best[:-w] + v)
    return int(best[-1])


def main():
    res = morvex.maximize(packing, encoding=morvex.Binary(WEIGHTS.size), vectorized=True, popsize=100,
                          maxfev=40_000, rng=3)
    optimum = exact_optimum()
    weight = int(res.x @ WEIGHTS)
    print(res.message)
    print(f"bits  {''.join(map(str, res.x))}")
    print(f"value {res.fun:.0f} of the optimum {optimum}, weight {weight} of {CAPACITY}")
    return 0 if weight <= CAPACITY and res.fun >= 0.98 * optimum else 1


if __name__ == "__main__":
    sys.exit(main())
