"""Four threads calling the operators with generators of their own, against the same calls in one thread.

    python bench/threads.py            # writes bench/results/threads.md
    python bench/threads.py --quick    # fewer repeats, writes nothing

Kernels on large inputs let go of the interpreter lock, so threads with their own `rng` should run
side by side. For each operation the same 4 x k calls are made once by one thread and once by four
threads (k each, started together), interleaved round-robin; the speed-up is the median serial time
over the median threaded time. The threads' results are checked against the serial ones first.
Needs at least four allowed cores; below the release threshold no speed-up is expected.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import common  # noqa: E402  (before NumPy)

common.prepare_process(pin=False)

import numpy as np  # noqa: E402

import morvex as ga  # noqa: E402

THREADS = 4


def operations(rows: int, nvar: int):
    field = np.array([[-5.0] * nvar, [5.0] * nvar])
    X = ga.crtrp(rows, field, rng=np.random.default_rng(0))
    obj = np.sum(X * X, axis=1, keepdims=True)
    fit = ga.ranking(obj)
    return {
        "crtrp": lambda rng: ga.crtrp(rows, field, rng=rng),
        "recombin xovud": lambda rng: ga.recombin("xovud", X, 0.9, rng=rng),
        "recombin recsbx": lambda rng: ga.recombin("recsbx", X, 0.9, rng=rng),
        "mutbga": lambda rng: ga.mutbga(X, field, rng=rng),
        "mutgau": lambda rng: ga.mutgau(X, field, rng=rng),
        "ranking": lambda rng: ga.ranking(obj),
        "selecting sus": lambda rng: ga.selecting("sus", X, fit, 1.0, 1, obj, rng=rng)[0],
    }


def calls(op, rng, k, keep):
    if keep:
        return [op(rng) for _ in range(k)]
    for _ in range(k):  # as in a run, each result is dropped before the next call
        op(rng)
    return None


def serial(op, k, keep=False):
    rngs = [np.random.default_rng(i) for i in range(THREADS)]
    t0 = time.perf_counter_ns()
    out = [calls(op, rngs[i], k, keep) for i in range(THREADS)]
    return time.perf_counter_ns() - t0, out


def threaded(op, k, keep=False):
    rngs = [np.random.default_rng(i) for i in range(THREADS)]
    out = [None] * THREADS
    barrier = threading.Barrier(THREADS + 1)

    def work(i):
        barrier.wait()
        out[i] = calls(op, rngs[i], k, keep)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter_ns()
    for t in threads:
        t.join()
    return time.perf_counter_ns() - t0, out


def same(a, b):
    return all(np.array_equal(x, y) for xs, ys in zip(a, b) for x, y in zip(xs, ys))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="fewer repeats and one size; writes nothing")
    ap.add_argument("--output", default=None, help="results file (default bench/results/threads.md)")
    args = ap.parse_args()
    repeats = 3 if args.quick else 9
    sizes = [(10_000, 30)] if args.quick else [(100, 30), (1_000, 30), (10_000, 30), (100_000, 30)]
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    sink: list[str] = []
    common.emit(common.environment_header(
        "morvex operators in four threads with their own generators",
        extra={"allowed cores": str(cores), "release threshold (elements)": str(ga._kernels.release_threshold()),
               "method": f"4 x k calls, one thread vs four threads, {repeats} interleaved repeats, medians"}), sink)
    if cores < THREADS:
        common.emit(f"n/a: {cores} allowed cores, fewer than {THREADS} threads", sink)
        return 0
    rows_out = []
    for rows, nvar in sizes:
        for name, op in operations(rows, nvar).items():
            k = max(4, int(4e6 // (rows * nvar)))
            _, want = serial(op, k, keep=True)
            _, got = threaded(op, k, keep=True)
            if not same(want, got):
                raise SystemExit(f"{name} at {rows} x {nvar}: threads gave other results than one thread")
            s, t = [], []
            for _ in range(repeats):
                s.append(serial(op, k)[0])
                t.append(threaded(op, k)[0])
            ms, mt = statistics.median(s), statistics.median(t)
            rows_out.append([f"{rows} x {nvar}", name, k, common.fmt_time(ms / (THREADS * k)),
                             common.fmt_time(mt / (THREADS * k)), f"{ms / mt:.2f}x"])
    common.emit(common.markdown_table(
        ["population", "operation", "calls per thread", "one thread, per call", "four threads, per call",
         "speed-up"], rows_out), sink)
    if not args.quick:
        out = pathlib.Path(args.output or pathlib.Path(__file__).resolve().parent / "results" / "threads.md")
        out.write_text("".join(sink))
    return 0


if __name__ == "__main__":
    sys.exit(main())
