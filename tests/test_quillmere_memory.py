"""Reuse of large array blocks during a run: the handler is scoped to the run, and no block is ever
handed out while an array still uses it."""
from __future__ import annotations

import contextlib
import io
import threading
import types

import numpy as np
import pytest

import quillmere as qm

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # NumPy 1.x
    from numpy.core.multiarray import get_handler_name

DEFAULT = get_handler_name()
NIND, NVAR = 2000, 20  # population-sized arrays of 160 kB to 640 kB: inside and outside the cached range


def run(aim, maxgen=6, nind=NIND, nvar=NVAR, subpop=1):
    field = np.array([[-3.0] * nvar, [3.0] * nvar])
    with contextlib.redirect_stdout(io.StringIO()):
        return qm.quillmere(aim, "aimfuc", None, None, [field], "R", 1, maxgen, nind, subpop, 0.5, "sus", "xovud",
                            0.9, 1.0 / nvar, False, 0)


class Keeper:
    """Objective that keeps every array it is given, and big temporaries of its own, with copies."""

    def __init__(self, inner=None):
        self.kept = []
        self.handlers = []
        self.inner = inner

    def aimfuc(self, Chrom, LegV):
        self.handlers.append(get_handler_name())
        scratch = np.empty((Chrom.shape[0], 4 * Chrom.shape[1]))  # freed right away: a cache candidate
        scratch.fill(1.5)
        f = np.sum(Chrom ** 2, axis=1, keepdims=True) + scratch[:, :1] - 1.5
        self.kept += [(Chrom, Chrom.copy()), (LegV, LegV.copy()), (f, f.copy())]
        if self.inner is not None:
            self.inner()
        return f, LegV


def assert_intact(keeper):
    assert keeper.kept
    for live, copy in keeper.kept:
        np.testing.assert_array_equal(live, copy)


def test_blocks_are_reused_only_after_release_and_the_handler_is_scoped():
    keeper = Keeper()
    pop_trace, var_trace, _ = run(keeper, maxgen=8)
    assert get_handler_name() == DEFAULT
    assert set(keeper.handlers) == {"quillmere_block_reuse"}
    assert_intact(keeper)
    # the returned traces and the arrays made during the run stay usable once the cache is gone
    recorded = ~np.isnan(pop_trace[:, 1])
    np.testing.assert_allclose(pop_trace[recorded, 1], np.sum(var_trace[recorded] ** 2, axis=1), rtol=1e-12)
    del keeper
    assert get_handler_name() == DEFAULT


def test_failing_run_restores_the_handler_and_keeps_its_error():
    class Boom(Keeper):
        def aimfuc(self, Chrom, LegV):
            out = super().aimfuc(Chrom, LegV)
            if len(self.handlers) == 3:
                raise ZeroDivisionError("objective failed")
            return out

    boom = Boom()
    with pytest.raises(ZeroDivisionError, match="objective failed"):
        run(boom)
    assert get_handler_name() == DEFAULT
    assert_intact(boom)


def test_nested_and_concurrent_runs():
    inner_results = []

    def inner():
        if len(inner_results) < 2:
            inner_results.append(run(types.SimpleNamespace(aimfuc=lambda C, L: (np.sum(C ** 2, axis=1)[:, None], L)),
                                     maxgen=3, nind=1500))
            # the enclosing run's handler is still in force after the inner run ends
            assert get_handler_name() == "quillmere_block_reuse"

    outer = Keeper(inner)
    errors = []

    def worker():
        try:
            k = Keeper()
            run(k, maxgen=5, nind=1800, subpop=2)
            assert get_handler_name() == DEFAULT
            assert_intact(k)
        except BaseException as exc:  # reported in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=worker) for _ in range(3)]
    for t in threads:
        t.start()
    run(outer)
    for t in threads:
        t.join()
    assert not errors, errors
    assert get_handler_name() == DEFAULT
    assert len(inner_results) == 2
    assert_intact(outer)
