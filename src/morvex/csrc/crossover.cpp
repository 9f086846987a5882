// crossover.cpp: recombination of consecutive row pairs within each group.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "kernels.h"

namespace morvex {
namespace {

template <class T>
inline void swap_range(T *x, T *y, int64_t from, int64_t to) {
    for (int64_t j = from; j < to; ++j) std::swap(x[j], y[j]);
}

// Gene-moving operators: every child gene is a parent gene, so they work on any element type.
template <class T>
struct Movers {
    Rng &rng;
    int64_t n;
    std::vector<int64_t> perm;  // shuffle crossover's column permutation, reused across pairs

    void single_point(T *x, T *y) {
        if (n < 2) return;
        swap_range(x, y, 1 + static_cast<int64_t>(rng.below(n - 1)), n);
    }

    void two_point(T *x, T *y) {
        if (n < 2) return;
        int64_t a = static_cast<int64_t>(rng.below(n + 1));
        int64_t b = static_cast<int64_t>(rng.below(n + 1));
        if (a > b) std::swap(a, b);
        swap_range(x, y, a, b);
    }

    void uniform(T *x, T *y) {
        // One 64-bit draw decides 64 genes.
        for (int64_t j0 = 0; j0 < n; j0 += 64) {
            uint64_t w = rng.u64();
            const int64_t end = std::min<int64_t>(n, j0 + 64);
            for (int64_t j = j0; j < end; ++j, w >>= 1) {
                // Branch-free: a random bit is the worst case for a branch predictor.
                const T t = (x[j] ^ y[j]) & static_cast<T>(T(0) - static_cast<T>(w & 1u));
                x[j] ^= t;
                y[j] ^= t;
            }
        }
    }

    void shuffle(T *x, T *y) {
        if (n < 2) return;
        if (perm.empty()) {
            perm.resize(n);
            std::iota(perm.begin(), perm.end(), int64_t{0});
        }
        // Cut c of the shuffled columns; the n - c columns behind the cut are
        // a uniformly random subset, drawn by a partial Fisher-Yates pass.
        // perm needs no reset: a partial shuffle of any permutation is uniform.
        const int64_t c = 1 + static_cast<int64_t>(rng.below(n - 1));
        for (int64_t t = 0; t < n - c; ++t) {
            const int64_t r = t + static_cast<int64_t>(rng.below(n - t));
            std::swap(perm[t], perm[r]);
            const int64_t j = perm[t];
            std::swap(x[j], y[j]);
        }
    }

    void discrete(T *x, T *y) {
        for (int64_t j0 = 0; j0 < n; j0 += 64) {
            uint64_t w1 = rng.u64(), w2 = rng.u64();
            const int64_t end = std::min<int64_t>(n, j0 + 64);
            for (int64_t j = j0; j < end; ++j, w1 >>= 1, w2 >>= 1) {
                const T a = x[j], diff = a ^ y[j];
                x[j] = a ^ (diff & static_cast<T>(T(0) - static_cast<T>(w1 & 1u)));
                y[j] = a ^ (diff & static_cast<T>(T(0) - static_cast<T>(w2 & 1u)));
            }
        }
    }
};

// Operators that compute new values; real-valued (integer populations are rounded).
struct Arithmetic {
    Rng &rng;
    int64_t n;
    const CrossoverParams &par;

    void intermediate(double *x, double *y) {
        const double lo = -par.d, w = 1.0 + 2.0 * par.d;
        for (int64_t j = 0; j < n; ++j) {
            const double a = x[j], diff = y[j] - a;
            const double t1 = lo + w * rng.uniform();
            const double t2 = lo + w * rng.uniform();
            x[j] = a + t1 * diff;
            y[j] = a + t2 * diff;
        }
    }

    void line(double *x, double *y) {
        const double lo = -par.d, w = 1.0 + 2.0 * par.d;
        const double t1 = lo + w * rng.uniform();
        const double t2 = lo + w * rng.uniform();
        for (int64_t j = 0; j < n; ++j) {
            const double a = x[j], diff = y[j] - a;
            x[j] = a + t1 * diff;
            y[j] = a + t2 * diff;
        }
    }

    void sbx(double *x, double *y) {
        const double e = 1.0 / (par.eta + 1.0);
        for (int64_t j = 0; j < n; ++j) {
            if (!rng.bit()) continue;  // each gene crossed with probability 1/2
            const double u = rng.uniform();
            const double beta = u <= 0.5 ? std::pow(2.0 * u, e) : std::pow(0.5 / (1.0 - u), e);
            const double s = x[j] + y[j], d = beta * (x[j] - y[j]);
            x[j] = 0.5 * (s + d);
            y[j] = 0.5 * (s - d);
        }
    }

    void blx(double *x, double *y) {
        const double w = 1.0 + 2.0 * par.alpha;
        for (int64_t j = 0; j < n; ++j) {
            const double span = std::fabs(x[j] - y[j]);
            const double base = std::min(x[j], y[j]) - par.alpha * span;
            x[j] = base + rng.uniform() * w * span;
            y[j] = base + rng.uniform() * w * span;
        }
    }
};

template <class T>
void copy_rows(const T *in, T *out, int64_t rows, int64_t nvar) {
    if (in) std::memcpy(out, in, static_cast<size_t>(rows * nvar) * sizeof(T));
}

// Calls cross on the pairs of every group that are crossed. With `in`, out starts empty and the rows
// of in are copied to out a block at a time just ahead of the pairs that use them: every row is read
// from memory once and crossed while in the cache, where a copy of a large matrix followed by a pass
// over the copy reads it back from memory. The draws are the same either way.
template <class T, class F>
void for_each_pair(Rng &rng, const CrossoverParams &par, int64_t rows, int64_t nvar, int64_t groups,
                   const T *in, T *out, F &&cross) {
    const size_t row_bytes = static_cast<size_t>(nvar) * sizeof(T);
    const int64_t block = std::max<int64_t>(2, static_cast<int64_t>(16384 / std::max<size_t>(row_bytes, 1)));
    int64_t copied = 0;  // rows of out that hold their copy
    auto copy_below = [&](int64_t r) {
        if (!in || r <= copied) return;
        const int64_t upto = std::min(rows, std::max(r, copied + block));
        std::memcpy(out + copied * nvar, in + copied * nvar, static_cast<size_t>(upto - copied) * row_bytes);
        copied = upto;
    };
    if (par.prob > 0.0) {
        const bool always = par.prob >= 1.0;
        for (int64_t g = 0; g < groups; ++g) {
            const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
            for (int64_t i = a; i + 1 < b; i += 2) {
                copy_below(i + 2);
                if (always || rng.uniform() < par.prob) cross(out + i * nvar, out + (i + 1) * nvar);
            }
        }
    }
    copy_below(rows);
}

template <class T>
void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, const T *in, T *out) {
    Movers<T> m{rng, nvar, {}};
    switch (op) {
        case Crossover::SinglePoint:
            for_each_pair(rng, par, rows, nvar, groups, in, out, [&](T *x, T *y) { m.single_point(x, y); });
            return;
        case Crossover::TwoPoint:
            for_each_pair(rng, par, rows, nvar, groups, in, out, [&](T *x, T *y) { m.two_point(x, y); });
            return;
        case Crossover::Uniform:
            for_each_pair(rng, par, rows, nvar, groups, in, out, [&](T *x, T *y) { m.uniform(x, y); });
            return;
        case Crossover::Shuffle:
            for_each_pair(rng, par, rows, nvar, groups, in, out, [&](T *x, T *y) { m.shuffle(x, y); });
            return;
        case Crossover::Discrete:
            for_each_pair(rng, par, rows, nvar, groups, in, out, [&](T *x, T *y) { m.discrete(x, y); });
            return;
        default:
            copy_rows(in, out, rows, nvar);
            return;
    }
}

}  // namespace

void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, const void *in, void *out, size_t itemsize) {
    switch (itemsize) {
        case 1:
            recombine_moving(rng, op, par, rows, nvar, groups, static_cast<const uint8_t *>(in), static_cast<uint8_t *>(out));
            break;
        case 2:
            recombine_moving(rng, op, par, rows, nvar, groups, static_cast<const uint16_t *>(in), static_cast<uint16_t *>(out));
            break;
        case 4:
            recombine_moving(rng, op, par, rows, nvar, groups, static_cast<const uint32_t *>(in), static_cast<uint32_t *>(out));
            break;
        case 8:
            recombine_moving(rng, op, par, rows, nvar, groups, static_cast<const uint64_t *>(in), static_cast<uint64_t *>(out));
            break;
        default: break;
    }
}

void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, void *out, size_t itemsize) {
    recombine_moving(rng, op, par, rows, nvar, groups, nullptr, out, itemsize);
}

void recombine_arithmetic(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                          int64_t groups, const double *in, double *out) {
    Arithmetic ar{rng, nvar, par};
    auto run = [&](auto method) {
        for_each_pair(rng, par, rows, nvar, groups, in, out, [&](double *x, double *y) {
            (ar.*method)(x, y);
            if (par.round) {
                for (int64_t j = 0; j < nvar; ++j) {
                    x[j] = std::nearbyint(x[j]);
                    y[j] = std::nearbyint(y[j]);
                }
            }
        });
    };
    switch (op) {
        case Crossover::Intermediate: run(&Arithmetic::intermediate); break;
        case Crossover::Line: run(&Arithmetic::line); break;
        case Crossover::SBX: run(&Arithmetic::sbx); break;
        case Crossover::BLX: run(&Arithmetic::blx); break;
        default: copy_rows(in, out, rows, nvar); break;
    }
}

void recombine_arithmetic(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                          int64_t groups, double *out) {
    recombine_arithmetic(rng, op, par, rows, nvar, groups, nullptr, out);
}

}  // namespace morvex
