// create.cpp: the initial populations, real-valued and integer-valued.
//
// Both take one 64-bit draw per gene from eight xoshiro256++ streams side by side (Streams), keyed from
// the call's stream: gene k of the matrix (in row-major order) takes the next draw of stream k % 8. The
// loops are compiled twice: for the baseline instruction set (two 64-bit lanes per vector: SSE2 on every
// x86-64 CPU, NEON on ARM) and, on x86-64, for AVX2 (four lanes), picked at run time. Both do the same
// IEEE operations on every gene (neither instruction set has a fused multiply-add the compiler could
// substitute), so a seed gives the same population to the bit on any x86-64 CPU.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace morvex {
namespace {

#if defined(__GNUC__)
#define CREATE_INLINE inline __attribute__((always_inline))
// (GCC warns that the four-lane vectors return differently from functions with and without AVX; the
// functions returning them are all inlined into the AVX2 path, so no call returns one.)
#pragma GCC diagnostic ignored "-Wpsabi"
#else
#define CREATE_INLINE inline
#endif

#if defined(__GNUC__) && defined(__x86_64__)
#define CREATE_AVX2_PATH 1
#endif

constexpr int kStreams = 8;
constexpr int64_t kChunk = 256;  // genes per pass of the draw loop (a multiple of kStreams)

// N 64-bit values per vector, in the compiler's vector extension.
template <int N>
struct V {
    typedef double F __attribute__((vector_size(8 * N)));
    typedef uint64_t U __attribute__((vector_size(8 * N)));
};

static_assert(sizeof(Streams::s[0]) == kStreams * sizeof(uint64_t), "a word of every stream");

// The streams held in K = 8 / N vectors per word while a loop runs.
template <int N>
struct Regs {
    static constexpr int K = kStreams / N;
    typedef typename V<N>::U U;
    U a[K], b[K], c[K], d[K];

    CREATE_INLINE void load(const Streams &st) {
        for (int k = 0; k < K; ++k) {
            std::memcpy(&a[k], st.s[0] + k * N, sizeof(U));
            std::memcpy(&b[k], st.s[1] + k * N, sizeof(U));
            std::memcpy(&c[k], st.s[2] + k * N, sizeof(U));
            std::memcpy(&d[k], st.s[3] + k * N, sizeof(U));
        }
    }

    CREATE_INLINE void store(Streams &st) const {
        for (int k = 0; k < K; ++k) {
            std::memcpy(st.s[0] + k * N, &a[k], sizeof(U));
            std::memcpy(st.s[1] + k * N, &b[k], sizeof(U));
            std::memcpy(st.s[2] + k * N, &c[k], sizeof(U));
            std::memcpy(st.s[3] + k * N, &d[k], sizeof(U));
        }
    }

    // One xoshiro256++ step of every stream; out[k] gets the draws of streams k*N .. k*N + N-1.
    CREATE_INLINE void step(U (&out)[K]) {
        for (int k = 0; k < K; ++k) {
            const U sum = a[k] + d[k];
            out[k] = ((sum << 23) | (sum >> 41)) + a[k];
            const U t = b[k] << 17;
            c[k] ^= a[k];
            d[k] ^= b[k];
            b[k] ^= c[k];
            a[k] ^= d[k];
            c[k] ^= t;
            d[k] = (d[k] << 45) | (d[k] >> 19);
        }
    }
};

// 53 bits of each w as a multiple of 2^-53, uniform in [0, 1): bits 0..51 through the exponent of
// [1, 2), then less 1 or, where bit 63 is set, less 1 - 2^-53 (the double just below 1). Vector units
// lack the 64-bit integer to double conversion, and taking the bits where they already sit spares the
// shifts, the scarcest of the vector operations here (the generator needs five per step). Every bit of
// xoshiro256++ is equally good. Exact: the difference is a multiple of 2^-53 below 1.
template <int N>
CREATE_INLINE typename V<N>::F to_uniform(const typename V<N>::U &w) {
    typedef typename V<N>::F F;
    typedef typename V<N>::U U;
    typedef int64_t S __attribute__((vector_size(8 * N)));
    const U one = U{} + 0x3FF0000000000000ull;
    const F one_two = (F)((w & (U{} + 0x000FFFFFFFFFFFFFull)) | one);
    const F less = (F)(one + (U)((S)w < 0));  // (a true comparison is all ones, i.e. -1)
    return one_two - less;
}

// Column parameters repeated along the flat gene index: p[k] belongs to column k % nvar. Gene f of the
// matrix reads its column's value at p[f0 % nvar + (f - f0)] in the chunk starting at f0, so a chunk's
// genes read their parameters contiguously, whatever the row length.
typedef Scratch<double, 1024> Tiled;

// The number of tiled entries the chunks of a matrix of total genes need: a chunk starts at most
// nvar - 1 entries in and spans at most kChunk genes, rounded up to a whole step of the streams.
int64_t tiled_length(int64_t total, int64_t nvar) {
    return std::min(total, nvar - 1 + kChunk) + kStreams;
}

// Fills out[nvar .. len) with copies of out[0 .. nvar), in doubling blocks.
template <class T>
void tile(T *out, int64_t nvar, int64_t len) {
    for (int64_t have = nvar; have < len; have *= 2)
        std::memcpy(out + have, out, static_cast<size_t>(std::min(have, len - have)) * sizeof(T));
}

// Per column: lower, the width, and top, the largest double below upper (lower where lower == upper),
// N columns at a time; returns whether a width overflowed. top is one step of the bit pattern toward
// 0 above 0, away from it below, and the negative smallest double for either zero.
template <int N>
CREATE_INLINE bool real_columns(const double *lower, const double *upper, int64_t count, double *lo, double *wd,
                                double *tp) {
    typedef typename V<N>::F F;
    typedef typename V<N>::U U;
    U overflowed{};
    for (int64_t j = 0; j < count; j += N) {
        F a, b;
        std::memcpy(&a, lower + j, sizeof a);
        std::memcpy(&b, upper + j, sizeof b);
        const F w = b - a;
        overflowed |= (U)((F)((U)w & 0x7FFFFFFFFFFFFFFFull) > 1.7976931348623157e308);
        const U below_zero = (U)(b < 0.0), zero = (U)(b == 0.0);
        U bits = (U)b - 1u - (below_zero + below_zero);  // (a true comparison is all ones, i.e. -1)
        bits = (bits & ~zero) | (zero & 0x8000000000000001ull);
        const U above = (U)(b > a);
        const F t = (F)((bits & above) | ((U)a & ~above));
        std::memcpy(lo + j, &a, sizeof a);
        std::memcpy(wd + j, &w, sizeof w);
        std::memcpy(tp + j, &t, sizeof t);
    }
    uint64_t any = 0;
    for (int k = 0; k < N; ++k) any |= overflowed[k];
    return any != 0;
}

// x = lower + u (upper - lower) or, where upper - lower overflows, lower (1 - u) + upper u; then at most
// top, the largest double below upper (or lower where lower == upper).
template <int N, bool Wide>
CREATE_INLINE void real_genes(Regs<N> &r, const double *lo, const double *wd, const double *top, double *out,
                              int64_t len) {
    typedef typename V<N>::F F;
    constexpr int K = Regs<N>::K;
    auto one_step = [&](int64_t j, double *dst) {
        typename V<N>::U w[K];
        r.step(w);
        for (int k = 0; k < K; ++k) {
            F l, m, t;
            std::memcpy(&l, lo + j + k * N, sizeof l);
            std::memcpy(&m, wd + j + k * N, sizeof m);
            std::memcpy(&t, top + j + k * N, sizeof t);
            const F u = to_uniform<N>(w[k]);
            const F x = Wide ? l * (1.0 - u) + m * u : l + u * m;
            const F y = x < t ? x : t;
            std::memcpy(dst + k * N, &y, sizeof y);
        }
    };
    const int64_t full = len & ~int64_t{kStreams - 1};
    for (int64_t j = 0; j < full; j += kStreams) one_step(j, out + j);
    if (full < len) {  // the matrix's last genes: one more step, the spare values dropped
        alignas(32) double rest[kStreams];
        one_step(full, rest);
        std::memcpy(out + full, rest, static_cast<size_t>(len - full) * sizeof(double));
    }
}

template <int N>
CREATE_INLINE void draws(Regs<N> &r, uint64_t *out, int64_t len) {
    constexpr int K = Regs<N>::K;
    for (int64_t j = 0; j < len; j += kStreams) {
        typename V<N>::U w[K];
        r.step(w);
        // (Vector by vector: the compiler takes one copy of the whole array through general registers.)
        for (int k = 0; k < K; ++k) std::memcpy(out + j + k * N, &w[k], sizeof w[k]);
    }
}

// Gene k of the integer matrix: lo + the top 64 bits of w * n (Lemire 2019), w redrawn from rng while
// the low 64 bits fall below 2^64 mod n, which makes every value equally likely. n == 0 stands for the
// whole 64-bit range, which takes w as it is. The redraws (rare but for spans near 2^64) come from the
// call's own stream in gene order, so they do not depend on the instruction set.
CREATE_INLINE int64_t bounded(Rng &rng, uint64_t w, uint64_t n, uint64_t lo) {
    unsigned __int128 m = static_cast<unsigned __int128>(w) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (__builtin_expect(low < n, 0)) {
        const uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(rng.u64()) * n;
            low = static_cast<uint64_t>(m);
        }
    }
    const uint64_t r = n == 0 ? w : static_cast<uint64_t>(m >> 64);
    return static_cast<int64_t>(lo + r);
}

// The products of the low 32 bits of a and b, lane by lane: the unsigned 32 x 32 -> 64-bit multiply
// that both x86 vector instruction sets have but the compiler does not find in the portable form.
// (The AVX2 form is inlined into the AVX2 path by its flatten attribute.)
#ifdef CREATE_AVX2_PATH
__attribute__((target("avx2"))) inline V<4>::U mul32(const V<4>::U &a, const V<4>::U &b) {
    return (V<4>::U)_mm256_mul_epu32((__m256i)a, (__m256i)b);
}
inline V<2>::U mul32(const V<2>::U &a, const V<2>::U &b) { return (V<2>::U)_mm_mul_epu32((__m128i)a, (__m128i)b); }
#else
template <class U>
CREATE_INLINE U mul32(const U &a, const U &b) {
    return (a & 0xFFFFFFFFull) * (b & 0xFFFFFFFFull);
}
#endif

// One chunk of the integer matrix. Where every column has fewer than 2^32 values, the top 64 bits of
// w * n come from two 32 x 32-bit products, N genes at a time: w * n = s 2^32 + (w_lo n mod 2^32) with
// s = w_hi n + (w_lo n >> 32), so the result is s >> 32, and the low 64 bits can fall below n only
// where the low 32 bits of s are all 0. If that happens anywhere in the chunk (about once in 2^32
// genes), the chunk is done again gene by gene, which gives the same values and makes the redraws in
// gene order.
template <int N>
CREATE_INLINE void integer_genes(Regs<N> &r, Rng &rng, bool small, const uint64_t *n, const uint64_t *lo,
                                 int64_t *out, int64_t len) {
    typedef typename V<N>::U U;
    alignas(32) uint64_t w[kChunk];
    draws<N>(r, w, len);
    if (small) {
        U edge{};
        int64_t j = 0;
        for (; j + N <= len; j += N) {
            U x, m, b;
            std::memcpy(&x, w + j, sizeof x);
            std::memcpy(&m, n + j, sizeof m);
            std::memcpy(&b, lo + j, sizeof b);
            const U sum = mul32(x >> 32, m) + (mul32(x, m) >> 32);
            const U y = b + (sum >> 32);
            edge |= (U)((sum << 32) == 0);
            std::memcpy(out + j, &y, sizeof y);
        }
        uint64_t any = 0;
        for (int k = 0; k < N; ++k) any |= edge[k];
        for (; j < len; ++j) {  // the genes past the last whole vector, as bounded() takes them but no redraw
            const unsigned __int128 m = static_cast<unsigned __int128>(w[j]) * n[j];
            out[j] = static_cast<int64_t>(lo[j] + static_cast<uint64_t>(m >> 64));
            any |= static_cast<uint64_t>(static_cast<uint64_t>(m) < n[j]);
        }
        if (__builtin_expect(any == 0, 1)) return;
    }
    for (int64_t j = 0; j < len; ++j) out[j] = bounded(rng, w[j], n[j], lo[j]);
}

// The chunks of a matrix of total genes: the one from gene f on, len genes long, starts in column
// c = f % nvar (followed from chunk to chunk without a division).
struct Chunks {
    Chunks(int64_t total, int64_t nvar) : total_(total), nvar_(nvar), advance_(kChunk % nvar) {}
    bool more() const { return f < total_; }
    int64_t len() const { return std::min(kChunk, total_ - f); }
    void next() {
        f += kChunk;
        c = c + advance_ < nvar_ ? c + advance_ : c + advance_ - nvar_;
    }
    int64_t f = 0, c = 0;

private:
    int64_t total_, nvar_, advance_;
};

// The whole matrix, a chunk at a time.
template <int N>
CREATE_INLINE void real_matrix(Streams &st, int64_t total, int64_t nvar, bool wide, const double *lo, const double *wd,
                               const double *top, double *out) {
    Regs<N> r;
    r.load(st);
    for (Chunks ch(total, nvar); ch.more(); ch.next()) {
        if (wide)
            real_genes<N, true>(r, lo + ch.c, wd + ch.c, top + ch.c, out + ch.f, ch.len());
        else
            real_genes<N, false>(r, lo + ch.c, wd + ch.c, top + ch.c, out + ch.f, ch.len());
    }
}

template <int N>
CREATE_INLINE void integer_matrix(Streams &st, Rng &rng, int64_t total, int64_t nvar, bool small, const uint64_t *n,
                                  const uint64_t *lo, int64_t *out) {
    Regs<N> r;
    r.load(st);
    for (Chunks ch(total, nvar); ch.more(); ch.next())
        integer_genes<N>(r, rng, small, n + ch.c, lo + ch.c, out + ch.f, ch.len());
}

void real_base(Streams &st, int64_t total, int64_t nvar, bool wide, const double *lo, const double *wd,
               const double *top, double *out) {
    real_matrix<2>(st, total, nvar, wide, lo, wd, top, out);
}

void integer_base(Streams &st, Rng &rng, int64_t total, int64_t nvar, bool small, const uint64_t *n,
                  const uint64_t *lo, int64_t *out) {
    integer_matrix<2>(st, rng, total, nvar, small, n, lo, out);
}

template <int N>
CREATE_INLINE void next_draws(Streams &st, uint64_t *out, int64_t len) {
    Regs<N> r;
    r.load(st);
    draws<N>(r, out, len);
    r.store(st);
}

void draws_base(Streams &st, uint64_t *out, int64_t len) { next_draws<2>(st, out, len); }

#ifdef CREATE_AVX2_PATH
__attribute__((target("avx2"), flatten)) void draws_avx2(Streams &st, uint64_t *out, int64_t len) {
    next_draws<4>(st, out, len);
}

__attribute__((target("avx2"))) void real_avx2(Streams &st, int64_t total, int64_t nvar, bool wide, const double *lo,
                                               const double *wd, const double *top, double *out) {
    real_matrix<4>(st, total, nvar, wide, lo, wd, top, out);
}

__attribute__((target("avx2"), flatten)) void integer_avx2(Streams &st, Rng &rng, int64_t total, int64_t nvar,
                                                           bool small, const uint64_t *n, const uint64_t *lo,
                                                           int64_t *out) {
    integer_matrix<4>(st, rng, total, nvar, small, n, lo, out);
}
#endif

}  // namespace

// 32 draws of rng: the four words of stream 0, then of stream 1, and so on.
Streams::Streams(Rng &rng) {
    for (int l = 0; l < kStreams; ++l) {
        uint64_t any = 0;
        for (int w = 0; w < 4; ++w) any |= s[w][l] = rng.u64();
        if (any == 0) s[0][l] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
    }
}

void stream_draws(Streams &st, uint64_t *out, int64_t len) {
#ifdef CREATE_AVX2_PATH
    if (use_avx2()) return draws_avx2(st, out, len);
#endif
    draws_base(st, out, len);
}

void crtrp(Rng &rng, int64_t nind, int64_t nvar, const double *lower, const double *upper, double *out) {
    const int64_t total = nind * nvar;
    if (total == 0) return;
    // Per column: the width and the largest value below upper, since lower + u*width can round up to
    // upper itself and the interval is half-open. A domain wider than the largest double still has a
    // finite weighted-mean form, which takes upper in place of the width.
    const int64_t len = tiled_length(total, nvar);
    Tiled lo(len), wd(len), tp(len);
    const int64_t even = nvar & ~int64_t{1};
    bool wide = real_columns<2>(lower, upper, even, lo.data(), wd.data(), tp.data());
    if (even < nvar) {  // the last column paired with a dummy [0, 0]; tile() overwrites what it leaves
        const double a[2] = {lower[even], 0.0}, b[2] = {upper[even], 0.0};
        wide |= real_columns<2>(a, b, 2, lo.data() + even, wd.data() + even, tp.data() + even);
    }
    if (wide) std::memcpy(wd.data(), upper, static_cast<size_t>(nvar) * sizeof(double));
    tile(lo.data(), nvar, len);
    tile(wd.data(), nvar, len);
    tile(tp.data(), nvar, len);
    Streams st(rng);
#ifdef CREATE_AVX2_PATH
    if (use_avx2()) return real_avx2(st, total, nvar, wide, lo.data(), wd.data(), tp.data(), out);
#endif
    real_base(st, total, nvar, wide, lo.data(), wd.data(), tp.data(), out);
}

void crtip(Rng &rng, int64_t nind, int64_t nvar, const int64_t *lo, const int64_t *hi, int64_t *out) {
    const int64_t total = nind * nvar;
    if (total == 0) return;
    // Per column: the number of values (0 for all 2^64) and the lowest, as unsigned for the wrap-around.
    const int64_t len = tiled_length(total, nvar);
    Scratch<uint64_t, 1024> n(len), base(len);
    uint64_t high = 0;  // a count of 2^32 or more (0 stands for 2^64)
    for (int64_t j = 0; j < nvar; ++j) {
        base[j] = static_cast<uint64_t>(lo[j]);
        n[j] = static_cast<uint64_t>(hi[j]) - base[j] + 1;
        high |= (n[j] >> 32) | static_cast<uint64_t>(n[j] == 0);
    }
    const bool small = high == 0;
    tile(n.data(), nvar, len);
    tile(base.data(), nvar, len);
    Streams st(rng);
#ifdef CREATE_AVX2_PATH
    if (use_avx2()) return integer_avx2(st, rng, total, nvar, small, n.data(), base.data(), out);
#endif
    integer_base(st, rng, total, nvar, small, n.data(), base.data(), out);
}

}  // namespace morvex
