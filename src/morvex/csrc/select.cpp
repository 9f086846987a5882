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
    int64_t row;
};

// Sorts a[0, n) by key, stably, by byte digits from the lowest (tmp: n entries of scratch); returns
// the sorted array, a or tmp. A digit that all keys share takes no pass. Comparison sorts mispredict
// about one branch per comparison on random values; this takes none.
Keyed *radix_sort(Keyed *a, Keyed *tmp, int64_t n) {
    if (n < 2) return a;
    uint32_t count[8][256] = {};
    uint64_t differ = 0;
    const uint64_t first = a[0].key;
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t k = a[i].key;
        differ |= k ^ first;
        for (int d = 0; d < 8; ++d) ++count[d][(k >> (8 * d)) & 255u];
    }
    for (int d = 0; d < 8; ++d) {
        if (((differ >> (8 * d)) & 255u) == 0) continue;
        uint32_t next[256], sum = 0;
        for (int v = 0; v < 256; ++v) {
            next[v] = sum;
            sum += count[d][v];
        }
        for (int64_t i = 0; i < n; ++i) tmp[next[(a[i].key >> (8 * d)) & 255u]++] = a[i];
        std::swap(a, tmp);
    }
    return a;
}

}  // namespace

void ranking(int64_t rows, const double *obj, const uint8_t *feasible, double sp, int64_t groups, double *out) {
    Scratch<Keyed, 256> order(static_cast<size_t>(rows)), spare(static_cast<size_t>(rows));
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        const int64_t n = b - a;
        if (n == 1) {
            out[a] = 1.0;
            continue;
        }
        // Best first: feasible rows by value, then infeasible rows by value, then NaN values.
        auto kind = [&](int64_t i) { return obj[i] != obj[i] ? 2 : (feasible && !feasible[i] ? 1 : 0); };
        int64_t count[3] = {0, 0, 0};
        for (int64_t i = a; i < b; ++i) ++count[kind(i)];
        Keyed *part = order.data() + a, *tmp = spare.data() + a;
        Keyed *fill[3] = {part, part + count[0], part + count[0] + count[1]};
        for (int64_t i = a; i < b; ++i) {
            const int c = kind(i);
            *fill[c]++ = {c == 2 ? 0 : order_key(obj[i]), i};
        }
        const Keyed *sorted[3] = {radix_sort(part, tmp, count[0]), radix_sort(part + count[0], tmp + count[0], count[1]),
                                  part + count[0] + count[1]};

        // Position p (0 = best) is rank k = n-1-p; F is linear in k, so a run of ties (equal keys
        // within one class; all NaN rows tie) gets F at the mean of its ranks.
        const double slope = 2.0 * (sp - 1.0) / static_cast<double>(n - 1), base = 2.0 - sp;
        int64_t p0 = 0;
        for (int c = 0; c < 3; ++c) {
            const Keyed *r = sorted[c];
            for (int64_t p = 0; p < count[c];) {
                int64_t q = p + 1;
                while (q < count[c] && r[q].key == r[p].key) ++q;
                const double k = static_cast<double>(n - 1) - 0.5 * static_cast<double>(p0 + p + p0 + q - 1);
                const double f = base + slope * k;
                for (int64_t t = p; t < q; ++t) out[r[t].row] = f;
                p = q;
            }
            p0 += count[c];
        }
    }
}

namespace {

// floor((hi 2^64 + lo) / d) for a quotient below 2^64, by long division.
uint64_t divide_128(uint64_t hi, uint64_t lo, uint64_t d) {
    uint64_t q = 0;
    for (int bit = 63; bit >= 0; --bit) {
        const bool carry = hi >> 63;
        hi = (hi << 1) | (lo >> 63);
        lo <<= 1;
        q <<= 1;
        if (carry || hi >= d) {
            hi -= d;
            q |= 1u;
        }
    }
    return q;
}

// round(total * b / rows), halves up, for 0 <= b <= rows: the selections of the groups up to row b.
int64_t share_end(int64_t total, int64_t b, int64_t rows) {
    const auto t = static_cast<uint64_t>(total), r = static_cast<uint64_t>(rows), e = static_cast<uint64_t>(b);
    // t = q r + s, so the share is q b + floor((2 s b + r) / (2 r)), whose numerator may need 65 bits.
    const uint64_t q = t / r, s = t % r;
    const uint64_t lo = s * e, hi = mul_hi(s, e);
    uint64_t num_lo = (lo << 1) + r;
    const uint64_t num_hi = (hi << 1) + (lo >> 63) + (num_lo < r ? 1 : 0);
    const uint64_t rest = num_hi == 0 ? num_lo / (2 * r) : divide_128(num_hi, num_lo, 2 * r);
    return static_cast<int64_t>(q * e + rest);
}

void shuffle(Rng &rng, int64_t *x, int64_t n) {
    for (int64_t i = n - 1; i > 0; --i) std::swap(x[i], x[rng.below(static_cast<uint64_t>(i) + 1)]);
}

void uniform_picks(Rng &rng, int64_t n, int64_t m, int64_t *idx) {
    for (int64_t t = 0; t < m; ++t) idx[t] = static_cast<int64_t>(rng.below(static_cast<uint64_t>(n)));
}

// The fitness of a group as the wheel reads it: as it is, or divided by its maximum where the sum
// would overflow (every value finite and at most the largest double), so that the shares still
// follow the fitness. Returns the sum, and the last row of positive fitness in `last`.
double wheel_fitness(const double *f, int64_t n, Scratch<double, 256> &scaled, const double *&use, int64_t &last) {
    double total = 0.0;
    last = 0;
    for (int64_t i = 0; i < n; ++i) {
        total += f[i];
        if (f[i] > 0.0) last = i;
    }
    use = f;
    if (std::isfinite(total)) return total;
    const double top = *std::max_element(f, f + n);
    total = 0.0;
    for (int64_t i = 0; i < n; ++i) total += scaled[i] = f[i] / top;
    use = scaled.data();
    return total;
}

// The wheel (cumulative fitness) in one pass; each spin finds the first slot beyond its point, which
// the empty slots of zero-fitness rows never are.
void roulette(Rng &rng, const double *fitness, int64_t n, int64_t m, int64_t *idx) {
    Scratch<double, 256> scaled(static_cast<size_t>(n)), wheel(static_cast<size_t>(n));
    const double *f;
    int64_t last;
    double total = wheel_fitness(fitness, n, scaled, f, last);
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    std::partial_sum(f, f + n, wheel.data());
    total = wheel[n - 1];
    const double *w = wheel.data();
    for (int64_t t = 0; t < m; ++t) {
        const double r = rng.uniform() * total;
        // The first slot above r, by halving without branches: each step is a coin toss for a predictor.
        const double *base = w;
        for (int64_t len = n; len > 1;) {
            const int64_t half = len / 2;
            base += half * static_cast<int64_t>(base[half - 1] <= r);
            len -= half;
        }
        const int64_t i = (base - w) + (*base <= r);
        idx[t] = std::min(i, last);  // a point rounded up to the total
    }
}

// Equally spaced pointers with one random offset, swept along the wheel in one pass, then shuffled.
void universal(Rng &rng, const double *fitness, int64_t n, int64_t m, int64_t *idx) {
    Scratch<double, 256> scaled(static_cast<size_t>(n));
    const double *f;
    int64_t last;
    const double total = wheel_fitness(fitness, n, scaled, f, last);
    if (!(total > 0.0)) return uniform_picks(rng, n, m, idx);
    const double step = total / static_cast<double>(m);
    const double start = rng.uniform() * step;
    // Pointer t (at start + t step) goes to the first row whose edge (the running sum of fitness) lies
    // above it, or to the last row of positive fitness. Row by row, the pointers below its edge are
    // counted from an estimate that a step or two either way makes exact: an estimate rarely needs
    // one, where a sweep from pointer to pointer mispredicts about once per pointer.
    const auto point = [&](int64_t t) { return start + static_cast<double>(t) * step; };
    const double per_step = 1.0 / step;
    int64_t below = 0;  // pointers below the edges so far
    double edge = 0.0;
    for (int64_t i = 0; i < last && below < m; ++i) {
        edge += f[i];
        const double x = (edge - start) * per_step;
        int64_t c = x <= 0.0 ? 0 : (x >= static_cast<double>(m) ? m : static_cast<int64_t>(x) + 1);
        while (c > 0 && point(c - 1) >= edge) --c;
        while (c < m && point(c) < edge) ++c;
        c = std::max(c, below);
        idx[below] = i;  // a row without pointers has it overwritten by the next
        for (int64_t t = below + 1; t < c; ++t) idx[t] = i;
        below = c;
    }
    for (int64_t t = below; t < m; ++t) idx[t] = last;
    shuffle(rng, idx, m);
}

// Each pick is the fittest of k rows drawn with replacement, the first drawn among equals.
void tournament(Rng &rng, const double *f, int64_t n, int64_t m, int k, int64_t *idx) {
    for (int64_t t = 0; t < m; ++t) {
        int64_t best = static_cast<int64_t>(rng.below(static_cast<uint64_t>(n)));
        double fit = f[best];
        for (int r = 1; r < k; ++r) {
            const int64_t c = static_cast<int64_t>(rng.below(static_cast<uint64_t>(n)));
            const double fc = f[c];
            // Selects rather than a branch: the outcome is a coin toss; the running fitness spares a load.
            best = fc > fit ? c : best;
            fit = fc > fit ? fc : fit;
        }
        idx[t] = best;
    }
}

}  // namespace

void select(Rng &rng, Selection op, int64_t rows, const double *fitness, int64_t groups, int64_t total,
            int tour_size, int64_t *idx) {
    // A copy of the stream: the stores to idx may alias its words, which would keep them out of registers.
    Rng local = rng;
    int64_t done = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        const int64_t upto = share_end(total, b, rows);
        const int64_t m = upto - done;
        const int64_t n = b - a;
        const double *f = fitness + a;
        int64_t *out = idx + done;
        done = upto;
        if (m <= 0) continue;
        switch (op) {
            case Selection::Roulette: roulette(local, f, n, m, out); break;
            case Selection::Universal: universal(local, f, n, m, out); break;
            case Selection::Tournament: tournament(local, f, n, m, tour_size, out); break;
            case Selection::ElitistTournament: {
                out[0] = std::max_element(f, f + n) - f;  // first of the fittest
                tournament(local, f, n, m - 1, tour_size, out + 1);
                // The other picks are independent, so a random slot for the elite is a random order.
                std::swap(out[0], out[local.below(static_cast<uint64_t>(m))]);
                break;
            }
        }
        for (int64_t t = 0; t < m; ++t) out[t] += a;
    }
    rng = local;
}

}  // namespace morvex
