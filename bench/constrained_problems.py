"""Constrained test problems, written from their published formulas.

Every entry of ``SUITE`` is a ``ConstrainedProblem``: its name, its set (``design`` for the classic
engineering designs, ``g`` for the 24-problem suite of the constrained-optimisation literature),
the box, a vectorised objective ``f(X)``, inequality constraints ``g(X) <= 0`` and equality
constraints ``h(X) = 0`` (both (n, D) -> (n, m)), the best-known value f* and a best-known point x*.
The SciPy and pymoo forms of the constraints are built from these two functions, so every solver
sees the same problem.

Equalities count as met when |h(x)| <= EQ_TOL = 1e-4, the tolerance the g-suite uses; its best-known
values (g03, g05, g11, g13, ...) are the minima of that relaxed problem and lie slightly below the
minima with exact equalities.

Sources, abbreviated in the comments (and kept in each entry's ``source``):

- CEC06: Liang, Runarsson, Mezura-Montes, Clerc, Suganthan, Coello & Deb, Problem definitions and
  evaluation criteria for constrained real-parameter optimization, CEC 2006 technical report
  (2006), for g01-g24, their best-known values and points;
- R&Y: Runarsson & Yao, Stochastic ranking for constrained evolutionary optimization (2000);
- Coello: Coello Coello, Use of a self-adaptive penalty approach for engineering optimization
  problems (2000), and Mezura-Montes & Coello, Useful infeasible solutions in engineering
  optimization with evolutionary algorithms (2005), for the designs;
- Golinski: Golinski, An adaptive optimization system applied to machine synthesis (1973), the speed
  reducer;
- Ray & Saini: Ray & Saini, Engineering design optimization using a swarm with an intelligent
  information sharing among individuals (2001), the three-bar truss.

The best-known points are the published ones, refined to double precision (a local solver on the
relaxed problem, or the active constraints solved for the designs) where the literature prints
fewer digits; the refined value agrees with the published f* to the digits printed.

Not included: g16, whose long list of intermediate quantities was not transcribed, and g20, which
has no known feasible point. The pressure vessel comes in both customary variants: continuous
(``pressure_vessel``, f* = 5885.3328) and with shell and head thicknesses in multiples of 0.0625
(``pressure_vessel_discrete``, f* = 6059.7143); the lower value belongs to the continuous one only.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

SETS = ("design", "g")
EQ_TOL = 1e-4
SQ2 = math.sqrt(2.0)


@dataclass(frozen=True)
class ConstrainedProblem:
    name: str
    set: str
    bounds: tuple[tuple[float, float], ...]
    fstar: float
    xstar: tuple[float, ...]
    source: str
    f: Callable[[np.ndarray], np.ndarray]
    g: Callable[[np.ndarray], np.ndarray] | None  # g(X) <= 0, shape (n, ng)
    h: Callable[[np.ndarray], np.ndarray] | None  # h(X) = 0, shape (n, nh)
    ng: int
    nh: int
    integrality: tuple[bool, ...] | None = None  # integer variables; the functions round them themselves

    __test__ = False  # not a pytest test class

    @property
    def dim(self) -> int:
        return len(self.bounds)

    @property
    def lower(self) -> np.ndarray:
        return np.array([b[0] for b in self.bounds], dtype=float)

    @property
    def upper(self) -> np.ndarray:
        return np.array([b[1] for b in self.bounds], dtype=float)

    def _rows(self, X) -> np.ndarray:
        X = np.asarray(X, dtype=float)
        if X.ndim == 1:
            X = X[None, :]
        if X.ndim != 2 or X.shape[1] != self.dim:
            raise ValueError(f"X must have shape (n, {self.dim}), got {np.shape(X)}")
        return X

    def objective(self, X) -> np.ndarray:
        """(n, D) or (D,) -> (n,); +inf where the formula is undefined (zero denominators on the box edge)."""
        X = self._rows(X)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            v = np.asarray(self.f(X), dtype=float).reshape(X.shape[0])
        return np.where(np.isnan(v), np.inf, v)

    def ineq(self, X) -> np.ndarray:
        """(n, D) -> (n, ng), feasible where <= 0; +inf where undefined."""
        X = self._rows(X)
        if self.g is None:
            return np.zeros((X.shape[0], 0))
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            v = np.asarray(self.g(X), dtype=float).reshape(X.shape[0], self.ng)
        return np.where(np.isnan(v), np.inf, v)

    def eq(self, X) -> np.ndarray:
        """(n, D) -> (n, nh), met where |h| <= EQ_TOL; +inf where undefined."""
        X = self._rows(X)
        if self.h is None:
            return np.zeros((X.shape[0], 0))
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            v = np.asarray(self.h(X), dtype=float).reshape(X.shape[0], self.nh)
        return np.where(np.isnan(v), np.inf, v)

    def maxcv(self, X, eq_tol: float = EQ_TOL) -> np.ndarray:
        """(n,) largest violation: max(0, max g, max |h| - eq_tol, distance outside the box); feasible where 0."""
        X = self._rows(X)
        parts = [np.zeros(X.shape[0]), (self.lower - X).max(axis=1), (X - self.upper).max(axis=1)]
        if self.ng:
            parts.append(self.ineq(X).max(axis=1))
        if self.nh:
            parts.append(np.abs(self.eq(X)).max(axis=1) - eq_tol)
        return np.maximum.reduce(parts)

    def scipy_constraints(self, eq_band: float = 0.0) -> list:
        """NonlinearConstraint objects taking one point; equalities as the band |h| <= eq_band."""
        from scipy.optimize import NonlinearConstraint

        out = []
        if self.ng:
            out.append(NonlinearConstraint(lambda x: self.ineq(x)[0], -np.inf, 0.0))
        if self.nh:
            out.append(NonlinearConstraint(lambda x: self.eq(x)[0], -eq_band, eq_band))
        return out


SUITE: dict[str, ConstrainedProblem] = {}


def _register(name, set_, bounds, fstar, xstar, source, ng=0, nh=0, integrality=None):
    def deco(fn):
        parts = fn()
        f, g, h = (parts + (None, None))[:3] if isinstance(parts, tuple) else (parts, None, None)
        b = tuple((float(lo), float(hi)) for lo, hi in bounds)
        if len(xstar) != len(b):
            raise ValueError(f"{name}: x* has {len(xstar)} entries for {len(b)} variables")
        SUITE[name] = ConstrainedProblem(name, set_, b, float(fstar), tuple(float(v) for v in xstar), source,
                                         f, g, h, ng if g is not None else 0, nh if h is not None else 0,
                                         None if integrality is None else tuple(bool(v) for v in integrality))
        return fn
    return deco


def _cols(X):
    return [X[:, i] for i in range(X.shape[1])]


def _stack(*cols):
    return np.stack(np.broadcast_arrays(*cols), axis=1)


# --------------------------------------------------------------------------- engineering designs

# Welded beam: weld thickness h, weld length l, bar height t, bar thickness b.
_WB_P, _WB_L, _WB_E, _WB_G = 6000.0, 14.0, 30e6, 12e6
_WB_TAU, _WB_SIGMA, _WB_DELTA = 13600.0, 30000.0, 0.25


@_register("welded_beam", "design", [(0.1, 2.0), (0.1, 10.0), (0.1, 10.0), (0.1, 2.0)], 1.724852308597366,
           (0.20572963978607944, 3.4704886656280016, 9.036623910357633, 0.20572963978607944),
           "Coello; Mezura-Montes & Coello", ng=7)
def _welded_beam():
    def f(X):
        h, l, t, b = _cols(X)
        return 1.10471 * h**2 * l + 0.04811 * t * b * (14.0 + l)

    def g(X):
        h, l, t, b = _cols(X)
        P, L, E, G = _WB_P, _WB_L, _WB_E, _WB_G
        tau1 = P / (SQ2 * h * l)
        M = P * (L + l / 2.0)
        R = np.sqrt(l**2 / 4.0 + ((h + t) / 2.0) ** 2)
        J = 2.0 * (SQ2 * h * l * (l**2 / 12.0 + ((h + t) / 2.0) ** 2))
        tau2 = M * R / J
        tau = np.sqrt(tau1**2 + 2.0 * tau1 * tau2 * l / (2.0 * R) + tau2**2)
        sigma = 6.0 * P * L / (b * t**2)
        delta = 4.0 * P * L**3 / (E * t**3 * b)
        pc = 4.013 * E * np.sqrt(t**2 * b**6 / 36.0) / L**2 * (1.0 - t / (2.0 * L) * np.sqrt(E / (4.0 * G)))
        return _stack(tau - _WB_TAU, sigma - _WB_SIGMA, h - b,
                      0.10471 * h**2 + 0.04811 * t * b * (14.0 + l) - 5.0,
                      0.125 - h, delta - _WB_DELTA, P - pc)
    return f, g


# Pressure vessel, continuous: shell thickness Ts, head thickness Th, inner radius R, length L.
@_register("pressure_vessel", "design", [(0.0, 99.0), (0.0, 99.0), (10.0, 200.0), (10.0, 200.0)], 5885.332773616459,
           (0.7781686413751053, 0.3846491626279018, 40.31961872409872, 200.0), "Coello; Mezura-Montes & Coello", ng=4)
def _pressure_vessel():
    def f(X):
        ts, th, r, L = _cols(X)
        return 0.6224 * ts * r * L + 1.7781 * th * r**2 + 3.1661 * ts**2 * L + 19.84 * ts**2 * r

    def g(X):
        ts, th, r, L = _cols(X)
        return _stack(-ts + 0.0193 * r, -th + 0.00954 * r,
                      -math.pi * r**2 * L - 4.0 / 3.0 * math.pi * r**3 + 1_296_000.0, L - 240.0)
    return f, g


# Pressure vessel with shell and head thicknesses in whole multiples of 0.0625 inch: the first two
# variables are those multiples, rounded to the nearest integer wherever the functions see them.
@_register("pressure_vessel_discrete", "design", [(1, 99), (1, 99), (10.0, 200.0), (10.0, 200.0)],
           6059.714335048436, (13.0, 7.0, 42.09844559585492, 176.63659584243945),
           "Coello; Mezura-Montes & Coello", ng=4, integrality=(True, True, False, False))
def _pressure_vessel_discrete():
    f, g = _pressure_vessel()

    def thick(X):
        X = X.copy()
        X[:, :2] = 0.0625 * np.rint(X[:, :2])
        return X

    return (lambda X: f(thick(X))), (lambda X: g(thick(X)))


# Tension/compression spring: wire diameter d, coil diameter D, active coils N.
@_register("spring", "design", [(0.05, 2.0), (0.25, 1.3), (2.0, 15.0)], 0.012665232788354547,
           (0.051689060906221454, 0.35671773555186126, 11.288966000663093), "Coello; Mezura-Montes & Coello", ng=4)
def _spring():
    def f(X):
        d, D, N = _cols(X)
        return (N + 2.0) * D * d**2

    def g(X):
        d, D, N = _cols(X)
        return _stack(1.0 - D**3 * N / (71785.0 * d**4),
                      (4.0 * D**2 - d * D) / (12566.0 * (D * d**3 - d**4)) + 1.0 / (5108.0 * d**2) - 1.0,
                      1.0 - 140.45 * d / (D**2 * N),
                      (d + D) / 1.5 - 1.0)
    return f, g


# Speed reducer; x4 and x5 both in [7.3, 8.3] (with x5 >= 7.8 the best value is 2996.35 instead).
@_register("speed_reducer", "design",
           [(2.6, 3.6), (0.7, 0.8), (17.0, 28.0), (7.3, 8.3), (7.3, 8.3), (2.9, 3.9), (5.0, 5.5)], 2994.4710661468202,
           (3.5, 0.7, 17.0, 7.3, 7.715319911478245, 3.3502146660964476, 5.286654464980222),
           "Golinski; Mezura-Montes & Coello", ng=11)
def _speed_reducer():
    def f(X):
        x1, x2, x3, x4, x5, x6, x7 = _cols(X)
        return (0.7854 * x1 * x2**2 * (3.3333 * x3**2 + 14.9334 * x3 - 43.0934)
                - 1.508 * x1 * (x6**2 + x7**2) + 7.4777 * (x6**3 + x7**3) + 0.7854 * (x4 * x6**2 + x5 * x7**2))

    def g(X):
        x1, x2, x3, x4, x5, x6, x7 = _cols(X)
        return _stack(27.0 / (x1 * x2**2 * x3) - 1.0,
                      397.5 / (x1 * x2**2 * x3**2) - 1.0,
                      1.93 * x4**3 / (x2 * x3 * x6**4) - 1.0,
                      1.93 * x5**3 / (x2 * x3 * x7**4) - 1.0,
                      np.sqrt((745.0 * x4 / (x2 * x3)) ** 2 + 16.9e6) / (110.0 * x6**3) - 1.0,
                      np.sqrt((745.0 * x5 / (x2 * x3)) ** 2 + 157.5e6) / (85.0 * x7**3) - 1.0,
                      x2 * x3 / 40.0 - 1.0,
                      5.0 * x2 / x1 - 1.0,
                      x1 / (12.0 * x2) - 1.0,
                      (1.5 * x6 + 1.9) / x4 - 1.0,
                      (1.1 * x7 + 1.9) / x5 - 1.0)
    return f, g


# Three-bar truss: cross sections A1 (= A3) and A2; length 100, load 2, stress limit 2.
@_register("three_bar_truss", "design", [(0.0, 1.0), (0.0, 1.0)], 263.8958433795706,
           (0.7886751394442124, 0.40824827677871156), "Ray & Saini", ng=3)
def _three_bar_truss():
    length, load, stress = 100.0, 2.0, 2.0

    def f(X):
        a1, a2 = _cols(X)
        return (2.0 * SQ2 * a1 + a2) * length

    def g(X):
        a1, a2 = _cols(X)
        den = SQ2 * a1**2 + 2.0 * a1 * a2
        return _stack((SQ2 * a1 + a2) / den * load - stress, a2 / den * load - stress,
                      1.0 / (SQ2 * a2 + a1) * load - stress)
    return f, g


# --------------------------------------------------------------------------- the g-suite


@_register("g01", "g", [(0, 1)] * 9 + [(0, 100)] * 3 + [(0, 1)], -15.0, (1.0,) * 9 + (3.0, 3.0, 3.0, 1.0),
           "CEC06; R&Y", ng=9)
def _g01():
    def f(X):
        return 5.0 * X[:, :4].sum(1) - 5.0 * (X[:, :4] ** 2).sum(1) - X[:, 4:13].sum(1)

    def g(X):
        x = [None] + _cols(X)
        return _stack(2 * x[1] + 2 * x[2] + x[10] + x[11] - 10, 2 * x[1] + 2 * x[3] + x[10] + x[12] - 10,
                      2 * x[2] + 2 * x[3] + x[11] + x[12] - 10, -8 * x[1] + x[10], -8 * x[2] + x[11],
                      -8 * x[3] + x[12], -2 * x[4] - x[5] + x[10], -2 * x[6] - x[7] + x[11],
                      -2 * x[8] - x[9] + x[12])
    return f, g


@_register("g02", "g", [(0, 10)] * 20, -0.80361910412559,
           (3.16246061572185, 3.12833142812967, 3.09479212988791, 3.06145059523469, 3.02792915885555,
            2.99382606701730, 2.95866871765285, 2.92184227312450, 0.49482511456933, 0.48835711005490,
            0.48231642711865, 0.47664475092742, 0.47129550835493, 0.46623099264167, 0.46142004984199,
            0.45683664767217, 0.45245876903267, 0.44826762241853, 0.44424700958760, 0.44038285956317),
           "CEC06; R&Y", ng=2)
def _g02():
    i = np.arange(1, 21, dtype=float)

    def f(X):
        c = np.cos(X)
        num = (c**4).sum(1) - 2.0 * (c**2).prod(1)
        return -np.abs(num / np.sqrt((i * X**2).sum(1)))

    def g(X):
        return _stack(0.75 - X.prod(1), X.sum(1) - 7.5 * X.shape[1])
    return f, g


@_register("g03", "g", [(0, 1)] * 10, -1.00050010001000, (0.3162435770098738,) * 10, "CEC06; R&Y", nh=1)
def _g03():
    def f(X):
        n = X.shape[1]
        return -(math.sqrt(n) ** n) * X.prod(1)

    def h(X):
        return (X**2).sum(1)[:, None] - 1.0
    return f, None, h


@_register("g04", "g", [(78, 102), (33, 45), (27, 45), (27, 45), (27, 45)], -30665.5386717834,
           (78.0, 33.0, 29.9952560256815985, 45.0, 36.7758129057882073), "CEC06; R&Y", ng=6)
def _g04():
    def f(X):
        x1, x2, x3, x4, x5 = _cols(X)
        return 5.3578547 * x3**2 + 0.8356891 * x1 * x5 + 37.293239 * x1 - 40792.141

    def g(X):
        x1, x2, x3, x4, x5 = _cols(X)
        u = 85.334407 + 0.0056858 * x2 * x5 + 0.0006262 * x1 * x4 - 0.0022053 * x3 * x5
        v = 80.51249 + 0.0071317 * x2 * x5 + 0.0029955 * x1 * x2 + 0.0021813 * x3**2
        w = 9.300961 + 0.0047026 * x3 * x5 + 0.0012547 * x1 * x3 + 0.0019085 * x3 * x4
        return _stack(u - 92.0, -u, v - 110.0, -v + 90.0, w - 25.0, -w + 20.0)
    return f, g


@_register("g05", "g", [(0, 1200), (0, 1200), (-0.55, 0.55), (-0.55, 0.55)], 5126.4967140071,
           (679.945148297028709, 1026.06697600004691, 0.118876369094410433, -0.39623348521517826),
           "CEC06; R&Y", ng=2, nh=3)
def _g05():
    def f(X):
        x1, x2, x3, x4 = _cols(X)
        return 3.0 * x1 + 1e-6 * x1**3 + 2.0 * x2 + (2e-6 / 3.0) * x2**3

    def g(X):
        x1, x2, x3, x4 = _cols(X)
        return _stack(-x4 + x3 - 0.55, -x3 + x4 - 0.55)

    def h(X):
        x1, x2, x3, x4 = _cols(X)
        return _stack(1000 * np.sin(-x3 - 0.25) + 1000 * np.sin(-x4 - 0.25) + 894.8 - x1,
                      1000 * np.sin(x3 - 0.25) + 1000 * np.sin(x3 - x4 - 0.25) + 894.8 - x2,
                      1000 * np.sin(x4 - 0.25) + 1000 * np.sin(x4 - x3 - 0.25) + 1294.8)
    return f, g, h


@_register("g06", "g", [(13, 100), (0, 100)], -6961.81387558015, (14.09500000000000064, 0.8429607892154795668),
           "CEC06; R&Y", ng=2)
def _g06():
    def f(X):
        x1, x2 = _cols(X)
        return (x1 - 10.0) ** 3 + (x2 - 20.0) ** 3

    def g(X):
        x1, x2 = _cols(X)
        return _stack(-(x1 - 5.0) ** 2 - (x2 - 5.0) ** 2 + 100.0, (x1 - 6.0) ** 2 + (x2 - 5.0) ** 2 - 82.81)
    return f, g


@_register("g07", "g", [(-10, 10)] * 10, 24.30620906818,
           (2.17199634142692, 2.3636830416034, 8.77392573913157, 5.09598443745173, 0.990654756560493,
            1.43057392853463, 1.32164415364306, 9.82872576524495, 8.2800915887356, 8.3759266477347),
           "CEC06; R&Y", ng=8)
def _g07():
    def f(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9, x10 = _cols(X)
        return (x1**2 + x2**2 + x1 * x2 - 14 * x1 - 16 * x2 + (x3 - 10) ** 2 + 4 * (x4 - 5) ** 2 + (x5 - 3) ** 2
                + 2 * (x6 - 1) ** 2 + 5 * x7**2 + 7 * (x8 - 11) ** 2 + 2 * (x9 - 10) ** 2 + (x10 - 7) ** 2 + 45)

    def g(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9, x10 = _cols(X)
        return _stack(-105 + 4 * x1 + 5 * x2 - 3 * x7 + 9 * x8,
                      10 * x1 - 8 * x2 - 17 * x7 + 2 * x8,
                      -8 * x1 + 2 * x2 + 5 * x9 - 2 * x10 - 12,
                      3 * (x1 - 2) ** 2 + 4 * (x2 - 3) ** 2 + 2 * x3**2 - 7 * x4 - 120,
                      5 * x1**2 + 8 * x2 + (x3 - 6) ** 2 - 2 * x4 - 40,
                      x1**2 + 2 * (x2 - 2) ** 2 - 2 * x1 * x2 + 14 * x5 - 6 * x6,
                      0.5 * (x1 - 8) ** 2 + 2 * (x2 - 4) ** 2 + 3 * x5**2 - x6 - 30,
                      -3 * x1 + 6 * x2 + 12 * (x9 - 8) ** 2 - 7 * x10)
    return f, g


@_register("g08", "g", [(0, 10), (0, 10)], -0.0958250414180359, (1.22797135260752599, 4.24537336612274885),
           "CEC06; R&Y", ng=2)
def _g08():
    def f(X):
        x1, x2 = _cols(X)
        return -np.sin(2 * math.pi * x1) ** 3 * np.sin(2 * math.pi * x2) / (x1**3 * (x1 + x2))

    def g(X):
        x1, x2 = _cols(X)
        return _stack(x1**2 - x2 + 1.0, 1.0 - x1 + (x2 - 4.0) ** 2)
    return f, g


@_register("g09", "g", [(-10, 10)] * 7, 680.630057374402,
           (2.33049935147405174, 1.95137236847114592, -0.477541399510615805, 4.36572624923625874,
            -0.624486959100388983, 1.03813099410962173, 1.5942266780671519), "CEC06; R&Y", ng=4)
def _g09():
    def f(X):
        x1, x2, x3, x4, x5, x6, x7 = _cols(X)
        return ((x1 - 10) ** 2 + 5 * (x2 - 12) ** 2 + x3**4 + 3 * (x4 - 11) ** 2 + 10 * x5**6 + 7 * x6**2 + x7**4
                - 4 * x6 * x7 - 10 * x6 - 8 * x7)

    def g(X):
        x1, x2, x3, x4, x5, x6, x7 = _cols(X)
        return _stack(-127 + 2 * x1**2 + 3 * x2**4 + x3 + 4 * x4**2 + 5 * x5,
                      -282 + 7 * x1 + 3 * x2 + 10 * x3**2 + x4 - x5,
                      -196 + 23 * x1 + x2**2 + 6 * x6**2 - 8 * x7,
                      4 * x1**2 + x2**2 - 3 * x1 * x2 + 2 * x3**2 + 5 * x6 - 11 * x7)
    return f, g


@_register("g10", "g", [(100, 10000), (1000, 10000), (1000, 10000)] + [(10, 1000)] * 5, 7049.24802052867,
           (579.306685017979589, 1359.97067807935605, 5109.97065743133317, 182.01769963061534,
            295.601173702746792, 217.982300369384632, 286.41652592786852, 395.601173702746735),
           "CEC06; R&Y", ng=6)
def _g10():
    def f(X):
        return X[:, 0] + X[:, 1] + X[:, 2]

    def g(X):
        x1, x2, x3, x4, x5, x6, x7, x8 = _cols(X)
        return _stack(-1 + 0.0025 * (x4 + x6), -1 + 0.0025 * (x5 + x7 - x4), -1 + 0.01 * (x8 - x5),
                      -x1 * x6 + 833.33252 * x4 + 100 * x1 - 83333.333,
                      -x2 * x7 + 1250 * x5 + x2 * x4 - 1250 * x4,
                      -x3 * x8 + 1250000 + x3 * x5 - 2500 * x5)
    return f, g


@_register("g11", "g", [(-1, 1), (-1, 1)], 0.7499, (-0.707036070037170616, 0.500000004333606807),
           "CEC06; R&Y", nh=1)
def _g11():
    def f(X):
        return X[:, 0] ** 2 + (X[:, 1] - 1.0) ** 2

    def h(X):
        return (X[:, 1] - X[:, 0] ** 2)[:, None]
    return f, None, h


@_register("g12", "g", [(0, 10)] * 3, -1.0, (5.0, 5.0, 5.0), "CEC06; R&Y", ng=1)
def _g12():
    centres = np.arange(1.0, 10.0)

    def f(X):
        return -(100.0 - ((X - 5.0) ** 2).sum(1)) / 100.0

    def g(X):
        # Feasible inside any of the 9^3 balls of radius 0.25 centred at integer points 1..9; the
        # nearest centre per coordinate gives the smallest of the 729 constraint values.
        near = np.clip(np.rint(X), centres[0], centres[-1])
        return (((X - near) ** 2).sum(1) - 0.0625)[:, None]
    return f, g


@_register("g13", "g", [(-2.3, 2.3), (-2.3, 2.3), (-3.2, 3.2), (-3.2, 3.2), (-3.2, 3.2)], 0.053941514041898,
           (-1.71714224003, 1.59572124049468, 1.8272502406271, -0.763659881912867, -0.76365986736498),
           "CEC06; R&Y", nh=3)
def _g13():
    def f(X):
        return np.exp(X.prod(1))

    def h(X):
        x1, x2, x3, x4, x5 = _cols(X)
        return _stack((X**2).sum(1) - 10.0, x2 * x3 - 5.0 * x4 * x5, x1**3 + x2**3 + 1.0)
    return f, None, h


_G14_C = np.array([-6.089, -17.164, -34.054, -5.914, -24.721, -14.986, -24.1, -10.708, -26.662, -22.179])


@_register("g14", "g", [(0, 10)] * 10, -47.7648884594915,
           (0.0406684113216282, 0.147721240492452, 0.783205732104114, 0.00141433931889084, 0.485293636780388,
            0.000693183051556082, 0.0274052040687766, 0.0179509660214818, 0.0373268186859717,
            0.0968844604336845), "CEC06", nh=3)
def _g14():
    def f(X):
        s = X.sum(1, keepdims=True)
        # x ln(x / s) tends to 0 as x does: the box starts at 0.
        terms = np.where(X > 0, X * (_G14_C + np.log(np.where(X > 0, X, 1.0) / s)), 0.0)
        return terms.sum(1)

    def h(X):
        x = [None] + _cols(X)
        return _stack(x[1] + 2 * x[2] + 2 * x[3] + x[6] + x[10] - 2, x[4] + 2 * x[5] + x[6] + x[7] - 1,
                      x[3] + x[7] + x[8] + 2 * x[9] + x[10] - 1)
    return f, None, h


@_register("g15", "g", [(0, 10)] * 3, 961.715022289961,
           (3.51212812611795133, 0.216987510429556135, 3.55217854929179921), "CEC06", nh=2)
def _g15():
    def f(X):
        x1, x2, x3 = _cols(X)
        return 1000 - x1**2 - 2 * x2**2 - x3**2 - x1 * x2 - x1 * x3

    def h(X):
        x1, x2, x3 = _cols(X)
        return _stack(x1**2 + x2**2 + x3**2 - 25, 8 * x1 + 14 * x2 + 7 * x3 - 56)
    return f, None, h


@_register("g17", "g", [(0, 400), (0, 1000), (340, 420), (340, 420), (-1000, 1000), (0, 0.5236)],
           8853.53387480648,
           (201.78446249754185, 99.99999999999, 383.0710348519817, 420.0, -10.907658451429265,
            0.07314823120700507), "CEC06", nh=4)
def _g17():
    def f(X):
        x1, x2 = X[:, 0], X[:, 1]
        f1 = np.where(x1 < 300, 30.0 * x1, 31.0 * x1)
        f2 = np.where(x2 < 100, 28.0 * x2, np.where(x2 < 200, 29.0 * x2, 30.0 * x2))
        return f1 + f2

    def h(X):
        x1, x2, x3, x4, x5, x6 = _cols(X)
        a, b, c = 131.078, 1.48477, 0.90798
        k = 1.47588
        return _stack(-x1 + 300 - x3 * x4 / a * np.cos(b - x6) + c * x3**2 / a * math.cos(k),
                      -x2 - x3 * x4 / a * np.cos(b + x6) + c * x4**2 / a * math.cos(k),
                      -x5 - x3 * x4 / a * np.sin(b + x6) + c * x4**2 / a * math.sin(k),
                      200 - x3 * x4 / a * np.sin(b - x6) + c * x3**2 / a * math.sin(k))
    return f, None, h


@_register("g18", "g", [(-10, 10)] * 8 + [(0, 20)], -0.866025403784439,
           (-0.657776192427943163, -0.153418773482438542, 0.323413871675240938, -0.946257611651304398,
            -0.657776194376798906, -0.753213434632691414, 0.323413874123576972, -0.346462947962331735,
            0.59979466285217542), "CEC06", ng=13)
def _g18():
    def f(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9 = _cols(X)
        return -0.5 * (x1 * x4 - x2 * x3 + x3 * x9 - x5 * x9 + x5 * x8 - x6 * x7)

    def g(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9 = _cols(X)
        return _stack(x3**2 + x4**2 - 1, x9**2 - 1, x5**2 + x6**2 - 1, x1**2 + (x2 - x9) ** 2 - 1,
                      (x1 - x5) ** 2 + (x2 - x6) ** 2 - 1, (x1 - x7) ** 2 + (x2 - x8) ** 2 - 1,
                      (x3 - x5) ** 2 + (x4 - x6) ** 2 - 1, (x3 - x7) ** 2 + (x4 - x8) ** 2 - 1,
                      x7**2 + (x8 - x9) ** 2 - 1, x2 * x3 - x1 * x4, -x3 * x9, x5 * x9, x6 * x7 - x5 * x8)
    return f, g


_G19_A = np.array([[-16, 2, 0, 1, 0], [0, -2, 0, 0.4, 2], [-3.5, 0, 2, 0, 0], [0, -2, 0, -4, -1],
                   [0, -9, -2, 1, -2.8], [2, 0, -4, 0, 0], [-1, -1, -1, -1, -1], [-1, -2, -3, -2, -1],
                   [1, 2, 3, 4, 5], [1, 1, 1, 1, 1]], dtype=float)
_G19_B = np.array([-40, -2, -0.25, -4, -4, -1, -40, -60, 5, 1], dtype=float)
_G19_C = np.array([[30, -20, -10, 32, -10], [-20, 39, -6, -31, 32], [-10, -6, 10, -6, -10],
                   [32, -31, -6, 39, -20], [-10, 32, -10, -20, 30]], dtype=float)
_G19_D = np.array([4, 8, 10, 6, 2], dtype=float)
_G19_E = np.array([-15, -27, -36, -18, -12], dtype=float)


@_register("g19", "g", [(0, 10)] * 15, 32.6555929502463,
           (1.66991341326291344e-17, 3.95378229282456509e-16, 3.94599045143233784, 1.06036597479721211e-16,
            3.2831773458454161, 9.99999999999999822, 1.12829414671605333e-17, 1.2026194599794709e-17,
            2.50706276000769697e-15, 2.24624122987970677e-15, 0.370764847417013987, 0.278456024942955133,
            0.523838487672241171, 0.388620152510322781, 0.298156764974678579), "CEC06", ng=5)
def _g19():
    def f(X):
        x, y = X[:, :10], X[:, 10:]
        return np.einsum("ni,ij,nj->n", y, _G19_C, y) + 2.0 * (y**3 @ _G19_D) - x @ _G19_B

    def g(X):
        x, y = X[:, :10], X[:, 10:]
        return -2.0 * y @ _G19_C - 3.0 * _G19_D * y**2 - _G19_E + x @ _G19_A
    return f, g


@_register("g21", "g", [(0, 1000), (0, 40), (0, 40), (100, 300), (6.3, 6.7), (5.9, 6.4), (4.5, 6.25)],
           193.724510070035,
           (193.724510070034967, 5.56944131553368433e-27, 17.3191887294084914, 100.047897801386839,
            6.68445185362377892, 5.99168428444264833, 6.21451648886070451), "CEC06", ng=1, nh=5)
def _g21():
    def f(X):
        return X[:, 0].copy()

    def g(X):
        x1, x2, x3 = X[:, 0], X[:, 1], X[:, 2]
        return (-x1 + 35 * x2**0.6 + 35 * x3**0.6)[:, None]

    def h(X):
        x1, x2, x3, x4, x5, x6, x7 = _cols(X)
        return _stack(-300 * x3 + 7500 * x5 - 7500 * x6 - 25 * x4 * x5 + 25 * x4 * x6 + x3 * x4,
                      100 * x2 + 155.365 * x4 + 2500 * x7 - x2 * x4 - 25 * x4 * x7 - 15536.5,
                      -x5 + np.log(-x4 + 900), -x6 + np.log(x4 + 300), -x7 + np.log(-2 * x4 + 700))
    return f, g, h


@_register("g22", "g", [(0, 20000)] + [(0, 1e6)] * 3 + [(0, 4e7)] * 3 + [(100, 299.99), (100, 399.99),
                                                                        (100.01, 300), (100, 400), (100, 600)]
           + [(0, 500)] * 3 + [(0.01, 300), (0.01, 400)] + [(-4.7, 6.25)] * 5,
           # The published best-known value; feasible points slightly below it exist, which the
           # one-sided success rule of the benchmark allows.
           236.430975504001,
           (236.430975504001, 135.82847151732, 204.818152544824, 6446.54654059436, 3007540.83940215,
            4074188.65771341, 32918270.5028952, 130.075408394314, 170.817294970528, 299.924591605478,
            399.258113423595, 330.817294971982, 184.51831230897, 248.64670239647, 127.658546694545,
            269.182627528746, 160.000016724092, 5.29788288102996, 5.13529735903945, 5.59531526444068,
            5.43444479314453, 5.07517453535834), "CEC06", ng=1, nh=19)
def _g22():
    def f(X):
        return X[:, 0].copy()

    def g(X):
        return (-X[:, 0] + X[:, 1] ** 0.6 + X[:, 2] ** 0.6 + X[:, 3] ** 0.6)[:, None]

    def h(X):
        x = [None] + _cols(X)
        return _stack(x[5] - 100000 * x[8] + 1e7, x[6] + 100000 * x[8] - 100000 * x[9],
                      x[7] + 100000 * x[9] - 5e7, x[5] + 100000 * x[10] - 3.3e7,
                      x[6] + 100000 * x[11] - 4.4e7, x[7] + 100000 * x[12] - 6.6e7,
                      x[5] - 120 * x[2] * x[13], x[6] - 80 * x[3] * x[14], x[7] - 40 * x[4] * x[15],
                      x[8] - x[11] + x[16], x[9] - x[12] + x[17],
                      -x[18] + np.log(x[10] - 100), -x[19] + np.log(-x[8] + 300), -x[20] + np.log(x[16]),
                      -x[21] + np.log(-x[9] + 400), -x[22] + np.log(x[17]),
                      -x[8] - x[10] + x[13] * x[18] - x[13] * x[19] + 400,
                      x[8] - x[9] - x[11] + x[14] * x[20] - x[14] * x[21] + 400,
                      x[9] - x[12] - 4.60517 * x[15] + x[15] * x[22] + 100)
    return f, g, h


@_register("g23", "g", [(0, 300), (0, 300), (0, 100), (0, 200), (0, 100), (0, 300), (0, 100), (0, 200),
                        (0.01, 0.03)], -400.055099999999584,
           (0.00510000000000259465, 99.9947000000000514, 9.01920162996045897e-18, 99.9999000000000535,
            0.000100000000027086086, 2.75700683389584542e-14, 99.9999999999999574, 200.0, 0.0100000100000100008),
           "CEC06", ng=2, nh=4)
def _g23():
    def f(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9 = _cols(X)
        return -9 * x5 - 15 * x8 + 6 * x1 + 16 * x2 + 10 * (x6 + x7)

    def g(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9 = _cols(X)
        return _stack(x9 * x3 + 0.02 * x6 - 0.025 * x5, x9 * x4 + 0.02 * x7 - 0.015 * x8)

    def h(X):
        x1, x2, x3, x4, x5, x6, x7, x8, x9 = _cols(X)
        return _stack(x1 + x2 - x3 - x4, 0.03 * x1 + 0.01 * x2 - x9 * (x3 + x4), x3 + x6 - x5, x4 + x7 - x8)
    return f, g, h


@_register("g24", "g", [(0, 3), (0, 4)], -5.50801327159536, (2.32952019747762, 3.17849307411774),
           "CEC06", ng=2)
def _g24():
    def f(X):
        return -X[:, 0] - X[:, 1]

    def g(X):
        x1, x2 = _cols(X)
        return _stack(-2 * x1**4 + 8 * x1**3 - 8 * x1**2 + x2 - 2,
                      -4 * x1**4 + 32 * x1**3 - 88 * x1**2 + 96 * x1 + x2 - 36)
    return f, g
