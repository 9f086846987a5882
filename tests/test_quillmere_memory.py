"""Reuse of large array blocks during a run: only blocks from the build's threshold up are kept, the
handler is scoped to the run, a caller's own handler is left alone, nothing stays cached after a run,
and no block is ever handed out while an array still uses it.

The build options are read from the variables that configure the build (QUILLMERE_BLOCK_REUSE,
QUILLMERE_BLOCK_REUSE_MIN_KIB), with the build's defaults when unset."""
from __future__ import annotations

import contextlib
import ctypes
import io
import os
import subprocess
import sys
import sysconfig
import threading
import types

import numpy as np
import pytest

import quillmere as qm

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # NumPy 1.x
    from numpy.core.multiarray import get_handler_name

REUSE = os.environ.get("QUILLMERE_BLOCK_REUSE", "ON").upper() not in ("OFF", "0", "FALSE", "NO")
THRESHOLD = int(os.environ.get("QUILLMERE_BLOCK_REUSE_MIN_KIB", "16384")) * 1024
DEFAULT = get_handler_name()
DURING = "quillmere_block_reuse" if REUSE else DEFAULT


def run(aim, maxgen=4, nind=200, nvar=8, subpop=1):
    field = np.array([[-3.0] * nvar, [3.0] * nvar])
    with contextlib.redirect_stdout(io.StringIO()):
        return qm.quillmere(aim, "aimfuc", None, None, [field], "R", 1, maxgen, nind, subpop, 0.5, "sus", "xovud",
                            0.9, 1.0 / nvar, False, 0)


def sphere(Chrom, LegV):
    return np.sum(Chrom ** 2, axis=1, keepdims=True), LegV


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


@pytest.fixture(scope="module")
def in_use():
    """Bytes the C library has handed out and not got back, where its statistics see NumPy's blocks."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        pytest.skip("the C library has no mallinfo2")
    mallinfo2.restype = _Mallinfo2

    def bytes_in_use():
        m = mallinfo2()
        return m.uordblks + m.hblkhd

    before = bytes_in_use()
    probe = np.ones(2 * THRESHOLD, np.uint8)
    if bytes_in_use() - before < probe.nbytes:
        pytest.skip("the C library's statistics do not see NumPy's blocks (another allocator is in front)")
    del probe
    return bytes_in_use


class Keeper:
    """Objective that keeps every array it is given, with copies, and makes big temporaries of its own."""

    def __init__(self, inner=None):
        self.kept = []
        self.handlers = []
        self.inner = inner

    def aimfuc(self, Chrom, LegV):
        self.handlers.append(get_handler_name())
        scratch = np.empty(THRESHOLD // 8 + 1)  # freed at the end of the call: a cache candidate
        scratch.fill(1.5)
        f = np.sum(Chrom ** 2, axis=1, keepdims=True) + scratch[:1] - 1.5
        big = np.full(THRESHOLD // 8 + 1, float(len(self.handlers)))  # lives on, same size as scratch
        self.kept += [(Chrom, Chrom.copy()), (LegV, LegV.copy()), (f, f.copy()), (big, big.copy())]
        if self.inner is not None:
            self.inner()
        return f, LegV


def assert_intact(keeper):
    assert keeper.kept
    for live, copy in keeper.kept:
        np.testing.assert_array_equal(live, copy)


@pytest.mark.parametrize("size", [THRESHOLD // 16, THRESHOLD - 4096, THRESHOLD, THRESHOLD * 3 // 2])
def test_blocks_are_kept_from_the_threshold_up(in_use, size):
    seen = {}

    def aimfuc(Chrom, LegV):
        if not seen:
            a = np.empty(size, np.uint8)
            a.fill(7)
            address, held = a.ctypes.data, in_use()
            del a
            seen["released"] = held - in_use()
            b = np.empty(size, np.uint8)
            seen["same block"] = b.ctypes.data == address and bool((b == 7).all())
        return sphere(Chrom, LegV)

    run(types.SimpleNamespace(aimfuc=aimfuc))
    kept = REUSE and size >= THRESHOLD
    assert (seen["released"] < size // 2) == kept  # a kept block stays with the template, not the C library
    if kept:
        assert seen["same block"]


@pytest.mark.parametrize("fails", [False, True], ids=["returns", "raises"])
def test_nothing_is_kept_after_the_run(in_use, fails):
    calls = []

    def aimfuc(Chrom, LegV):
        calls.append(None)
        for extra in range(3):  # three sizes, so that none is taken again from the cache
            np.ones(THRESHOLD + 4096 * extra, np.uint8)
        if fails and len(calls) == 3:
            raise ZeroDivisionError("objective failed")
        return sphere(Chrom, LegV)

    before = in_use()
    with pytest.raises(ZeroDivisionError) if fails else contextlib.nullcontext():
        run(types.SimpleNamespace(aimfuc=aimfuc), maxgen=5)
    assert in_use() - before < THRESHOLD
    assert get_handler_name() == DEFAULT


def test_blocks_are_reused_only_after_release_and_the_handler_is_scoped():
    keeper = Keeper()
    pop_trace, var_trace, _ = run(keeper, maxgen=8)
    assert get_handler_name() == DEFAULT
    assert set(keeper.handlers) == {DURING}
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
            inner_results.append(run(types.SimpleNamespace(aimfuc=sphere), maxgen=3, nind=150))
            # the enclosing run's handler is still in force after the inner run ends
            assert get_handler_name() == DURING

    outer = Keeper(inner)
    errors = []

    def worker():
        try:
            k = Keeper()
            run(k, maxgen=5, nind=180, subpop=2)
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


USER_HANDLER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

static size_t allocations;
static void *h_malloc(void *c, size_t n) { (void)c; ++allocations; return malloc(n ? n : 1); }
static void *h_calloc(void *c, size_t n, size_t s) { (void)c; ++allocations; return calloc(n ? n : 1, s ? s : 1); }
static void *h_realloc(void *c, void *p, size_t n) { (void)c; return realloc(p, n ? n : 1); }
static void h_free(void *c, void *p, size_t n) { (void)c; (void)n; free(p); }
static PyDataMem_Handler handler = {"caller_counting", 1, {NULL, h_malloc, h_calloc, h_realloc, h_free}};

static PyObject *install(PyObject *m, PyObject *a) {
    (void)m; (void)a;
    PyObject *capsule = PyCapsule_New(&handler, "mem_handler", NULL);
    if (capsule == NULL) return NULL;
    PyObject *previous = PyDataMem_SetHandler(capsule);
    Py_DECREF(capsule);
    return previous;
}
static PyObject *restore(PyObject *m, PyObject *previous) {
    (void)m;
    PyObject *ours = PyDataMem_SetHandler(previous);
    if (ours == NULL) return NULL;
    Py_DECREF(ours);
    Py_RETURN_NONE;
}
static PyObject *count(PyObject *m, PyObject *a) { (void)m; (void)a; return PyLong_FromSize_t(allocations); }

static PyMethodDef methods[] = {{"install", install, METH_NOARGS, NULL}, {"restore", restore, METH_O, NULL},
                                {"count", count, METH_NOARGS, NULL}, {NULL, NULL, 0, NULL}};
static struct PyModuleDef def = {PyModuleDef_HEAD_INIT, "caller_handler", NULL, -1, methods};
PyMODINIT_FUNC PyInit_caller_handler(void) {
    if (_import_array() < 0) return NULL;  /* the interface of NumPy 1.x and 2.x alike */
    return PyModule_Create(&def);
}
"""


@pytest.fixture(scope="module")
def caller_handler(tmp_path_factory):
    """A NumPy memory handler of the caller's own, which counts its allocations (built with the C compiler)."""
    d = tmp_path_factory.mktemp("caller_handler")
    src = d / "caller_handler.c"
    src.write_text(USER_HANDLER)
    target = d / ("caller_handler" + sysconfig.get_config_var("EXT_SUFFIX"))
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    cmd = [os.environ.get("CC", "cc"), "-shared", "-fPIC", "-O1", "-I" + sysconfig.get_paths()["include"],
           "-I" + np.get_include(), str(src), "-o", str(target)]
    try:
        subprocess.run(cmd, check=True, capture_output=True, env=env, timeout=120)
    except (OSError, subprocess.SubprocessError) as exc:
        pytest.skip(f"no C compiler for the handler: {exc}")
    sys.path.insert(0, str(d))
    try:
        import caller_handler
    finally:
        sys.path.remove(str(d))
    return caller_handler


def test_a_handler_of_the_caller_is_left_in_place(caller_handler):
    seen = []

    def aimfuc(Chrom, LegV):
        np.ones(THRESHOLD, np.uint8)
        seen.append((get_handler_name(), caller_handler.count()))
        return sphere(Chrom, LegV)

    previous = caller_handler.install()
    try:
        start = caller_handler.count()
        run(types.SimpleNamespace(aimfuc=aimfuc))
        assert get_handler_name() == "caller_counting"
    finally:
        caller_handler.restore(previous)
    assert get_handler_name() == DEFAULT
    assert {name for name, _ in seen} == {"caller_counting"}
    # the template's and the objective's arrays went through the caller's handler
    assert seen[0][1] > start and seen[-1][1] > seen[0][1]
