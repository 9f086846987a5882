"""Minimise the 5-dimensional Rastrigin function with the quillmere template.

Run:  python examples/quickstart.py
The template prints its report (best value, best variables, generation, time);
this script then checks the answer and prints a one-line summary.
"""
import sys

import numpy as np

import morvex
import quillmere


def aimfuc(Phen, LegV):
    """Objective of every row of Phen; every individual is feasible."""
    x = np.asarray(Phen, dtype=float)
    f = 10.0 * x.shape[1] + np.sum(x * x - 10.0 * np.cos(2.0 * np.pi * x), axis=1, keepdims=True)
    return f, LegV


def main() -> int:
    morvex.seed(42)
    nvar = 5
    field_dr = np.array([[-5.12] * nvar, [5.12] * nvar])
    pop_trace, var_trace, times = quillmere.quillmere(
        sys.modules[__name__], "aimfuc",   # where the objective lives, and its name
        None, None,                        # no penalty function
        [field_dr],                        # one subpopulation
        "R", 1,                            # real-valued variables, minimise
        300, 60, 1,                        # MAXGEN, NIND, SUBPOP
        0.9,                               # GGAP (accepted, not used by this template)
        "sus", "xovud", 0.9, 0.2,          # selection, crossover, crossover / mutation probability
        False, 0,                          # no diversity adjustment, no plot
    )
    best = int(np.nanargmin(pop_trace[:, 1]))
    print(f"best f = {pop_trace[best, 1]:.6g} at x = {np.round(var_trace[best], 4)} after {times:.3f} s")
    return 0 if pop_trace[best, 1] < 1.0 else 1


if __name__ == "__main__":
    sys.exit(main())
