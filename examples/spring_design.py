"""A constrained engineering design: the tension/compression spring.

Run:  python examples/spring_design.py
Minimise the weight (N + 2) D d^2 of a coil spring with wire diameter d, mean coil diameter
D and N active coils, subject to limits on deflection, shear stress, surge frequency and
outer diameter.  The best design known weighs about 0.012665.

The objective takes one design at a time and returns its value and whether it satisfies
every constraint.  Infeasible designs always rank below feasible ones; among themselves they
rank by their value, so adding the total constraint violation to it steers them towards the
feasible region (under 1% of the box), which random starts often miss.  Three
subpopulations search the box one after another, so one that settles in the wrong basin
does not decide the answer.
"""
import sys

import numpy as np

import morvex

BOUNDS = [(0.05, 2.0), (0.25, 1.3), (2.0, 15.0)]


def constraints(d, D, N):
    """g_i(x) <= 0 for a feasible design."""
    return np.array([
        1.0 - D**3 * N / (71785.0 * d**4),
        (4.0 * D**2 - d * D) / (12566.0 * (D * d**3 - d**4)) + 1.0 / (5108.0 * d**2) - 1.0,
        1.0 - 140.45 * d / (D**2 * N),
        (D + d) / 1.5 - 1.0,
    ])


def spring(x):
    d, D, N = x
    violation = float(np.sum(np.maximum(constraints(d, D, N), 0.0)))
    weight = (N + 2.0) * D * d**2
    return weight + violation, violation == 0.0


def main():
    res = morvex.minimize(spring, BOUNDS, popsize=40, subpops=3,
                          crossover="recblx", recopt=0.9, seed=5)
    print(res)
    d, D, N = res.x
    worst = constraints(d, D, N).max()
    print(f"wire diameter {d:.5f}, coil diameter {D:.5f}, active coils {N:.3f}: "
          f"weight {res.fun:.6f} (largest constraint value {worst:.2e})")
    return 0 if np.isfinite(res.fun) and worst <= 0.0 and res.fun < 0.0135 else 1


if __name__ == "__main__":
    sys.exit(main())
