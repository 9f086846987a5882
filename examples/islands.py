"""Islands with migration on a deceptive function.

Run:  python examples/islands.py
Schwefel's function has its global minimum (0) near a corner of the box, far from the next
best basins. Four islands evolve side by side; every 10 generations each island sends its
two best individuals to the next one (a ring), so a good basin found on one island spreads.
"""
import sys

import numpy as np

import morvex


def schwefel(X):
    return 418.9829 * X.shape[1] - np.sum(X * np.sin(np.sqrt(np.abs(X))), axis=1)


def main():
    res = morvex.minimize(schwefel, [(-500.0, 500.0)] * 4, vectorized=True, popsize=40, subpops=4,
                          migration=(10, 2), seed=3)
    print(res.message)
    print(f"best value: {res.fun:.6f} (the global minimum is about 0)")
    print(f"at x = {np.round(res.x, 3)}")
    for i, f in enumerate(res.island_fun):
        print(f"island {i}: best {f:.4f}")
    return 0 if res.success and res.fun < 1e-3 else 1


if __name__ == "__main__":
    sys.exit(main())
