// bench/_floor/engine.cpp: the engine's generation as a plain C++ loop (the floor of bench/engine.py).
//
// One island, real variables, the engine's default scheme: pairs of parents crossed uniformly with
// probability recopt, breeder mutation with adaptive steps inside the box, parents and offspring
// merged, ranked linearly (pressure 2, non-finite values last) and NIND survivors drawn by stochastic
// universal sampling; the best point kept. Written as a careful C++ developer would without SIMD
// tricks: one xoshiro256++ stream, 64 crossover-mask bits per draw, geometric gaps between mutated
// genes, a comparison sort of (value, row) pairs, no allocation in the loop. The objective (a sphere) is timed apart, so
// that the caller can take it out as it does for every contender.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace {

struct Xoshiro256pp {
    uint64_t s[4];

    explicit Xoshiro256pp(uint64_t v) {
        for (auto &w : s) {
            uint64_t z = (v += 0x9e3779b97f4a7c15ULL);
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            w = z ^ (z >> 31);
        }
    }
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    uint64_t next() {
        const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double uniform_pos() { return static_cast<double>((next() >> 11) + 1) * 0x1.0p-53; }
    uint64_t below(uint64_t n) { return static_cast<uint64_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }
};

void sphere(const double *X, int64_t rows, int64_t nvar, double *v) {
    for (int64_t i = 0; i < rows; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < nvar; ++j) s += X[i * nvar + j] * X[i * nvar + j];
        v[i] = s;
    }
}

}  // namespace

extern "C" {

// Runs `gens` generations of a population of `nind` x `nvar` on [lo, hi]^nvar; returns the best value
// and stores the nanoseconds spent in the objective in *objective_ns.
double floor_engine(int64_t nind, int64_t nvar, int64_t gens, double lo, double hi, double recopt, uint64_t seed,
                    int64_t *objective_ns) {
    using clock = std::chrono::steady_clock;
    Xoshiro256pp rng(seed);
    const int64_t n = nind, m = 2 * nind, cells = n * nvar;
    const double domain = hi - lo, pm = 1.0 / static_cast<double>(nvar), spread = 0.1;
    const double inv_log_q = 1.0 / std::log1p(-pm);
    std::vector<double> parents(cells), offspring(cells), crossed(cells), pv(n), ov(n), merged(m), fitness(m);
    std::vector<double> low(nvar), high(nvar), kept(cells);
    std::vector<std::pair<double, int64_t>> keyed(m);
    std::vector<int64_t> idx(n);
    double best = std::numeric_limits<double>::infinity();
    int64_t ns = 0;
    auto evaluate = [&](const double *X, double *v) {
        const auto t0 = clock::now();
        sphere(X, n, nvar, v);
        ns += std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - t0).count();
        for (int64_t i = 0; i < n; ++i)
            if (std::isfinite(v[i]) && v[i] < best) best = v[i];
    };
    for (double &x : parents) x = lo + domain * rng.uniform();
    evaluate(parents.data(), pv.data());
    for (int64_t g = 0; g < gens; ++g) {
        // 1 - recombine consecutive pairs, one mask bit per gene
        for (int64_t i = 0; i + 1 < n; i += 2) {
            const double *x = &parents[i * nvar], *y = x + nvar;
            double *xo = &crossed[i * nvar], *yo = xo + nvar;
            if (!(rng.uniform() < recopt)) {
                std::memcpy(xo, x, sizeof(double) * 2 * nvar);
                continue;
            }
            for (int64_t j0 = 0; j0 < nvar; j0 += 64) {
                const uint64_t bits = rng.next();
                for (int64_t j = j0; j < std::min(nvar, j0 + 64); ++j) {
                    // by mask rather than a branch: the bit is a coin toss
                    const uint64_t mask = 0 - ((bits >> (j - j0)) & 1u);
                    uint64_t a, b;
                    std::memcpy(&a, &x[j], 8);
                    std::memcpy(&b, &y[j], 8);
                    const uint64_t ca = a ^ ((a ^ b) & mask), cb = b ^ ((a ^ b) & mask);
                    std::memcpy(&xo[j], &ca, 8);
                    std::memcpy(&yo[j], &cb, 8);
                }
            }
        }
        if (n % 2) std::memcpy(&crossed[(n - 1) * nvar], &parents[(n - 1) * nvar], sizeof(double) * nvar);
        // 2 - mutate: the step range follows the widest extent of the parents
        std::copy(parents.begin(), parents.begin() + nvar, low.begin());
        std::copy(parents.begin(), parents.begin() + nvar, high.begin());
        for (int64_t k = 1; k < n; ++k)
            for (int64_t j = 0; j < nvar; ++j) {
                low[j] = std::min(low[j], parents[k * nvar + j]);
                high[j] = std::max(high[j], parents[k * nvar + j]);
            }
        double extent = 0.0;
        for (int64_t j = 0; j < nvar; ++j) extent = std::max(extent, (high[j] - low[j]) / domain);
        const double range = std::max(std::min(spread, extent), 1e-15) * domain;
        std::memcpy(offspring.data(), crossed.data(), sizeof(double) * cells);
        for (int64_t gene = static_cast<int64_t>(std::floor(std::log(rng.uniform_pos()) * inv_log_q)); gene < cells;
             gene += 1 + static_cast<int64_t>(std::floor(std::log(rng.uniform_pos()) * inv_log_q))) {
            double delta = 0.0, w = 1.0;
            uint64_t bits = rng.next();
            for (int i = 0; i < 16; ++i, bits >>= 4, w *= 0.5)
                if ((bits & 15u) == 0) delta += w;
            const double step = (rng.next() & 1u) ? -range * delta : range * delta;
            offspring[gene] = std::min(std::max(offspring[gene] + step, lo), hi);
        }
        // 3 - evaluate (timed apart)
        evaluate(offspring.data(), ov.data());
        // 4 - merge and rank, best first; non-finite values last
        for (int64_t k = 0; k < n; ++k) {
            merged[k] = pv[k];
            merged[n + k] = ov[k];
        }
        int64_t finite = 0, last = m;
        for (int64_t k = 0; k < m; ++k) {
            if (std::isfinite(merged[k]))
                keyed[finite++] = {merged[k], k};
            else
                keyed[--last] = {0.0, k};
        }
        std::sort(keyed.begin(), keyed.begin() + finite);
        for (int64_t p = 0; p < m; ++p)
            fitness[keyed[p].second] = 2.0 * static_cast<double>(m - 1 - p) / static_cast<double>(m - 1);
        // 5 - stochastic universal sampling of the survivors, in random order
        double total = 0.0;
        for (int64_t k = 0; k < m; ++k) total += fitness[k];
        const double step = total / static_cast<double>(n);
        double edge = fitness[0], point = rng.uniform() * step;
        int64_t i = 0;
        for (int64_t t = 0; t < n; ++t, point += step) {
            while (edge <= point && i < m - 1) edge += fitness[++i];
            idx[t] = i;
        }
        for (int64_t t = n - 1; t > 0; --t) std::swap(idx[t], idx[rng.below(static_cast<uint64_t>(t) + 1)]);
        std::memcpy(kept.data(), parents.data(), sizeof(double) * cells);
        for (int64_t t = 0; t < n; ++t) {
            const int64_t s = idx[t];
            std::memcpy(&parents[t * nvar], s < n ? &kept[s * nvar] : &offspring[(s - n) * nvar],
                        sizeof(double) * nvar);
            fitness[t] = merged[s];
        }
        std::copy(fitness.begin(), fitness.begin() + n, pv.begin());
    }
    *objective_ns = ns;
    return best;
}

}  // extern "C"
