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

// Vectors of doubles (and of their bit patterns) in the compiler's vector extension: two lanes, one SSE2
// register on x86-64 (present on every such CPU), NEON on ARM. The per-gene arithmetic below is written
// on these directly rather than left to the auto-vectoriser, which gives up on loops of this size.
typedef double f64x2 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));
typedef int64_t i64x2 __attribute__((vector_size(16)));

// (A cast between vector types of one size keeps the bits.)
inline f64x2 as_f(u64x2 v) { return (f64x2)v; }
inline u64x2 as_u(f64x2 v) { return (u64x2)v; }
inline u64x2 as_u(i64x2 v) { return (u64x2)v; }
inline f64x2 splat(double v) { return f64x2{v, v}; }
inline u64x2 splat_u(uint64_t v) { return u64x2{v, v}; }
// mask ? a : b, lane by lane, the mask all ones or all zeros in each lane.
inline f64x2 pick(u64x2 mask, f64x2 a, f64x2 b) { return as_f((as_u(a) & mask) | (as_u(b) & ~mask)); }

// The top 53 bits of each w as a multiple of 2^-53: uniform in [0, 1) with 53 random bits. Vector units
// lack the 64-bit integer to double conversion: bits 12..63 go through the 2^52 exponent trick and bit
// 11 adds 2^-53. Exact.
inline f64x2 to_uniform(u64x2 w) {
    const f64x2 hi = as_f((w >> 12) | splat_u(0x4330000000000000ull)) - splat(0x1p52);
    const f64x2 lo = as_f((splat_u(0) - ((w >> 11) & splat_u(1))) & splat_u(0x3CA0000000000000ull));
    return hi * splat(0x1p-52) + lo;
}

// Natural logarithm of positive normal x, within 2 ulps: x = 2^k m with m in [sqrt(1/2), sqrt(2)),
// log m = 2 atanh(t) with t = (m - 1) / (m + 1), |t| < 0.172, by its series to t^23. The series goes by
// Estrin's scheme: a chain of 11 dependent steps would keep few genes in flight at a time.
inline f64x2 vec_log(f64x2 x) {
    const u64x2 bits = as_u(x);
    f64x2 m = as_f((bits & splat_u(0x000FFFFFFFFFFFFFull)) | splat_u(0x3FF0000000000000ull));
    // The biased exponent as a double, by the 2^52 trick.
    f64x2 k = as_f((bits >> 52) | splat_u(0x4330000000000000ull)) - splat(0x1p52 + 1023.0);
    const u64x2 big = as_u(m > splat(1.4142135623730951));
    m = pick(big, splat(0.5) * m, m);
    k = k + as_f(big & as_u(splat(1.0)));
    const f64x2 t = (m - splat(1.0)) / (m + splat(1.0)), t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
    // s = sum of t2^i / (2i + 3), i = 0 .. 10
    const f64x2 p0 = splat(1.0 / 3) + t2 * splat(1.0 / 5), p1 = splat(1.0 / 7) + t2 * splat(1.0 / 9);
    const f64x2 p2 = splat(1.0 / 11) + t2 * splat(1.0 / 13), p3 = splat(1.0 / 15) + t2 * splat(1.0 / 17);
    const f64x2 p4 = splat(1.0 / 19) + t2 * splat(1.0 / 21);
    const f64x2 q0 = p0 + t4 * p1, q1 = p2 + t4 * p3, q2 = p4 + t4 * splat(1.0 / 23);
    const f64x2 s = q0 + t8 * (q1 + t8 * q2);
    const f64x2 log_m = splat(2.0) * t + splat(2.0) * t * (t2 * s);
    // log 2 split in two, so that k log 2 adds no rounding error of its own.
    return k * splat(0x1.62e42fefa3800p-1) + (k * splat(0x1.ef35793c7673p-45) + log_m);
}

// e^z for |z| < 700, within 2 ulps: z = n log 2 + r with |r| <= log(2) / 2, e^r by its Taylor series to
// r^13 (Estrin's scheme, as in vec_log), 2^n put into the exponent bits.
inline f64x2 vec_exp(f64x2 z) {
    const f64x2 shifter = splat(0x1.8p52);  // adding it rounds to an integer held in the low mantissa bits
    const f64x2 nf = z * splat(1.4426950408889634) + shifter;
    const f64x2 n = nf - shifter;
    const f64x2 r = (z - n * splat(0x1.62e42fefa3800p-1)) - n * splat(0x1.ef35793c7673p-45);
    const f64x2 r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    // p = sum of r^i / (i + 2)!, i = 0 .. 11
    const f64x2 p0 = splat(1.0 / 2) + r * splat(1.0 / 6), p1 = splat(1.0 / 24) + r * splat(1.0 / 120);
    const f64x2 p2 = splat(1.0 / 720) + r * splat(1.0 / 5040), p3 = splat(1.0 / 40320) + r * splat(1.0 / 362880);
    const f64x2 p4 = splat(1.0 / 3628800) + r * splat(1.0 / 39916800);
    const f64x2 p5 = splat(1.0 / 479001600) + r * splat(1.0 / 6227020800);
    const f64x2 q0 = p0 + r2 * p1, q1 = p2 + r2 * p3, q2 = p4 + r2 * p5;
    const f64x2 p = q0 + r4 * q1 + r8 * q2;
    const f64x2 er = splat(1.0) + (r + r2 * p);
    // n's low 12 bits plus the bias give the exponent field of 2^n (n is in -1022 .. 1023).
    const f64x2 scale = as_f((as_u(nf) + splat_u(1023)) << 52);
    return er * scale;
}

// SBX's spread factor from each draw's top 53 bits u: (2u)^e for u <= 1/2, (2 (1 - u))^-e above, i.e.
// exp(+-e log(2 min(u, 1 - u))) (1 - u is exact there); u = 0 gives 0, as the power does.
inline f64x2 sbx_beta(u64x2 w, f64x2 e) {
    const f64x2 u = to_uniform(w);
    const u64x2 low = as_u(u <= splat(0.5));
    const f64x2 v = splat(2.0) * pick(low, u, splat(1.0) - u);
    const u64x2 zero = as_u(v == splat(0.0));
    const f64x2 z = pick(low, e, -e) * vec_log(pick(zero, splat(1.0), v));
    return as_f(as_u(vec_exp(z)) & ~zero);
}

// Four xoshiro256++ streams side by side, keyed from the call's stream. The arithmetic operators need
// one or two uniforms per gene; a single stream makes them one after the other (each step waits on the
// last), while four independent ones advance together in two vector registers per state word.
class Lanes {
public:
    // Keys the four streams with 16 draws of rng.
    void key(Rng &rng) {
        uint64_t s[4][4];
        for (int l = 0; l < 4; ++l) {
            uint64_t any = 0;
            for (int i = 0; i < 4; ++i) any |= s[i][l] = rng.u64();
            if (any == 0) s[0][l] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
        }
        for (int i = 0; i < 4; ++i) {
            s_[i][0] = u64x2{s[i][0], s[i][1]};
            s_[i][1] = u64x2{s[i][2], s[i][3]};
        }
    }

    // count 64-bit draws, rounded up to a multiple of 4: out needs room for 3 more.
    void raw(uint64_t *out, int64_t count) {
        u64x2 a0 = s_[0][0], a1 = s_[0][1], b0 = s_[1][0], b1 = s_[1][1];
        u64x2 c0 = s_[2][0], c1 = s_[2][1], d0 = s_[3][0], d1 = s_[3][1];
        for (int64_t i = 0; i < count; i += 4) {
            const u64x2 r0 = rotl(a0 + d0, 23) + a0, r1 = rotl(a1 + d1, 23) + a1;
            std::memcpy(out + i, &r0, sizeof r0);
            std::memcpy(out + i + 2, &r1, sizeof r1);
            step(a0, b0, c0, d0);
            step(a1, b1, c1, d1);
        }
        s_[0][0] = a0, s_[0][1] = a1, s_[1][0] = b0, s_[1][1] = b1;
        s_[2][0] = c0, s_[2][1] = c1, s_[3][0] = d0, s_[3][1] = d1;
    }

private:
    static u64x2 rotl(u64x2 x, int k) { return (x << k) | (x >> (64 - k)); }
    static void step(u64x2 &a, u64x2 &b, u64x2 &c, u64x2 &d) {
        const u64x2 t = b << 17;
        c ^= a;
        d ^= b;
        b ^= c;
        a ^= d;
        c ^= t;
        d = rotl(d, 45);
    }

    u64x2 s_[4][2] = {};
};

// Operators that compute new values; real-valued (integer populations are rounded). The per-gene draws
// of a pair are made first, a chunk of genes at a time, then used by a loop over the genes without
// branches, two genes at a time.
struct Arithmetic {
    static constexpr int64_t kChunk = 128;  // genes per batch of draws

    Rng &rng;
    int64_t n;
    const CrossoverParams &par;
    Lanes lanes;
    alignas(16) uint64_t buf[2 * kChunk + 4];
    alignas(16) uint64_t crossed_w[kChunk + 2];
    alignas(16) double beta[kChunk + 2];
    int32_t crossed_j[kChunk];

    Arithmetic(Rng &r, int64_t nvar, const CrossoverParams &p, bool per_gene) : rng(r), n(nvar), par(p) {
        if (per_gene) lanes.key(rng);
    }

    // Calls f(j, u1, u2) for each gene pair j (0 .. len-1, rounded up to even: buf's ends are padding) of
    // the chunk at j0, the draws' uniforms u1 and u2 two genes at a time.
    template <class F>
    void per_gene_pairs(int64_t j0, int64_t len, double *x, double *y, F &&f) {
        lanes.raw(buf, 2 * len + 2);
        const int64_t even = len & ~int64_t{1};
        const uint64_t *w1 = buf, *w2 = buf + len;
        double *xs = x + j0, *ys = y + j0;
        for (int64_t j = 0; j < even; j += 2) {
            u64x2 a, b;
            f64x2 xv, yv;
            std::memcpy(&a, w1 + j, sizeof a);
            std::memcpy(&b, w2 + j, sizeof b);
            std::memcpy(&xv, xs + j, sizeof xv);
            std::memcpy(&yv, ys + j, sizeof yv);
            f(xv, yv, to_uniform(a), to_uniform(b));
            std::memcpy(xs + j, &xv, sizeof xv);
            std::memcpy(ys + j, &yv, sizeof yv);
        }
        if (even < len) {  // an odd gene out: the second lane is a dummy
            f64x2 xv{xs[even], 0.0}, yv{ys[even], 0.0};
            f(xv, yv, to_uniform(u64x2{w1[even], 0}), to_uniform(u64x2{w2[even], 0}));
            xs[even] = xv[0];
            ys[even] = yv[0];
        }
    }

    void intermediate(double *x, double *y) {
        const f64x2 lo = splat(-par.d), w = splat(1.0 + 2.0 * par.d);
        for (int64_t j0 = 0; j0 < n; j0 += kChunk) {
            per_gene_pairs(j0, std::min(kChunk, n - j0), x, y, [&](f64x2 &xv, f64x2 &yv, f64x2 u1, f64x2 u2) {
                const f64x2 a = xv, diff = yv - a;
                xv = a + (lo + w * u1) * diff;
                yv = a + (lo + w * u2) * diff;
            });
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

    // One 64-bit draw per gene: its lowest bit says whether the gene is crossed, its top 53 bits give u.
    // The crossed genes are listed first, so that the spread factor, the costly part, is computed for
    // them only, two at a time.
    void sbx(double *x, double *y) {
        const f64x2 e = splat(1.0 / (par.eta + 1.0));
        for (int64_t j0 = 0; j0 < n; j0 += kChunk) {
            const int64_t len = std::min(kChunk, n - j0);
            lanes.raw(buf, len);
            int64_t c = 0;
            for (int64_t j = 0; j < len; ++j) {  // branch-free: the bit is a coin toss
                crossed_j[c] = static_cast<int32_t>(j);
                crossed_w[c] = buf[j];
                c += static_cast<int64_t>(buf[j] & 1u);
            }
            for (int64_t i = 0; i < c; i += 2) {  // an odd count computes one spare value
                u64x2 w;
                std::memcpy(&w, crossed_w + i, sizeof w);
                const f64x2 b = sbx_beta(w, e);
                std::memcpy(beta + i, &b, sizeof b);
            }
            double *xs = x + j0, *ys = y + j0;
            for (int64_t i = 0; i < c; ++i) {
                const int64_t j = crossed_j[i];
                const double a = xs[j], b = ys[j];
                const double s = a + b, d = beta[i] * (a - b);
                xs[j] = 0.5 * (s + d);
                ys[j] = 0.5 * (s - d);
            }
        }
    }

    void blx(double *x, double *y) {
        const f64x2 alpha = splat(par.alpha), w = splat(1.0 + 2.0 * par.alpha);
        for (int64_t j0 = 0; j0 < n; j0 += kChunk) {
            per_gene_pairs(j0, std::min(kChunk, n - j0), x, y, [&](f64x2 &xv, f64x2 &yv, f64x2 u1, f64x2 u2) {
                const f64x2 d = xv - yv;
                const f64x2 span = as_f(as_u(d) & splat_u(0x7FFFFFFFFFFFFFFFull));
                const f64x2 base = pick(as_u(xv < yv), xv, yv) - alpha * span;
                xv = base + u1 * w * span;
                yv = base + u2 * w * span;
            });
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
    Arithmetic ar(rng, nvar, par, op != Crossover::Line);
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
