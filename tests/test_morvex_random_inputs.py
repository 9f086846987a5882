"""morvex: reproducibility under seed/set_rng, and input handling (layouts, lists, dtypes, no writes)."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import morvex as ga

FD = np.array([[-5.0, 0.0, 10.0, -1.0], [5.0, 1.0, 20.0, -1.0]])


def one_generation():
    """Every random operator once, the way the template chains them."""
    out = [ga.crtrp(12, FD), ga.crtip(12, FD)]
    Chrom = out[0]
    for name in ["xovsp", "xovdp", "xovud", "xovsh", "recdis", "recint", "reclin", "recsbx", "recblx"]:
        out.append(ga.recombin(name, Chrom, 0.7, 2))
    out += [ga.mutbga(Chrom, FD), ga.mutgau(Chrom, FD, 0.5), ga.mutint(out[1], FD, 0.5)]
    ObjV = (Chrom ** 2).sum(axis=1, keepdims=True)
    FitnV = ga.ranking(ObjV, None, None, 2)
    for name in ["rws", "sus", "tour", "etour"]:
        out += list(ga.selecting(name, Chrom, FitnV, 0.5, 2, ObjV, None)[:2])
    return out


def assert_same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)


def test_same_seed_same_results_and_other_seeds_differ():
    ga.seed(99)
    first = one_generation()
    ga.seed(99)
    again = one_generation()
    ga.seed(100)
    other = one_generation()
    assert_same(first, again)
    # every random operator depends on the seed (selection outputs may coincide by chance)
    assert all(not np.array_equal(x, y) for x, y in zip(first[:14], other[:14]))


def test_same_seed_same_results_in_a_new_process():
    code = ("import morvex as ga, numpy as np; ga.seed(2024); "
            "C = ga.crtrp(6, [[0, -1], [1, 1]]); "
            "print(repr(ga.recombin('xovud', ga.mutgau(C, [[0, -1], [1, 1]], 0.5), 1.0).tolist()))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    ga.seed(2024)
    C = ga.crtrp(6, [[0, -1], [1, 1]])
    here = ga.recombin("xovud", ga.mutgau(C, [[0, -1], [1, 1]], 0.5), 1.0)
    assert out.stdout.strip() == repr(here.tolist())


def test_set_rng_uses_the_callers_generator():
    rng = np.random.default_rng(5)
    ga.set_rng(rng)
    assert ga.get_rng() is rng
    state = rng.bit_generator.state
    first = one_generation()
    assert rng.bit_generator.state != state  # the operators drew from it
    ga.set_rng(np.random.default_rng(5))
    assert_same(first, one_generation())


@pytest.mark.parametrize("call", [
    lambda: ga.crtrp(50, FD),
    lambda: ga.mutgau(CHROM, FD, 0.5),
    lambda: ga.recombin("xovud", CHROM, 1.0),
    lambda: ga.selecting("sus", CHROM, FITNV, 1.0),
], ids=["crtrp", "mutgau", "recombin", "selecting"])
def test_operators_draw_under_the_bit_generators_lock(call):
    # a caller holding the lock (another user of the same generator) holds the operators back
    ga.set_rng(np.random.default_rng(1))
    lock = ga.get_rng().bit_generator.lock
    done = threading.Event()
    worker = threading.Thread(target=lambda: (call(), done.set()))
    with lock:
        worker.start()
        assert not done.wait(0.2)
    worker.join(10)
    assert done.is_set()


def test_draws_while_another_thread_draws_from_the_generator_lose_nothing():
    # NumPy fills large arrays holding the lock with the interpreter lock released; an operator that
    # drew without the lock meanwhile would lose draws, and the generator would end elsewhere than
    # every one of its draws, in any order, takes it (each call keys itself with four draws)
    ga.set_rng(np.random.default_rng(11))
    rng = ga.get_rng()
    fills, size, calls = 40, 200_000, 400
    started = threading.Event()

    def fill():
        started.set()
        for _ in range(fills):
            rng.random(size)

    worker = threading.Thread(target=fill)
    worker.start()
    started.wait(10)
    for _ in range(calls):
        ga.recombin("xovud", CHROM, 1.0)
    worker.join(60)
    expected = np.random.PCG64(np.random.SeedSequence(11)).advance(fills * size + 4 * calls)
    assert rng.bit_generator.state == expected.state


def test_concurrent_calls_from_threads_stay_correct():
    # one shared generator, several threads: every result must still be a valid one
    ga.set_rng(np.random.default_rng(2))
    X = np.random.default_rng(3).uniform(-5, 5, size=(64, 70))
    fd = np.array([[-5.0] * 70, [5.0] * 70])
    errors = []

    def work():
        try:
            for _ in range(60):
                Y = ga.recombin("xovud", X, 1.0, 4)
                np.testing.assert_array_equal(np.where(Y[0::2] == X[0::2], X[1::2], X[0::2]), Y[1::2])
                Z = ga.mutgau(Y, fd, 0.5)
                assert ((Z >= fd[0]) & (Z <= fd[1])).all()
                F = ga.ranking(Z[:, :1], None, None, 4)
                S = ga.selecting("sus", Z, F, 0.5, 4)[0]
                assert S.shape == (32, 70) and np.isin(S[:, 0], Z[:, 0]).all()
        except Exception as exc:  # reported in the main thread
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors[0]


def test_set_rng_rejects_other_objects():
    with pytest.raises(TypeError, match="rng"):
        ga.set_rng(np.random.RandomState(1))
    with pytest.raises(TypeError):
        ga.seed("abc")


# ---------------------------------------------------------------- input layouts


def layouts(X):
    """The same values as a strided view, negative strides, a Fortran-ordered, a read-only,
    an unaligned and a byte-swapped array, and a nested list."""
    big = np.zeros((X.shape[0] * 2, X.shape[1] * 3), dtype=X.dtype)
    big[::2, 1::3] = X
    readonly = X.copy()
    readonly.flags.writeable = False
    raw = bytearray(X.nbytes + 1)
    unaligned = np.frombuffer(raw, dtype=X.dtype, count=X.size, offset=1).reshape(X.shape)
    unaligned[...] = X
    return {"strided": big[::2, 1::3], "negative strides": X[::-1, ::-1].copy()[::-1, ::-1],
            "fortran": np.asfortranarray(X), "read-only": readonly, "unaligned": unaligned,
            "byte-swapped": X.astype(X.dtype.newbyteorder("S")), "list": X.tolist()}


RNG = np.random.default_rng(11)
CHROM = np.clip(RNG.normal(size=(9, 4)), FD[0], FD[1])
ICHROM = ga.crtip(9, FD)
OBJV = RNG.normal(size=(9, 1))
LEGV = (RNG.random((9, 1)) > 0.3).astype(float)
FITNV = RNG.uniform(0.1, 2.0, size=(9, 1))

# (operator call, index of the argument varied over layouts, the arguments)
CALLS = {
    "crtrp": (ga.crtrp, 1, (9, FD)),
    "crtip": (ga.crtip, 1, (9, FD)),
    "mutbga": (ga.mutbga, 0, (CHROM, FD, 1.0)),
    "mutbga-FieldDR": (ga.mutbga, 1, (CHROM, FD, 1.0)),
    "mutgau": (ga.mutgau, 0, (CHROM, FD, 1.0)),
    "mutint": (ga.mutint, 0, (ICHROM, FD, 1.0)),
    "recombin-xovud": (lambda *a: ga.recombin("xovud", *a), 0, (CHROM, 1.0, 2)),
    "recombin-recsbx": (lambda *a: ga.recombin("recsbx", *a), 0, (CHROM, 1.0, 2)),
    "recombin-int": (lambda *a: ga.recombin("recint", *a), 0, (ICHROM, 1.0, 1)),
    "ranking": (ga.ranking, 0, (OBJV, LEGV, 1.6, 2)),
    "ranking-LegV": (ga.ranking, 1, (OBJV, LEGV, 1.6, 2)),
    "selecting-Chrom": (lambda *a: ga.selecting("sus", *a), 0, (CHROM, FITNV, 0.5, 2, OBJV, LEGV)),
    "selecting-FitnV": (lambda *a: ga.selecting("rws", *a), 1, (CHROM, FITNV, 0.5, 2, OBJV, LEGV)),
    "selecting-LegV": (lambda *a: ga.selecting("etour", *a), 5, (CHROM, FITNV, 0.5, 2, OBJV, LEGV)),
}


def results(value):
    return [r for r in (value if isinstance(value, tuple) else (value,))]


@pytest.mark.parametrize("case", sorted(CALLS))
def test_any_layout_gives_the_same_result_and_is_never_written(case):
    op, k, args = CALLS[case]
    ga.seed(3)
    reference = results(op(*args))
    for layout, arg in layouts(np.asarray(args[k])).items():
        before = np.array(arg, copy=True)
        varied = args[:k] + (arg,) + args[k + 1:]
        ga.seed(3)
        got = results(op(*varied))
        assert_same(reference, got)
        np.testing.assert_array_equal(np.asarray(arg), before, err_msg=layout)
        if isinstance(arg, np.ndarray):
            assert not any(np.shares_memory(arg, r) for r in got if isinstance(r, np.ndarray))
    for a in args:
        if isinstance(a, np.ndarray):
            assert not any(np.shares_memory(a, r) for r in reference if isinstance(r, np.ndarray))


@pytest.mark.parametrize("case", sorted(CALLS))
def test_calls_hold_no_references_to_their_arguments(case):
    op, k, args = CALLS[case]
    args = tuple(np.array(a) if isinstance(a, np.ndarray) else a for a in args)
    op(*args)  # first call may fill caches
    before = [sys.getrefcount(a) for a in args]
    for _ in range(50):
        op(*args)
    assert [sys.getrefcount(a) for a in args] == before


@pytest.mark.parametrize("dtype", [np.float32, np.int32, np.int16, np.uint8, np.bool_])
def test_other_numeric_dtypes_are_accepted(dtype):
    X = np.random.default_rng(12).integers(0, 2, size=(6, 3)).astype(dtype)
    fd = [[0, 0, 0], [1, 1, 1]]
    for op in (ga.mutbga, ga.mutgau, ga.mutint):
        Y = op(X, fd, 0.5)
        assert Y.shape == X.shape and ((Y >= 0) & (Y <= 1)).all()
    assert ga.recombin("xovsp", X, 1.0).shape == X.shape
    assert ga.crtrp(4, np.array(fd, dtype=dtype)).shape == (4, 3)
    F = ga.ranking(X[:, :1], X[:, 1:2])
    assert F.shape == (6, 1)
    S, O, L = ga.selecting("tour", X, F, 1.0, 1, X[:, :1], X[:, 1:2])
    assert S.shape == (6, 3) and O.shape == (6, 1)
