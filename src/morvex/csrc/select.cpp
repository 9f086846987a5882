// select.cpp: linear ranking and the selection operators (roulette, universal sampling, tournaments).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "kernels.h"

namespace morvex {

namespace {

struct Keyed {
    uint64_t key;
    int64_t idx;
};

// Order-preserving map of a non-NaN double to an unsigned integer (-0.0 and 0.0 map together).
inline uint64_t order_key(double v) {
    v += 0.0;  // -0.0 becomes +0.0
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return (b >> 63) ? ~b : (b | 0x8000000000000000ull);
}

inline bool key_less(const Keyed &x, const Keyed &y) { return x.key < y.key; }

void insertion_sort(Keyed *a, int64_t n) {
    for (int64_t i = 1; i < n; ++i) {
        const Keyed x = a[i];
        int64_t j = i;
        for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
        a[j] = x;
    }
}

// The double whose order_key is k.
inline double key_value(uint64_t k) {
    const uint64_t b = (k >> 63) ? (k & 0x7FFFFFFFFFFFFFFFull) : ~k;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Sorts by key: one distribution pass into about one bucket per key by value (a bucket index is a
// monotone function of the value, so the buckets are in order), then each bucket on its own, nearly
// always by a short insertion sort. Unlike a comparison sort its speed hardly depends on how
// predictable the order of the objective values is; skewed values only make some buckets larger.
void sort_keyed(Keyed *a, Keyed *tmp, int64_t n) {
    if (n < 64) {
        insertion_sort(a, n);
        return;
    }
    uint64_t lo = a[0].key, hi = a[0].key;
    for (int64_t i = 1; i < n; ++i) {
        lo = std::min(lo, a[i].key);
        hi = std::max(hi, a[i].key);
    }
    if (lo == hi) return;
    const double vlo = key_value(lo), span = key_value(hi) - vlo;
    if (!(span > 0.0 && span < INFINITY)) {  // infinities, or a range wider than the largest double
        std::sort(a, a + n, key_less);
        return;
    }
    size_t buckets = 64;
    while (buckets < 4096 && static_cast<int64_t>(buckets) < n) buckets <<= 1;
    const double scale = static_cast<double>(buckets) / span;
    const size_t last = buckets - 1;
    auto bucket = [&](uint64_t k) { return std::min(static_cast<size_t>((key_value(k) - vlo) * scale), last); };
    uint32_t start[4096 + 1];
    std::fill(start, start + buckets + 1, 0u);
    for (int64_t i = 0; i < n; ++i) ++start[bucket(a[i].key) + 1];
    for (size_t v = 0; v < buckets; ++v) start[v + 1] += start[v];
    uint32_t fill[4096];
    std::copy(start, start + buckets, fill);
    for (int64_t i = 0; i < n; ++i) tmp[fill[bucket(a[i].key)]++] = a[i];
    std::memcpy(a, tmp, static_cast<size_t>(n) * sizeof(Keyed));
    for (size_t v = 0; v < buckets; ++v) {
        const int64_t m = start[v + 1] - start[v];
        if (m <= 1) continue;
        if (m <= 32)
            insertion_sort(a + start[v], m);
        else
            std::sort(a + start[v], a + start[v + 1], key_less);
    }
}

}  // namespace

// The short sort loops inlined here run a few instructions per step, and their speed depends on where
// they fall relative to the instruction-fetch boundaries: unaligned, a change elsewhere in the library
// that merely moved this code made ranking 20 rows 10 % slower. A fixed alignment keeps them put.
#if defined(__GNUC__)
__attribute__((aligned(64)))
#endif
void ranking(int64_t rows, const double *obj, const uint8_t *feasible, double sp, int64_t groups,
             double *out) {
    Scratch<Keyed, 256> order(rows), tmp(rows);
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        const int64_t n = b - a;
        if (n == 1) {
            out[a] = 1.0;
            continue;
        }
        // Best first: feasible rows by value, then infeasible rows by value, then NaN values.
        int64_t count[3] = {0, 0, 0};
        for (int64_t i = a; i < b; ++i) ++count[obj[i] != obj[i] ? 2 : (feasible && !feasible[i] ? 1 : 0)];
        Keyed *part[3] = {order.data() + a, order.data() + a + count[0], order.data() + a + count[0] + count[1]};
        Keyed *fill[3] = {part[0], part[1], part[2]};
        for (int64_t i = a; i < b; ++i) {
            const double v = obj[i];
            const int c = v != v ? 2 : (feasible && !feasible[i] ? 1 : 0);
            *fill[c]++ = {c == 2 ? 0 : order_key(v), i};
        }
        sort_keyed(part[0], tmp.data() + a, count[0]);
        sort_keyed(part[1], tmp.data() + a, count[1]);

        // Position p (0 = best) is rank k = n-1-p; F is linear in k, so a run of ties (equal keys
        // within one class; all NaN rows tie) gets F at the mean of its ranks.
        const Keyed *ranked = order.data() + a;
        const int64_t end0 = count[0], end1 = count[0] + count[1];
        const double slope = 2.0 * (sp - 1.0) / static_cast<double>(n - 1), base = 2.0 - sp;
        for (int64_t p = 0; p < n;) {
            const int64_t class_end = p < end0 ? end0 : (p < end1 ? end1 : n);
            int64_t q = p + 1;
            while (q < class_end && ranked[q].key == ranked[p].key) ++q;
            const double k = static_cast<double>(n - 1) - 0.5 * static_cast<double>(p + q - 1);
            const double f = base + slope * k;
            for (int64_t t = p; t < q; ++t) out[ranked[t].idx] = f;
            p = q;
        }
    }
}

namespace {

void shuffle(Rng &rng, int64_t *x, int64_t n) {
    for (int64_t i = n - 1; i > 0; --i) std::swap(x[i], x[rng.below(static_cast<uint64_t>(i) + 1)]);
}

void uniform_picks(Rng &rng, int64_t n, int64_t m, int64_t *idx) {
    for (int64_t t = 0; t < m; ++t) idx[t] = static_cast<int64_t>(rng.below(n));
}

// One pass builds the wheel (cumulative fitness); each spin is a binary search.
void roulette(Rng &rng, const double *f, int64_t n, int64_t m, int64_t *idx) {
    Scratch<double, 256> wheel(n);
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) wheel[i] = total += f[i];
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    const double *w = wheel.data();
    for (int64_t t = 0; t < m; ++t) {
        const double r = rng.uniform() * total;
        // Branch-free upper bound: the first slot whose cumulative fitness exceeds r (the slots of
        // zero-fitness rows are empty and never hit).
        int64_t lo = 0, len = n;
        while (len > 1) {
            const int64_t half = len / 2;
            lo = w[lo + half - 1] <= r ? lo + half : lo;
            len -= half;
        }
        lo += w[lo] <= r;
        idx[t] = std::min(lo, n - 1);
    }
}

// Equally spaced pointers with one random offset, swept along the wheel in one pass.
void universal(Rng &rng, const double *f, int64_t n, int64_t m, int64_t *idx) {
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += f[i];
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    const double step = total / static_cast<double>(m);
    const double start = rng.uniform() * step;
    int64_t i = 0;
    double edge = f[0];
    for (int64_t t = 0; t < m; ++t) {
        const double p = start + static_cast<double>(t) * step;
        while (edge <= p && i < n - 1) edge += f[++i];
        idx[t] = i;
    }
    shuffle(rng, idx, m);
}

void tournament(Rng &rng, const double *f, int64_t n, int64_t m, int k, int64_t *idx) {
    for (int64_t t = 0; t < m; ++t) {
        int64_t best = static_cast<int64_t>(rng.below(n));
        for (int r = 1; r < k; ++r) {
            const int64_t c = static_cast<int64_t>(rng.below(n));
            best = f[c] > f[best] ? c : best;  // a conditional move: the outcome is a coin toss
        }
        idx[t] = best;
    }
}

}  // namespace

void select(Rng &rng, Selection op, int64_t rows, const double *fitness, int64_t groups, int64_t total,
            int tour_size, int64_t *idx) {
    int64_t done = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        // The groups' shares: round(total * b / rows) - round(total * a / rows), so they add up to total.
        const int64_t upto = static_cast<int64_t>(
            (static_cast<__int128>(2 * total) * b + rows) / (static_cast<__int128>(2) * rows));
        const int64_t m = upto - done;
        const int64_t n = b - a;
        const double *f = fitness + a;
        int64_t *out = idx + done;
        done = upto;
        if (m <= 0) continue;
        switch (op) {
            case Selection::Roulette: roulette(rng, f, n, m, out); break;
            case Selection::Universal: universal(rng, f, n, m, out); break;
            case Selection::Tournament: tournament(rng, f, n, m, tour_size, out); break;
            case Selection::ElitistTournament: {
                const int64_t best = std::max_element(f, f + n) - f;  // first of the fittest
                out[0] = best;
                tournament(rng, f, n, m - 1, tour_size, out + 1);
                // The other picks are independent, so a random slot for the elite is a random order.
                std::swap(out[0], out[rng.below(static_cast<uint64_t>(m))]);
                break;
            }
        }
        for (int64_t t = 0; t < m; ++t) out[t] += a;
    }
}

}  // namespace morvex
