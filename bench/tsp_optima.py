#!/usr/bin/env python3
"""Exact optima of the TSP instances of bench/tsp.py, recomputed and checked against bench/tsp_instances.json.

    python bench/tsp_optima.py           # recompute every optimum, compare with the stored ones (exit 1 on a mismatch)
    python bench/tsp_optima.py --write   # regenerate the instances and write bench/tsp_instances.json

Instances: n cities at integer coordinates drawn uniformly from {0, ..., 1000}^2 by
``numpy.random.default_rng(seed)``; the distance between two cities is their Euclidean distance rounded
to the nearest integer, the convention of the usual TSP instance libraries, so tour lengths are integers.

Solver: the two-index integer programme (one binary per undirected edge, degree 2 at every city)
solved by SciPy's ``milp`` (HiGHS, relative gap 0), with subtour elimination added lazily: while the
solution falls apart into several cycles, every cycle S gets the cut x(E(S)) <= |S| - 1 (written on
the smaller of S and its complement, which is the same cut under the degree equations) and the
programme is solved again. The first solution that is one tour is optimal, since it is optimal for a
relaxation of the full programme.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
INSTANCES_JSON = os.path.join(HERE, "tsp_instances.json")
SIDE = 1000
# (name, cities, generator seed)
INSTANCES = [("rand50", 50, 50), ("rand60", 60, 60), ("rand70", 70, 70), ("rand80", 80, 80), ("rand100", 100, 100)]


def coordinates(n: int, seed: int) -> np.ndarray:
    """(n, 2) int64 coordinates in {0, ..., SIDE}^2."""
    return np.random.default_rng(seed).integers(0, SIDE + 1, size=(n, 2), dtype=np.int64)


def distances(coords) -> np.ndarray:
    """(n, n) int64 matrix of Euclidean distances rounded to the nearest integer (halves up)."""
    c = np.asarray(coords, dtype=np.float64)
    d = np.sqrt(((c[:, None, :] - c[None, :, :]) ** 2).sum(axis=2))
    return np.floor(d + 0.5).astype(np.int64)


def tour_length(dist, tour) -> int:
    t = np.asarray(tour, dtype=np.int64)
    return int(dist[t, np.roll(t, -1)].sum())


def _cycles(n, edges, chosen):
    """The cycles of a 2-regular edge set, each as a list of cities in tour order."""
    adj = [[] for _ in range(n)]
    for k in np.flatnonzero(chosen):
        i, j = edges[k]
        adj[i].append(j)
        adj[j].append(i)
    seen = np.zeros(n, dtype=bool)
    out = []
    for start in range(n):
        if seen[start]:
            continue
        cyc, prev, cur = [start], -1, start
        seen[start] = True
        while True:
            nxt = adj[cur][0] if adj[cur][0] != prev else adj[cur][1]
            if nxt == start:
                break
            cyc.append(nxt)
            seen[nxt] = True
            prev, cur = cur, nxt
        out.append(cyc)
    return out


def solve(dist, *, max_rounds: int = 1000):
    """Optimal closed tour of the symmetric integer matrix ``dist``: (tour starting at city 0, length, rounds)."""
    from scipy.optimize import Bounds, LinearConstraint, milp
    from scipy.sparse import coo_matrix, vstack

    dist = np.asarray(dist)
    n = dist.shape[0]
    if n < 3:
        raise ValueError(f"dist must describe at least 3 cities, got {n}")
    iu, ju = np.triu_indices(n, k=1)
    edges = np.stack([iu, ju], axis=1)
    m = len(edges)
    cost = dist[iu, ju].astype(np.float64)
    rows = np.concatenate([iu, ju])
    degree = coo_matrix((np.ones(2 * m), (rows, np.concatenate([np.arange(m)] * 2))), shape=(n, m)).tocsr()
    cuts, cut_ub = [], []
    options = {"mip_rel_gap": 0.0, "disp": False}
    for rounds in range(1, max_rounds + 1):
        A = vstack([degree] + cuts) if cuts else degree
        lb = np.concatenate([np.full(n, 2.0), np.full(len(cut_ub), -np.inf)])
        ub = np.concatenate([np.full(n, 2.0), np.asarray(cut_ub, dtype=np.float64)])
        res = milp(cost, constraints=LinearConstraint(A, lb, ub), integrality=np.ones(m),
                   bounds=Bounds(0, 1), options=options)
        if res.status != 0:
            raise RuntimeError(f"milp did not prove optimality (status {res.status}: {res.message})")
        chosen = res.x > 0.5
        cycles = _cycles(n, edges, chosen)
        if len(cycles) == 1:
            tour = cycles[0]
            return tour, tour_length(dist, tour), rounds
        for cyc in cycles:
            inside = np.zeros(n, dtype=bool)
            inside[cyc] = True
            if 2 * inside.sum() > n:
                inside = ~inside
            cols = np.flatnonzero(inside[iu] & inside[ju])
            cuts.append(coo_matrix((np.ones(len(cols)), (np.zeros(len(cols), dtype=int), cols)), shape=(1, m)))
            cut_ub.append(inside.sum() - 1.0)
    raise RuntimeError(f"no single tour after {max_rounds} rounds of subtour cuts")


def _dumps(doc: dict) -> str:
    """One key per line, each list on one line: diffs stay readable without a line per coordinate."""
    inst = ",\n".join("  {" + ",\n   ".join(f"{json.dumps(k)}: {json.dumps(v, separators=(',', ':'))}"
                                            for k, v in i.items()) + "}" for i in doc["instances"])
    return f'{{"description": {json.dumps(doc["description"])},\n "instances": [\n{inst}\n]}}\n'


def load(path: str = INSTANCES_JSON) -> dict:
    with open(path, encoding="utf-8") as fh:
        return json.load(fh)


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--write", action="store_true", help=f"write {os.path.relpath(INSTANCES_JSON)}")
    args = p.parse_args(argv)
    stored = None if args.write else {i["name"]: i for i in load()["instances"]}
    out, bad = [], 0
    t_all = time.perf_counter()
    for name, n, seed in INSTANCES:
        coords = coordinates(n, seed)
        dist = distances(coords)
        t0 = time.perf_counter()
        tour, length, rounds = solve(dist)
        wall = time.perf_counter() - t0
        line = f"{name}: n {n}, optimum {length}, {rounds} solves, {wall:.1f} s"
        if stored is not None:
            s = stored.get(name)
            same = (s is not None and s["coords"] == coords.tolist() and s["optimum"] == length
                    and tour_length(dist, s["tour"]) == length)
            bad += not same
            line += ", matches the stored optimum" if same else ", DIFFERS from the stored instance"
        print(line, flush=True)
        out.append({"name": name, "n": n, "seed": seed, "coords": coords.tolist(), "optimum": length,
                    "tour": [int(v) for v in tour]})
    print(f"run time {time.perf_counter() - t_all:.1f} s")
    if args.write:
        doc = {
            "description": "Euclidean TSP instances: integer coordinates drawn uniformly from {0..1000}^2 by "
                           "numpy.random.default_rng(seed).integers(0, 1001, size=(n, 2)); distance = Euclidean "
                           "distance rounded to the nearest integer; optimum = exact closed-tour length "
                           "(bench/tsp_optima.py), tour = one optimal tour starting at city 0.",
            "instances": out,
        }
        with open(INSTANCES_JSON, "w", encoding="utf-8") as fh:
            fh.write(_dumps(doc))
        print(f"wrote {INSTANCES_JSON}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
