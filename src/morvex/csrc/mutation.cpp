// mutation.cpp: breeder-GA, Gaussian and integer mutation with geometric skips between mutated genes.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels.h"

namespace morvex {
namespace {

// 2^-i for i < 64.
struct PowersOfHalf {
    double v[64];
    constexpr PowersOfHalf() : v() {
        double x = 1.0;
        for (int i = 0; i < 64; ++i, x *= 0.5) v[i] = x;
    }
};
constexpr PowersOfHalf pow2_;

// delta = sum_{i<k} a_i 2^-i with P(a_i = 1) = 1/k.
class BreederStep {
public:
    BreederStep(Rng &rng, int k) : rng_(rng), k_(k) {}

    double operator()() {
        double delta = 0.0;
        if (k_ == 16) {
            // 16 nibbles of one draw; a_i = 1 when nibble i is zero (probability 1/16).
            const uint64_t x = rng_.u64();
            uint64_t t = x | (x >> 1);
            t |= t >> 2;
            uint64_t zero = ~t & 0x1111111111111111ull;
            while (zero) {
                delta += pow2_.v[__builtin_ctzll(zero) >> 2];
                zero &= zero - 1;
            }
            return delta;
        }
        for (BernoulliSkipper s(rng_, 1.0 / k_, static_cast<uint64_t>(k_)); !s.done(); s.next())
            delta += pow2_.v[s.index()];
        return delta;
    }

private:
    Rng &rng_;
    int k_;
};

template <class T>
inline T clamp(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Integer bounds of an int64 population: the double bounds saturated to the int64 range.
inline int64_t saturate(double v) {
    if (!(v > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
}

// dst = src clipped to [lo, hi]; returns whether a gene is NaN or infinite. Written without
// branches or early exits so that it vectorises: a non-finite double has all exponent bits set,
// and adding one to the exponent field then carries into the sign bit.
bool clip_row(int64_t n, const double *__restrict src, const double *__restrict lo, const double *__restrict hi,
              double *__restrict dst) {
    uint64_t carry = 0;
    for (int64_t j = 0; j < n; ++j) {
        const double v = src[j];
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        carry |= (bits & 0x7FF0000000000000ull) + 0x0010000000000000ull;
        const double a = v < lo[j] ? lo[j] : v;
        dst[j] = a > hi[j] ? hi[j] : a;
    }
    return (carry >> 63) != 0;
}

bool clip_row_rounded(int64_t n, const double *src, const double *lo, const double *hi, double *dst) {
    bool nonfinite = false;
    for (int64_t j = 0; j < n; ++j) {
        nonfinite |= !std::isfinite(src[j]);
        dst[j] = clamp(std::nearbyint(src[j]), lo[j], hi[j]);
    }
    return nonfinite;
}

void clip_row(int64_t n, const int64_t *__restrict src, const int64_t *__restrict lo, const int64_t *__restrict hi,
              int64_t *__restrict dst) {
    for (int64_t j = 0; j < n; ++j) dst[j] = clamp(src[j], lo[j], hi[j]);
}

template <class T>
struct Columns {
    std::vector<T> lo, hi;
};

template <class T>
Columns<T> element_bounds(int64_t nvar, const double *lower, const double *upper) {
    Columns<T> c{std::vector<T>(nvar), std::vector<T>(nvar)};
    for (int64_t j = 0; j < nvar; ++j) {
        if constexpr (std::is_same_v<T, int64_t>) {
            c.lo[j] = saturate(lower[j]);
            c.hi[j] = saturate(upper[j]);
        } else {
            c.lo[j] = lower[j];
            c.hi[j] = upper[j];
        }
    }
    return c;
}

template <class T>
int64_t mutate_impl(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const T *in,
                    const double *lower, const double *upper, T *out) {
    constexpr bool is_int = std::is_same_v<T, int64_t>;
    const bool integer = is_int || par.integer || par.kind == Mutation::Integer;
    const Columns<T> b = element_bounds<T>(nvar, lower, upper);

    // 1 - every gene into its bounds (recombination may have stepped outside them).
    const T *lo = b.lo.data(), *hi = b.hi.data();
    bool nonfinite = false;
    for (int64_t i = 0; i < rows; ++i) {
        if constexpr (is_int)
            clip_row(nvar, in + i * nvar, lo, hi, out + i * nvar);
        else if (integer)
            nonfinite |= clip_row_rounded(nvar, in + i * nvar, lo, hi, out + i * nvar);
        else
            nonfinite |= clip_row(nvar, in + i * nvar, lo, hi, out + i * nvar);
    }
    if constexpr (!is_int) {
        if (nonfinite) {
            const int64_t n = rows * nvar;
            for (int64_t i = 0; i < n; ++i)
                if (!std::isfinite(in[i])) return i;
        }
    }

    // 2 - the mutated genes, visited by geometric skips. spread*upper - spread*lower cannot overflow
    // where spread*(upper - lower) could.
    std::vector<double> range(nvar);
    for (int64_t j = 0; j < nvar; ++j) range[j] = par.spread * upper[j] - par.spread * lower[j];
    BreederStep step(rng, par.precision);
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(nvar);
    const uint64_t cols = static_cast<uint64_t>(nvar);
    for (BernoulliSkipper s(rng, par.pm, n); !s.done(); s.next()) {
        const uint64_t i = s.index();
        const int64_t j = static_cast<int64_t>(i % cols);
        const double x = static_cast<double>(out[i]);
        double v;
        switch (par.kind) {
            case Mutation::Breeder: {
                const double delta = step();
                v = x + (rng.bit() ? -range[j] : range[j]) * delta;
                break;
            }
            case Mutation::Gauss:
                v = x + range[j] * rng.normal();
                break;
            default: {  // Integer: at least one unit
                const double size = 1.0 + std::floor(range[j] * step());
                v = x + (rng.bit() ? -size : size);
                break;
            }
        }
        if (v != v) v = x;  // inf * 0 from a domain too wide for doubles
        if (integer) v = std::nearbyint(v);
        v = clamp(v, lower[j], upper[j]);
        if constexpr (is_int)
            out[i] = clamp(saturate(v), b.lo[j], b.hi[j]);
        else
            out[i] = v;
    }
    return -1;
}

}  // namespace

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const double *in,
               const double *lower, const double *upper, double *out) {
    return mutate_impl(rng, par, rows, nvar, in, lower, upper, out);
}

int64_t mutate(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const int64_t *in,
               const double *lower, const double *upper, int64_t *out) {
    return mutate_impl(rng, par, rows, nvar, in, lower, upper, out);
}

}  // namespace morvex
