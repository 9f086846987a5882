#!/usr/bin/env python3
"""How the template's cost grows with size: time per generation and peak memory.

    python bench/scale.py              # the sweeps and the NIND 100,000 x NVAR 100 run, printed as markdown
    python bench/scale.py --quick      # small sizes only
    python bench/scale.py --point NIND NVAR GENS   # one memory probe (JSON line; used in a fresh process)
    python bench/scale.py --label reuse --against "no reuse=PATH/quillmere.so"   # builds side by side

With --against, other builds of the extension module (built with other CMake options, e.g.
QUILLMERE_BLOCK_REUSE=OFF) are loaded beside the installed one, each with its own module state, and
the NIND sweep is timed for all of them interleaved in this one process, with the minor page
faults per generation that each build's runs cause.

Time per generation is the marginal cost of one more generation with the objective's own time
subtracted: runs of 1 and 1 + G generations, (T(1 + G) - T(1)) / G, the median over interleaved
repeats, so that creating and evaluating the initial population does not count. Peak memory is
measured in a fresh process per point, so that one point's heap does not flatter or burden the
next: RSS high-water mark above the settled RSS before the run (the mark is reset through
/proc/self/clear_refs where allowed) and the tracemalloc peak above its level before the run.
Both are compared with the merged population matrices of one pass: Chrom, ObjV and LegV of
2 x NIND rows, float64, 2 * NIND * (NVAR + 2) * 8 bytes.

bench/peers.py imports this module for the scale part of its run and for the machine header.
"""
from __future__ import annotations

import os

for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
os.environ.setdefault("MPLBACKEND", "Agg")

import argparse
import contextlib
import gc
import io
import json
import math
import resource
import subprocess
import sys
import time
import tracemalloc
import types
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402  (shared benchmark helpers: pinning, header)

NIND_SWEEP = [100, 300, 1000, 3000, 10000, 30000, 100000]  # at NVAR 30
NVAR_SWEEP = [10, 30, 100, 300, 1000]  # at NIND 1000
QUICK_NIND = [100, 1000, 10000]
QUICK_NVAR = [10, 100]
BIG = (100000, 100)


# --------------------------------------------------------------------------- machine


def machine_header(title, core, peers=()):
    """The shared benchmark header plus what this run measures with (template build, method)."""
    extra = {
        "quillmere": "built" if _importable("quillmere") else "n/a (not built)",
        "morvex": common.module_version("morvex") + (
            ", C++ kernels built" if _importable("morvex._kernels") else ", no C++ kernels"),
        "git": common.git_revision(HERE),
        "method": "OMP/OpenBLAS threads 1, one core, gc on, gc.collect() before each timed run, one warm-up, "
                  "contenders interleaved round-robin with rotating start; ratios from medians of this run",
    }
    return common.environment_header(title, peers, extra, core).rstrip("\n").splitlines()


def _importable(mod):
    try:
        __import__(mod)
        return True
    except Exception:
        return False


# --------------------------------------------------------------------------- one template run


class _Timed:
    """Objective for scale runs: Sphere without temporaries the size of the population, timed."""

    def __init__(self):
        self.obj_ns = 0

    def aimfuc(self, Chrom, LegV):
        t = time.perf_counter_ns()
        f = np.einsum("ij,ij->i", Chrom, Chrom)[:, None]
        self.obj_ns += time.perf_counter_ns() - t
        return f, LegV


_SINK = io.StringIO()


def quill_run(nind, nvar, maxgen, seed=0, ops=("etour", "xovdp", 0.9, None), quillmere=None, faults=None):
    """One template call (of the installed module unless another is given); returns (wall ns, objective ns).
    faults: a list that receives the minor page faults of the call."""
    import morvex

    if quillmere is None:
        import quillmere
    morvex.seed(seed)
    sel, rec, recopt, pm = ops
    fdr = np.array([[-5.12] * nvar, [5.12] * nvar])
    obj = _Timed()
    _SINK.seek(0)
    _SINK.truncate()
    gc.collect()
    with contextlib.redirect_stdout(_SINK):
        f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter_ns()
        quillmere.quillmere(obj, "aimfuc", None, None, [fdr], "R", 1, maxgen, nind, 1, 0.5, sel, rec, recopt,
                            1.0 / nvar if pm is None else pm, False, 0)
        wall = time.perf_counter_ns() - t0
        if faults is not None:
            faults.append(resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0)
    return wall, obj.obj_ns


def gens_for(nind, nvar, quick):
    work = nind * nvar
    g = int((3e5 if quick else 3e6) * 30 / max(work, 1))
    return max(2, min(100 if quick else 300, g))


def marginal_us(run, g, repeats):
    """Median over repeats of the marginal time of one generation, objective excluded, in us."""
    vals = []
    for _ in range(repeats):
        w1, o1 = run(1)
        w2, o2 = run(1 + g)
        vals.append(((w2 - o2) - (w1 - o1)) / g / 1e3)
    return float(np.median(vals)), float(np.min(vals))


# --------------------------------------------------------------------------- builds side by side


def load_build(path):
    """Another build of the extension module, loaded beside the installed one with its own state."""
    import importlib.machinery
    import importlib.util

    import quillmere  # noqa: F401  (the installed build keeps the name in sys.modules)

    loader = importlib.machinery.ExtensionFileLoader("quillmere", path)
    mod = importlib.util.module_from_spec(importlib.util.spec_from_file_location("quillmere", path, loader=loader))
    loader.exec_module(mod)
    return mod


def compare_builds(builds, quick, log, sizes=None):
    """NIND sweep at NVAR 30 for every (label, module), interleaved with a rotating start.
    Returns {(label, nind): (median us, min us, median faults per generation)}."""
    sizes = sizes or (QUICK_NIND if quick else NIND_SWEEP)
    repeats = 1 if quick else 5
    vals = {(lab, n): [] for lab, _ in builds for n in sizes}
    faults = {k: [] for k in vals}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _, mod in builds:
            quill_run(100, 30, 5, quillmere=mod)  # warm-up
        for r in range(repeats):
            for n in sizes:
                g = gens_for(n, 30, quick)
                for k in range(len(builds)):
                    lab, mod = builds[(r + k) % len(builds)]
                    seen = []
                    vals[(lab, n)].append(
                        marginal_us(lambda m: quill_run(n, 30, m, quillmere=mod, faults=seen), g, 1)[0])
                    faults[(lab, n)].append((seen[1] - seen[0]) / g)
            log(f"  repeat {r + 1} of {repeats} done")
    return {k: (float(np.median(v)), float(np.min(v)), float(np.median(faults[k]))) for k, v in vals.items()}


def compare_table(builds, res):
    labels = [lab for lab, _ in builds]
    ref = labels[0]
    sizes = sorted({n for _, n in res})
    out = ["## Builds side by side\n",
           "Time per generation at NVAR 30: marginal cost of one more generation, objective excluded, median (min) "
           "over interleaved repeats, in us; minor page faults per generation (median); ratio: time of the build "
           f"over that of `{ref}` (medians of this run). Merged: Chrom, ObjV and LegV of 2 NIND rows, float64; "
           "Chrom alone is 2 NIND x 30 x 8 bytes.\n",
           "| NIND | merged MB | " + " | ".join(f"{lab}: us (min) | {lab}: faults" for lab in labels)
           + "".join(f" | {lab} / {ref}" for lab in labels[1:]) + " |",
           "|---|---|" + "---|---|" * len(labels) + "---|" * (len(labels) - 1)]
    for n in sizes:
        cells = [f"{res[(lab, n)][0]:.0f} ({res[(lab, n)][1]:.0f}) | {res[(lab, n)][2]:.0f}" for lab in labels]
        ratios = [f"{res[(lab, n)][0] / res[(ref, n)][0]:.2f}" for lab in labels[1:]]
        out.append(f"| {n} | {merged_bytes(n, 30) / 1e6:.1f} | " + " | ".join(cells)
                   + "".join(f" | {x}" for x in ratios) + " |")
    out.append("")
    return out


# --------------------------------------------------------------------------- memory probe (fresh process)


def _rss_bytes(field):
    with open("/proc/self/status", encoding="utf-8") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def _reset_hwm():
    try:
        with open("/proc/self/clear_refs", "w", encoding="utf-8") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def merged_bytes(nind, nvar):
    return 2 * nind * (nvar + 2) * 8


def memory_point(nind, nvar, gens):
    warnings.simplefilter("ignore")
    quill_run(min(nind, 100), nvar, 2)  # imports and first-use caches out of the way
    gc.collect()
    base = _rss_bytes("VmRSS")
    reset = _reset_hwm()
    t0 = time.perf_counter_ns()
    wall, obj = quill_run(nind, nvar, gens)
    elapsed = time.perf_counter_ns() - t0
    hwm = _rss_bytes("VmHWM")
    gc.collect()
    tracemalloc.start()
    cur0 = tracemalloc.get_traced_memory()[0]
    tracemalloc.reset_peak()
    quill_run(nind, nvar, gens)
    traced_peak = tracemalloc.get_traced_memory()[1] - cur0
    tracemalloc.stop()
    return {"nind": nind, "nvar": nvar, "gens": gens, "merged": merged_bytes(nind, nvar),
            "rss_peak": hwm - base, "hwm_reset": reset, "traced_peak": traced_peak,
            "per_gen_ms": (wall - obj) / gens / 1e6, "elapsed_s": elapsed / 1e9}


def memory_in_fresh_process(nind, nvar, gens, timeout=900):
    cmd = [sys.executable, os.path.abspath(__file__), "--point", str(nind), str(nvar), str(gens)]
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    if proc.returncode != 0:
        return {"nind": nind, "nvar": nvar, "error": (proc.stderr.strip().splitlines() or ["?"])[-1],
                "merged": merged_bytes(nind, nvar)}
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --------------------------------------------------------------------------- floor of one pass


def numpy_floor_us(nind, nvar, repeats=21, inner=200):
    """The NumPy calls the template makes in one pass (no operator, no objective), from Python:
    the floor a template built on those calls cannot go below (Python's own overhead included)."""
    rng = np.random.default_rng(0)
    Chrom = rng.random((nind, nvar))
    SelCh = rng.random((nind, nvar))
    ObjV = rng.random((nind, 1))
    ObjVSel = rng.random((nind, 1))
    LegV = np.ones((nind, 1))
    FitnV = rng.random((2 * nind, 1))
    pop_trace = np.zeros((inner, 2)) * np.nan
    pop_trace[:, 0] = 0
    var_trace = np.zeros((inner, nvar)) * np.nan
    maxormin, nsub = 1, 1
    times = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(repeats):
            pop_trace[:, 1] = np.nan
            gc.collect()
            t0 = time.perf_counter_ns()
            for gen in range(inner):
                _ = 0 > Chrom.shape[0] * 0.01
                LegVSel = np.ones((SelCh.shape[0], 1))
                C = np.vstack([Chrom, SelCh])
                O = np.vstack([ObjV, ObjVSel])
                L = np.vstack([LegV, LegVSel])
                _ = maxormin * O
                _ = len(np.where(O[np.argmax(FitnV)] == O)[0])
                best = np.argmax(FitnV)
                if L[best] != 0 and (np.isnan(pop_trace[gen, 1]) or
                                     ((maxormin == 1) & (pop_trace[gen, 1] >= O[best]))):
                    feasible = np.where(L != 0)[0]
                    pop_trace[gen, 0] += np.sum(O[feasible]) / O[feasible].shape[0] / nsub
                    pop_trace[gen, 1] = O[best][0]
                    var_trace[gen, :] = C[best, :]
            times.append((time.perf_counter_ns() - t0) / inner / 1e3)
    return float(np.median(times))


def operator_costs_us(nind, nvar, repeats=21, inner=200, ops=("etour", "xovdp", 0.9, None), sets=64):
    """Time of each operator call of one pass at this size, called in a loop.

    The calls cycle through `sets` distinct inputs: timing a sort-based operator on one input over
    and over lets the branch predictor learn that input's comparisons and shows a fraction of the
    cost the operator has on the fresh data of a real run (seen: ranking of 200 rows 3 us on one
    input, 11 us on distinct ones)."""
    import morvex as ga

    sel, rec, recopt, pm = ops
    pm = 1.0 / nvar if pm is None else pm
    ga.seed(1)
    rng = np.random.default_rng(1)
    fdr = np.array([[-5.12] * nvar, [5.12] * nvar])
    inputs = []
    for _ in range(sets):
        chrom = ga.crtrp(nind, fdr)
        merged = np.vstack([chrom, ga.crtrp(nind, fdr)])
        # survivors repeat in a real run: give about a third of the rows a copy's objective value
        objm = np.einsum("ij,ij->i", merged, merged)[:, None]
        dup = rng.random(2 * nind) < 0.33
        objm[dup, 0] = objm[rng.integers(0, 2 * nind, int(dup.sum())), 0]
        legm = np.ones((2 * nind, 1))
        inputs.append((chrom, merged, objm, legm, ga.ranking(objm, legm, None, 1)))
    calls = {
        "recombin": lambda x: ga.recombin(rec, x[0], recopt, 1),
        "mutbga": lambda x: ga.mutbga(x[0], fdr, pm),
        "mutgau": lambda x: ga.mutgau(x[0], fdr, pm),
        "ranking": lambda x: ga.ranking(x[2], x[3], None, 1),
        "selecting": lambda x: ga.selecting(sel, x[1], x[4], 0.5, 1, x[2], x[3]),
    }
    res = {k: [] for k in calls}
    for _ in range(repeats):
        for k, fn in calls.items():
            gc.collect()
            t0 = time.perf_counter_ns()
            for i in range(inner):
                fn(inputs[i % sets])
            res[k].append((time.perf_counter_ns() - t0) / inner / 1e3)
    return {k: float(np.median(v)) for k, v in res.items()}


def in_situ_us(nind, nvar, gens, ops=("etour", "xovdp", 0.9, None), seed=0):
    """One template run with every operator call timed where it happens (morvex's functions are
    swapped for timing wrappers; the template looks them up at each call). Returns, per generation,
    the time in each operator, the calls of each, and the rest: the template's own work and its
    NumPy calls (objective excluded; the wrappers' own cost, about a microsecond a call, lands in
    the operators)."""
    import morvex as ga

    names = ("crtrp", "recombin", "mutbga", "mutgau", "ranking", "selecting")
    orig = {n: getattr(ga, n) for n in names}
    spent = dict.fromkeys(names, 0)
    calls = dict.fromkeys(names, 0)

    def wrap(name, fn):
        def timed(*args):
            t = time.perf_counter_ns()
            try:
                return fn(*args)
            finally:
                spent[name] += time.perf_counter_ns() - t
                calls[name] += 1

        return timed

    try:
        for n in names:
            setattr(ga, n, wrap(n, orig[n]))
        wall, obj = quill_run(nind, nvar, gens, seed, ops)
    finally:
        for n in names:
            setattr(ga, n, orig[n])
    out = {n: spent[n] / gens / 1e3 for n in names}
    out["rest"] = (wall - obj - sum(spent.values())) / gens / 1e3
    out["total"] = (wall - obj) / gens / 1e3
    out["calls"] = {n: calls[n] / gens for n in names}
    return out


def template_alone_us(nind, nvar, gens=2000, repeats=5):
    """The template's own cost per generation with operators that cost nothing: morvex's functions
    are swapped for ones that hand back precomputed arrays of the right shapes, and the objective
    hands back a precomputed column. What remains is the template and its NumPy calls."""
    import morvex as ga
    import quillmere

    rng = np.random.default_rng(0)
    chrom = rng.random((nind, nvar))
    objv, legv = rng.random((nind, 1)), np.ones((nind, 1))
    fitnv = rng.random((2 * nind, 1))
    objsel = rng.random((nind, 1))
    fakes = {"crtrp": lambda *a: chrom, "recombin": lambda *a: chrom, "mutbga": lambda *a: chrom,
             "mutgau": lambda *a: chrom, "ranking": lambda *a: fitnv,
             "selecting": lambda *a: (chrom, objv, legv)}
    holder = types.SimpleNamespace(aimfuc=lambda c, l: (objsel, l))
    fdr = np.array([[-1.0] * nvar, [1.0] * nvar])
    orig = {n: getattr(ga, n) for n in fakes}

    def run(g):
        gc.collect()
        with contextlib.redirect_stdout(_SINK):
            t0 = time.perf_counter_ns()
            quillmere.quillmere(holder, "aimfuc", None, None, [fdr], "R", 1, g, nind, 1, 0.5, "etour", "xovdp",
                                0.9, 1.0 / nvar, False, 0)
            return time.perf_counter_ns() - t0

    try:
        for n, f in fakes.items():
            setattr(ga, n, f)
        vals = [(run(gens + 1) - run(1)) / gens / 1e3 for _ in range(repeats)]
    finally:
        for n, f in orig.items():
            setattr(ga, n, f)
    return float(np.median(vals))


# --------------------------------------------------------------------------- sweeps


def _fit(xs, ys):
    xs, ys = np.log(np.asarray(xs, float)), np.log(np.asarray(ys, float))
    ok = np.isfinite(ys)
    if ok.sum() < 2:
        return math.nan
    return float(np.polyfit(xs[ok], ys[ok], 1)[0])


def run_sweeps(quick, log, peer_runners=()):
    """Time (in this process, pinned, interleaved) and memory (fresh process per point) sweeps.

    peer_runners: (label, run(nind, nvar, gens) -> (wall ns, objective ns), max nind) for the
    time-against-size comparison; skipped in quick mode."""
    nind_sweep = QUICK_NIND if quick else NIND_SWEEP
    nvar_sweep = QUICK_NVAR if quick else NVAR_SWEEP
    repeats = 1 if quick else 5
    points = [("nind", n, 30) for n in nind_sweep] + [("nvar", 1000, v) for v in nvar_sweep]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        quill_run(100, 30, 5)  # warm-up
        vals = {p: [] for p in points}
        for _ in range(repeats):  # round-robin over the points so that drift spreads over all
            for p in points:
                _, nind, nvar = p
                g = gens_for(nind, nvar, quick)
                vals[p].append(marginal_us(lambda m: quill_run(nind, nvar, m), g, 1)[0])
    timing = {p: (float(np.median(v)), float(np.min(v))) for p, v in vals.items()}
    for p in points:
        log(f"  time {p[0]} NIND {p[1]:>6d} NVAR {p[2]:>4d}: {timing[p][0]:10.1f} us per generation")
    res = {"timing": timing, "points": points}
    for sweep in ("nind", "nvar"):
        ps = [p for p in points if p[0] == sweep]
        sizes = [p[1] * p[2] for p in ps]
        ys = [timing[p][0] for p in ps]
        res[f"exp_{sweep}"] = {"all": _fit(sizes, ys), "top": _fit(sizes[-4:], ys[-4:])}
    mem = {}
    for p in points:
        _, nind, nvar = p
        if (nind, nvar) in mem:
            continue
        mem[(nind, nvar)] = memory_in_fresh_process(nind, nvar, 3)
        m = mem[(nind, nvar)]
        log(f"  memory NIND {nind:>6d} NVAR {nvar:>4d}: " + (
            m["error"] if "error" in m else
            f"RSS +{m['rss_peak'] / 1e6:.1f} MB, traced {m['traced_peak'] / 1e6:.1f} MB, "
            f"merged {m['merged'] / 1e6:.2f} MB"))
    res["mem"] = mem
    worst = None
    for (nind, nvar), m in mem.items():
        if "error" in m or m["merged"] < 1e6:
            continue
        r, t = m["rss_peak"] / m["merged"], m["traced_peak"] / m["merged"]
        if worst is None or max(r, t) > max(worst["rss"], worst["traced"]):
            worst = {"rss": r, "traced": t, "where": f"NIND {nind}, NVAR {nvar}"}
    res["mem_worst"] = worst
    if not quick:
        m = memory_in_fresh_process(*BIG, 5, timeout=1800)
        log(f"  NIND {BIG[0]} x NVAR {BIG[1]}: {m}")
        if "error" in m:
            res["big"] = {"ok": False, "per_gen_ms": math.nan, "rss_x": math.nan, "traced_x": math.nan,
                          "merged_mb": m["merged"] / 1e6, "error": m["error"]}
        else:
            res["big"] = {"ok": True, "per_gen_ms": m["per_gen_ms"], "rss_x": m["rss_peak"] / m["merged"],
                          "traced_x": m["traced_peak"] / m["merged"], "merged_mb": m["merged"] / 1e6,
                          "rss_mb": m["rss_peak"] / 1e6, "traced_mb": m["traced_peak"] / 1e6,
                          "elapsed_s": m["elapsed_s"]}
    res["peers"] = {}
    if not quick:
        sizes = [100, 1000, 10000]
        for label, run, max_nind in peer_runners:
            for nind in sizes:
                if nind > max_nind:
                    continue
                g = 3 if nind >= 10000 else 10
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    res["peers"][(label, nind)] = marginal_us(lambda m: run(nind, 30, m), g, 3)[0]
                log(f"  {label} NIND {nind}: {res['peers'][(label, nind)]:.0f} us per generation")
        for nind in sizes:
            res["peers"][("quillmere 1 subpop", nind)] = timing[("nind", nind, 30)][0]
    return res


def tables(res):
    out = ["## Scale\n",
           "Time per generation: marginal cost of one more generation, objective excluded, median (min) over "
           "interleaved repeats. Memory: peak above the level before the run, in a fresh process per point, "
           "against the merged population matrices (2 NIND rows of Chrom, ObjV, LegV, float64).\n",
           "| sweep | NIND | NVAR | us per generation median (min) | ns per gene | merged MB | RSS peak MB (x merged) "
           "| tracemalloc peak MB (x merged) |",
           "|---|---|---|---|---|---|---|---|"]
    for p in res["points"]:
        sweep, nind, nvar = p
        med, mn = res["timing"][p]
        m = res["mem"].get((nind, nvar), {})
        if "error" in m or not m:
            memtxt = f"| {m.get('error', '-')} | - |"
        else:
            memtxt = (f"| {m['rss_peak'] / 1e6:.1f} ({m['rss_peak'] / m['merged']:.2f}x) "
                      f"| {m['traced_peak'] / 1e6:.1f} ({m['traced_peak'] / m['merged']:.2f}x) |")
        out.append(f"| {sweep.upper()} | {nind} | {nvar} | {med:.1f} ({mn:.1f}) | {med * 1e3 / (2 * nind * nvar):.2f} "
                   f"| {merged_bytes(nind, nvar) / 1e6:.2f} {memtxt}")
    out.append("")
    for sweep in ("nind", "nvar"):
        ex = res.get(f"exp_{sweep}")
        if ex:
            out.append(f"- Fitted growth exponent of time per generation over the {sweep.upper()} sweep: "
                       f"{ex['all']:.3f} over all points, {ex['top']:.3f} over the largest four (fixed per-call "
                       "costs flatten the small sizes).")
    big = res.get("big")
    if big:
        if big["ok"]:
            out.append(f"- NIND {BIG[0]:,} x NVAR {BIG[1]}: completed, {big['per_gen_ms']:.0f} ms per generation "
                       f"(objective excluded, 5 generations), {big['elapsed_s']:.1f} s in all; RSS peak "
                       f"+{big['rss_mb']:.0f} MB = {big['rss_x']:.2f}x and tracemalloc peak {big['traced_mb']:.0f} MB "
                       f"= {big['traced_x']:.2f}x the merged matrices ({big['merged_mb']:.0f} MB).")
        else:
            out.append(f"- NIND {BIG[0]:,} x NVAR {BIG[1]}: FAILED: {big.get('error')}")
    if res.get("peers"):
        labels = sorted({lab for lab, _ in res["peers"]})
        sizes = sorted({n for _, n in res["peers"]})
        out += ["", "Time per generation against population size at NVAR 30 (objective excluded, us), and ratio "
                "peer / quillmere:", "",
                "| contender | " + " | ".join(f"NIND {n}" for n in sizes) + " |",
                "|---|" + "---|" * len(sizes)]
        for lab in labels:
            cells = []
            for n in sizes:
                v = res["peers"].get((lab, n))
                ours = res["peers"].get(("quillmere 1 subpop", n))
                cells.append("-" if v is None else f"{v:.0f} ({v / ours:.0f}x)" if ours else f"{v:.0f}")
            out.append(f"| {lab} | " + " | ".join(cells) + " |")
    out.append("")
    return out


def plot(res, outdir):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 3, figsize=(16, 4.2))
    for ax, sweep, xlabel in ((axes[0], "nind", "NIND (NVAR 30)"), (axes[1], "nvar", "NVAR (NIND 1000)")):
        ps = [p for p in res["points"] if p[0] == sweep]
        xs = [p[1] if sweep == "nind" else p[2] for p in ps]
        ax.loglog(xs, [res["timing"][p][0] for p in ps], "o-", label="quillmere 1 subpop")
        if sweep == "nind":
            for lab in sorted({lab for lab, _ in res.get("peers", {})} - {"quillmere 1 subpop"}):
                pts = sorted((n, v) for (l2, n), v in res["peers"].items() if l2 == lab)
                ax.loglog([n for n, _ in pts], [v for _, v in pts], "s--", label=lab, alpha=0.8)
        ex = res[f"exp_{sweep}"]
        ax.set_title(f"time per generation, exponent {ex['all']:.2f} (top {ex['top']:.2f})")
        ax.set_xlabel(xlabel)
        ax.set_ylabel("us per generation, objective excluded")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    ax = axes[2]
    pts = sorted((m["merged"], m) for m in res["mem"].values() if "error" not in m)
    if pts:
        xs = [p[0] / 1e6 for p in pts]
        ax.loglog(xs, [p[1]["rss_peak"] / 1e6 for p in pts], "o-", label="RSS peak")
        ax.loglog(xs, [max(p[1]["traced_peak"], 1) / 1e6 for p in pts], "s-", label="tracemalloc peak")
        ax.loglog(xs, [4 * x for x in xs], "k:", label="4 x merged")
    ax.set_xlabel("merged population matrices, MB")
    ax.set_ylabel("peak above start, MB")
    ax.set_title("peak memory against size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7)
    fig.tight_layout()
    path = os.path.join(outdir, "peers_scale.png")
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return [path]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--point", nargs=3, type=int, metavar=("NIND", "NVAR", "GENS"))
    ap.add_argument("--against", action="append", default=[], metavar="LABEL=PATH",
                    help="another build of the extension module (its .so file), timed beside the installed one")
    ap.add_argument("--label", default="installed", help="label of the installed build in the --against table")
    ap.add_argument("--nind", type=int, nargs="+", help="population sizes of the --against sweep (default: the NIND sweep)")
    args = ap.parse_args(argv)
    if args.point:
        print(json.dumps(memory_point(*args.point)))
        return 0
    core = common.prepare_process()
    print("\n".join(machine_header("quillmere: cost against size", core)))
    if not _importable("quillmere"):
        print("\nquillmere n/a (not built)")
        return 0
    if args.against:
        import quillmere

        builds = [(args.label, quillmere)]
        for item in args.against:
            label, sep, path = item.partition("=")
            if not sep or not os.path.isfile(path):
                ap.error(f"--against wants LABEL=PATH of a built extension module, got {item!r}")
            builds.append((label, load_build(path)))
        print("- builds: " + "; ".join(f"{lab}: {getattr(m, '__file__', '?')}" for lab, m in builds) + "\n")
        res = compare_builds(builds, args.quick, lambda m: print(m, file=sys.stderr, flush=True), args.nind)
        print("\n".join(compare_table(builds, res)))
        return 0
    res = run_sweeps(args.quick, lambda m: print(m, flush=True))
    print("\n".join(tables(res)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
