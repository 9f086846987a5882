"""A constrained engineering design: the tension/compression spring.

Run:  python examples/spring_design.py
Minimise the weight (N + 2) D d^2 of a coil spring with wire diameter d, mean coil diameter
D and N active coils, subject to limits on deflection, shear stress, surge frequency and
outer diameter.  The best design known weighs about 0.012665.

The objective and the constraints take one design at a time; the constraints go to
``constraints=`` in SciPy's dict form (``fun(x) >= 0``).  Infeasible designs rank below
feasible ones and among themselves by how much they violate the limits, which steers them
towards the feasible region (under 1% of the box); SLSQP then polishes the best design.
"""
import sys

import numpy as np

import morvex

BOUNDS = [(0.05, 2.0), (0.25, 1.3), (2.0, 15.0)]


def limits(x):
    """g_i(x) <= 0 for a feasible design."""
    d, D, N = x
    return np.array([
        1.0 - D**3 * N / (71785.0 * d**4),
        (4.0 * D**2 - d * D) / (12566.0 * (D * d**3 - d**4)) + 1.0 / (5108.0 * d**2) - 1.0,
        1.0 - 140.45 * d / (D**2 * N),
        (D + d) / 1.5 - 1.0,
    ])


def weight(x):
    d, D, N = x
    return (N + 2.0) * D * d**2


def main():
    res = morvex.minimize(weight, BOUNDS, popsize=40, crossover="recblx", seed=5,
                          constraints={"type": "ineq", "fun": lambda x: -limits(x)})
    print(res)
    d, D, N = res.x
    worst = limits(res.x).max()
    print(f"wire diameter {d:.5f}, coil diameter {D:.5f}, active coils {N:.3f}: "
          f"weight {res.fun:.6f} (largest constraint value {worst:.2e})")
    return 0 if res.maxcv == 0.0 and worst <= 0.0 and res.fun < 0.012666 else 1


if __name__ == "__main__":
    sys.exit(main())
