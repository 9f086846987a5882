"""A constrained engineering design with SciPy's constraint objects: the welded beam.

Run:  python examples/constrained_design.py
A beam welded to a support carries a load of 6000 lb at 14 in.  Choose the weld thickness h,
the weld length l, the beam height t and its width b to minimise the cost of weld and steel,
with the shear stress in the weld, the bending stress and the deflection of the beam and the
buckling load within their limits.  The best design known costs 1.724852.

The objective and the constraints take the whole batch of designs (``vectorized=True``): each
constraint function returns one row of values per design.  The constraints are three objects,
so ``constr_violation`` reports each on its own.
"""
import sys

import numpy as np
from scipy.optimize import LinearConstraint, NonlinearConstraint

import morvex

LOAD, SPAN, E, G = 6000.0, 14.0, 30e6, 12e6
BOUNDS = [(0.1, 2.0), (0.1, 10.0), (0.1, 10.0), (0.1, 2.0)]
BEST_KNOWN = 1.724852


def cost(X):
    h, l, t, b = X.T
    return 1.10471 * h**2 * l + 0.04811 * t * b * (SPAN + l)


def stresses(X):
    """Shear stress in the weld and bending stress in the beam, in psi."""
    h, l, t, b = X.T
    direct = LOAD / (np.sqrt(2.0) * h * l)
    arm = np.sqrt(l**2 / 4.0 + ((h + t) / 2.0) ** 2)
    polar = 2.0 * np.sqrt(2.0) * h * l * (l**2 / 12.0 + ((h + t) / 2.0) ** 2)
    torsion = LOAD * (SPAN + l / 2.0) * arm / polar
    shear = np.sqrt(direct**2 + direct * torsion * l / arm + torsion**2)
    return np.column_stack([shear, 6.0 * LOAD * SPAN / (b * t**2)])


def beam(X):
    """Deflection (in) and the margin of the buckling load over the load (lb)."""
    h, l, t, b = X.T
    deflection = 4.0 * LOAD * SPAN**3 / (E * t**3 * b)
    buckling = 4.013 * E * np.sqrt(t**2 * b**6 / 36.0) / SPAN**2 * (1.0 - t / (2.0 * SPAN) * np.sqrt(E / (4.0 * G)))
    return np.column_stack([deflection, buckling - LOAD])


CONSTRAINTS = [
    NonlinearConstraint(stresses, -np.inf, [13600.0, 30000.0]),
    NonlinearConstraint(beam, [-np.inf, 0.0], [0.25, np.inf]),
    LinearConstraint([[1.0, 0.0, 0.0, -1.0]], -np.inf, 0.0),  # the weld no thicker than the beam
]


def main():
    res = morvex.minimize(cost, BOUNDS, vectorized=True, rng=2, maxfev=80_000, constraints=CONSTRAINTS)
    h, l, t, b = res.x
    print(f"weld {h:.5f} x {l:.5f}, beam {t:.5f} x {b:.5f}: cost {res.fun:.6f} "
          f"(best known {BEST_KNOWN}) after {res.nfev} evaluations")
    print(f"maxcv {res.maxcv}, per constraint {res.constr_violation.tolist()}")
    ok = res.maxcv == 0.0 and abs(res.fun - BEST_KNOWN) <= 1e-4 * BEST_KNOWN
    print("within 1e-4 of the best known design:", "yes" if ok else "no")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
