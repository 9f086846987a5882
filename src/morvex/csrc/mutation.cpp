// mutation.cpp: breeder-GA, Gaussian and integer mutation, skipping from one mutated gene to the next.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels.h"
#include "streams.h"

namespace morvex {
namespace {

// Geometric gaps (the failures before a success of probability p) from one draw each: floor(E / lambda)
// with E ~ Exp(1) and lambda = -log(1 - p) has P(gap >= g) = P(E >= g lambda) = (1 - p)^g, and the
// ziggurat's E costs less than a logarithm. p = 1 gives gaps of 0.
class Gaps {
public:
    explicit Gaps(double p) : scale_(p >= 1.0 ? 0.0 : -1.0 / std::log1p(-p)) {}

    // The gap from the draw w (its bits 8-10 are left free) before its floor, as a double, which the
    // callers compare with what is left of their range before they truncate it to the gap.
    double operator()(Rng &rng, uint64_t w) const { return rng.exponential(w) * scale_; }

private:
    double scale_;
};

// The flat indices 0 .. n-1 that succeed in independent Bernoulli(pm) trials, in increasing order, a
// batch at a time. Gene t of a batch takes two words of the streams: word 2t gives the gap before it
// and, in bit 8, its random bit; word 2t + 1 is its own (its step or normal deviate). Drawn a batch
// ahead, the gaps are computed side by side instead of each waiting for the one before it.
class MutatedGenes {
public:
    static constexpr int kBatch = 32;

    MutatedGenes(Rng &rng, double pm, uint64_t n) : rng_(rng), streams_(rng), gaps_(pm), n_(n), on_(pm > 0.0) {
        refill(0);
    }
    // The batch: genes pos() .. count() - 1 not yet applied; index(t) is n past the last gene.
    int count() const { return count_; }
    uint64_t index(int t) const { return index_[t]; }
    const uint64_t *indices() const { return index_; }
    const uint64_t *words() const { return word_; }  // gene t's gap word at 2t, its own at 2t + 1
    // Draws the batch after this one, whose genes are all applied; false when the matrix ends first.
    bool next_batch() {
        const uint64_t last = index_[count_ - 1];
        if (last + 1 >= n_) return false;
        refill(last + 1);
        return true;
    }

private:
    void refill(uint64_t from) {
        count_ = 1;
        index_[0] = n_;
        if (!on_) return;
        streams_.fill(word_, 2 * kBatch);
        // (Signed conversions: x86-64 has them in one instruction, the unsigned ones take a dozen.)
        const auto n = static_cast<int64_t>(n_);
        auto at = static_cast<int64_t>(from);
        for (int t = 0; t < kBatch; ++t) {
            const double gap = gaps_(rng_, word_[2 * t]);
            if (!(gap < static_cast<double>(n - at))) {
                index_[t] = n_;
                count_ = t + 1;
                return;
            }
            at += static_cast<int64_t>(gap);
            index_[t] = static_cast<uint64_t>(at);
            if (++at == n) {
                count_ = t + 1;
                return;
            }
        }
        count_ = kBatch;
    }

    Rng &rng_;
    Streams streams_;
    Gaps gaps_;
    uint64_t n_;
    bool on_;
    int count_ = 0;
    uint64_t index_[kBatch];
    uint64_t word_[2 * kBatch];
};

// delta = sum_{i<k} a_i 2^-i with P(a_i = 1) = 1/k.
class BreederStep {
public:
    explicit BreederStep(int k) : k_(k), terms_(1.0 / k) {}

    // From the word w where k = 16, from further draws of rng otherwise.
    double operator()(Rng &rng, uint64_t w) const {
        if (k_ == 16) return sixteen(w);
        double delta = 0.0;
        const double k = static_cast<double>(k_);
        for (double i = std::floor(terms_(rng, rng.u64())); i < k; i += 1.0 + std::floor(terms_(rng, rng.u64())))
            delta += std::ldexp(1.0, -static_cast<int>(i));
        return delta;
    }

private:
    // Sixteen terms from one draw: a_i = 1 where nibble 15 - i of x is zero (probability 1/16). The
    // zero-nibble flags (bit 4k for nibble k) are packed into bits 0-15 without a branch or a loop;
    // bit k then carries a_{15-k}, whose weight 2^-(15-k) is 2^k 2^-15.
    static double sixteen(uint64_t x) {
        uint64_t t = x | (x >> 1);
        t |= t >> 2;
        uint64_t z = ~t & 0x1111111111111111ull;
        z = (z | (z >> 3)) & 0x0303030303030303ull;
        z = (z | (z >> 6)) & 0x000F000F000F000Full;
        z = (z | (z >> 12)) & 0x000000FF000000FFull;
        z = (z | (z >> 24)) & 0xFFFFull;
        return static_cast<double>(static_cast<int64_t>(z)) * 0x1.0p-15;
    }

    int k_;
    Gaps terms_;
};

// Round to nearest, ties to even, without a library call; doubles from 2^52 on are integers already.
inline double round_int(double v) {
    const double big = std::copysign(4503599627370496.0, v);
    return std::fabs(v) < 4503599627370496.0 ? (v + big) - big : v;
}

// floor of x >= 0 by truncation: std::floor is a library call on baseline x86-64.
inline double floor_pos(double x) { return x < 9.0e18 ? static_cast<double>(static_cast<int64_t>(x)) : x; }

// x with its sign flipped when the lowest bit of s is set, by its sign bit: a branch on a coin toss
// is mispredicted half the time.
inline double flip_sign(double x, uint64_t s) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= (s & 1u) << 63;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// dst = src clipped into [lo, hi] (rounded first for integer work); returns whether a gene is NaN or
// infinite. v - v is +0.0 for every finite v and NaN otherwise, so the or of its bits is clear unless
// a gene is not finite: one vector operation per gene and no branch, so the loop vectorises.
template <bool Round>
bool clip_row(int64_t n, const double *__restrict src, const double *__restrict lo, const double *__restrict hi,
              double *__restrict dst) {
    uint64_t nonfinite = 0;
#pragma GCC unroll 4
    for (int64_t j = 0; j < n; ++j) {
        const double z = src[j] - src[j];
        uint64_t bits;
        std::memcpy(&bits, &z, sizeof bits);
        nonfinite |= bits;
        const double v = Round ? round_int(src[j]) : src[j];
        const double a = v < lo[j] ? lo[j] : v;
        dst[j] = a > hi[j] ? hi[j] : a;
    }
    return nonfinite != 0;
}

template <bool Round>
bool clip_row(int64_t n, const int64_t *__restrict src, const int64_t *__restrict lo, const int64_t *__restrict hi,
              int64_t *__restrict dst) {
    for (int64_t j = 0; j < n; ++j) dst[j] = std::min(std::max(src[j], lo[j]), hi[j]);
    return false;
}

// Genes t .. stop - 1 of a batch changed, up to the first at or beyond flat index end; returns that
// gene's place in the batch (stop when all were changed). A function of its own, so that its values
// stay in registers rather than in the caller's crowded frame. Round, Wide (some range infinite, where
// inf * 0 is NaN) and Fast (the column by fastmod) are fixed per call, out of the per-gene work.
template <Mutation Kind, bool Round, bool Wide, bool Fast, class T>
MORVEX_NOINLINE int apply_genes(Rng &rng, const BreederStep &step, const uint64_t *index, const uint64_t *word, int t,
                                int stop, uint64_t end, uint64_t cols, uint64_t magic, const double *range,
                                const double *lower, const double *upper, T *out) {
    for (; t < stop; ++t) {
        const uint64_t i = index[t];
        if (i >= end) break;
        const auto j = static_cast<int64_t>(Fast ? mul_hi(magic * i, cols) : i % cols);
        const uint64_t sign = (word[2 * t] >> 8) & 1u, own = word[2 * t + 1];
        const double x = static_cast<double>(out[i]);
        double v;
        if constexpr (Kind == Mutation::Breeder)
            v = x + flip_sign(range[j], sign) * step(rng, own);
        else if constexpr (Kind == Mutation::Gauss)
            v = x + range[j] * rng.normal(own);
        else  // at least one unit
            v = x + flip_sign(1.0 + floor_pos(range[j] * step(rng, own)), sign);
        if constexpr (Wide) {
            if (v != v) v = x;  // an infinite range times a zero step
        }
        if constexpr (Round) v = round_int(v);
        v = v < lower[j] ? lower[j] : v;
        v = v > upper[j] ? upper[j] : v;
        if constexpr (std::is_same_v<T, int64_t>)
            out[i] = saturate_i64(v);  // monotone, so inside [saturate(lower), saturate(upper)]
        else
            out[i] = v;
    }
    return t;
}

template <Mutation Kind, class T>
using ApplyGenes = int (*)(Rng &, const BreederStep &, const uint64_t *, const uint64_t *, int, int, uint64_t,
                           uint64_t, uint64_t, const double *, const double *, const double *, T *);

template <Mutation Kind, class T, bool Round, bool Wide>
ApplyGenes<Kind, T> apply_genes_for(bool fast) {
    return fast ? apply_genes<Kind, Round, Wide, true, T> : apply_genes<Kind, Round, Wide, false, T>;
}

template <Mutation Kind, class T>
ApplyGenes<Kind, T> apply_genes_for(bool round, bool wide, bool fast) {
    if (round) return wide ? apply_genes_for<Kind, T, true, true>(fast) : apply_genes_for<Kind, T, true, false>(fast);
    return wide ? apply_genes_for<Kind, T, false, true>(fast) : apply_genes_for<Kind, T, false, false>(fast);
}

// One loop per kind of mutation and element type: every row clipped into its bounds, then the mutated
// genes changed, a block of rows at a time while the block is still in the cache.
template <Mutation Kind, class T>
int64_t mutate_as(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const T *in, const double *lower,
                  const double *upper, T *out) {
    constexpr bool is_int = std::is_same_v<T, int64_t>;
    if (rows == 0 || nvar == 0) return -1;
    const bool integer = is_int || par.integer || Kind == Mutation::Integer;
    const bool round = integer && Kind != Mutation::Integer;  // an integer step from an integer is an integer
    Scratch<T> lo(nvar), hi(nvar);
    Scratch<double> range(nvar);
    for (int64_t j = 0; j < nvar; ++j) {
        lo[j] = is_int ? static_cast<T>(saturate_i64(lower[j])) : static_cast<T>(lower[j]);
        hi[j] = is_int ? static_cast<T>(saturate_i64(upper[j])) : static_cast<T>(upper[j]);
        range[j] = par.spread * upper[j] - par.spread * lower[j];  // cannot overflow where spread * (upper - lower) could
    }
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(nvar);
    const uint64_t cols = static_cast<uint64_t>(nvar);
    // i mod cols by two multiplications where i and cols are below 2^32 (Lemire, Kaser & Kurz 2019).
    const bool fastmod = n <= 0xFFFFFFFFull;
    const uint64_t magic = ~uint64_t{0} / cols + 1;
    bool wide = false;
    for (int64_t j = 0; j < nvar; ++j) wide |= !std::isfinite(range[j]);
    const ApplyGenes<Kind, T> apply = apply_genes_for<Kind, T>(round, wide, fastmod);

    MutatedGenes genes(rng, par.pm, n);
    const BreederStep step(par.precision);
    int t = 0;
    bool finished = genes.index(0) >= n;
    const int64_t block = std::max<int64_t>(1, 512 / nvar);
    // The bounds repeated for a block of rows, so that a block is clipped by one long loop.
    const int64_t tile = std::min(rows, block) * nvar;
    Scratch<T, 1024> tile_lo(static_cast<size_t>(tile)), tile_hi(static_cast<size_t>(tile));
    for (int64_t k = 0; k < tile; k += nvar) {
        std::memcpy(tile_lo.data() + k, lo.data(), static_cast<size_t>(nvar) * sizeof(T));
        std::memcpy(tile_hi.data() + k, hi.data(), static_cast<size_t>(nvar) * sizeof(T));
    }
    for (int64_t r0 = 0; r0 < rows; r0 += block) {
        const int64_t r1 = std::min(rows, r0 + block);
        const T *src = in + r0 * nvar;
        T *dst = out + r0 * nvar;
        const int64_t len = (r1 - r0) * nvar;
        const bool nonfinite = integer ? clip_row<true>(len, src, tile_lo.data(), tile_hi.data(), dst)
                                       : clip_row<false>(len, src, tile_lo.data(), tile_hi.data(), dst);
        if (nonfinite) {
            for (int64_t i = r0 * nvar; i < r1 * nvar; ++i)
                if (!std::isfinite(static_cast<double>(in[i]))) return i;
        }
        const uint64_t end = static_cast<uint64_t>(r1) * cols;
        while (!finished) {
            t = apply(rng, step, genes.indices(), genes.words(), t, genes.count(), end, cols, magic, range.data(),
                      lower, upper, out);
            if (t < genes.count()) break;  // the next gene lies beyond this block
            finished = !genes.next_batch();
            t = 0;
        }
    }
    return -1;
}

template <class T>
int64_t mutate_any(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const T *in, const double *lower,
                   const double *upper, T *out) {
    switch (par.kind) {
        case Mutation::Breeder: return mutate_as<Mutation::Breeder>(rng, par, rows, nvar, in, lower, upper, out);
        case Mutation::Gauss: return mutate_as<Mutation::Gauss>(rng, par, rows, nvar, in, lower, upper, out);
        default: return mutate_as<Mutation::Integer>(rng, par, rows, nvar, in, lower, upper, out);
    }
}

inline double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

void mutate_ranges(Rng &rng, Mutation kind, double pm, int precision, int64_t rows, int64_t nvar, const double *in,
                   const double *lower, const double *upper, const double *range, const uint8_t *integer,
                   double *out) {
    // Clipping first, in a loop without branches that compiles to vector code; integer columns after.
    bool any_integer = false;
    for (int64_t j = 0; j < nvar; ++j) any_integer |= integer[j] != 0;
    for (int64_t i = 0; i < rows && in != out; ++i) {
        const double *x = in + i * nvar;
        double *y = out + i * nvar;
        for (int64_t j = 0; j < nvar; ++j) y[j] = std::min(std::max(x[j], lower[j]), upper[j]);
        if (!any_integer) continue;
        for (int64_t j = 0; j < nvar; ++j)
            if (integer[j]) y[j] = clamp(std::nearbyint(y[j]), lower[j], upper[j]);
    }
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(nvar);
    if (n == 0 || !(pm > 0.0)) return;  // nothing drawn
    const uint64_t cols = static_cast<uint64_t>(nvar);
    const bool fastmod = n <= 0xFFFFFFFFull;
    const uint64_t magic = ~uint64_t{0} / cols + 1;
    const BreederStep step(precision);
    MutatedGenes genes(rng, pm, n);
    do {
        const uint64_t *word = genes.words();
        const int count = genes.count();
        for (int t = 0; t < count; ++t) {
            const uint64_t g = genes.index(t);
            if (g >= n) break;
            const auto j = static_cast<int64_t>(fastmod ? mul_hi(magic * g, cols) : g % cols);
            const uint64_t own = word[2 * t + 1];
            double delta = kind == Mutation::Gauss ? range[j] * rng.normal(own)
                                                   : flip_sign(range[j], word[2 * t] >> 8) * step(rng, own);
            if (integer[j] && delta != 0.0)
                delta = std::copysign(std::max(1.0, std::nearbyint(std::fabs(delta))), delta);
            double v = out[g] + delta;
            if (integer[j]) v = std::nearbyint(v);
            v = v < lower[j] ? lower[j] : v;  // selects, not branches: the sign of a step is a coin toss
            out[g] = v > upper[j] ? upper[j] : v;
        }
    } while (genes.next_batch());
}

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const double *in,
               const double *lower, const double *upper, double *out) {
    return mutate_any(rng, par, rows, nvar, in, lower, upper, out);
}

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const int64_t *in,
               const double *lower, const double *upper, int64_t *out) {
    return mutate_any(rng, par, rows, nvar, in, lower, upper, out);
}

}  // namespace morvex
