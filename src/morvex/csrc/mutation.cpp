// mutation.cpp: breeder-GA, Gaussian and integer mutation, skipping from one mutated gene to the next.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "kernels.h"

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

// The flat indices 0 .. n-1 that succeed in independent Bernoulli(pm) trials, in increasing order,
// each with a random bit of its own (bit 8 of the draw that gave the gap before it).
class MutatedGenes {
public:
    MutatedGenes(Rng &rng, double pm, uint64_t n) : rng_(rng), gaps_(pm), n_(n), next_(n) {
        if (pm > 0.0) step(0);
    }
    uint64_t index() const { return next_; }   // n once the trials are done
    uint64_t bit() const { return bit_; }
    void next() { step(next_ + 1); }

private:
    void step(uint64_t from) {
        const uint64_t w = rng_.u64();
        const double gap = gaps_(rng_, w);
        bit_ = (w >> 8) & 1u;
        next_ = gap < static_cast<double>(n_ - from) ? from + static_cast<uint64_t>(gap) : n_;
    }

    Rng &rng_;
    Gaps gaps_;
    uint64_t n_, next_;
    uint64_t bit_ = 0;
};

// delta = sum_{i<k} a_i 2^-i with P(a_i = 1) = 1/k.
class BreederStep {
public:
    explicit BreederStep(int k) : k_(k), terms_(1.0 / k) {}

    double operator()(Rng &rng) const {
        if (k_ == 16) return sixteen(rng.u64());
        double delta = 0.0;
        const double k = static_cast<double>(k_);
        for (double i = std::floor(terms_(rng, rng.u64())); i < k; i += 1.0 + std::floor(terms_(rng, rng.u64())))
            delta += std::ldexp(1.0, -static_cast<int>(i));
        return delta;
    }

private:
    // Sixteen terms from one draw: a_i = 1 where nibble i of x is zero (probability 1/16).
    static double sixteen(uint64_t x) {
        uint64_t flags = 0;  // bit 15 - i carries a_i, whose weight 2^-i is 2^(15 - i) 2^-15
        for (int i = 0; i < 16; ++i) flags |= static_cast<uint64_t>(((x >> (4 * i)) & 15u) == 0) << (15 - i);
        return static_cast<double>(flags) * 0x1.0p-15;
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

// x with its sign flipped when the lowest bit of s is set.
inline double flip_sign(double x, uint64_t s) { return (s & 1u) ? -x : x; }

// dst = src clipped into [lo, hi] (rounded first for integer work); returns whether a gene is NaN or
// infinite. v - v is 0 for a finite v and NaN otherwise, and a NaN sticks in the sum: a test the
// compiler can vectorise with the clipping.
template <bool Round>
bool clip_row(int64_t n, const double *src, const double *lo, const double *hi, double *dst) {
    double nonfinite = 0.0;
    for (int64_t j = 0; j < n; ++j) {
        const double v = Round ? round_int(src[j]) : src[j];
        nonfinite += src[j] - src[j];
        const double a = v < lo[j] ? lo[j] : v;
        dst[j] = a > hi[j] ? hi[j] : a;
    }
    return nonfinite != 0.0;
}

template <bool Round>
bool clip_row(int64_t n, const int64_t *src, const int64_t *lo, const int64_t *hi, int64_t *dst) {
    for (int64_t j = 0; j < n; ++j) dst[j] = std::min(std::max(src[j], lo[j]), hi[j]);
    return false;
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

    MutatedGenes genes(rng, par.pm, n);
    const BreederStep step(par.precision);
    const int64_t block = std::max<int64_t>(1, 512 / nvar);
    for (int64_t r0 = 0; r0 < rows; r0 += block) {
        const int64_t r1 = std::min(rows, r0 + block);
        bool nonfinite = false;
        for (int64_t r = r0; r < r1; ++r) {
            const T *src = in + r * nvar;
            T *dst = out + r * nvar;
            nonfinite |= integer ? clip_row<true>(nvar, src, lo.data(), hi.data(), dst)
                                 : clip_row<false>(nvar, src, lo.data(), hi.data(), dst);
        }
        if (nonfinite) {
            for (int64_t i = r0 * nvar; i < r1 * nvar; ++i)
                if (!std::isfinite(static_cast<double>(in[i]))) return i;
        }
        const uint64_t end = static_cast<uint64_t>(r1) * cols;
        for (; genes.index() < end; genes.next()) {
            const uint64_t i = genes.index();
            const auto j = static_cast<int64_t>(fastmod ? mul_hi(magic * i, cols) : i % cols);
            const double x = static_cast<double>(out[i]);
            double v;
            if constexpr (Kind == Mutation::Breeder)
                v = x + flip_sign(range[j], genes.bit()) * step(rng);
            else if constexpr (Kind == Mutation::Gauss)
                v = x + range[j] * rng.normal();
            else  // at least one unit
                v = x + flip_sign(1.0 + floor_pos(range[j] * step(rng)), genes.bit());
            if (v != v) v = x;  // an infinite range times a zero step
            if (round) v = round_int(v);
            v = std::min(std::max(v, lower[j]), upper[j]);
            if constexpr (is_int)
                out[i] = saturate_i64(v);  // monotone, so inside [saturate(lower), saturate(upper)]
            else
                out[i] = v;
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

}  // namespace

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const double *in,
               const double *lower, const double *upper, double *out) {
    return mutate_any(rng, par, rows, nvar, in, lower, upper, out);
}

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const int64_t *in,
               const double *lower, const double *upper, int64_t *out) {
    return mutate_any(rng, par, rows, nvar, in, lower, upper, out);
}

}  // namespace morvex
