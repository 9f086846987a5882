// crossover.cpp: recombination of consecutive row pairs within each group.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>
#include <vector>

#include "kernels.h"

namespace morvex {
namespace {

template <class T>
inline void swap_range(T *x, T *y, int64_t from, int64_t to) {
    for (int64_t j = from; j < to; ++j) std::swap(x[j], y[j]);
}

// The children of a pair go to xo and yo, which are either the parents' rows x and y themselves (the pair
// crossed in place) or rows apart from them; the loops read both parents' gene j before writing the
// children's, so either way no iteration depends on another, which the compiler is told.
#if defined(__GNUC__) && !defined(__clang__)
#define MORVEX_IVDEP _Pragma("GCC ivdep")
#elif defined(__clang__)
#define MORVEX_IVDEP _Pragma("clang loop vectorize(assume_safety)")
#else
#define MORVEX_IVDEP
#endif

// Rows of 8-byte genes (every float64 / int64 population) swap their genes under a mask over a whole
// row, or a whole block of 64 genes, in loops of fixed length that vectorise: a loop bounded by a
// random cut point ends where no branch predictor can tell, and a loop that shifts one mask word
// along the genes cannot run its genes side by side. Each is built for the baseline instruction set
// and, on x86-64, for AVX2 (use_avx2() picks). (x and y are two rows of one matrix, never the same row.)
#if defined(__GNUC__)
#define MORVEX_SWAP_INLINE inline __attribute__((always_inline))
#else
#define MORVEX_SWAP_INLINE inline
#endif

typedef const uint64_t *Parent;
typedef uint64_t *Child;

struct Masked {
    // Genes from .. to - 1 of the n swapped.
    static MORVEX_SWAP_INLINE void between(Parent x, Parent y, Child xo, Child yo, int64_t n, int64_t from,
                                           int64_t to) {
        MORVEX_IVDEP
        for (int64_t j = 0; j < n; ++j) {
            const uint64_t m = uint64_t{0} - static_cast<uint64_t>((j >= from) & (j < to));
            const uint64_t a = x[j], b = y[j], t = (a ^ b) & m;
            xo[j] = a ^ t;
            yo[j] = b ^ t;
        }
    }

    // Gene j (len <= 64 of them) swapped where bit j of w is set.
    static MORVEX_SWAP_INLINE void by_bits(Parent x, Parent y, Child xo, Child yo, int64_t len, uint64_t w) {
        MORVEX_IVDEP
        for (int64_t j = 0; j < len; ++j) {
            const uint64_t m = uint64_t{0} - ((w >> j) & 1u);
            const uint64_t a = x[j], b = y[j], t = (a ^ b) & m;
            xo[j] = a ^ t;
            yo[j] = b ^ t;
        }
    }

    // The first child takes gene j of the second parent where bit j of w1 is set, the second child
    // where bit j of w2 is set (len <= 64 genes).
    static MORVEX_SWAP_INLINE void take_by_bits(Parent x, Parent y, Child xo, Child yo, int64_t len, uint64_t w1,
                                                uint64_t w2) {
        MORVEX_IVDEP
        for (int64_t j = 0; j < len; ++j) {
            const uint64_t a = x[j], diff = a ^ y[j];
            xo[j] = a ^ (diff & (uint64_t{0} - ((w1 >> j) & 1u)));
            yo[j] = a ^ (diff & (uint64_t{0} - ((w2 >> j) & 1u)));
        }
    }
};

void swap_between_base(Parent x, Parent y, Child xo, Child yo, int64_t n, int64_t from, int64_t to) {
    Masked::between(x, y, xo, yo, n, from, to);
}
void swap_by_bits_base(Parent x, Parent y, Child xo, Child yo, int64_t len, uint64_t w) {
    Masked::by_bits(x, y, xo, yo, len, w);
}
void take_by_bits_base(Parent x, Parent y, Child xo, Child yo, int64_t len, uint64_t w1, uint64_t w2) {
    Masked::take_by_bits(x, y, xo, yo, len, w1, w2);
}

#if defined(__GNUC__) && defined(__x86_64__)
#define MORVEX_SWAP_AVX2 1
__attribute__((target("avx2"))) void swap_between_avx2(Parent x, Parent y, Child xo, Child yo, int64_t n,
                                                       int64_t from, int64_t to) {
    Masked::between(x, y, xo, yo, n, from, to);
}
__attribute__((target("avx2"))) void swap_by_bits_avx2(Parent x, Parent y, Child xo, Child yo, int64_t len,
                                                       uint64_t w) {
    Masked::by_bits(x, y, xo, yo, len, w);
}
__attribute__((target("avx2"))) void take_by_bits_avx2(Parent x, Parent y, Child xo, Child yo, int64_t len,
                                                       uint64_t w1, uint64_t w2) {
    Masked::take_by_bits(x, y, xo, yo, len, w1, w2);
}
#endif

// The builds of the three, picked once.
struct MaskedSwaps {
    void (*between)(Parent, Parent, Child, Child, int64_t, int64_t, int64_t) = swap_between_base;
    void (*by_bits)(Parent, Parent, Child, Child, int64_t, uint64_t) = swap_by_bits_base;
    void (*take_by_bits)(Parent, Parent, Child, Child, int64_t, uint64_t, uint64_t) = take_by_bits_base;

    MaskedSwaps() {
#ifdef MORVEX_SWAP_AVX2
        if (use_avx2()) {
            between = swap_between_avx2;
            by_bits = swap_by_bits_avx2;
            take_by_bits = take_by_bits_avx2;
        }
#endif
    }
};

const MaskedSwaps &masked_swaps() {
    static const MaskedSwaps swaps;
    return swaps;
}

// Up to this many genes a masked pass over the whole row costs less than a loop over the swapped part.
constexpr int64_t kMaskedRow = 256;

// Gene-moving operators: every child gene is a parent gene, so they work on any element type.
template <class T>
struct Movers {
    Rng &rng;
    int64_t n;
    std::vector<int64_t> perm;  // shuffle crossover's column permutation, reused across pairs
    const MaskedSwaps swaps = masked_swaps();  // the builds picked once, not looked up at every pair

    static constexpr bool kWords = std::is_same_v<T, uint64_t>;
    // The masked passes write the children from the parents; the other loops cross in place, after the
    // parents are copied to the children's rows. Eight-byte genes go by masks in blocks of 64 for the
    // uniform and discrete operators, and over whole rows of up to kMaskedRow genes for the cuts.
    bool masked() const { return kWords && n <= kMaskedRow; }

    // The parents in the children's rows, unless they are there.
    void place(const T *x, const T *y, T *xo, T *yo) const {
        if (x == xo) return;
        copy_bytes(xo, x, static_cast<size_t>(n) * sizeof(T));
        copy_bytes(yo, y, static_cast<size_t>(n) * sizeof(T));
    }

    void swap_part(const T *x, const T *y, T *xo, T *yo, int64_t from, int64_t to) {
        if constexpr (kWords) {
            if (masked()) return swaps.between(x, y, xo, yo, n, from, to);
        }
        place(x, y, xo, yo);
        swap_range(xo, yo, from, to);
    }

    void single_point(const T *x, const T *y, T *xo, T *yo) {
        if (n < 2) return place(x, y, xo, yo);
        swap_part(x, y, xo, yo, 1 + static_cast<int64_t>(rng.below(n - 1)), n);
    }

    void two_point(const T *x, const T *y, T *xo, T *yo) {
        if (n < 2) return place(x, y, xo, yo);
        int64_t a = static_cast<int64_t>(rng.below(n + 1));
        int64_t b = static_cast<int64_t>(rng.below(n + 1));
        if (a > b) std::swap(a, b);
        swap_part(x, y, xo, yo, a, b);
    }

    void uniform(const T *x, const T *y, T *xo, T *yo) {
        if constexpr (!kWords) place(x, y, xo, yo);
        // One 64-bit draw decides 64 genes.
        for (int64_t j0 = 0; j0 < n; j0 += 64) {
            uint64_t w = rng.u64();
            const int64_t end = std::min<int64_t>(n, j0 + 64);
            if constexpr (kWords) {
                swaps.by_bits(x + j0, y + j0, xo + j0, yo + j0, end - j0, w);
            } else {
                for (int64_t j = j0; j < end; ++j, w >>= 1) {
                    // Branch-free: a random bit is the worst case for a branch predictor.
                    const T t = (xo[j] ^ yo[j]) & static_cast<T>(T(0) - static_cast<T>(w & 1u));
                    xo[j] ^= t;
                    yo[j] ^= t;
                }
            }
        }
    }

    void shuffle(const T *xi, const T *yi, T *x, T *y) {
        place(xi, yi, x, y);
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

    void discrete(const T *x, const T *y, T *xo, T *yo) {
        if constexpr (!kWords) place(x, y, xo, yo);
        for (int64_t j0 = 0; j0 < n; j0 += 64) {
            uint64_t w1 = rng.u64(), w2 = rng.u64();
            const int64_t end = std::min<int64_t>(n, j0 + 64);
            if constexpr (kWords) {
                swaps.take_by_bits(x + j0, y + j0, xo + j0, yo + j0, end - j0, w1, w2);
            } else {
                for (int64_t j = j0; j < end; ++j, w1 >>= 1, w2 >>= 1) {
                    const T a = xo[j], diff = a ^ yo[j];
                    xo[j] = a ^ (diff & static_cast<T>(T(0) - static_cast<T>(w1 & 1u)));
                    yo[j] = a ^ (diff & static_cast<T>(T(0) - static_cast<T>(w2 & 1u)));
                }
            }
        }
    }
};

// Vectors of N doubles (and of their bit patterns) in the compiler's vector extension. The per-gene
// arithmetic below is written on these directly rather than left to the auto-vectoriser, which gives up
// on loops of this size. It is compiled twice: with N = 2 for the baseline instruction set (SSE2 on every
// x86-64 CPU, NEON on ARM) and, on x86-64, with N = 4 for AVX2, picked at run time where the CPU has it.
// The two x86-64 paths do the same IEEE operations on every gene in the same order (neither instruction
// set has a fused multiply-add the compiler could substitute) and split the draws among the genes alike,
// so a seed gives the same results to the bit on any x86-64 CPU.
template <int N>
struct Vec {
    typedef double F __attribute__((vector_size(8 * N)));
    typedef uint64_t U __attribute__((vector_size(8 * N)));
};

#if defined(__GNUC__)
#define MORVEX_INLINE inline __attribute__((always_inline))
// (GCC warns that the four-lane vectors return differently from functions with and without AVX; the
// functions returning them are all inlined into the AVX2 path, so no call returns one.)
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define MORVEX_INLINE inline
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define MORVEX_AVX2_PATH 1
#endif

// (A cast between vector types of one size keeps the bits.)
template <int N>
MORVEX_INLINE typename Vec<N>::F as_f(const typename Vec<N>::U &v) { return (typename Vec<N>::F)v; }
template <int N, class V>
MORVEX_INLINE typename Vec<N>::U as_u(const V &v) { return (typename Vec<N>::U)v; }
template <int N>
MORVEX_INLINE typename Vec<N>::F splat(double v) { return typename Vec<N>::F{} + v; }
template <int N>
MORVEX_INLINE typename Vec<N>::U splat_u(uint64_t v) { return typename Vec<N>::U{} + v; }
// mask ? a : b, lane by lane, the mask all ones or all zeros in each lane.
template <int N>
MORVEX_INLINE typename Vec<N>::F pick(const typename Vec<N>::U &mask, const typename Vec<N>::F &a, const typename Vec<N>::F &b) {
    return as_f<N>((as_u<N>(a) & mask) | (as_u<N>(b) & ~mask));
}

// The top 53 bits of each w as a multiple of 2^-53: uniform in [0, 1) with 53 random bits. Vector units
// lack the 64-bit integer to double conversion: bits 12..63 go through the 2^52 exponent trick and bit
// 11 adds 2^-53. Exact.
template <int N>
MORVEX_INLINE typename Vec<N>::F to_uniform(const typename Vec<N>::U &w) {
    const auto hi = as_f<N>((w >> 12) | splat_u<N>(0x4330000000000000ull)) - splat<N>(0x1p52);
    const auto lo = as_f<N>((splat_u<N>(0) - ((w >> 11) & splat_u<N>(1))) & splat_u<N>(0x3CA0000000000000ull));
    return hi * splat<N>(0x1p-52) + lo;
}

// Natural logarithm of positive normal x, within 2 ulps: x = 2^k m with m in [sqrt(1/2), sqrt(2)),
// log m = 2 atanh(t) with t = (m - 1) / (m + 1), |t| < 0.172, by its series to t^23. The series goes by
// Estrin's scheme: a chain of 11 dependent steps would keep few genes in flight at a time.
template <int N>
MORVEX_INLINE typename Vec<N>::F vec_log(const typename Vec<N>::F &x) {
    typedef typename Vec<N>::F F;
    const auto bits = as_u<N>(x);
    F m = as_f<N>((bits & splat_u<N>(0x000FFFFFFFFFFFFFull)) | splat_u<N>(0x3FF0000000000000ull));
    // The biased exponent as a double, by the 2^52 trick.
    F k = as_f<N>((bits >> 52) | splat_u<N>(0x4330000000000000ull)) - splat<N>(0x1p52 + 1023.0);
    const auto big = as_u<N>(m > splat<N>(1.4142135623730951));
    m = pick<N>(big, splat<N>(0.5) * m, m);
    k = k + as_f<N>(big & as_u<N>(splat<N>(1.0)));
    const F t = (m - splat<N>(1.0)) / (m + splat<N>(1.0)), t2 = t * t, t4 = t2 * t2, t8 = t4 * t4;
    // s = sum of t2^i / (2i + 3), i = 0 .. 10
    const F p0 = splat<N>(1.0 / 3) + t2 * splat<N>(1.0 / 5), p1 = splat<N>(1.0 / 7) + t2 * splat<N>(1.0 / 9);
    const F p2 = splat<N>(1.0 / 11) + t2 * splat<N>(1.0 / 13), p3 = splat<N>(1.0 / 15) + t2 * splat<N>(1.0 / 17);
    const F p4 = splat<N>(1.0 / 19) + t2 * splat<N>(1.0 / 21);
    const F q0 = p0 + t4 * p1, q1 = p2 + t4 * p3, q2 = p4 + t4 * splat<N>(1.0 / 23);
    const F s = q0 + t8 * (q1 + t8 * q2);
    const F log_m = splat<N>(2.0) * t + splat<N>(2.0) * t * (t2 * s);
    // log 2 split in two, so that k log 2 adds no rounding error of its own.
    return k * splat<N>(0x1.62e42fefa3800p-1) + (k * splat<N>(0x1.ef35793c7673p-45) + log_m);
}

// e^z for |z| < 700, within 2 ulps: z = n log 2 + r with |r| <= log(2) / 2, e^r by its Taylor series to
// r^13 (Estrin's scheme, as in vec_log), 2^n put into the exponent bits.
template <int N>
MORVEX_INLINE typename Vec<N>::F vec_exp(const typename Vec<N>::F &z) {
    typedef typename Vec<N>::F F;
    const F shifter = splat<N>(0x1.8p52);  // adding it rounds to an integer held in the low mantissa bits
    const F nf = z * splat<N>(1.4426950408889634) + shifter;
    const F n = nf - shifter;
    const F r = (z - n * splat<N>(0x1.62e42fefa3800p-1)) - n * splat<N>(0x1.ef35793c7673p-45);
    const F r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
    // p = sum of r^i / (i + 2)!, i = 0 .. 11
    const F p0 = splat<N>(1.0 / 2) + r * splat<N>(1.0 / 6), p1 = splat<N>(1.0 / 24) + r * splat<N>(1.0 / 120);
    const F p2 = splat<N>(1.0 / 720) + r * splat<N>(1.0 / 5040);
    const F p3 = splat<N>(1.0 / 40320) + r * splat<N>(1.0 / 362880);
    const F p4 = splat<N>(1.0 / 3628800) + r * splat<N>(1.0 / 39916800);
    const F p5 = splat<N>(1.0 / 479001600) + r * splat<N>(1.0 / 6227020800);
    const F q0 = p0 + r2 * p1, q1 = p2 + r2 * p3, q2 = p4 + r2 * p5;
    const F p = q0 + r4 * q1 + r8 * q2;
    const F er = splat<N>(1.0) + (r + r2 * p);
    // n's low 12 bits plus the bias give the exponent field of 2^n (n is in -1022 .. 1023).
    const F scale = as_f<N>((as_u<N>(nf) + splat_u<N>(1023)) << 52);
    return er * scale;
}

// SBX's spread factor from each draw's top 53 bits u: (2u)^e for u <= 1/2, (2 (1 - u))^-e above, i.e.
// exp(+-e log(2 min(u, 1 - u))) (1 - u is exact there); u = 0 gives 0, as the power does.
template <int N>
MORVEX_INLINE typename Vec<N>::F sbx_beta(const typename Vec<N>::U &w, const typename Vec<N>::F &e) {
    typedef typename Vec<N>::F F;
    const F u = to_uniform<N>(w);
    const auto low = as_u<N>(u <= splat<N>(0.5));
    const F v = splat<N>(2.0) * pick<N>(low, u, splat<N>(1.0) - u);
    const auto zero = as_u<N>(v == splat<N>(0.0));
    const F z = pick<N>(low, e, -e) * vec_log<N>(pick<N>(zero, splat<N>(1.0), v));
    return as_f<N>(as_u<N>(vec_exp<N>(z)) & ~zero);
}

// Four xoshiro256++ streams side by side, keyed from the call's stream. The arithmetic operators need
// one or two uniforms per gene; a single stream makes them one after the other (each step waits on the
// last), while four independent ones advance together in vector registers. Draw i of a batch of four
// comes from stream i on either path.
struct Lanes {
    alignas(32) uint64_t s[4][4] = {};  // s[word][stream]

    // Keys the four streams with 16 draws of rng.
    void key(Rng &rng) {
        for (int l = 0; l < 4; ++l) {
            uint64_t any = 0;
            for (int i = 0; i < 4; ++i) any |= s[i][l] = rng.u64();
            if (any == 0) s[0][l] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
        }
    }
};

template <int N>
MORVEX_INLINE void xoshiro_step(typename Vec<N>::U &a, typename Vec<N>::U &b, typename Vec<N>::U &c,
                                typename Vec<N>::U &d, uint64_t *out) {
    const auto sum = a + d;
    const auto r = ((sum << 23) | (sum >> 41)) + a;
    std::memcpy(out, &r, sizeof r);
    const auto t = b << 17;
    c ^= a;
    d ^= b;
    b ^= c;
    a ^= d;
    c ^= t;
    d = (d << 45) | (d >> 19);
}

// count 64-bit draws of the lanes, rounded up to a multiple of 4: out needs room for 3 more.
template <int N>
MORVEX_INLINE void lane_draws(Lanes &lanes, uint64_t *out, int64_t count) {
    typedef typename Vec<N>::U U;
    if (N == 4) {
        U a, b, c, d;
        std::memcpy(&a, lanes.s[0], sizeof a);
        std::memcpy(&b, lanes.s[1], sizeof b);
        std::memcpy(&c, lanes.s[2], sizeof c);
        std::memcpy(&d, lanes.s[3], sizeof d);
        for (int64_t i = 0; i < count; i += 4) xoshiro_step<N>(a, b, c, d, out + i);
        std::memcpy(lanes.s[0], &a, sizeof a);
        std::memcpy(lanes.s[1], &b, sizeof b);
        std::memcpy(lanes.s[2], &c, sizeof c);
        std::memcpy(lanes.s[3], &d, sizeof d);
    } else {  // streams 0, 1 in the first vector of each word, 2, 3 in the second
        U a0, b0, c0, d0, a1, b1, c1, d1;
        std::memcpy(&a0, lanes.s[0], sizeof a0);
        std::memcpy(&a1, lanes.s[0] + 2, sizeof a1);
        std::memcpy(&b0, lanes.s[1], sizeof b0);
        std::memcpy(&b1, lanes.s[1] + 2, sizeof b1);
        std::memcpy(&c0, lanes.s[2], sizeof c0);
        std::memcpy(&c1, lanes.s[2] + 2, sizeof c1);
        std::memcpy(&d0, lanes.s[3], sizeof d0);
        std::memcpy(&d1, lanes.s[3] + 2, sizeof d1);
        for (int64_t i = 0; i < count; i += 4) {
            xoshiro_step<N>(a0, b0, c0, d0, out + i);
            xoshiro_step<N>(a1, b1, c1, d1, out + i + 2);
        }
        std::memcpy(lanes.s[0], &a0, sizeof a0);
        std::memcpy(lanes.s[0] + 2, &a1, sizeof a1);
        std::memcpy(lanes.s[1], &b0, sizeof b0);
        std::memcpy(lanes.s[1] + 2, &b1, sizeof b1);
        std::memcpy(lanes.s[2], &c0, sizeof c0);
        std::memcpy(lanes.s[2] + 2, &c1, sizeof c1);
        std::memcpy(lanes.s[3], &d0, sizeof d0);
        std::memcpy(lanes.s[3] + 2, &d1, sizeof d1);
    }
}

constexpr int64_t kChunk = 128;  // genes per batch of draws

// Scratch of one chunk of genes.
struct ChunkBuffers {
    alignas(32) uint64_t draws[2 * kChunk + 4];
    alignas(32) uint64_t crossed_w[kChunk + 4];
    alignas(32) double beta[kChunk + 4];
    int32_t crossed_j[kChunk];
};

// Calls f(tag, x, y, u1, u2) on the genes of x and y (len of them) N at a time, with the uniforms of two
// draws per gene: u1 of the first child, u2 of the second. A row that does not end on a whole batch
// takes its last N genes as one more batch, overlapping the one before: it is computed first, from the
// parents (the children may be written over them), and stored last, so the genes of the overlap get
// the same values twice. Only rows shorter than N go one gene at a time, on one-lane vectors (tag tells
// f the lane count). Gathering the genes past the last batch into a padded one cost more than the
// arithmetic (a copy gene by gene, then a load of the batch that stalls on the mismatched sizes), and
// masked loads and stores more than one gene at a time.
template <int N, class Fn>
MORVEX_INLINE void blend_genes(Lanes &lanes, ChunkBuffers &cb, const double *x, const double *y, double *xo,
                               double *yo, int64_t len, Fn f) {
    typedef typename Vec<N>::U U;
    typedef typename Vec<N>::F F;
    lane_draws<N>(lanes, cb.draws, 2 * len + 4);
    const uint64_t *w1 = cb.draws, *w2 = cb.draws + len;
    const int64_t full = len & ~int64_t{N - 1};
    auto batch = [&](int64_t j, F &xv, F &yv) {
        U a, b;
        std::memcpy(&a, w1 + j, sizeof a);
        std::memcpy(&b, w2 + j, sizeof b);
        std::memcpy(&xv, x + j, sizeof xv);
        std::memcpy(&yv, y + j, sizeof yv);
        f(std::integral_constant<int, N>{}, xv, yv, to_uniform<N>(a), to_uniform<N>(b));
    };
    const bool overlap = full < len && len >= N;
    F xt, yt;
    if (overlap) batch(len - N, xt, yt);
    for (int64_t j = 0; j < full; j += N) {
        F xv, yv;
        batch(j, xv, yv);
        std::memcpy(xo + j, &xv, sizeof xv);
        std::memcpy(yo + j, &yv, sizeof yv);
    }
    if (overlap) {
        std::memcpy(xo + len - N, &xt, sizeof xt);
        std::memcpy(yo + len - N, &yt, sizeof yt);
        return;
    }
    for (int64_t j = full; j < len; ++j) {
        typename Vec<1>::U a{w1[j]}, b{w2[j]};
        typename Vec<1>::F xv{x[j]}, yv{y[j]};
        f(std::integral_constant<int, 1>{}, xv, yv, to_uniform<1>(a), to_uniform<1>(b));
        xo[j] = xv[0];
        yo[j] = yv[0];
    }
}

template <int N>
MORVEX_INLINE void intermediate_body(Lanes &lanes, ChunkBuffers &cb, const double *x, const double *y, double *xo,
                                     double *yo, int64_t len, double d) {
    const double lo = -d, w = 1.0 + 2.0 * d;
    blend_genes<N>(lanes, cb, x, y, xo, yo, len, [&](auto, auto &xv, auto &yv, const auto &u1, const auto &u2) {
        const auto a = xv, diff = yv - a;
        xv = a + (lo + w * u1) * diff;
        yv = a + (lo + w * u2) * diff;
    });
}

template <int N>
MORVEX_INLINE void blx_body(Lanes &lanes, ChunkBuffers &cb, const double *x, const double *y, double *xo, double *yo,
                            int64_t len, double alpha) {
    const double w = 1.0 + 2.0 * alpha;
    blend_genes<N>(lanes, cb, x, y, xo, yo, len, [&](auto tag, auto &xv, auto &yv, const auto &u1, const auto &u2) {
        constexpr int M = decltype(tag)::value;
        const auto span = as_f<M>(as_u<M>(xv - yv) & splat_u<M>(0x7FFFFFFFFFFFFFFFull));
        const auto base = pick<M>(as_u<M>(xv < yv), xv, yv) - alpha * span;
        xv = base + u1 * w * span;
        yv = base + u2 * w * span;
    });
}

// One 64-bit draw per gene: its lowest bit says whether the gene is crossed, its top 53 bits give u.
// The crossed genes are listed first, so that the spread factor, the costly part, is computed for them
// only; they are then crossed in the children's rows, which hold copies of the parents.
template <int N>
MORVEX_INLINE void sbx_body(Lanes &lanes, ChunkBuffers &cb, const double *xi, const double *yi, double *x,
                            double *y, int64_t len, double eta) {
    if (xi != x) {
        copy_bytes(x, xi, static_cast<size_t>(len) * sizeof(double));
        copy_bytes(y, yi, static_cast<size_t>(len) * sizeof(double));
    }
    typedef typename Vec<N>::F F;
    typedef typename Vec<N>::U U;
    const F e = splat<N>(1.0 / (eta + 1.0));
    lane_draws<N>(lanes, cb.draws, len);
    int64_t c = 0;
    for (int64_t j = 0; j < len; ++j) {  // branch-free: the bit is a coin toss
        cb.crossed_j[c] = static_cast<int32_t>(j);
        cb.crossed_w[c] = cb.draws[j];
        c += static_cast<int64_t>(cb.draws[j] & 1u);
    }
    for (int64_t i = 0; i < c; i += N) {  // the spare values of a short last batch go unused
        U w;
        std::memcpy(&w, cb.crossed_w + i, sizeof w);
        const F b = sbx_beta<N>(w, e);
        std::memcpy(cb.beta + i, &b, sizeof b);
    }
    for (int64_t i = 0; i < c; ++i) {
        const int64_t j = cb.crossed_j[i];
        const double a = x[j], b = y[j];
        const double s = a + b, d = cb.beta[i] * (a - b);
        x[j] = 0.5 * (s + d);
        y[j] = 0.5 * (s - d);
    }
}

// The chunk kernels, for the baseline instruction set and for AVX2.
enum class Blend { Intermediate, BLX, SBX };

void chunk_base(Blend op, Lanes &lanes, ChunkBuffers &cb, const double *x, const double *y, double *xo, double *yo,
                int64_t len, double p) {
    switch (op) {
        case Blend::Intermediate: intermediate_body<2>(lanes, cb, x, y, xo, yo, len, p); break;
        case Blend::BLX: blx_body<2>(lanes, cb, x, y, xo, yo, len, p); break;
        case Blend::SBX: sbx_body<2>(lanes, cb, x, y, xo, yo, len, p); break;
    }
}

#ifdef MORVEX_AVX2_PATH
__attribute__((target("avx2"))) void chunk_avx2(Blend op, Lanes &lanes, ChunkBuffers &cb, const double *x,
                                                const double *y, double *xo, double *yo, int64_t len, double p) {
    switch (op) {
        case Blend::Intermediate: intermediate_body<4>(lanes, cb, x, y, xo, yo, len, p); break;
        case Blend::BLX: blx_body<4>(lanes, cb, x, y, xo, yo, len, p); break;
        case Blend::SBX: sbx_body<4>(lanes, cb, x, y, xo, yo, len, p); break;
    }
}
#endif

// Operators that compute new values; real-valued (integer populations are rounded). The per-gene draws
// of a pair are made first, a chunk of genes at a time, then used by a loop over the genes without
// branches.
struct Arithmetic {
    Rng &rng;
    int64_t n;
    const CrossoverParams &par;
    Lanes lanes;
    ChunkBuffers cb;
    void (*chunk)(Blend, Lanes &, ChunkBuffers &, const double *, const double *, double *, double *, int64_t,
                  double) = chunk_base;

    Arithmetic(Rng &r, int64_t nvar, const CrossoverParams &p, bool per_gene) : rng(r), n(nvar), par(p) {
        if (!per_gene) return;
        lanes.key(rng);
#ifdef MORVEX_AVX2_PATH
        if (use_avx2()) chunk = chunk_avx2;
#endif
    }

    void per_chunk(Blend op, const double *x, const double *y, double *xo, double *yo, double p) {
        for (int64_t j0 = 0; j0 < n; j0 += kChunk)
            chunk(op, lanes, cb, x + j0, y + j0, xo + j0, yo + j0, std::min(kChunk, n - j0), p);
    }

    void intermediate(const double *x, const double *y, double *xo, double *yo) {
        per_chunk(Blend::Intermediate, x, y, xo, yo, par.d);
    }
    void blx(const double *x, const double *y, double *xo, double *yo) { per_chunk(Blend::BLX, x, y, xo, yo, par.alpha); }
    void sbx(const double *x, const double *y, double *xo, double *yo) { per_chunk(Blend::SBX, x, y, xo, yo, par.eta); }

    void line(const double *x, const double *y, double *xo, double *yo) {
        const double lo = -par.d, w = 1.0 + 2.0 * par.d;
        const double t1 = lo + w * rng.uniform();
        const double t2 = lo + w * rng.uniform();
        MORVEX_IVDEP
        for (int64_t j = 0; j < n; ++j) {
            const double a = x[j], diff = y[j] - a;
            xo[j] = a + t1 * diff;
            yo[j] = a + t2 * diff;
        }
    }
};

template <class T>
void copy_rows(const T *in, T *out, int64_t rows, int64_t nvar) {
    if (in) copy_bytes(out, in, static_cast<size_t>(rows * nvar) * sizeof(T));
}

// A copy of n bytes between rows: short ones inline (a library call costs as much as the copy of a
// few hundred bytes), longer ones by copy_bytes.
inline void copy_run(void *dst, const void *src, size_t n) {
    if (n > 256) return copy_bytes(dst, src, n);
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    if (n >= 16) {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) std::memcpy(d + i, s + i, 16);
        if (i < n) std::memcpy(d + n - 16, s + n - 16, 16);  // the last 16 bytes, overlapping
        return;
    }
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

// Calls cross(x, y, xo, yo) on the pairs of every group that are crossed: x and y the parents' rows,
// xo and yo the children's. Without `in`, out holds the parents and they are crossed in place. With
// `in`, out starts empty, and:
// - direct crossers write a crossed pair's children from its parents in `in`, and the rows between
//   crossed pairs are copied in runs, so that every row is read once and written once (1,000 rows of
//   30 doubles, 70 % of the pairs crossed at one point: 13.2 -> 9.4 us, against a copy crossed after);
// - the others cross in place, in rows of out copied from `in` a block at a time just ahead of the
//   pairs that use them: every row is read from memory once and crossed while in the cache. So do
//   the direct crossers in a matrix of up to 4 KiB, where one copy costs less than the runs' copies.
// The draws are the same in every case.
//
// With DecideFirst, cross must not draw from rng (the operators drawing from their own lanes): the
// pairs' coin tosses are then all made first, in the same order, and the crossed pairs listed, so
// that no branch on a toss (a coin flip for the predictor) stands between one pair's work and the
// next's, which the processor can then overlap.
template <bool DecideFirst = false, class T, class F>
void for_each_pair(Rng &rng, const CrossoverParams &par, int64_t rows, int64_t nvar, int64_t groups,
                   const T *in, T *out, bool direct, F &&cross) {
    const size_t row_bytes = static_cast<size_t>(nvar) * sizeof(T);
    const int64_t block = std::max<int64_t>(2, static_cast<int64_t>(16384 / std::max<size_t>(row_bytes, 1)));
    int64_t written = 0;  // with `in`: the rows of out above this one hold their children or copies
    auto copy_upto = [&](int64_t r) {
        if (written < r) copy_run(out + written * nvar, in + written * nvar, static_cast<size_t>(r - written) * row_bytes);
        written = r;
    };
    // The pairs' loops, built for each way of writing the children (chosen once, not per pair).
    enum Mode { InPlace, CopyAhead, Direct };
    auto pairs = [&](auto mode) {
        constexpr Mode kMode = decltype(mode)::value;
        auto cross_pair = [&](int64_t i) {
            T *xo = out + i * nvar, *yo = xo + nvar;
            if constexpr (kMode == Direct) {
                copy_upto(i);
                written = i + 2;
                cross(in + i * nvar, in + (i + 1) * nvar, xo, yo);
            } else {
                if constexpr (kMode == CopyAhead) {
                    if (written < i + 2) copy_upto(std::min(rows, std::max(i + 2, written + block)));
                }
                cross(xo, yo, xo, yo);
            }
        };
        if (DecideFirst && par.prob > 0.0) {
            // A batch of tosses at a time: cross draws nothing from rng, so the tosses come out the
            // same however they are batched, and the list needs no memory beyond the batch.
            const bool always = par.prob >= 1.0;
            constexpr int kBatch = 256;
            int64_t crossed[kBatch];
            int count = 0;
            const auto cross_listed = [&] {
                for (int k = 0; k < count; ++k) cross_pair(crossed[k]);
                count = 0;
            };
            for (int64_t g = 0; g < groups; ++g) {
                const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
                for (int64_t i = a; i + 1 < b; i += 2) {
                    crossed[count] = i;
                    count += static_cast<int>(always || rng.uniform() < par.prob);
                    if (count == kBatch) cross_listed();
                }
            }
            cross_listed();
        } else if (par.prob > 0.0) {
            const bool always = par.prob >= 1.0;
            for (int64_t g = 0; g < groups; ++g) {
                const int64_t a = group_edge(rows, groups, g), b = group_edge(rows, groups, g + 1);
                for (int64_t i = a; i + 1 < b; i += 2)
                    if (always || rng.uniform() < par.prob) cross_pair(i);
            }
        }
    };
    if (!in) return pairs(std::integral_constant<Mode, InPlace>{});
    if (direct && static_cast<size_t>(rows) * row_bytes > 4096)
        pairs(std::integral_constant<Mode, Direct>{});
    else
        pairs(std::integral_constant<Mode, CopyAhead>{});
    copy_upto(rows);
}

template <class T>
void recombine_moving(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                      int64_t groups, const T *in, T *out) {
    Movers<T> m{rng, nvar, {}};
    const bool cuts = m.masked(), blocks = Movers<T>::kWords;  // the operators that write the children
    // (A lambda per operator, not a member pointer: the pair's work is then inlined into the loop.)
    auto run = [&](bool direct, auto &&cross) { for_each_pair(rng, par, rows, nvar, groups, in, out, direct, cross); };
    switch (op) {
        case Crossover::SinglePoint:
            return run(cuts, [&](const T *x, const T *y, T *xo, T *yo) { m.single_point(x, y, xo, yo); });
        case Crossover::TwoPoint:
            return run(cuts, [&](const T *x, const T *y, T *xo, T *yo) { m.two_point(x, y, xo, yo); });
        case Crossover::Uniform:
            return run(blocks, [&](const T *x, const T *y, T *xo, T *yo) { m.uniform(x, y, xo, yo); });
        case Crossover::Shuffle:
            return run(false, [&](const T *x, const T *y, T *xo, T *yo) { m.shuffle(x, y, xo, yo); });
        case Crossover::Discrete:
            return run(blocks, [&](const T *x, const T *y, T *xo, T *yo) { m.discrete(x, y, xo, yo); });
        default:
            return copy_rows(in, out, rows, nvar);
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
    // Only line recombination draws from rng inside a pair; the others draw from their lanes.
    auto run = [&](auto method, auto own_lanes) {
        // SBX crosses the genes it picks in place; the others write every gene of the children.
        const bool direct = op != Crossover::SBX;
        for_each_pair<decltype(own_lanes)::value>(rng, par, rows, nvar, groups, in, out, direct,
                                                  [&](const double *x, const double *y, double *xo, double *yo) {
            (ar.*method)(x, y, xo, yo);
            if (par.round) {
                for (int64_t j = 0; j < nvar; ++j) {
                    xo[j] = std::nearbyint(xo[j]);
                    yo[j] = std::nearbyint(yo[j]);
                }
            }
        });
    };
    constexpr std::true_type lanes{};
    switch (op) {
        case Crossover::Intermediate: run(&Arithmetic::intermediate, lanes); break;
        case Crossover::Line: run(&Arithmetic::line, std::false_type{}); break;
        case Crossover::SBX: run(&Arithmetic::sbx, lanes); break;
        case Crossover::BLX: run(&Arithmetic::blx, lanes); break;
        default: copy_rows(in, out, rows, nvar); break;
    }
}

void recombine_arithmetic(Rng &rng, Crossover op, const CrossoverParams &par, int64_t rows, int64_t nvar,
                          int64_t groups, double *out) {
    recombine_arithmetic(rng, op, par, rows, nvar, groups, nullptr, out);
}

}  // namespace morvex
