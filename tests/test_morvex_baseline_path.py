"""The kernels built for AVX2 and for the baseline instruction set give the same results to the bit.

MORVEX_FORCE_BASELINE=1 makes a fresh interpreter take the baseline builds; each case runs there and
here under the same seed.
"""

import os
import subprocess
import sys

import numpy as np
import pytest

import morvex as ga


def _has_avx2():
    try:
        with open("/proc/cpuinfo") as f:
            return " avx2" in f.read()
    except OSError:
        return False


def _population(rows, nvar, integer, seed):
    X = np.random.default_rng(seed).uniform(-50.0, 50.0, size=(rows, nvar))
    return np.round(X).astype(np.int64) if integer else X


# (function, arguments). Creation: partial steps, two chunks, the overflowing range, fixed columns, and
# for crtip both forms of the multiply-shift with columns that redraw a third and a half of their
# genes. Recombination: every operator, rows that end on a whole vector or not, below and above the
# masked-row limit, integer rows. Mutation: batches of genes with gaps and without, partial batches at
# the end of a small population. Selection: row copies of 2 to 40 words.
CASES = [
    ("crtrp", (1, [[0.0], [1.0]])),
    ("crtrp", (7, [[-3.0 + j for j in range(13)], [-1.5 + 2 * j for j in range(13)]])),
    ("crtrp", (41, [[0.0] * 13, [1.0] * 13])),
    ("crtrp", (9, [[-1.7e308, 0.0, 3.0, -1e-300, 1.0], [1.7e308, 1.0, 3.0, 0.0, 1.0 + 2 ** -52]])),
    ("crtrp", (300, [[-5.0] * 100, [5.0] * 100])),
    ("crtip", (7, [[-3.0 + j for j in range(13)], [-1.0 + 3 * j for j in range(13)]])),
    ("crtip", (41, [[0.0] * 13, [2.0 ** 32 - 2] * 13])),
    ("crtip", (333, [[0.0, -5.0, 7.0], [2.0 ** 32 - 1, 5.0, 7.0]])),
    ("crtip", (200, [[-(2.0 ** 63), -(2.0 ** 62), -4.0], [2.0 ** 64 * 2 / 3 - 2.0 ** 63, 2.0 ** 62, 4.0]])),
] + [
    ("recombin", (name, ("pop", rows, nvar, integer), 0.7, 1))
    for name in ["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin", "recsbx", "recblx"]
    for rows, nvar, integer in [(21, 3, False), (40, 30, False), (10, 257, False), (30, 70, True)]
] + [
    (name, (("pop", rows, nvar, name == "mutint"), [[-50.0] * nvar, [50.0] * nvar], pm))
    for name in ["mutbga", "mutgau", "mutint"]
    for rows, nvar, pm in [(3, 2, 0.5), (50, 7, 0.1), (100, 30, 1.0), (400, 10, 0.9)]
] + [
    ("selecting", ("tour", ("pop", 64, nvar, False), np.ones((64, 1)), 1.5, 1)) for nvar in [2, 3, 5, 16, 31, 33, 40]
]


def _run(cases):
    out = []
    for i, (name, args) in enumerate(cases):
        args = [_population(*a[1:], seed=i) if isinstance(a, tuple) and a and a[0] == "pop" else a for a in args]
        ga.seed(99)
        res = getattr(ga, name)(*args)
        out.append(res[0] if isinstance(res, tuple) else res)
    return out


@pytest.mark.skipif(not _has_avx2() or os.environ.get("MORVEX_FORCE_BASELINE", "0") not in ("", "0"),
                    reason="no AVX2 build here to compare with the baseline")
def test_baseline_builds_give_the_same_results(tmp_path):
    path = tmp_path / "baseline.npz"
    code = ("import sys, numpy as np\n"
            f"sys.path.insert(0, {os.path.dirname(__file__)!r})\n"
            "import test_morvex_baseline_path as t\n"
            "np.savez(sys.argv[1], *t._run(t.CASES))\n")
    env = dict(os.environ, MORVEX_FORCE_BASELINE="1")
    res = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    here = _run(CASES)
    with np.load(path) as base:
        for i, (name, args) in enumerate(CASES):
            np.testing.assert_array_equal(here[i], base[f"arr_{i}"], err_msg=f"case {i}: {name} {args[0]}")
