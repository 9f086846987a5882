"""2-opt local search in a whole GA + 2-opt run: the C++ kernel of morvex.problems against a NumPy descent.

The NumPy contender evaluates every move of a pass at once (one fancy-indexed delta matrix) and applies
the best one, the fastest way to write 2-opt without a compiled loop. Both reach a 2-opt local optimum
from the same tour, though not always the same one. A contender is one `morvex.minimize` run with
`encoding=Permutation(n)`, `local_search=...` and a budget of evaluations on a random Euclidean
instance; the runs are timed round-robin and the table holds medians and their ratio, with the median
tour length of each contender beside it.

    python bench/two_opt.py           # 5 repeats, writes bench/results/two_opt.md
    python bench/two_opt.py --quick   # 1 repeat, writes nothing

Exit status 1 means an equivalence check failed (a descent that lengthens a tour or leaves an
improving move).
"""
from __future__ import annotations

import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402  (must come before NumPy: it fixes the BLAS thread count)

SIZES = (50, 100)
BUDGET = 20_000


class NumpyTwoOpt:
    """Best-improvement 2-opt, every move of a pass evaluated at once by NumPy."""

    def __init__(self, dist):
        import numpy as np

        self.d = dist
        n = dist.shape[0]
        i, j = np.triu_indices(n, 2)
        keep = ~((i == 0) & (j == n - 1))
        self.i, self.j = i[keep], j[keep]

    def __call__(self, tour):
        import numpy as np

        t, d, i, j = np.array(tour, dtype=np.int64), self.d, self.i, self.j
        length = float(d[t, np.roll(t, -1)].sum())
        while True:
            nxt = np.roll(t, -1)
            a, b, c, e = t[i], nxt[i], t[j], nxt[j]
            delta = d[a, c] + d[b, e] - d[a, b] - d[c, e]
            k = int(np.argmin(delta))
            if not delta[k] < -1e-12 * max(length, 1.0):
                break
            t[i[k] + 1:j[k] + 1] = t[i[k] + 1:j[k] + 1][::-1].copy()
            length += float(delta[k])
        return t, float(d[t, np.roll(t, -1)].sum())


def check(obj, searches, n):
    import numpy as np

    rng = np.random.default_rng(n)
    for _ in range(20):
        t = rng.permutation(n)
        for name, ls in searches.items():
            new, length = ls(t)
            again, _ = ls(new)
            if not (length <= obj(t) + 1e-9 and abs(length - obj(new)) < 1e-9 and (again == new).all()):
                print(f"equivalence check failed: {name} on {n} cities")
                return False
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    opts = parser.parse_args()
    core = common.prepare_process()
    import numpy as np

    import morvex

    repeats = 1 if opts.quick else 5
    out: list[str] = []
    common.emit(common.environment_header("2-opt in a whole GA + 2-opt run: C++ kernel against a NumPy descent",
                                          core=core, extra={"budget": f"{BUDGET} evaluations, default settings",
                                                            "repeats": str(repeats)}), out)
    rows, ok = [], True
    for n in SIZES:
        obj, kernel = morvex.problems.tsp_from_coords(np.random.default_rng(1000 + n).random((n, 2)))
        searches = {"kernel": kernel, "numpy": NumpyTwoOpt(obj.dist)}
        ok &= check(obj, searches, n)
        times = {k: [] for k in searches}
        lengths = {k: [] for k in searches}
        for r in range(repeats + 1):  # the first round warms up
            for name, ls in searches.items():
                t0 = common.time.perf_counter_ns()
                res = morvex.minimize(obj, encoding=morvex.Permutation(n), local_search=ls, maxfev=BUDGET, rng=r)
                if r:
                    times[name].append(common.time.perf_counter_ns() - t0)
                    lengths[name].append(res.fun)
        tk, tn = statistics.median(times["kernel"]), statistics.median(times["numpy"])
        rows.append([n, common.fmt_time(tn), common.fmt_time(tk), f"{tn / tk:.1f}",
                     f"{statistics.median(lengths['numpy']):.4f}", f"{statistics.median(lengths['kernel']):.4f}"])
    common.emit(common.markdown_table(["cities", "run, NumPy 2-opt", "run, kernel", "NumPy / kernel",
                                       "tour, NumPy", "tour, kernel"], rows), out)
    if not opts.quick:
        with open(os.path.join(HERE, "results", "two_opt.md"), "w") as fh:
            fh.write("".join(out))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
