// select.cpp: linear ranking and the selection operators (roulette, universal sampling, tournaments).
#include <algorithm>
#include <numeric>
#include <vector>

#include "kernels.h"

namespace morvex {

void ranking(int64_t rows, const double *obj, const uint8_t *feasible, double sp, int64_t groups,
             double *out) {
    // Sort key: feasible before infeasible before NaN, then the value.
    Scratch<uint8_t, 1024> cat(rows);
    for (int64_t i = 0; i < rows; ++i)
        cat[i] = obj[i] != obj[i] ? 2 : (feasible && !feasible[i] ? 1 : 0);
    std::vector<int64_t> order;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
        const int64_t n = b - a;
        if (n == 1) {
            out[a] = 1.0;
            continue;
        }
        order.resize(n);
        std::iota(order.begin(), order.end(), a);
        auto same = [&](int64_t x, int64_t y) { return cat[x] == cat[y] && (cat[x] == 2 || obj[x] == obj[y]); };
        std::sort(order.begin(), order.end(), [&](int64_t x, int64_t y) {
            if (cat[x] != cat[y]) return cat[x] < cat[y];
            return cat[x] != 2 && obj[x] < obj[y];
        });
        // Position p (0 = best) is rank k = n-1-p; F is linear in k, so a run
        // of ties gets F at the mean of its ranks.
        const double slope = 2.0 * (sp - 1.0) / static_cast<double>(n - 1), base = 2.0 - sp;
        for (int64_t p = 0; p < n;) {
            int64_t q = p + 1;
            while (q < n && same(order[p], order[q])) ++q;
            const double k = static_cast<double>(n - 1) - 0.5 * static_cast<double>(p + q - 1);
            const double f = base + slope * k;
            for (int64_t t = p; t < q; ++t) out[order[t]] = f;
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
            if (f[c] > f[best]) best = c;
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
