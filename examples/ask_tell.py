"""Ask/tell: the optimiser proposes designs, an external program evaluates them.

Run:  python examples/ask_tell.py
The "simulator" is a separate Python process that reads designs as text lines on its
standard input and writes one cost per line, as a solver or a lab instrument would. The
loop asks the Evolution for rows, sends them out, and tells it the costs it got back.
"""
import subprocess
import sys

import numpy as np

import morvex

SIMULATOR = r"""
import sys
for line in sys.stdin:
    x = [float(v) for v in line.split()]
    cost = sum((v - 0.5) ** 2 for v in x) + 1.0
    print(cost, flush=True)
"""


def main():
    sim = subprocess.Popen([sys.executable, "-c", SIMULATOR], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    evo = morvex.Evolution([(-2.0, 2.0)] * 3, popsize=30, rng=4)
    try:
        for _ in range(150):
            X = evo.ask()
            sim.stdin.write("".join(" ".join(repr(v) for v in row.tolist()) + "\n" for row in X))
            sim.stdin.flush()
            costs = [float(sim.stdout.readline()) for _ in range(len(X))]
            evo.tell(X, costs)
    finally:
        sim.stdin.close()
        sim.wait()
    res = evo.result()
    print(f"best design: {np.round(res.x, 4)}")
    print(f"its cost: {res.fun:.6f} (the best possible is 1.0)")
    print(f"designs simulated: {res.nfev} in {res.nit} generations")
    return 0 if abs(res.fun - 1.0) < 1e-6 and np.allclose(res.x, 0.5, atol=1e-3) else 1


if __name__ == "__main__":
    sys.exit(main())
