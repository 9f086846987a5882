"""Minimise the 5-dimensional Rastrigin function with morvex.minimize.

Run:  python examples/quickstart.py
Rastrigin's function has many local minima and one global minimum, 0 at x = 0. The script
prints what the run found in plain words and exits with status 1 if the answer is poor.
"""
import sys

import numpy as np

import morvex


def rastrigin(x):
    """One point in, one value out."""
    return 10.0 * x.size + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x))


def main() -> int:
    res = morvex.minimize(rastrigin, [(-5.12, 5.12)] * 5, popsize=60, seed=1)
    print("Minimising the Rastrigin function of 5 variables (best possible value: 0 at x = 0)")
    print(f"  finished:           {'yes, the population converged' if res.success else 'no: ' + res.message}")
    print(f"  best value found:   {res.fun:.3g}")
    print(f"  at x =              {np.round(res.x, 4) + 0.0}")
    print(f"  generations:        {res.nit}")
    print(f"  function calls:     {res.nfev}")
    return 0 if res.fun < 1e-6 else 1


if __name__ == "__main__":
    sys.exit(main())
