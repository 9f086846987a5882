"""A constrained engineering design: the tension/compression spring.

Run:  python examples/spring_design.py
Minimise the weight (N + 2) D d^2 of a coil spring with wire diameter d, mean coil diameter
D and N active coils, subject to limits on deflection, shear stress, surge frequency and
outer diameter.  The objective takes one design at a time and returns its weight and
whether it satisfies every constraint.  The best design known has weight about 0.012665.
"""
import sys

import numpy as np

import morvex


def spring(x):
    d, D, N = x
    g = (
        1.0 - D**3 * N / (71785.0 * d**4),
        (4.0 * D**2 - d * D) / (12566.0 * (D * d**3 - d**4)) + 1.0 / (5108.0 * d**2) - 1.0,
        1.0 - 140.45 * d / (D**2 * N),
        (D + d) / 1.5 - 1.0,
    )
    return (N + 2.0) * D * d**2, max(g) <= 0.0


def main():
    bounds = [(0.05, 2.0), (0.25, 1.3), (2.0, 15.0)]
    res = morvex.minimize(spring, bounds, maxgen=300, popsize=60, subpops=2,
                          crossover="recsbx", recopt=0.9, seed=5)
    print(res)
    d, D, N = res.x
    print(f"wire diameter {d:.5f}, coil diameter {D:.5f}, active coils {N:.3f}: weight {res.fun:.6f}")
    return 0 if res.success and spring(res.x)[1] and res.fun < 0.0135 else 1


if __name__ == "__main__":
    sys.exit(main())
