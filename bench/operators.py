"""Operator benchmark: morvex against a NumPy reference, DEAP and a plain C++ loop (the floor).

Every operation runs at NIND in {20, 100, 1000} x NVAR in {10, 30, 100}. All contenders of one grid
point are timed round-robin in the same run; the tables hold ratios of medians. Before any timing,
each operation (ours, the NumPy reference and the floor) must pass a statistical equivalence check,
so that a fast operator that does the wrong thing cannot win.

    python bench/operators.py             # full grid, writes bench/results/operators.md
    python bench/operators.py --quick     # one grid point, few repeats (CI keeps this from rotting)

Exit status 1 means an equivalence check failed; missed speed targets never change the exit status.
"""
from __future__ import annotations

import argparse
import ctypes
import itertools
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import common  # noqa: E402  (must come before NumPy: it fixes the BLAS thread count)

GRID = [(nind, nvar) for nind in (20, 100, 1000) for nvar in (10, 30, 100)]
QUICK_GRID = [(100, 30)]
RECOPT = 0.7
# Operator parameters shared by every contender (the library's defaults).
D_INT, ETA_SBX, ALPHA_BLX = 0.25, 15.0, 0.5
SCALE_BGA, PREC_BGA, SIGMA_GAU = 0.1, 16, 0.1
SP = 2.0
RANK_VARIANTS = 16
COPY_VARIANTS = 8

TARGET_NUMPY, TARGET_DEAP, TARGET_DEAP_MEDIAN, TARGET_FLOOR = 5.0, 30.0, 100.0, 2.0
MEDIAN_POINT = (100, 30)
# The smallest call of each operation: its time is what a morvex call costs whatever the work (the
# Python call, the argument checks, the random stream's key, the result arrays NumPy makes).
FIXED_POINT = (2, 1)

XOV_KINDS = ["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin", "recsbx", "recblx"]
SEL_KINDS = ["rws", "sus", "tour", "etour"]


@dataclass
class Op:
    name: str      # row label
    family: str    # create | recombin | mutate | rank | select
    key: str       # crtrp, xovsp, mutbga, rws, ...
    deap: str | None = None         # DEAP function used, None if DEAP has no counterpart
    deap_exact: bool = False        # same distribution as ours (else "closest equivalent")


OPS = [
    Op("crtrp", "create", "crtrp", "initIterate+uniform"),
    Op("crtip", "create", "crtip", "initIterate+randint"),
    Op("recombin xovsp", "recombin", "xovsp", "cxOnePoint", True),
    Op("recombin xovdp", "recombin", "xovdp", "cxTwoPoint"),
    Op("recombin xovud", "recombin", "xovud", "cxUniform", True),
    Op("recombin xovsh", "recombin", "xovsh"),
    Op("recombin recdis", "recombin", "recdis", "cxUniform"),
    Op("recombin recint", "recombin", "recint", "cxBlend"),
    Op("recombin reclin", "recombin", "reclin"),
    Op("recombin recsbx", "recombin", "recsbx", "cxSimulatedBinaryBounded"),
    Op("recombin recblx", "recombin", "recblx", "cxBlend"),
    Op("mutbga", "mutate", "mutbga", "mutPolynomialBounded"),
    Op("mutgau", "mutate", "mutgau", "mutGaussian"),
    Op("mutint", "mutate", "mutint", "mutUniformInt"),
    Op("ranking", "rank", "ranking"),
    Op("selecting rws", "select", "rws", "selRoulette", True),
    Op("selecting sus", "select", "sus", "selStochasticUniversalSampling", True),
    Op("selecting tour", "select", "tour", "selTournament", True),
    Op("selecting etour", "select", "etour", "selTournament"),
]


# --------------------------------------------------------------------------- inputs


def make_inputs(np, nind: int, nvar: int, seed: int = 1) -> dict[str, Any]:
    """One grid point's data, shared by every contender."""
    rng = np.random.default_rng(seed)
    lo = -np.linspace(1.0, 10.0, nvar)
    hi = np.linspace(2.0, 12.0, nvar)
    ilo, ihi = np.full(nvar, -50.0), np.full(nvar, 50.0)
    chrom = lo + rng.random((nind, nvar)) * (hi - lo)
    ichrom = rng.integers(-50, 51, size=(nind, nvar), dtype=np.int64)
    obj = (chrom ** 2).sum(axis=1, keepdims=True)
    leg = (rng.random((nind, 1)) >= 0.1).astype(np.float64)
    fit = ref_ranking(np, obj, leg, SP)
    # Ranking sorts its input: cycling through distinct columns keeps the branch predictor from
    # learning one input's sort over the repeats (the other operators draw fresh randoms each call).
    objs = [obj] + [rng.permutation(obj) for _ in range(RANK_VARIANTS - 1)]
    chroms, stride = spread_copies(np, chrom, COPY_VARIANTS)
    ichroms, _ = spread_copies(np, ichrom, COPY_VARIANTS)
    return {"ObjVs": objs, "Chroms": chroms, "Chromis": ichroms, "stride": stride,
        "nind": nind, "nvar": nvar, "FieldDR": np.vstack([lo, hi]), "FieldDRi": np.vstack([ilo, ihi]),
        "Chrom": chrom, "Chromi": ichrom, "ObjV": obj, "LegV": leg, "FitnV": fit, "pm": 1.0 / nvar,
    }


def spread_copies(np, a, k: int):
    """k copies of `a` at page offsets 256, 768, ... (512 bytes apart).

    Copying an array costs up to 8x more on this kind of machine when the destination starts 0 to
    16 bytes after the source modulo 4 KiB (glibc's `rep movsb` path), and where a fresh result lands
    is up to the allocator: large results are mapped at page offset 16, heap ones anywhere on 16
    bytes. No copy here sits just below offset 16, and cycling through eight offsets lets at most
    one call in eight meet a badly placed result, for every contender alike. Returns the views and
    the distance between copies in elements.
    """
    step = -(-a.nbytes // 4096) * 4096 + 512
    buf = np.empty(k * step + 8192, dtype=np.uint8)
    base = (-buf.ctypes.data) % 4096 + 256
    views = []
    for i in range(k):
        v = buf[base + i * step: base + i * step + a.nbytes].view(a.dtype).reshape(a.shape)
        v[...] = a
        views.append(v)
    return views, step // a.itemsize


def page_aligned(np, shape, dtype):
    """An empty array starting on a page: 256 bytes or more from every spread copy's offset."""
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    buf = np.empty(n + 4096, dtype=np.uint8)
    start = (-buf.ctypes.data) % 4096
    return buf[start:start + n].view(dtype).reshape(shape)


def variants(inp: dict, key: str) -> list:
    """The cycled copies of an input when the grid made them, else the single array."""
    return inp.get(key + "s") or [inp[key]]


# --------------------------------------------------------------------------- NumPy reference


def ref_crtrp(np, rng, nind, FieldDR):
    lo, hi = FieldDR[0], FieldDR[1]
    return lo + rng.random((nind, lo.size)) * (hi - lo)


def ref_crtip(np, rng, nind, FieldDR):
    lo = np.ceil(FieldDR[0]).astype(np.int64)
    hi = np.floor(FieldDR[1]).astype(np.int64)
    return rng.integers(lo, hi, size=(nind, lo.size), endpoint=True)


def _ref_pair_kernel(np, rng, kind, a, b):
    k, v = a.shape
    if kind in ("xovsp", "xovdp", "xovud", "xovsh"):
        if kind == "xovsp":
            mask = np.arange(v) >= rng.integers(1, v, size=(k, 1))
        elif kind == "xovdp":
            ends = np.sort(rng.integers(0, v + 1, size=(k, 2)), axis=1)
            j = np.arange(v)
            mask = (j >= ends[:, :1]) & (j < ends[:, 1:])
        elif kind == "xovud":
            mask = rng.random((k, v)) < 0.5
        else:  # shuffle: a random subset of v - cut genes, cut uniform in 1 .. v-1
            mask = np.argsort(rng.random((k, v)), axis=1) >= rng.integers(1, v, size=(k, 1))
        return np.where(mask, b, a), np.where(mask, a, b)
    if kind == "recdis":
        return (np.where(rng.random((k, v)) < 0.5, b, a), np.where(rng.random((k, v)) < 0.5, b, a))
    if kind in ("recint", "reclin"):
        shape = (k, v) if kind == "recint" else (k, 1)
        w = 1.0 + 2.0 * D_INT
        diff = b - a
        return (a + (rng.random(shape) * w - D_INT) * diff, a + (rng.random(shape) * w - D_INT) * diff)
    if kind == "recsbx":
        u = rng.random((k, v))
        beta = np.power(np.where(u <= 0.5, 2.0 * u, 0.5 / (1.0 - u)), 1.0 / (ETA_SBX + 1.0))
        beta[rng.random((k, v)) >= 0.5] = 1.0
        s, d = a + b, beta * (a - b)
        return 0.5 * (s + d), 0.5 * (s - d)
    if kind == "recblx":
        span = np.abs(a - b)
        base = np.minimum(a, b) - ALPHA_BLX * span
        w = (1.0 + 2.0 * ALPHA_BLX) * span
        return base + rng.random((k, v)) * w, base + rng.random((k, v)) * w
    raise ValueError(kind)


def ref_recombin(np, rng, kind, Chrom, p):
    n, v = Chrom.shape
    out = Chrom.copy()
    m = n // 2
    crossed = np.flatnonzero(rng.random(m) < p)
    if v < 2 and kind in ("xovsp", "xovsh"):
        return out
    x, y = _ref_pair_kernel(np, rng, kind, Chrom[2 * crossed], Chrom[2 * crossed + 1])
    out[2 * crossed] = x
    out[2 * crossed + 1] = y
    return out


def _mutated_positions(np, rng, total, pm):
    """Flat indices of the mutated genes: cumulative sums of geometric gaps."""
    if pm <= 0.0:
        return np.empty(0, dtype=np.int64)
    if pm >= 1.0:
        return np.arange(total)
    mean = total * pm
    k = int(mean + 6.0 * math.sqrt(mean) + 8)
    pos = np.cumsum(rng.geometric(pm, size=k)) - 1
    while pos[-1] < total:  # rare: the draw fell short
        pos = np.concatenate([pos, pos[-1] + np.cumsum(rng.geometric(pm, size=k))])
    return pos[: np.searchsorted(pos, total)]


def _bga_delta(np, rng, m, k):
    return (rng.random((m, k)) < 1.0 / k) @ (2.0 ** -np.arange(k))


def ref_mutate(np, rng, kind, Chrom, FieldDR, pm):
    out = Chrom.copy()
    flat = out.reshape(-1)
    nvar = Chrom.shape[1]
    pos = _mutated_positions(np, rng, flat.size, pm)
    col = pos % nvar
    m = pos.size
    if kind == "mutint":
        lo = np.ceil(FieldDR[0]).astype(np.int64)[col]
        hi = np.floor(FieldDR[1]).astype(np.int64)[col]
        step = 1 + np.floor(SCALE_BGA * (hi - lo) * _bga_delta(np, rng, m, PREC_BGA)).astype(np.int64)
        v = np.where(rng.random(m) < 0.5, flat[pos] - step, flat[pos] + step)
    else:
        lo, hi = FieldDR[0][col], FieldDR[1][col]
        if kind == "mutbga":
            step = SCALE_BGA * (hi - lo) * _bga_delta(np, rng, m, PREC_BGA)
            v = np.where(rng.random(m) < 0.5, flat[pos] - step, flat[pos] + step)
        else:
            v = flat[pos] + SIGMA_GAU * (hi - lo) * rng.standard_normal(m)
    flat[pos] = np.clip(v, lo, hi)
    return out


def ref_ranking(np, ObjV, LegV, sp):
    obj = ObjV.reshape(-1)
    n = obj.size
    if n == 1:
        return np.ones((1, 1))
    nan = np.isnan(obj)
    cls = np.where(nan, 2, np.where(LegV.reshape(-1) != 0, 0, 1))
    val = np.where(nan, 0.0, obj)
    order = np.lexsort((val, cls))  # best first
    f = 2.0 - sp + 2.0 * (sp - 1.0) * np.arange(n - 1, -1, -1) / (n - 1)
    cs, vs = cls[order], val[order]
    start = np.empty(n, dtype=bool)
    start[0] = True
    np.not_equal(cs[1:], cs[:-1], out=start[1:])
    start[1:] |= vs[1:] != vs[:-1]
    run = np.cumsum(start) - 1
    out = np.empty(n)
    out[order] = (np.bincount(run, weights=f) / np.bincount(run))[run]
    return out.reshape(n, 1)


def ref_select_idx(np, rng, kind, f, m):
    if kind in ("rws", "sus"):
        c = np.cumsum(f)
        if kind == "rws":
            idx = np.searchsorted(c, rng.random(m) * c[-1], side="right")
        else:
            idx = rng.permutation(np.searchsorted(c, (rng.random() + np.arange(m)) * (c[-1] / m), side="right"))
        return np.minimum(idx, f.size - 1)
    if kind == "tour":
        cand = rng.integers(0, f.size, size=(m, 2))
        return cand[np.arange(m), np.argmax(f[cand], axis=1)]
    best = np.argmax(f)
    cand = rng.integers(0, f.size, size=(m - 1, 2))
    rest = cand[np.arange(m - 1), np.argmax(f[cand], axis=1)]
    return rng.permutation(np.concatenate(([best], rest)))


def ref_selecting(np, rng, kind, Chrom, FitnV, ObjV, LegV):
    idx = ref_select_idx(np, rng, kind, FitnV.reshape(-1), Chrom.shape[0])
    return Chrom[idx], ObjV[idx], LegV[idx]


# --------------------------------------------------------------------------- the floor (C++)

REC_KIND = {k: i for i, k in enumerate(XOV_KINDS)}
REC_PAR = {"recint": D_INT, "reclin": D_INT, "recsbx": ETA_SBX, "recblx": ALPHA_BLX}
SEL_KIND = {k: i for i, k in enumerate(SEL_KINDS)}


def build_floor(workdir: str) -> tuple[Any, str]:
    """Compile bench/_floor/operators.cpp with g++ -O3; returns (ctypes library or None, note)."""
    cxx = shutil.which(os.environ.get("CXX", "g++")) or shutil.which("g++")
    if not cxx:
        return None, "n/a (no C++ compiler)"
    src = os.path.join(HERE, "_floor", "operators.cpp")
    so = os.path.join(workdir, "floor_ops.so")
    cmd = [cxx, "-O3", "-std=c++17", "-shared", "-fPIC", src, "-o", so]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        return None, "n/a (compile failed: " + res.stderr.strip().splitlines()[-1] + ")"
    lib = ctypes.CDLL(so)
    P, I, D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_double
    sig = {
        "floor_seed": [ctypes.c_uint64], "floor_noop": [],
        "floor_crtrp": [P, I, I, P, P, I], "floor_crtip": [P, I, I, P, P, I],
        "floor_recombin": [ctypes.c_int, P, P, I, I, D, D, I, I, I],
        "floor_mutreal": [ctypes.c_int, P, P, I, I, P, P, D, D, ctypes.c_int, I, I, I],
        "floor_mutint": [P, P, I, I, P, P, D, D, ctypes.c_int, I, I, I],
        "floor_ranking": [P, P, I, I, D, P, I],
        "floor_selecting": [ctypes.c_int, P, P, P, P, I, I, I, P, P, P, I],
    }
    for name, args in sig.items():
        fn = getattr(lib, name)
        fn.argtypes, fn.restype = args, None
    ver = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout.splitlines()
    return lib, (ver[0] if ver else cxx) + " -O3"


@dataclass
class FloorCall:
    fn: Any
    args: tuple
    keep: list = field(default_factory=list)   # arrays the pointers point into
    result: Callable[[], Any] = lambda: None

    def run(self, n: int) -> None:
        self.fn(*self.args, n)

    def run0(self, n: int) -> None:
        fn, args = self.fn, self.args
        for _ in range(n):
            fn(*args, 0)

    def once(self):
        self.fn(*self.args, 1)
        return self.result()


def floor_call(np, lib, op: Op, inp: dict) -> FloorCall:
    P, I, D = ctypes.c_void_p, ctypes.c_int64, ctypes.c_double

    def ptr(a):
        return P(a.ctypes.data)

    nind, nvar = inp["nind"], inp["nvar"]
    if op.family == "create":
        fd = inp["FieldDR"]
        if op.key == "crtrp":
            lo, hi = np.ascontiguousarray(fd[0]), np.ascontiguousarray(fd[1])
            out = np.empty((nind, nvar))
        else:
            lo, hi = np.ceil(fd[0]).astype(np.int64), np.floor(fd[1]).astype(np.int64)
            out = np.empty((nind, nvar), dtype=np.int64)
        fn = lib.floor_crtrp if op.key == "crtrp" else lib.floor_crtip
        return FloorCall(fn, (ptr(out), I(nind), I(nvar), ptr(lo), ptr(hi)), [out, lo, hi], lambda: out.copy())
    def source(key, dtype):
        """(first copy, number of copies, distance between copies in elements)"""
        if key + "s" in inp:
            return inp[key + "s"][0], len(inp[key + "s"]), inp["stride"]
        return np.ascontiguousarray(inp[key], dtype=dtype), 1, 0

    if op.family == "recombin":
        src, k, stride = source("Chrom", np.float64)
        out = page_aligned(np, src.shape, src.dtype)
        args = (ctypes.c_int(REC_KIND[op.key]), ptr(src), ptr(out), I(nind), I(nvar), D(RECOPT),
                D(REC_PAR.get(op.key, 0.0)), I(k), I(stride))
        return FloorCall(lib.floor_recombin, args, [inp, src, out], lambda: out.copy())
    if op.family == "mutate":
        fd = inp["FieldDRi"] if op.key == "mutint" else inp["FieldDR"]
        if op.key == "mutint":
            src, k, stride = source("Chromi", np.int64)
            lo, hi = np.ceil(fd[0]).astype(np.int64), np.floor(fd[1]).astype(np.int64)
            out = page_aligned(np, src.shape, src.dtype)
            args = (ptr(src), ptr(out), I(nind), I(nvar), ptr(lo), ptr(hi), D(inp["pm"]), D(SCALE_BGA),
                    ctypes.c_int(PREC_BGA), I(k), I(stride))
            return FloorCall(lib.floor_mutint, args, [inp, src, out, lo, hi], lambda: out.copy())
        src, k, stride = source("Chrom", np.float64)
        lo, hi = np.ascontiguousarray(fd[0]), np.ascontiguousarray(fd[1])
        out = page_aligned(np, src.shape, src.dtype)
        kind, scale = (0, SCALE_BGA) if op.key == "mutbga" else (1, SIGMA_GAU)
        args = (ctypes.c_int(kind), ptr(src), ptr(out), I(nind), I(nvar), ptr(lo), ptr(hi), D(inp["pm"]),
                D(scale), ctypes.c_int(PREC_BGA), I(k), I(stride))
        return FloorCall(lib.floor_mutreal, args, [inp, src, out, lo, hi], lambda: out.copy())
    if op.family == "rank":
        objs = inp.get("ObjVs") or [inp["ObjV"]]
        obj = np.ascontiguousarray(np.concatenate([o.reshape(-1) for o in objs]), dtype=np.float64)
        leg = np.ascontiguousarray(inp["LegV"].reshape(-1), dtype=np.float64)
        out = np.empty(leg.size)
        args = (ptr(obj), ptr(leg), I(leg.size), I(len(objs)), D(SP), ptr(out))
        return FloorCall(lib.floor_ranking, args, [obj, leg, out], lambda: out.reshape(-1, 1).copy())
    chrom = np.ascontiguousarray(inp["Chrom"], dtype=np.float64)
    fit = np.ascontiguousarray(inp["FitnV"].reshape(-1), dtype=np.float64)
    obj = np.ascontiguousarray(inp["ObjV"].reshape(-1), dtype=np.float64)
    leg = np.ascontiguousarray(inp["LegV"].reshape(-1), dtype=np.float64)
    n = chrom.shape[0]
    oc, oo, ol = np.empty_like(chrom), np.empty(n), np.empty(n)
    args = (ctypes.c_int(SEL_KIND[op.key]), ptr(chrom), ptr(fit), ptr(obj), ptr(leg), I(n), I(chrom.shape[1]),
            I(n), ptr(oc), ptr(oo), ptr(ol))
    return FloorCall(lib.floor_selecting, args, [chrom, fit, obj, leg, oc, oo, ol],
                     lambda: (oc.copy(), oo.reshape(-1, 1).copy(), ol.reshape(-1, 1).copy()))


# --------------------------------------------------------------------------- contenders


def ours_call(ga, op: Op, inp: dict) -> Callable[[], Any]:
    nind = inp["nind"]
    if op.family == "create":
        f, fd = getattr(ga, op.key), inp["FieldDR"]
        return lambda: f(nind, fd)
    if op.family == "recombin":
        rec, key, Cs = ga.recombin, op.key, itertools.cycle(variants(inp, "Chrom"))
        return lambda: rec(key, next(Cs), RECOPT, 1)
    if op.family == "mutate":
        f = getattr(ga, op.key)
        Cs = itertools.cycle(variants(inp, "Chromi" if op.key == "mutint" else "Chrom"))
        fd = inp["FieldDRi"] if op.key == "mutint" else inp["FieldDR"]
        pm = inp["pm"]
        return lambda: f(next(Cs), fd, pm)
    if op.family == "rank":
        rk, objs, leg = ga.ranking, itertools.cycle(inp.get("ObjVs") or [inp["ObjV"]]), inp["LegV"]
        return lambda: rk(next(objs), leg, None, 1)
    sel, key = ga.selecting, op.key
    C, F, obj, leg = inp["Chrom"], inp["FitnV"], inp["ObjV"], inp["LegV"]
    return lambda: sel(key, C, F, 1.0, 1, obj, leg)


def ref_call(np, rng, op: Op, inp: dict) -> Callable[[], Any]:
    nind = inp["nind"]
    if op.family == "create":
        f, fd = (ref_crtrp if op.key == "crtrp" else ref_crtip), inp["FieldDR"]
        return lambda: f(np, rng, nind, fd)
    if op.family == "recombin":
        key, Cs = op.key, itertools.cycle(variants(inp, "Chrom"))
        return lambda: ref_recombin(np, rng, key, next(Cs), RECOPT)
    if op.family == "mutate":
        key, pm = op.key, inp["pm"]
        Cs = itertools.cycle(variants(inp, "Chromi" if op.key == "mutint" else "Chrom"))
        fd = inp["FieldDRi"] if op.key == "mutint" else inp["FieldDR"]
        return lambda: ref_mutate(np, rng, key, next(Cs), fd, pm)
    if op.family == "rank":
        objs, leg = itertools.cycle(inp.get("ObjVs") or [inp["ObjV"]]), inp["LegV"]
        return lambda: ref_ranking(np, next(objs), leg, SP)
    key = op.key
    C, F, obj, leg = inp["Chrom"], inp["FitnV"], inp["ObjV"], inp["LegV"]
    return lambda: ref_selecting(np, rng, key, C, F, obj, leg)


def _deap_classes():
    from deap import base, creator

    if not hasattr(creator, "BenchFitnessMax"):
        creator.create("BenchFitnessMax", base.Fitness, weights=(1.0,))
        creator.create("BenchIndividual", list, fitness=creator.BenchFitnessMax)
    return creator.BenchIndividual


def deap_run(op: Op, inp: dict) -> Callable[[int], None] | None:
    """A DEAP user's whole-population call on DEAP's own representation, built outside the timing.

    Crossover and mutation work in place, as in DEAP; repeated blocks reuse the same population.
    """
    from deap import tools

    Ind = _deap_classes()
    nind = inp["nind"]
    lo, hi = inp["FieldDR"][0].tolist(), inp["FieldDR"][1].tolist()
    rnd, uniform, randint = random.random, random.uniform, random.randint
    if op.family == "create":
        if op.key == "crtrp":
            bounds = list(zip(lo, hi))
            attrs = lambda: [uniform(a, b) for a, b in bounds]  # noqa: E731
        else:
            bounds = [(math.ceil(a), math.floor(b)) for a, b in zip(lo, hi)]
            attrs = lambda: [randint(a, b) for a, b in bounds]  # noqa: E731

        def run(n):
            for _ in range(n):
                tools.initRepeat(list, lambda: tools.initIterate(Ind, attrs), nind)
        return run
    if op.family == "recombin":
        pop = [Ind(r) for r in inp["Chrom"].tolist()]
        cx = {
            "xovsp": tools.cxOnePoint,
            "xovdp": tools.cxTwoPoint,
            "xovud": lambda a, b: tools.cxUniform(a, b, 0.5),
            "recdis": lambda a, b: tools.cxUniform(a, b, 0.5),
            "recint": lambda a, b: tools.cxBlend(a, b, D_INT),
            "recblx": lambda a, b: tools.cxBlend(a, b, ALPHA_BLX),
            "recsbx": lambda a, b: tools.cxSimulatedBinaryBounded(a, b, ETA_SBX, lo, hi),
        }[op.key]

        def run(n):
            for _ in range(n):
                for i in range(1, len(pop), 2):
                    if rnd() < RECOPT:
                        cx(pop[i - 1], pop[i])
        return run
    if op.family == "mutate":
        pm = inp["pm"]
        if op.key == "mutint":
            pop = [Ind(r) for r in inp["Chromi"].tolist()]
            ilo = [math.ceil(v) for v in inp["FieldDRi"][0]]
            ihi = [math.floor(v) for v in inp["FieldDRi"][1]]
            mut = lambda ind: tools.mutUniformInt(ind, ilo, ihi, pm)  # noqa: E731
        else:
            pop = [Ind(r) for r in inp["Chrom"].tolist()]
            if op.key == "mutbga":
                mut = lambda ind: tools.mutPolynomialBounded(ind, 20.0, lo, hi, pm)  # noqa: E731
            else:
                sig = [SIGMA_GAU * (b - a) for a, b in zip(lo, hi)]
                mut = lambda ind: tools.mutGaussian(ind, 0.0, sig, pm)  # noqa: E731

        def run(n):
            for _ in range(n):
                for ind in pop:
                    mut(ind)
        return run
    if op.family == "select":
        pop = [Ind(r) for r in inp["Chrom"].tolist()]
        for ind, f in zip(pop, inp["FitnV"].reshape(-1).tolist()):
            ind.fitness.values = (f,)
        sel = {
            "rws": tools.selRoulette,
            "sus": tools.selStochasticUniversalSampling,
            "tour": lambda p, k: tools.selTournament(p, k, 2),
            "etour": lambda p, k: tools.selTournament(p, k, 2),
        }[op.key]

        def run(n):
            for _ in range(n):
                sel(pop, nind)
        return run
    return None


def loop(f: Callable[[], Any]) -> Callable[[int], None]:
    def run(n):
        for _ in range(n):
            f()
    return run


# --------------------------------------------------------------------------- equivalence


def chi2_pvalue(stat: float, df: int) -> float:
    try:
        from scipy.stats import chi2

        return float(chi2.sf(stat, df))
    except Exception:  # Wilson-Hilferty: close enough for df >= 10
        z = ((stat / df) ** (1 / 3) - (1 - 2 / (9 * df))) / math.sqrt(2 / (9 * df))
        return 0.5 * math.erfc(z / math.sqrt(2))


def chi2_check(np, observed, expected, alpha=1e-3) -> tuple[bool, str]:
    observed, expected = np.asarray(observed, float), np.asarray(expected, float)
    zero = expected == 0
    if observed[zero].sum() > 0:
        return False, f"{int(observed[zero].sum())} draws of zero-probability outcomes"
    o, e = observed[~zero], expected[~zero]
    stat = float(((o - e) ** 2 / e).sum())
    p = chi2_pvalue(stat, o.size - 1)
    return p > alpha, f"chi2 p={p:.3g}"


def within_sigma(count, n, p, k=3.0) -> tuple[bool, str]:
    mean, sd = n * p, math.sqrt(max(n * p * (1 - p), 1e-12))
    z = (count - mean) / sd
    return abs(z) <= k, f"{count} vs {mean:.0f} expected ({z:+.1f} sigma)"


def check_create(np, op, produce) -> tuple[bool, str]:
    if op.key == "crtrp":
        fd = np.array([[-2.0, 0.0, 3.0, 1e-3, 7.5], [5.0, 1.0, 3.0, 2e-3, 8.0]])
        X = produce(4000, fd)
        if X.shape != (4000, 5) or X.dtype != np.float64:
            return False, f"shape/dtype {X.shape} {X.dtype}"
        live = fd[1] > fd[0]
        if not ((X[:, live] >= fd[0, live]) & (X[:, live] < fd[1, live])).all():
            return False, "value outside [lower, upper)"
        if not (X[:, ~live] == fd[0, ~live]).all():
            return False, "lower == upper column not constant"
        u = (X[:, live] - fd[0, live]) / (fd[1, live] - fd[0, live])
        obs = np.histogram(u, bins=20, range=(0, 1))[0]
        return chi2_check(np, obs, np.full(20, u.size / 20))
    fd = np.array([[-3.5, 2.0, 0.0], [5.2, 2.0, 1.0]])
    X = produce(4000, fd)
    if X.shape != (4000, 3) or X.dtype.kind not in "iu" and not (X == np.round(X)).all():
        return False, f"shape/dtype {X.shape} {X.dtype}"
    if not ((X[:, 0] >= -3) & (X[:, 0] <= 5)).all() or not (X[:, 1] == 2).all():
        return False, "value outside [ceil(lower), floor(upper)]"
    if not np.isin(X[:, 2], [0, 1]).all():
        return False, "value outside [0, 1]"
    obs = np.bincount((X[:, 0] + 3).astype(np.int64), minlength=9)
    return chi2_check(np, obs, np.full(9, X.shape[0] / 9))


def check_recombin(np, op, produce) -> tuple[bool, str]:
    rng = np.random.default_rng(7)
    nind, nvar, calls = 400, 40, 5
    C = rng.random((nind, nvar)) * 10 - 5          # distinct values: any change is visible
    a, b = C[0::2], C[1::2]
    changed = 0
    stats = []
    for _ in range(calls):
        Y = produce(C)
        if Y.shape != C.shape or not np.isfinite(Y).all():
            return False, f"shape {Y.shape} or non-finite values"
        x, y = Y[0::2], Y[1::2]
        moved = (x != a).any(axis=1) | (y != b).any(axis=1)
        changed += int(moved.sum())
        xc, yc, ac, bc = x[moved], y[moved], a[moved], b[moved]
        k = op.key
        if k in ("xovsp", "xovdp", "xovud", "xovsh"):
            if not ((np.minimum(x, y) == np.minimum(a, b)) & (np.maximum(x, y) == np.maximum(a, b))).all():
                return False, "a column's genes of a pair were not conserved"
            sw = xc != ac
            steps = np.diff(sw.astype(np.int8), axis=1)
            if k == "xovsp" and ((steps < 0).any() or sw[:, 0].any()):
                return False, "swapped genes are not one tail"
            if k == "xovdp" and ((steps > 0).sum(axis=1) + sw[:, 0] > 1).any():
                return False, "swapped genes are not one segment"
            stats.append(sw.mean(axis=1))
        elif k == "recdis":
            if not (((xc == ac) | (xc == bc)) & ((yc == ac) | (yc == bc))).all():
                return False, "a child gene comes from neither parent"
            stats.append((xc == bc).mean(axis=1))
        elif k in ("recint", "reclin"):
            t = np.concatenate([(xc - ac) / (bc - ac), (yc - ac) / (bc - ac)])
            if (t < -D_INT - 1e-9).any() or (t > 1 + D_INT + 1e-9).any():
                return False, "child outside [p1 - d (p2 - p1), p1 + (1 + d)(p2 - p1)]"
            spread = t.std(axis=1)
            if k == "reclin" and (spread > 1e-9).any():
                return False, "line recombination factor varies along a row"
            if k == "recint" and (spread < 1e-6).any():
                return False, "intermediate recombination factor constant along a row"
            stats.append(t.mean(axis=1))
        elif k == "recblx":
            lo_, sp_ = np.minimum(ac, bc), np.abs(ac - bc)
            for z in (xc, yc):
                if ((z < lo_ - ALPHA_BLX * sp_ - 1e-9) | (z > lo_ + (1 + ALPHA_BLX) * sp_ + 1e-9)).any():
                    return False, "child outside [min - alpha I, max + alpha I]"
        elif k == "recsbx":
            if not np.allclose(xc + yc, ac + bc, rtol=0, atol=1e-9):
                return False, "pair mean not kept"
    ok, detail = within_sigma(changed, calls * (nind // 2), RECOPT)
    extra = ""
    if stats and op.key in ("xovud", "recdis"):
        frac = float(np.concatenate(stats).mean())
        extra = f", swapped share {frac:.3f}"
        ok = ok and abs(frac - 0.5) < 0.02
    return ok, "crossed pairs " + detail + extra


def check_mutate(np, op, produce) -> tuple[bool, str]:
    rng = np.random.default_rng(11)
    nind, nvar = 2000, 30
    pm = 1.0 / nvar
    if op.key == "mutint":
        fd = np.vstack([np.full(nvar, -50.0), np.full(nvar, 50.0)])
        X = rng.integers(-49, 50, size=(nind, nvar), dtype=np.int64)  # interior: every step moves
    else:
        fd = np.vstack([-np.linspace(1, 5, nvar), np.linspace(1, 5, nvar)])
        X = fd[0] + (0.05 + 0.9 * rng.random((nind, nvar))) * (fd[1] - fd[0])
    Y = produce(X, fd, pm)
    if Y.shape != X.shape:
        return False, f"shape {Y.shape}"
    if op.key == "mutint" and (Y.dtype != X.dtype or not (Y == np.round(Y)).all()):
        return False, f"integer genes not kept (dtype {Y.dtype})"
    if ((Y < fd[0]) | (Y > fd[1])).any():
        return False, "gene outside its bounds"
    # A breeder-GA step is zero when none of its k terms is drawn: probability (1 - 1/k)^k.
    p_move = pm * (1 - (1 - 1 / PREC_BGA) ** PREC_BGA) if op.key == "mutbga" else pm
    return within_sigma(int((Y != X).sum()), X.size, p_move)


def oracle_ranking(np, obj, leg, sp):
    """Plain Python linear ranking, written for clarity only."""
    n = len(obj)
    def key(i):
        return (2, 0.0) if math.isnan(obj[i]) else (0 if leg[i] != 0 else 1, obj[i])
    worst_first = sorted(range(n), key=key, reverse=True)
    fit = [0.0] * n
    pos = 0
    while pos < n:
        end = pos
        while end + 1 < n and key(worst_first[end + 1]) == key(worst_first[pos]):
            end += 1
        f = statistics.fmean(2 - sp + 2 * (sp - 1) * k / (n - 1) for k in range(pos, end + 1))
        for t in range(pos, end + 1):
            fit[worst_first[t]] = f
        pos = end + 1
    return np.array(fit).reshape(n, 1)


def check_rank(np, op, produce) -> tuple[bool, str]:
    rng = np.random.default_rng(3)
    n = 300
    obj = rng.integers(0, 40, n).astype(float)           # many ties
    obj[rng.random(n) < 0.05] = np.nan
    leg = (rng.random(n) >= 0.2).astype(float)
    obj, leg = obj.reshape(n, 1), leg.reshape(n, 1)
    want = oracle_ranking(np, obj.ravel().tolist(), leg.ravel().tolist(), SP)
    got = np.asarray(produce(obj, leg), dtype=float)
    if got.shape != (n, 1):
        return False, f"shape {got.shape}"
    err = float(np.max(np.abs(got - want)))
    return err < 1e-9, f"max |error| vs plain ranking {err:.2g} (ties, NaN, infeasible rows)"


def check_select(np, op, produce) -> tuple[bool, str]:
    rng = np.random.default_rng(5)
    n, calls = 100, 300
    ranks = rng.permutation(n)                       # fitness not monotone in the row index
    # Cubic in the rank, so that proportional and tournament selection expect different counts.
    f = (((ranks + 1) / n) ** 3).reshape(n, 1)
    C = np.column_stack([np.arange(n, dtype=float), rng.random((n, 3))])
    obj = np.arange(n, dtype=float).reshape(n, 1)
    leg = obj + 1000.0
    counts = np.zeros(n)
    best = int(np.argmax(f))
    for _ in range(calls):
        SC, SO, SL = produce(C, f, obj, leg)
        if SC.shape != (n, C.shape[1]) or SO.shape[0] != n or SL.shape[0] != n:
            return False, f"shapes {SC.shape} {SO.shape} {SL.shape}"
        rows = SO.reshape(-1).astype(np.int64)
        if not ((SC[:, 0] == rows).all() and (SL.reshape(-1) == rows + 1000).all()
                and (SC[:, 1:] == C[rows, 1:]).all()):
            return False, "Chrom, ObjV and LegV rows not aligned"
        if op.key == "etour" and best not in rows:
            return False, "best row did not survive"
        counts += np.bincount(rows, minlength=n)
    fv = f.reshape(-1)
    total = calls * n
    if op.key in ("rws", "sus"):
        return chi2_check(np, counts, total * fv / fv.sum())
    r = ranks.astype(float)                          # tournament of 2, drawn with replacement
    p = (2 * r + 1) / n ** 2
    if op.key == "tour":
        return chi2_check(np, counts, total * p)
    expected = calls * (n - 1) * p
    expected[best] += calls
    return chi2_check(np, counts, expected)


def equivalence(np, ga, lib, ours_note):
    """Runs every check on ours, the NumPy reference and the floor; returns (rows, all_ok)."""
    rows, all_ok = [], True
    for op in OPS:
        cells = []
        for who in ("ours", "numpy", "floor"):
            if who == "ours" and ga is None:
                cells.append(ours_note)
                continue
            if who == "floor" and lib is None:
                cells.append("n/a")
                continue
            check = {"create": check_create, "recombin": check_recombin, "mutate": check_mutate,
                     "rank": check_rank, "select": check_select}[op.family]

            def attempt(seed):
                try:
                    return check(np, op, _producer(np, ga, lib, op, who, seed))
                except Exception as exc:  # an operator that raises fails its check, the run goes on
                    return False, f"raised {type(exc).__name__}: {exc}"

            # A correct operator misses a 3-sigma band 0.3 % of the time: a miss is confirmed with a
            # second seed, so that a new random stream does not fail the run by bad luck alone.
            ok, detail = attempt(2024)
            if not ok and not detail.startswith("raised"):
                ok, second = attempt(2025)
                detail = f"{second} (first seed: {detail})"
            all_ok &= ok
            cells.append(("pass: " if ok else "FAIL: ") + detail)
        rows.append([op.name] + cells)
    return rows, all_ok


def _producer(np, ga, lib, op, who, seed):
    """A function of the check's own inputs that runs one contender once."""
    rng = np.random.default_rng(seed)
    if who == "ours":
        ga.seed(seed)
    elif who == "floor":
        lib.floor_seed(seed)

    def via_inputs(**kw):
        inp = {"nind": 0, "nvar": 0, "pm": 0.0}
        inp.update(kw)
        if who == "ours":
            return ours_call(ga, op, inp)()
        if who == "numpy":
            return ref_call(np, rng, op, inp)()
        return floor_call(np, lib, op, inp).once()

    if op.family == "create":
        return lambda nind, fd: via_inputs(nind=nind, nvar=fd.shape[1], FieldDR=fd)
    if op.family == "recombin":
        return lambda C: via_inputs(nind=C.shape[0], nvar=C.shape[1], Chrom=C)
    if op.family == "mutate":
        def mut(X, fd, pm):
            if op.key == "mutint":
                return via_inputs(nind=X.shape[0], nvar=X.shape[1], Chromi=X, FieldDRi=fd, pm=pm)
            return via_inputs(nind=X.shape[0], nvar=X.shape[1], Chrom=X, FieldDR=fd, pm=pm)
        return mut
    if op.family == "rank":
        return lambda obj, leg: via_inputs(nind=obj.shape[0], ObjV=obj, LegV=leg)
    return lambda C, f, obj, leg: via_inputs(nind=C.shape[0], nvar=C.shape[1], Chrom=C, FitnV=f, ObjV=obj,
                                             LegV=leg)


# --------------------------------------------------------------------------- timing and tables


@dataclass
class Cell:
    ours: common.Timing | None = None
    numpy: common.Timing | None = None
    deap: common.Timing | None = None
    floor: common.Timing | None = None
    overhead: common.Timing | None = None   # trivial ctypes call (no arguments)
    argcall: common.Timing | None = None    # the floor's ctypes call with its arguments, loop count 0
    fixed: common.Timing | None = None      # morvex's same call at FIXED_POINT
    ours_note: str = ""
    deap_note: str = ""


def time_grid(np, ga, lib, grid, repeats, target_ns, ours_note, deap_note, progress) -> dict:
    results: dict[tuple[str, int, int], Cell] = {}
    tiny = make_inputs(np, *FIXED_POINT)
    for nind, nvar in grid:
        inp = make_inputs(np, nind, nvar)
        rng = np.random.default_rng(99)
        for op in OPS:
            cell = Cell()
            contenders: dict[str, Callable[[int], Any]] = {}
            if ga is not None:
                f = ours_call(ga, op, inp)
                try:
                    f()
                    contenders["ours"] = loop(f)
                    contenders["fixed"] = loop(ours_call(ga, op, tiny))
                except Exception as exc:
                    cell.ours_note = f"n/a ({type(exc).__name__})"
            else:
                cell.ours_note = ours_note
            contenders["numpy"] = loop(ref_call(np, rng, op, inp))
            if op.deap is None:
                cell.deap_note = "n/a (no equivalent)"
            elif deap_note:
                cell.deap_note = deap_note
            else:
                contenders["deap"] = deap_run(op, inp)
            if lib is not None:
                fc = floor_call(np, lib, op, inp)
                noop = lib.floor_noop
                contenders["floor"], contenders["argcall"] = fc.run, fc.run0
                contenders["overhead"] = lambda n: [noop() for _ in range(n)]
            timings = common.interleaved(contenders, repeats, target_ns)
            for k, t in timings.items():
                setattr(cell, k, t)
            results[(op.name, nind, nvar)] = cell
        progress(f"  timed NIND {nind} x NVAR {nvar}")
    return results


def _num(r: float) -> str:
    return f"{r:.2f}" if r < 1 else f"{r:.1f}" if r < 10 else f"{r:.0f}"


def _mark(ok: bool) -> str:
    return "pass" if ok else "FAIL"


def ratio_tables(grid, results, lib_note, deap_note):
    """Returns (markdown text, offenders) where offenders are (miss factor, text)."""
    cols = [f"{a}×{b}" for a, b in grid]
    text = []
    offenders: list[tuple[float, str]] = []
    met = {"NumPy": [0, 0], "DEAP": [0, 0], "floor": [0, 0]}

    def count(which, ok):
        met[which][0] += ok
        met[which][1] += 1

    def table(title, cellfn):
        rows = []
        for op in OPS:
            rows.append([op.name] + [cellfn(op, results[(op.name, a, b)], (a, b)) for a, b in grid])
        return f"### {title}\n\n" + common.markdown_table(["operation"] + cols, rows) + "\n"

    def ours_time(op, c, pt):
        if c.ours is None:
            return c.ours_note
        return f"{common.fmt_time(c.ours.median_ns)} (min {common.fmt_time(c.ours.min_ns)})"

    def vs_numpy(op, c, pt):
        if c.ours is None:
            return c.ours_note
        r = c.numpy.median_ns / c.ours.median_ns
        count("NumPy", r >= TARGET_NUMPY)
        if r < TARGET_NUMPY:
            offenders.append((TARGET_NUMPY / r, f"{op.name} at {pt[0]}×{pt[1]}: {r:.1f}x over NumPy "
                              f"(target {TARGET_NUMPY:g}x)"))
        return f"{r:.1f} {_mark(r >= TARGET_NUMPY)}"

    def vs_deap(op, c, pt):
        if c.deap is None:
            return c.deap_note
        if c.ours is None:
            return c.ours_note
        r = c.deap.median_ns / c.ours.median_ns
        count("DEAP", r >= TARGET_DEAP)
        if r < TARGET_DEAP:
            offenders.append((TARGET_DEAP / r, f"{op.name} at {pt[0]}×{pt[1]}: {r:.1f}x over DEAP "
                              f"(target {TARGET_DEAP:g}x)"))
        star = "" if op.deap_exact else "*"
        return f"{_num(r)}{star} {_mark(r >= TARGET_DEAP)}"

    def vs_floor(op, c, pt):
        if c.floor is None:
            return lib_note
        if c.ours is None:
            return c.ours_note
        r = c.ours.median_ns / (c.floor.median_ns + c.overhead.median_ns)
        count("floor", r <= TARGET_FLOOR)
        if r > TARGET_FLOOR:
            offenders.append((r / TARGET_FLOOR, f"{op.name} at {pt[0]}×{pt[1]}: {r:.1f}x the floor + call "
                              f"({common.fmt_time(c.ours.median_ns)} vs {common.fmt_time(c.floor.median_ns)}"
                              f" + {common.fmt_time(c.overhead.median_ns)}; target {TARGET_FLOOR:g}x)"))
        return f"{r:.2f} {_mark(r <= TARGET_FLOOR)}"

    text.append(table("morvex: median time per call", ours_time))
    text.append(table(f"NumPy reference time / morvex time (target ≥ {TARGET_NUMPY:g})", vs_numpy))
    deap_title = f"DEAP time / morvex time (target ≥ {TARGET_DEAP:g}; * = closest equivalent)"
    text.append(table(deap_title, vs_deap))
    if MEDIAN_POINT in grid and len(OPS) > 1:
        rs, reach = [], []
        for op in OPS:
            c = results[(op.name,) + MEDIAN_POINT]
            if c.deap is not None and c.ours is not None:
                rs.append(c.deap.median_ns / c.ours.median_ns)
            if c.deap is not None and c.floor is not None:
                best = c.floor.median_ns + c.overhead.median_ns
                reach.append(c.deap.median_ns / (min(best, c.ours.median_ns) if c.ours else best))
        if rs:
            med = statistics.median(rs)
            at_floor = (f"; the fastest kernel measured here (floor + call, or morvex where faster) would show "
                        f"{statistics.median(reach):.0f}x") if reach else ""
            text.append(f"Median over the {len(rs)} DEAP counterparts at NIND {MEDIAN_POINT[0]} × NVAR "
                        f"{MEDIAN_POINT[1]}: {med:.0f}x (target ≥ {TARGET_DEAP_MEDIAN:g}): "
                        f"{_mark(med >= TARGET_DEAP_MEDIAN)}{at_floor}\n\n")
            if med < TARGET_DEAP_MEDIAN:
                offenders.append((TARGET_DEAP_MEDIAN / med, f"median over DEAP at 100×30: {med:.0f}x "
                                  f"(target {TARGET_DEAP_MEDIAN:g}x)"))
        else:
            text.append(f"Median over DEAP at NIND 100 × NVAR 30: {deap_note or 'n/a'}\n\n")
    text.append(table(f"morvex time / (C++ floor + one call's overhead) (target ≤ {TARGET_FLOOR:g})", vs_floor))

    def best_ns(c):
        best = c.floor.median_ns + c.overhead.median_ns
        if c.ours is not None:  # where morvex beats the floor, it is the better estimate of what is possible
            best = min(best, c.ours.median_ns)
        return best

    def inside_ns(c):
        # The floor's loop inside a morvex call: what morvex would take with the floor's kernel.
        return min(c.floor.median_ns + c.fixed.median_ns, c.ours.median_ns)

    def ceiling(op, c, pt):
        if c.floor is None:
            return lib_note
        best = best_ns(c)

        def reach(peer, target):
            r = peer.median_ns / best
            return _num(r) + (" (out of reach)" if r < target else " (tight)" if r < 2 * target else "")

        return reach(c.numpy, TARGET_NUMPY) + " / " + (reach(c.deap, TARGET_DEAP) if c.deap else "n/a")

    def fixed_time(op, c, pt):
        if c.fixed is None:
            return c.ours_note or lib_note
        return f"{common.fmt_time(c.fixed.median_ns)} ({100 * c.fixed.median_ns / c.ours.median_ns:.0f} %)"

    def inside(op, c, pt):
        if c.floor is None or c.fixed is None:
            return c.ours_note or lib_note
        t = inside_ns(c)

        def reach(r, ok):
            return _num(r) + ("" if ok else " (out of reach)")

        cells = [reach(c.numpy.median_ns / t, c.numpy.median_ns / t >= TARGET_NUMPY)]
        cells.append(reach(c.deap.median_ns / t, c.deap.median_ns / t >= TARGET_DEAP) if c.deap else "n/a")
        f = t / (c.floor.median_ns + c.overhead.median_ns)
        cells.append(f"{f:.2f}" + ("" if f <= TARGET_FLOOR else " (out of reach)"))
        return " / ".join(cells)

    def missed_by_reason():
        """Every missed target by what keeps it from being met: even the fastest kernel measured here
        misses it ("floor"); that kernel would meet it, but not inside a call of morvex's fixed cost
        ("fixed"); or neither, and the miss is morvex's to mend ("ours")."""
        reasons: dict[str, list[tuple[str, str]]] = {}
        for op in OPS:
            for a, b in grid:
                c = results[(op.name, a, b)]
                if c.ours is None or c.floor is None or c.fixed is None:
                    continue
                checks = [("NumPy", c.numpy.median_ns, TARGET_NUMPY)]
                if c.deap is not None:
                    checks.append(("DEAP", c.deap.median_ns, TARGET_DEAP))
                for name, peer_ns, target in checks:
                    if peer_ns / c.ours.median_ns >= target:
                        continue
                    why = ("floor" if peer_ns / best_ns(c) < target else
                           "fixed" if peer_ns / inside_ns(c) < target else "ours")
                    reasons.setdefault(name, []).append((why, f"{op.name} {a}×{b}"))
                floor_call_ns = c.floor.median_ns + c.overhead.median_ns
                if c.ours.median_ns / floor_call_ns > TARGET_FLOOR:
                    why = "fixed" if inside_ns(c) / floor_call_ns > TARGET_FLOOR else "ours"
                    reasons.setdefault("floor", []).append((why, f"{op.name} {a}×{b}"))
        return reasons

    def budget(op, c, pt):
        limits = [c.numpy.median_ns / TARGET_NUMPY]
        if c.deap is not None:
            limits.append(c.deap.median_ns / TARGET_DEAP)
        if c.floor is not None:
            limits.append(TARGET_FLOOR * (c.floor.median_ns + c.overhead.median_ns))
        return common.fmt_time(min(limits))

    text.append(table("Time budget: the slowest morvex call that meets every target at that point", budget))
    text.append(table("Reach: NumPy / best and DEAP / best, where best is the floor + call or morvex if faster: "
                      "the ratios of the fastest kernel measured here (\"out of reach\": under the target even "
                      "then; \"tight\": under twice the target)", ceiling))
    if any(c.fixed is not None for c in results.values()):
        text.append(table(f"morvex's fixed cost: the same call on NIND {FIXED_POINT[0]} × NVAR {FIXED_POINT[1]}, "
                          "timed next to the others (in brackets: its share of the call at this point)", fixed_time))
    if any(c.fixed is not None and c.floor is not None for c in results.values()):
        text.append(table("Reach inside a morvex call: NumPy / t, DEAP / t and t / (floor + call), where t is the "
                          "floor plus morvex's fixed cost (or morvex if faster): what morvex would show with the "
                          "floor's kernel", inside))
        labels = {"floor": "out of reach of the floor + call", "fixed": "out of reach at morvex's fixed cost",
                  "ours": "within reach"}
        reasons, rows = missed_by_reason(), []
        for name in ("NumPy", "DEAP", "floor"):
            got = reasons.get(name, [])
            rows.append([name, str(len(got))] + [
                ", ".join(cell for why, cell in got if why == key) or "-" for key in labels])
        text.append("### Missed targets, by what stands in the way\n\n" + common.markdown_table(
            ["target", "missed"] + list(labels.values()), rows) + "\n")
    summary = "Targets met: " + ", ".join(
        f"vs {k} {v[0]}/{v[1]} cells" for k, v in met.items() if v[1]) + "\n\n"
    return summary + "".join(text), offenders


def detail_table(grid, results):
    rows = []
    for a, b in grid:
        for op in OPS:
            c = results[(op.name, a, b)]
            t = lambda x: common.fmt_time(x.median_ns) if x else "n/a"  # noqa: E731
            rows.append([op.name, f"{a}×{b}", t(c.ours), common.fmt_time(c.ours.min_ns) if c.ours else "n/a",
                         t(c.numpy), t(c.deap) if c.deap else c.deap_note, t(c.floor), t(c.overhead),
                         t(c.argcall)])
    return ("### All medians\n\n" + common.markdown_table(
        ["operation", "NIND×NVAR", "morvex", "morvex min", "NumPy ref", "DEAP", "C++ floor",
         "trivial ctypes call", "ctypes call with the floor's arguments"],
        rows) + "\n")


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one grid point, few repeats (< 30 s)")
    ap.add_argument("--repeats", type=int, default=None, help="timed blocks per contender (default 11, quick 3)")
    ap.add_argument("--output", default=None,
                    help="markdown results file (default bench/results/operators.md for the full grid; "
                         "none for --quick, --point or --only)")
    ap.add_argument("--findings", default=None, help="also write the worst offenders to this file")
    ap.add_argument("--no-pin", action="store_true", help="do not pin the process to one core")
    ap.add_argument("--point", nargs=2, type=int, action="append", metavar=("NIND", "NVAR"),
                    help="time only this grid point (repeatable)")
    ap.add_argument("--only", default=None, help="time only operations whose name contains this text")
    args = ap.parse_args(argv)
    global OPS
    if args.only:
        OPS = [op for op in OPS if args.only in op.name]
        if not OPS:
            ap.error(f"--only {args.only!r} matches no operation")

    core = common.prepare_process(pin=not args.no_pin)
    import numpy as np

    quick = args.quick
    grid = [tuple(p) for p in args.point] if args.point else QUICK_GRID if quick else GRID
    # Eleven blocks, not seven: on a shared machine the cells of one build moved by up to a fifth
    # between full runs a few minutes apart, and more blocks per median damp a slow spell.
    repeats = args.repeats or (3 if quick else 11)
    target_ns = 3e5 if quick else 2e6
    partial = quick or bool(args.point) or bool(args.only)   # only the full grid refreshes the results file
    output = args.output if args.output is not None else (None if partial else
                                                          os.path.join(HERE, "results", "operators.md"))
    sink: list[str] = []
    say = lambda s: common.emit(s, sink)  # noqa: E731
    progress = lambda s: common.emit(s)  # noqa: E731

    try:
        import morvex as ga
        ours_note = ""
        ours_ver = getattr(ga, "__version__", None) or common.git_revision(HERE)
    except Exception as exc:
        ga, ours_note, ours_ver = None, f"n/a (morvex import failed: {type(exc).__name__})", "n/a"
    try:
        import deap  # noqa: F401
        deap_note = ""
        random.seed(0)
    except Exception:
        deap_note = "n/a (not installed)"

    with tempfile.TemporaryDirectory(prefix="bench-floor-") as tmp:
        lib, lib_note = build_floor(tmp)
        if lib is not None:
            lib.floor_seed(12345)
        say(common.environment_header(
            "Operator benchmark: morvex vs NumPy reference, DEAP and a C++ floor", peers=["deap"], core=core,
            extra={"morvex": f"{ours_ver} (source tree at git {common.git_revision(HERE)})", "C++ floor": lib_note,
                   "mode": ("quick" if quick else "full") + f", {repeats} interleaved repeats per contender, "
                           f"blocks of ≥ {target_ns / 1e6:g} ms, medians",
                   "settings": f"RecOpt {RECOPT}, pm 1/NVAR, SUBPOP 1, GGAP 1.0, ranking SP {SP}, "
                               f"selection of NIND rows out of NIND"}))
        say("")
        say("The C++ floor runs its loop count inside one ctypes call, so that the call costs nothing per "
            "operation; \"one call's overhead\" is a trivial ctypes call (no arguments, empty body), timed "
            "next to the contenders of every grid point.\n")
        say("\n## Equivalence (before timing)\n\n")
        rows, all_ok = equivalence(np, ga, lib, ours_note)
        say(common.markdown_table(["operation", "morvex", "NumPy reference", "C++ floor"], rows))
        if not all_ok:
            say("**At least one equivalence check failed: speed figures of a failing contender mean nothing.**\n")

        say("\n## Speed\n\n")
        results = time_grid(np, ga, lib, grid, repeats, target_ns, ours_note, deap_note, progress)
    tables, offenders = ratio_tables(grid, results, lib_note, deap_note)
    say(tables)
    offenders.sort(reverse=True)
    worst = "\n## Worst offenders (by how far they miss)\n\n" + (
        "".join(f"- {t}\n" for _, t in offenders[:40]) if offenders else "- none: every target met\n")
    say(worst)
    if output:
        detail = detail_table(grid, results)
        os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
        with open(output, "w", encoding="utf-8") as fh:
            fh.write("".join(sink) + "\n" + detail)
        progress(f"wrote {output}")
    if args.findings:
        with open(args.findings, "w", encoding="utf-8") as fh:
            fh.write("".join(sink))
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
