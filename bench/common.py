"""Shared helpers of the benchmarks: process set-up, environment header, interleaved timing, tables.

Import this module before NumPy: `prepare_process()` pins BLAS/OpenMP to one thread, which only
works while NumPy is not loaded yet.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable, Iterable, Sequence


def prepare_process(pin: bool = True) -> int | None:
    """One BLAS/OpenMP thread and, where allowed, one core (the idlest one). Returns the core or None."""
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ[var] = "1"
    if not pin or not hasattr(os, "sched_setaffinity"):
        return None
    try:
        allowed = sorted(os.sched_getaffinity(0))
        core = _idlest_core(allowed)
        os.sched_setaffinity(0, {core})
        return core
    except OSError:
        return None


def _cpu_idle() -> dict[int, tuple[int, int]]:
    out = {}
    with open("/proc/stat") as fh:
        for line in fh:
            if line.startswith("cpu") and line[3].isdigit():
                name, *vals = line.split()
                ticks = [int(v) for v in vals]
                out[int(name[3:])] = (ticks[3] + ticks[4], sum(ticks))
    return out


def _idlest_core(allowed: Sequence[int]) -> int:
    try:
        a = _cpu_idle()
        time.sleep(0.2)
        b = _cpu_idle()
    except (OSError, ValueError, IndexError):
        return allowed[-1]

    def idle_share(c: int) -> float:
        if c not in a or c not in b:
            return 0.0
        di, dt = b[c][0] - a[c][0], b[c][1] - a[c][1]
        return di / dt if dt > 0 else 1.0

    return max(allowed, key=idle_share)


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def module_version(name: str) -> str:
    """Version of an importable module, or 'n/a (not installed)'."""
    try:
        mod = importlib.import_module(name)
    except Exception:  # a broken peer must not stop the run
        return "n/a (not installed)"
    return str(getattr(mod, "__version__", "installed (no version)"))


def git_revision(path: str) -> str:
    try:
        out = subprocess.run(["git", "-C", path, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, timeout=5)
        return out.stdout.strip() or "unknown"
    except (OSError, subprocess.SubprocessError):
        return "unknown"


def environment_header(title: str, peers: Iterable[str] = (), extra: dict[str, str] | None = None,
                       core: int | None = None) -> str:
    """Markdown header: versions, machine, load and date, for the top of every table."""
    import numpy

    lines = [f"# {title}", ""]
    rows = [
        ("date (UTC)", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S")),
        ("Python", platform.python_version()),
        ("NumPy", numpy.__version__),
    ]
    rows += [(p, module_version(p)) for p in peers]
    rows += [
        ("CPU", _cpu_model()),
        ("cores", f"{os.cpu_count()} (timed on core {core})" if core is not None else str(os.cpu_count())),
        ("load average", " ".join(f"{x:.2f}" for x in os.getloadavg())),
        ("platform", platform.platform()),
    ]
    rows += list((extra or {}).items())
    lines += [f"- {k}: {v}" for k, v in rows]
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------- timing


@dataclass
class Timing:
    median_ns: float
    min_ns: float
    per_block: int  # operations per timed block


def _block(run: Callable[[int], object], n: int) -> int:
    gc.collect()
    t0 = time.perf_counter_ns()
    run(n)
    return time.perf_counter_ns() - t0


def calibrate(run: Callable[[int], object], target_ns: float, cap: int = 1 << 22) -> int:
    """Operations per block so that one block lasts about target_ns (at least one operation)."""
    n = 1
    while True:
        t = _block(run, n)
        if t >= target_ns or n >= cap:
            return n
        # Aim straight for the target, but grow at most 16x per step.
        n = min(cap, max(n * 2, min(n * 16, int(n * target_ns / max(t, 1) * 1.2))))


def interleaved(contenders: dict[str, Callable[[int], object]], repeats: int,
                target_ns: float) -> dict[str, Timing]:
    """Time every contender round-robin (A B C A B C ...), `repeats` blocks each, after one warm-up.

    A contender is `run(n)`, which performs the operation n times. Returns per-operation median and
    minimum over the blocks; ratios should be taken between medians of one call of this function.
    """
    sizes = {name: calibrate(run, target_ns) for name, run in contenders.items()}
    for name, run in contenders.items():  # warm-up
        _block(run, sizes[name])
    samples: dict[str, list[float]] = {name: [] for name in contenders}
    for _ in range(repeats):
        for name, run in contenders.items():
            samples[name].append(_block(run, sizes[name]) / sizes[name])
    return {name: Timing(statistics.median(s), min(s), sizes[name]) for name, s in samples.items()}


# --------------------------------------------------------------------------- output


def markdown_table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> str:
    rows = [[str(c) for c in r] for r in rows]
    widths = [len(h) for h in headers]
    for r in rows:
        widths = [max(w, len(c)) for w, c in zip(widths, r)]
    fmt = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"  # noqa: E731
    out = [fmt(list(headers)), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [fmt(r) for r in rows]
    return "\n".join(out) + "\n"


def fmt_time(ns: float | None) -> str:
    if ns is None:
        return "n/a"
    if ns < 1e3:
        return f"{ns:.0f} ns"
    if ns < 1e6:
        return f"{ns / 1e3:.2f} µs"
    return f"{ns / 1e6:.2f} ms"


def emit(text: str, sink: list[str] | None = None) -> None:
    """Print to stdout at once (long runs show progress) and keep a copy for the results file."""
    sys.stdout.write(text)
    if not text.endswith("\n"):
        sys.stdout.write("\n")
    sys.stdout.flush()
    if sink is not None:
        sink.append(text if text.endswith("\n") else text + "\n")


def int_list(text: str, what: str) -> list[int]:
    """A command-line list of integers, ``0,1,2`` or ranges ``0-4``, for argparse's ``type=``."""
    try:
        out: list[int] = []
        for part in text.split(","):
            if "-" in part.strip()[1:]:
                a, b = part.split("-", 1)
                out += range(int(a), int(b) + 1)
            else:
                out.append(int(part))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{what} must be integers like 0,1,2 or 0-4, got {text!r}") from None
    return out


def name_list(text: str, valid: Iterable[str], what: str) -> list[str]:
    """A command-line list of names, each one of `valid`, for argparse's ``type=``."""
    valid = list(valid)
    names = [n.strip() for n in text.split(",") if n.strip()]
    unknown = [n for n in names if n not in valid]
    if unknown or not names:
        raise argparse.ArgumentTypeError(f"{what}: unknown {unknown or text!r}; valid: {', '.join(valid)}")
    return names
