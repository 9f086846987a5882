"""morvex: permutation crossover and mutation, bit-flip mutation, decoding of bit strings.

Each operator's children are checked against a plain Python statement of its rule (for the
crossovers with random cut points: the rule for some segment), so the tests do not restate the
kernels' own algorithms.
"""
from __future__ import annotations

import itertools
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import morvex as ga

PROPS = settings(max_examples=60, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

CROSSOVERS = ["pmx", "ox", "cx", "erx"]
MUTATIONS = ["swap", "inversion", "insertion", "scramble"]
PERM_DTYPES = [np.int64, np.int32, np.int16, np.uint8, np.uint16, np.uint64]


def permutations(rows, n, seed, dtype=np.int64):
    rng = np.random.default_rng(seed)
    return np.array([rng.permutation(n) for _ in range(rows)], dtype=dtype).reshape(rows, n)


def is_permutation_matrix(M, n):
    return bool((np.sort(M.astype(np.int64), axis=1) == np.arange(n)).all())


def segments(n):
    return [(a, b) for a in range(n + 1) for b in range(a + 1, n + 1)]


# --------------------------------------------------------------------------- reference rules


def ref_pmx(x, y, a, b):
    """Child of PMX taking y's segment [a, b) and x's genes elsewhere, mapped through the segment."""
    x, y = list(x), list(y)
    c = x[:]
    c[a:b] = y[a:b]
    where = {y[k]: k for k in range(a, b)}
    for j in itertools.chain(range(a), range(b, len(x))):
        v = x[j]
        while v in where:
            v = x[where[v]]
        c[j] = v
    return c


def ref_ox(x, y, a, b):
    """Child of OX keeping x's segment [a, b), the rest in y's order from position b on."""
    x, y = list(x), list(y)
    n = len(x)
    c = [None] * n
    c[a:b] = x[a:b]
    kept = set(x[a:b])
    rest = [v for v in y[b:] + y[:b] if v not in kept]
    for p, v in zip(list(range(b, n)) + list(range(a)), rest):
        c[p] = v
    return c


def ref_cx(x, y):
    """Children of cycle crossover: odd cycles (by first position) from x, even ones from y."""
    x, y = list(x), list(y)
    n = len(x)
    at = {v: i for i, v in enumerate(x)}
    c1, c2, seen, odd = [None] * n, [None] * n, set(), True
    for s in range(n):
        if s in seen:
            continue
        i = s
        while i not in seen:
            seen.add(i)
            c1[i], c2[i] = (x[i], y[i]) if odd else (y[i], x[i])
            i = at[y[i]]
        odd = not odd
    return c1, c2


def follows_erx(x, y, child, own):
    """Whether `child` obeys edge recombination on x and y, ties going to the successor in `own`."""
    n = len(x)
    edges = {v: set() for v in range(n)}
    for p in (x, y):
        for j in range(n):
            edges[p[j]] |= {p[j - 1], p[(j + 1) % n]}
    succ = {own[j]: own[(j + 1) % n] for j in range(n)}
    if child[0] not in (x[0], y[0]):
        return False
    placed = set()
    for k in range(n - 1):
        cur, nxt = child[k], child[k + 1]
        placed.add(cur)
        if nxt in placed:
            return False
        near = edges[cur] - placed
        if not near:
            continue  # any gene left may follow
        left = {u: len(edges[u] - placed) for u in near}
        fewest = min(left.values())
        tied = {u for u in near if left[u] == fewest}
        if (succ[cur] in tied and nxt != succ[cur]) or nxt not in tied:
            return False
    return True


def runs_of_segments(c1, c2, s1, s2):
    """Every segment [a, b) within which c1 shows s1's genes and c2 shows s2's, longest first."""
    same = [p == q and r == t for p, q, r, t in zip(c1, s1, c2, s2)]
    out, a = [], 0
    while a < len(same):
        if not same[a]:
            a += 1
            continue
        e = a
        while e < len(same) and same[e]:
            e += 1
        out += [(i, j) for i in range(a, e) for j in range(i + 1, e + 1)]
        a = e
    return sorted(out, key=lambda s: s[0] - s[1])


def crossed_by_rule(op, x, y, c1, c2):
    if op == "cx":
        return (list(c1), list(c2)) == ref_cx(x, y)
    if op == "erx":
        return follows_erx(list(x), list(y), list(c1), list(x)) and follows_erx(list(x), list(y), list(c2), list(y))
    ref = ref_pmx if op == "pmx" else ref_ox
    return any(ref(x, y, a, b) == list(c1) and ref(y, x, a, b) == list(c2) for a, b in segments(len(x)))


# --------------------------------------------------------------------------- crossover properties


@PROPS
@given(op=st.sampled_from(CROSSOVERS), rows=st.integers(1, 9), n=st.integers(2, 9), seed=st.integers(0, 2**32),
       dtype=st.sampled_from(PERM_DTYPES))
def test_crossover_children_follow_the_rule(op, rows, n, seed, dtype):
    P = permutations(rows, n, seed, dtype)
    before = P.copy()
    C = ga.recperm(op, P, 1.0, rng=np.random.default_rng(seed))
    assert C.dtype == P.dtype and C.shape == P.shape
    assert (P == before).all()
    assert is_permutation_matrix(C, n)
    for i in range(0, rows - 1, 2):
        assert crossed_by_rule(op, P[i].tolist(), P[i + 1].tolist(), C[i], C[i + 1]), (op, P[i:i + 2], C[i:i + 2])
    if rows % 2:
        assert (C[-1] == P[-1]).all()


@PROPS
@given(op=st.sampled_from(CROSSOVERS), n=st.integers(2, 40), seed=st.integers(0, 2**32),
       recopt=st.floats(0.0, 1.0))
def test_identical_parents_give_themselves(op, n, seed, recopt):
    P = np.repeat(permutations(5, n, seed), 2, axis=0)
    C = ga.recperm(op, P, recopt, rng=np.random.default_rng(seed))
    assert (C == P).all()


@pytest.mark.parametrize("op", ["pmx", "ox"])
@pytest.mark.parametrize("n", [50, 300])
def test_wide_rows_follow_the_rule(op, n):
    # Far longer rows than the property test's: long segments and long mapping chains.
    P = permutations(8, n, n)
    C = ga.recperm(op, P, 1.0, rng=np.random.default_rng(n))
    ref = ref_pmx if op == "pmx" else ref_ox
    for i in range(0, 8, 2):
        x, y, c1, c2 = P[i].tolist(), P[i + 1].tolist(), C[i].tolist(), C[i + 1].tolist()
        donors = (y, x) if op == "pmx" else (x, y)
        assert any(ref(x, y, a, b) == c1 and ref(y, x, a, b) == c2 for a, b in runs_of_segments(c1, c2, *donors))


@pytest.mark.parametrize("op", CROSSOVERS)
def test_recopt_zero_copies(op):
    P = permutations(11, 13, 4, np.int32)
    C = ga.recperm(op, P, 0.0, rng=np.random.default_rng(0))
    assert C.dtype == np.int32 and (C == P).all()


@PROPS
@given(op=st.sampled_from(CROSSOVERS), rows=st.integers(2, 23), n=st.integers(3, 12), seed=st.integers(0, 2**32),
       data=st.data())
def test_pairs_stay_within_their_group(op, rows, n, seed, data):
    subpop = data.draw(st.integers(1, rows))
    # Every group holds copies of one permutation of its own: a pair spanning two groups would mix them.
    own = permutations(subpop, n, seed)
    group = np.array([g for g in range(subpop) for _ in range(g * rows // subpop, (g + 1) * rows // subpop)])
    P = own[group]
    C = ga.recperm(op, P, 1.0, subpop, rng=np.random.default_rng(seed))
    assert (C == P).all()
    # Distinct rows: every pair (a, a+1), (a+2, a+3), ... of a group obeys the rule, the odd row is copied.
    D = permutations(rows, n, seed + 1)
    C = ga.recperm(op, D, 1.0, subpop, rng=np.random.default_rng(seed))
    for g in range(subpop):
        a, b = g * rows // subpop, (g + 1) * rows // subpop
        for i in range(a, b - 1, 2):
            assert crossed_by_rule(op, D[i].tolist(), D[i + 1].tolist(), C[i], C[i + 1])
        if (b - a) % 2:
            assert (C[b - 1] == D[b - 1]).all()


def test_pairs_crossed_with_probability_recopt():
    # Cycle crossover of these parents (cycles {0, 1}, {2, 3}, {4, 5}) always changes them, so changed
    # pairs count the tosses.
    x, y = np.arange(6), np.array([1, 0, 3, 2, 5, 4])
    pairs, recopt = 3000, 0.3
    P = np.tile(np.vstack([x, y]), (pairs, 1))
    C = ga.recperm("cx", P, recopt, rng=np.random.default_rng(2))
    changed = int((C[0::2] != P[0::2]).any(axis=1).sum())
    sigma = math.sqrt(pairs * recopt * (1 - recopt))
    assert abs(changed - pairs * recopt) < 4 * sigma


def test_erx_starts_from_either_parent():
    pairs = 2000
    P = permutations(2 * pairs, 9, 8)
    C = ga.recperm("erx", P, 1.0, rng=np.random.default_rng(8))
    differ = P[0::2, 0] != P[1::2, 0]
    from_x = int((C[0::2, 0] == P[0::2, 0])[differ].sum())
    m = int(differ.sum())
    assert abs(from_x - m / 2) < 4 * math.sqrt(m / 4)


@pytest.mark.parametrize("op", CROSSOVERS)
def test_large_population_without_the_interpreter_lock(op):
    P = permutations(300, 100, 5)
    assert P.size >= ga._kernels.release_threshold()
    C = ga.recperm(op, P, 0.8, 3, rng=np.random.default_rng(5))
    assert is_permutation_matrix(C, 100)
    assert (ga.recperm(op, P, 0.8, 3, rng=np.random.default_rng(5)) == C).all()


# --------------------------------------------------------------------------- mutation properties


def moved_by(op, before, after):
    """Whether `after` is `before` changed by one move of the operator (or unchanged)."""
    b, a = list(before), list(after)
    if a == b:
        return True
    n = len(b)
    for i, j in itertools.combinations(range(n), 2):
        if op == "swap":
            c = b[:]
            c[i], c[j] = c[j], c[i]
            if c == a:
                return True
        elif op == "inversion":
            if b[:i] + b[i:j + 1][::-1] + b[j + 1:] == a:
                return True
        elif op == "insertion":
            for s, t in ((i, j), (j, i)):
                c = b[:]
                c.insert(t, c.pop(s))
                if c == a:
                    return True
        elif b[:i] == a[:i] and b[j + 1:] == a[j + 1:] and sorted(b[i:j + 1]) == sorted(a[i:j + 1]):
            return True
    return False


@PROPS
@given(op=st.sampled_from(MUTATIONS), rows=st.integers(1, 8), n=st.integers(2, 9), seed=st.integers(0, 2**32),
       pm=st.one_of(st.none(), st.floats(0.0, 1.0)), dtype=st.sampled_from(PERM_DTYPES))
def test_mutation_makes_one_move(op, rows, n, seed, pm, dtype):
    P = permutations(rows, n, seed, dtype)
    before = P.copy()
    M = ga.mutperm(op, P, pm, rng=np.random.default_rng(seed))
    assert M.dtype == P.dtype and (P == before).all()
    assert is_permutation_matrix(M, n)
    for r in range(rows):
        assert moved_by(op, P[r].tolist(), M[r].tolist()), (op, P[r], M[r])
    if pm is None or pm == 1.0:
        if op != "scramble":
            assert (M != P).any(axis=1).all()


def scramble_changes(n):
    """Probability that scramble changes a mutated row: the segment i..j stays put with chance 1/(j-i+1)!."""
    pairs = list(itertools.combinations(range(n), 2))
    return sum(1 - 1 / math.factorial(j - i + 1) for i, j in pairs) / len(pairs)


@pytest.mark.parametrize("op", MUTATIONS)
@pytest.mark.parametrize("pm", [0.0, 0.05, 0.5, 1.0])
def test_mutation_changes_the_expected_number_of_rows(op, pm):
    rows, n = 4000, 6
    P = permutations(rows, n, 3)
    M = ga.mutperm(op, P, pm, rng=np.random.default_rng(11))
    changed = int((M != P).any(axis=1).sum())
    p = pm * (scramble_changes(n) if op == "scramble" else 1.0)
    assert abs(changed - rows * p) <= 4 * math.sqrt(rows * p * (1 - p)) + 1e-9


def test_mutation_positions_are_uniform():
    # A swap of distinct positions i < j: each of the n (n - 1) / 2 pairs alike (chi-square, fixed seed).
    rows, n = 6000, 5
    P = np.tile(np.arange(n), (rows, 1))
    M = ga.mutperm("swap", P, rng=np.random.default_rng(4))
    moved = [tuple(np.flatnonzero(r != np.arange(n))) for r in M]
    pairs = list(itertools.combinations(range(n), 2))
    counts = np.array([moved.count(p) for p in pairs])
    assert counts.sum() == rows
    expected = rows / len(pairs)
    chi2 = float(((counts - expected) ** 2 / expected).sum())
    assert chi2 < 27.9  # 9 degrees of freedom, p = 0.001


# --------------------------------------------------------------------------- known answers


KNOWN_P = np.array([[0, 1, 2, 3, 4, 5, 6, 7],
                    [3, 7, 5, 1, 6, 0, 2, 4],
                    [4, 2, 6, 0, 7, 1, 3, 5],
                    [1, 5, 0, 3, 2, 7, 4, 6]])


def test_pmx_textbook_example():
    # Goldberg & Lingle's example, numbered from 0, with its segment [3, 6): the rule itself.
    x = [8, 7, 3, 4, 5, 6, 0, 2, 1, 9]
    y = [7, 6, 0, 1, 2, 9, 8, 4, 3, 5]
    assert ref_pmx(x, y, 3, 6) == [8, 7, 3, 1, 2, 9, 0, 5, 4, 6]


# Traced by hand: pmx cut [3, 7) and [7, 8); ox cut [2, 7) and [7, 8); erx with every tie of the
# edge map checked against the successor rule.
@pytest.mark.parametrize("op, recopt, desired", [
    ("pmx", 0.9, [[5, 3, 4, 1, 6, 0, 2, 7], [1, 7, 0, 3, 4, 5, 6, 2],
                  [4, 2, 5, 0, 7, 1, 3, 6], [1, 6, 0, 3, 2, 7, 4, 5]]),
    ("ox", 0.9, [[1, 0, 2, 3, 4, 5, 6, 7], [3, 4, 5, 1, 6, 0, 2, 7],
                 [1, 0, 3, 2, 7, 4, 6, 5], [4, 2, 0, 7, 1, 3, 5, 6]]),
    ("erx", 1.0, [[0, 1, 2, 3, 4, 5, 6, 7], [0, 2, 4, 3, 7, 5, 1, 6],
                  [4, 2, 6, 0, 7, 1, 3, 5], [1, 5, 3, 0, 6, 4, 7, 2]]),
])
def test_crossover_known_answers(op, recopt, desired):
    C = ga.recperm(op, KNOWN_P, recopt, rng=np.random.default_rng(20260101))
    np.testing.assert_array_equal(C, np.array(desired))


def test_cycle_crossover_known_answer():
    # Cycles {0, 1, 2}, {3, 4}, {5, 6, 7}: the first and third from x in child 1, from y in child 2.
    C = ga.recperm("cx", [[0, 1, 2, 3, 4, 5, 6, 7], [2, 0, 1, 4, 3, 7, 5, 6]], 1.0)
    np.testing.assert_array_equal(C, [[0, 1, 2, 4, 3, 5, 6, 7], [2, 0, 1, 3, 4, 7, 5, 6]])


# Traced by hand: every row one move of its operator (swap (3, 7), (3, 5), (6, 7), (6, 7), ...).
@pytest.mark.parametrize("op, desired", [
    ("swap", [[0, 1, 2, 7, 4, 5, 6, 3], [3, 7, 5, 0, 6, 1, 2, 4],
              [4, 2, 6, 0, 7, 1, 5, 3], [1, 5, 0, 3, 2, 7, 6, 4]]),
    ("inversion", [[0, 1, 2, 7, 6, 5, 4, 3], [3, 7, 5, 0, 6, 1, 2, 4],
                   [4, 2, 6, 0, 7, 1, 5, 3], [1, 5, 0, 3, 2, 7, 6, 4]]),
    ("insertion", [[0, 1, 2, 4, 5, 6, 7, 3], [3, 7, 5, 1, 6, 2, 4, 0],
                   [4, 2, 6, 0, 7, 1, 5, 3], [1, 5, 0, 2, 7, 4, 6, 3]]),
    ("scramble", [[0, 1, 2, 3, 4, 6, 7, 5], [3, 7, 5, 1, 6, 0, 4, 2],
                  [4, 2, 6, 5, 3, 1, 7, 0], [1, 7, 0, 5, 3, 2, 4, 6]]),
])
def test_mutation_known_answers(op, desired):
    M = ga.mutperm(op, KNOWN_P, rng=np.random.default_rng(20260101))
    np.testing.assert_array_equal(M, np.array(desired))


# --------------------------------------------------------------------------- generators


@pytest.mark.parametrize("op", ["ox", "pmx"])
def test_library_generator_and_failed_calls(op):
    P = permutations(6, 7, 1)
    ga.seed(5)
    first = ga.recperm(op, P, 1.0)
    ga.seed(5)
    state = ga.get_rng().bit_generator.state
    with pytest.raises(ValueError):
        ga.recperm(op, np.where(P == 6, 7, P), 1.0)
    with pytest.raises(ValueError):
        ga.recperm(op, np.vstack([P[:5], [[0, 1, 2, 3, 4, 5, 1]]]), 1.0)
    with pytest.raises(ValueError):
        ga.mutbin(P, 0.5)
    assert ga.get_rng().bit_generator.state == state  # a refused call draws nothing
    assert (ga.recperm(op, P, 1.0) == first).all()
    assert ga.get_rng().bit_generator.state != state


# --------------------------------------------------------------------------- binary


@pytest.mark.parametrize("dtype", [np.bool_, np.uint8, np.int8, np.int32, np.uint64])
@pytest.mark.parametrize("pm", [None, 0.0, 0.02, 0.3, 1.0])
def test_mutbin_flips_the_expected_number_of_bits(dtype, pm):
    rows, n = 200, 70
    B = np.random.default_rng(1).integers(0, 2, (rows, n)).astype(dtype)
    before = B.copy()
    M = ga.mutbin(B, pm, rng=np.random.default_rng(2))
    assert M.dtype == B.dtype and M.shape == B.shape and (B == before).all()
    assert set(np.unique(M.astype(np.int64))) <= {0, 1}
    flips = int((M != B).sum())
    p = 1 / n if pm is None else pm
    assert abs(flips - rows * n * p) <= 4 * math.sqrt(rows * n * p * (1 - p)) + 1e-9


@pytest.mark.parametrize("op", ["xovsp", "xovdp", "xovud", "xovsh", "recdis"])
@pytest.mark.parametrize("dtype", [np.bool_, np.uint8])
@pytest.mark.parametrize("n", [1, 7, 64, 150])
def test_gene_moving_crossovers_on_bits(op, dtype, n):
    B = np.random.default_rng(n).integers(0, 2, (31, n)).astype(dtype)
    before = B.copy()
    C = ga.recombin(op, B, 1.0, 2, rng=np.random.default_rng(3))
    assert C.dtype == B.dtype and C.shape == B.shape and (B == before).all()
    for g in range(2):
        a, b = g * 31 // 2, (g + 1) * 31 // 2
        for i in range(a, b - 1, 2):
            x, y, c1, c2 = B[i], B[i + 1], C[i], C[i + 1]
            assert (((c1 == x) | (c1 == y)) & ((c2 == x) | (c2 == y))).all()
            if op != "recdis":
                assert (np.sort(np.vstack([c1, c2]), axis=0) == np.sort(np.vstack([x, y]), axis=0)).all()
        if (b - a) % 2:
            assert (C[b - 1] == B[b - 1]).all()


def ref_decode(B, lengths, FieldDR, gray):
    """Column by column: bits to integers (Python ints, exact), Gray to binary by prefix XOR, then t."""
    lo, hi = np.asarray(FieldDR, dtype=float)
    out = np.empty((B.shape[0], len(lengths)))
    start = 0
    for j, L in enumerate(lengths):
        for r in range(B.shape[0]):
            bits = [int(b) for b in B[r, start:start + L]]
            if gray:
                bits = [int(sum(bits[:i + 1]) % 2) for i in range(L)]
            v = int("".join(map(str, bits)), 2)
            t = v / (2 ** L - 1)
            out[r, j] = lo[j] + t * (hi[j] - lo[j])
        start += L
    return out


@PROPS
@given(lengths=st.lists(st.integers(1, 64), min_size=1, max_size=5), rows=st.integers(1, 6),
       seed=st.integers(0, 2**32), gray=st.booleans(), dtype=st.sampled_from([np.bool_, np.uint8, np.int64]))
def test_decode_matches_reference(lengths, rows, seed, gray, dtype):
    rng = np.random.default_rng(seed)
    B = rng.integers(0, 2, (rows, sum(lengths))).astype(dtype)
    lo = rng.uniform(-1e3, 1e3, len(lengths))
    FieldDR = np.vstack([lo, lo + rng.uniform(0, 1e3, len(lengths))])
    X = ga.decode(B, lengths, FieldDR, gray=gray)
    assert X.dtype == np.float64 and X.shape == (rows, len(lengths))
    np.testing.assert_allclose(X, ref_decode(B, lengths, FieldDR, gray), rtol=1e-12, atol=1e-12 * 1e3)
    assert ((X >= FieldDR[0]) & (X <= FieldDR[1])).all()


def bits_of(values, L):
    return ((np.asarray(values, dtype=np.uint64)[:, None] >> np.arange(L - 1, -1, -1, dtype=np.uint64)) & 1).astype(np.uint8)


@pytest.mark.parametrize("L", [1, 2, 5, 10])
@pytest.mark.parametrize("bounds", [(-3.0, 11.0), (0.1, 0.3), (-1e308, 1e308), (2.5, 2.5), (-7.0, -1e-9)])
def test_decode_is_monotone_and_exact_at_the_ends(L, bounds):
    v = np.arange(2 ** L, dtype=np.uint64)
    FieldDR = [[bounds[0]], [bounds[1]]]
    X = ga.decode(bits_of(v, L), L, FieldDR)[:, 0]
    assert X[0] == bounds[0] and X[-1] == bounds[1]
    assert (X[1:] >= X[:-1]).all()
    # Gray code of v (v XOR v >> 1) decodes to what v's plain code does.
    G = ga.decode(bits_of(v ^ (v >> np.uint64(1)), L), L, FieldDR, gray=True)[:, 0]
    assert (G == X).all()


@pytest.mark.parametrize("L", [53, 60, 64])
def test_decode_long_fields_are_monotone(L):
    rng = np.random.default_rng(L)
    top = (1 << L) - 1
    v = np.unique(np.concatenate([rng.integers(0, 2**63, 500, dtype=np.uint64) >> np.uint64(64 - L),
                                  np.array([0, 1, top - 1, top], dtype=np.uint64)]))
    X = ga.decode(bits_of(v, L), [L], [[-2.0], [5.0]])[:, 0]
    assert X[0] == -2.0 and X[-1] == 5.0 and (X[1:] >= X[:-1]).all()


LAYOUTS = {
    "list": lambda a: a.tolist(),
    "fortran": np.asfortranarray,
    "reversed": lambda a: a[::-1, ::-1].copy()[::-1, ::-1],
    "strided": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "byte-swapped": lambda a: a.astype(a.dtype.newbyteorder()),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_any_layout_gives_the_contiguous_result(layout):
    P = permutations(10, 7, 3)
    B = np.random.default_rng(3).integers(0, 2, (10, 7)).astype(np.uint8)
    arg = LAYOUTS[layout]
    for call in (lambda X: ga.recperm("pmx", X, 0.8, 2, rng=np.random.default_rng(1)),
                 lambda X: ga.mutperm("scramble", X, rng=np.random.default_rng(1))):
        np.testing.assert_array_equal(call(arg(P)), call(P))
    np.testing.assert_array_equal(ga.mutbin(arg(B), 0.4, rng=np.random.default_rng(1)),
                                  ga.mutbin(B, 0.4, rng=np.random.default_rng(1)))
    np.testing.assert_array_equal(ga.decode(arg(B), [3, 4], FD2, gray=True), ga.decode(B, [3, 4], FD2, gray=True))


# --------------------------------------------------------------------------- bad input


P5 = permutations(4, 5, 0)
BITS = np.zeros((3, 6), dtype=np.uint8)
FD2 = [[0.0, 0.0], [1.0, 1.0]]

BAD = [
    ("recperm unknown name", lambda: ga.recperm("pmxx", P5), ValueError, ["REC_F", "pmxx", "'pmx', 'ox', 'cx', 'erx'"]),
    ("recperm name not str", lambda: ga.recperm(1, P5), TypeError, ["REC_F", "1"]),
    ("recperm one column", lambda: ga.recperm("ox", [[0], [0]]), ValueError, ["Chrom", "2 columns", "(2, 1)"]),
    ("recperm 1-D", lambda: ga.recperm("ox", np.arange(5)), ValueError, ["Chrom", "(5,)"]),
    ("recperm no rows", lambda: ga.recperm("ox", np.zeros((0, 5), dtype=int)), ValueError, ["Chrom", "(0, 5)"]),
    ("recperm float", lambda: ga.recperm("cx", P5.astype(float)), TypeError, ["Chrom", "integer", "float64"]),
    ("recperm bool", lambda: ga.recperm("cx", P5 > 2), TypeError, ["Chrom", "bool"]),
    ("recperm out of range", lambda: ga.recperm("pmx", np.where(P5 == 4, 5, P5)), ValueError,
     ["Chrom row 0", "0 .. 4", "5"]),
    ("recperm negative", lambda: ga.recperm("pmx", np.vstack([P5[:2], [[0, 1, 2, 3, -1]]])), ValueError,
     ["Chrom row 2", "-1", "column 4"]),
    ("recperm repeat", lambda: ga.recperm("erx", np.vstack([P5, [[0, 1, 2, 1, 4]]])), ValueError,
     ["Chrom row 4", "1 twice", "columns 1 and 3"]),
    ("recperm uint64 huge", lambda: ga.recperm("ox", np.array([[0, 2**64 - 1], [1, 0]], dtype=np.uint64)), ValueError,
     ["Chrom row 0", "18446744073709551615"]),
    ("recperm RecOpt", lambda: ga.recperm("ox", P5, 1.5), ValueError, ["RecOpt", "1.5"]),
    ("recperm RecOpt str", lambda: ga.recperm("ox", P5, "0.5"), TypeError, ["RecOpt"]),
    ("recperm SUBPOP", lambda: ga.recperm("ox", P5, 0.5, 5), ValueError, ["SUBPOP", "5"]),
    ("recperm rng", lambda: ga.recperm("ox", P5, rng=np.random.RandomState(0)), TypeError, ["rng", "Generator"]),
    ("mutperm unknown name", lambda: ga.mutperm("shuffle", P5), ValueError,
     ["MUT_F", "shuffle", "'swap', 'inversion', 'insertion', 'scramble'"]),
    ("mutperm pm above 1", lambda: ga.mutperm("swap", P5, 1.25), ValueError, ["pm", "1.25"]),
    ("mutperm pm negative", lambda: ga.mutperm("swap", P5, -0.5), ValueError, ["pm", "-0.5"]),
    ("mutperm pm NaN", lambda: ga.mutperm("swap", P5, float("nan")), ValueError, ["pm", "nan"]),
    ("mutperm one column", lambda: ga.mutperm("inversion", [[0]]), ValueError, ["Chrom", "2 columns"]),
    ("mutperm not a permutation", lambda: ga.mutperm("scramble", P5 + 1), ValueError, ["Chrom row 0", "5"]),
    ("mutperm strings", lambda: ga.mutperm("swap", [["a", "b"]]), TypeError, ["Chrom"]),
    ("mutbin float", lambda: ga.mutbin(BITS.astype(float)), TypeError, ["Chrom", "float64"]),
    ("mutbin two", lambda: ga.mutbin(np.where(np.eye(3, 6) > 0, 2, 0)), ValueError, ["Chrom", "2", "row 0, column 0"]),
    ("mutbin pm", lambda: ga.mutbin(BITS, 2.0), ValueError, ["pm", "2.0"]),
    ("mutbin no column", lambda: ga.mutbin(np.zeros((2, 0), dtype=bool)), ValueError, ["Chrom", "(2, 0)"]),
    ("mutbin 3-D", lambda: ga.mutbin(np.zeros((2, 2, 2), dtype=bool)), ValueError, ["Chrom", "(2, 2, 2)"]),
    ("decode length 0", lambda: ga.decode(BITS, [0, 6], FD2), ValueError, ["lengths", "0", "variable 0"]),
    ("decode length 65", lambda: ga.decode(np.zeros((1, 65), dtype=bool), 65, [[0.0], [1.0]]), ValueError,
     ["lengths", "65"]),
    ("decode length float", lambda: ga.decode(BITS, [3.0, 3.0], FD2), TypeError, ["lengths", "float64"]),
    ("decode length bool", lambda: ga.decode(BITS, True, FD2), TypeError, ["lengths", "True"]),
    ("decode lengths 2-D", lambda: ga.decode(BITS, [[3, 3]], FD2), ValueError, ["lengths", "(1, 2)"]),
    ("decode columns", lambda: ga.decode(BITS, [3, 2], FD2), ValueError, ["Chrom", "6", "5", "sum of lengths"]),
    ("decode bounds count", lambda: ga.decode(BITS, [3, 3], [[0.0], [1.0]]), ValueError, ["FieldDR", "1", "2"]),
    ("decode bounds order", lambda: ga.decode(BITS, 3, [[0.0, 2.0], [1.0, 1.5]]), ValueError, ["FieldDR", "2.0", "1.5"]),
    ("decode bounds inf", lambda: ga.decode(BITS, 3, [[0.0, 0.0], [1.0, np.inf]]), ValueError, ["FieldDR", "inf"]),
    ("decode not bits", lambda: ga.decode(BITS + 3, 3, FD2), ValueError, ["Chrom", "3", "row 0"]),
    ("decode float bits", lambda: ga.decode(BITS * 1.0, 3, FD2), TypeError, ["Chrom", "float64"]),
    ("decode gray", lambda: ga.decode(BITS, 3, FD2, gray="yes"), TypeError, ["gray", "yes"]),
]


@pytest.mark.parametrize("n", [4, 5, 63, 64, 65, 130])
@pytest.mark.parametrize("fault", ["n", "minus one", "int64 min", "repeat", "sixty-four"])
def test_every_fault_is_found_at_every_width(n, fault):
    # Rows of up to 64 values and longer ones are checked by different loops; the fault sits in the
    # last row and, for the vector loop, in the tail past the last whole group of four.
    P = permutations(9, n, n)
    j = n - 1
    value = {"n": n, "minus one": -1, "int64 min": np.iinfo(np.int64).min, "repeat": int(P[8, 0]),
             "sixty-four": 64}[fault]
    if fault == "sixty-four" and n > 64:
        value = n + 64
    P[8, j] = value
    for op in (lambda X: ga.recperm("ox", X), lambda X: ga.recperm("pmx", X), lambda X: ga.mutperm("swap", X)):
        with pytest.raises(ValueError, match=f"Chrom row 8 is not a permutation of 0 .. {n - 1}: it holds {value}"):
            op(P)
    assert ga.recperm("ox", permutations(9, n, n)).shape == (9, n)
    assert is_permutation_matrix(ga.recperm("pmx", permutations(9, n, n), 1.0), n)


@pytest.mark.parametrize("name, call, exc, words", BAD, ids=[c[0] for c in BAD])
def test_bad_input_names_the_argument(name, call, exc, words):
    with pytest.raises(exc) as info:
        call()
    msg = str(info.value)
    for w in words:
        assert w in msg, f"{name}: {w!r} missing from {msg!r}"
