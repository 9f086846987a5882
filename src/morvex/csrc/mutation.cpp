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

// sum_{b<4} bit_b(i) 2^-b for a 4-bit i.
struct FourTerms {
    double v[16];
    constexpr FourTerms() : v() {
        for (int i = 0; i < 16; ++i) v[i] = (i & 1) + 0.5 * ((i >> 1) & 1) + 0.25 * ((i >> 2) & 1) + 0.125 * ((i >> 3) & 1);
    }
};
constexpr FourTerms four_terms_;

// delta = sum_{i<k} a_i 2^-i with P(a_i = 1) = 1/k.
class BreederStep {
public:
    BreederStep(Rng &rng, int k) : rng_(rng), k_(k) {}

    // The step of 16 terms from its one draw x: a_i = 1 when nibble i of x is zero (probability 1/16).
    // The flags (bit 4i of `zero`) are summed four at a time through a table, without branches: the
    // number of set flags is random, so a loop over them would be mispredicted.
    static double sixteen(uint64_t x) {
        uint64_t t = x | (x >> 1);
        t |= t >> 2;
        const uint64_t zero = ~t & 0x1111111111111111ull;
        double delta = 0.0;
        for (int q = 0; q < 4; ++q) {
            const uint64_t c = zero >> (16 * q);
            const unsigned idx = static_cast<unsigned>((c & 1) | ((c >> 3) & 2) | ((c >> 6) & 4) | ((c >> 9) & 8));
            delta += four_terms_.v[idx] * pow2_.v[4 * q];
        }
        return delta;
    }

    double operator()() {
        if (k_ == 16) return sixteen(rng_.u64());
        double delta = 0.0;
        for (BernoulliSkipper s(rng_, 1.0 / k_, static_cast<uint64_t>(k_)); !s.done(); s.next())
            delta += pow2_.v[s.index()];
        return delta;
    }

private:
    Rng &rng_;
    int k_;
};

// The mutated genes one at a time, each taking its draws when it is changed.
class GeneByGene {
public:
    GeneByGene(Rng &rng, const MutationParams &par, uint64_t n)
        : rng_(rng), step_(rng, par.precision), skip_(rng, par.pm, n) {}
    bool done() const { return skip_.done(); }
    uint64_t index() const { return skip_.index(); }
    void next() { skip_.next(); }
    double step() { return step_(); }
    bool bit() { return rng_.bit(); }

private:
    Rng &rng_;
    BreederStep step_;
    BernoulliSkipper skip_;
};

// The same genes and draws where every gene takes the same draws (a step of 16 terms, then a sign
// bit), taken kAhead genes ahead. Gene by gene, the gap to the next mutated gene waits for its
// logarithm before anything else can start; drawn ahead, the logarithms of kAhead gaps overlap in
// the pipeline. The draws come in the same order as gene by gene (step, bit, gap to the next gene);
// those of the genes drawn ahead beyond the last are never used, and the stream ends with the call.
class GenesAhead {
public:
    GenesAhead(Rng &rng, const MutationParams &par, uint64_t n) : rng_(rng), n_(n) {
        // As BernoulliSkipper: every gene, none, or geometric gaps.
        const double p = par.pm;
        if (p >= 1.0) {
            mode_ = All;
        } else if (p <= 0.0) {
            mode_ = None;
        } else {
            mode_ = Skip;
            inv_log_q_ = 1.0 / std::log1p(-p);
            p_ = p;
        }
        uint64_t first = 0;
        if (mode_ == None) {
            first = n_;
        } else if (mode_ == Skip) {
            const double gap = std::floor(std::log(rng_.uniform_pos()) * inv_log_q_);
            first = gap < static_cast<double>(n_) ? static_cast<uint64_t>(gap) : n_;
        }
        index_[0] = first;
        if (first < n_) fill();
    }
    bool done() const { return pos_ >= count_; }
    uint64_t index() const { return index_[pos_]; }
    void next() {
        if (++pos_ == count_ && more_) {
            index_[0] = index_[size_];
            fill();
        }
    }
    double step() const { return step_[pos_]; }
    bool bit() const { return bit_[pos_]; }

private:
    static constexpr int kAhead = 32;

    // Entries from index_[0] (a gene below n) on: the draws of up to kAhead genes, then the gaps
    // behind them, which give their successors index_[1 .. size_] as long as these are below n. Near
    // the end, or in a small population, no more genes are drawn than about as many as are left.
    void fill() {
        const uint64_t left = n_ - index_[0];
        const double expect = mode_ == Skip ? static_cast<double>(left) * p_ : static_cast<double>(left);
        size_ = expect < kAhead - 2 ? static_cast<int>(expect) + 2 : kAhead;
        uint64_t gap_draw[kAhead];
        for (int t = 0; t < size_; ++t) {
            step_[t] = BreederStep::sixteen(rng_.u64());
            bit_[t] = rng_.bit();
            if (mode_ == Skip) gap_draw[t] = rng_.u64();
        }
        double gap[kAhead] = {};  // every gene (mode All): no gaps
        if (mode_ == Skip) {
            for (int t = 0; t < size_; ++t) {
                const double u = static_cast<double>((gap_draw[t] >> 11) + 1) * 0x1.0p-53;  // as Rng::uniform_pos
                gap[t] = std::floor(std::log(u) * inv_log_q_);
            }
        }
        count_ = size_;
        more_ = true;
        for (int t = 0; t < size_; ++t) {  // as BernoulliSkipper::next
            if (!(gap[t] < static_cast<double>(n_ - index_[t])) ||
                (index_[t + 1] = index_[t] + 1 + static_cast<uint64_t>(gap[t])) >= n_) {
                count_ = t + 1;
                more_ = false;
                break;
            }
        }
        pos_ = 0;
    }

    Rng &rng_;
    uint64_t n_;
    enum Mode { All, None, Skip } mode_ = Skip;
    double inv_log_q_ = 0.0, p_ = 0.0;
    uint64_t index_[kAhead + 1];
    double step_[kAhead];
    bool bit_[kAhead];
    int size_ = 0, count_ = 0, pos_ = 0;
    bool more_ = false;
};

// Round to nearest (ties to even, the default rounding mode) without a library call; doubles of
// magnitude 2^52 and above are integers already.
inline double round_int(double v) {
    const double big = std::copysign(4503599627370496.0, v);
    return std::fabs(v) < 4503599627370496.0 ? (v + big) - big : v;
}

// floor for x >= 0.
inline double floor_pos(double x) {
    return x < 9.0e18 ? static_cast<double>(static_cast<int64_t>(x)) : x;
}

// x with its sign flipped when the lowest bit of w is set.
inline double flip_sign(double x, uint64_t w) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= (w & 1u) << 63;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

// Branch-free for doubles (maxsd / minsd); a NaN v never reaches it.
template <class T>
inline T clamp(T v, T lo, T hi) { return std::min(std::max(v, lo), hi); }

// Integer bounds of an int64 population: the double bounds saturated to the int64 range.
inline int64_t saturate(double v) { return saturate_i64(v); }

// dst = src clipped to [lo, hi]; returns whether a gene is NaN or infinite. Written without
// branches or early exits so that it vectorises: a non-finite double has all exponent bits set,
// and adding one to the exponent field then carries into the sign bit. Built for AVX2 as well
// where the compiler can dispatch on the running CPU.
#if defined(__GNUC__) && defined(__x86_64__) && defined(__linux__)
#define MORVEX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define MORVEX_CLONES
#endif

MORVEX_CLONES bool clip_row(int64_t n, const double *__restrict src, const double *__restrict lo, const double *__restrict hi,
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
        dst[j] = clamp(round_int(src[j]), lo[j], hi[j]);
    }
    return nonfinite;
}

MORVEX_CLONES void clip_row(int64_t n, const int64_t *__restrict src, const int64_t *__restrict lo, const int64_t *__restrict hi,
              int64_t *__restrict dst) {
    for (int64_t j = 0; j < n; ++j) dst[j] = clamp(src[j], lo[j], hi[j]);
}

template <class T>
struct Columns {
    explicit Columns(int64_t nvar) : lo(nvar), hi(nvar) {}
    Scratch<T> lo, hi;
};

template <class T>
void element_bounds(int64_t nvar, const double *lower, const double *upper, Columns<T> &c) {
    for (int64_t j = 0; j < nvar; ++j) {
        if constexpr (std::is_same_v<T, int64_t>) {
            c.lo[j] = saturate(lower[j]);
            c.hi[j] = saturate(upper[j]);
        } else {
            c.lo[j] = lower[j];
            c.hi[j] = upper[j];
        }
    }
}

template <class T>
int64_t mutate_impl(Rng &rng, const MutationParams &par, int64_t rows, int64_t nvar, const T *in,
                    const double *lower, const double *upper, T *out) {
    constexpr bool is_int = std::is_same_v<T, int64_t>;
    const bool integer = is_int || par.integer || par.kind == Mutation::Integer;
    Columns<T> b(nvar);
    element_bounds<T>(nvar, lower, upper, b);

    // spread*upper - spread*lower cannot overflow where spread*(upper - lower) could.
    Scratch<double> range(nvar);
    for (int64_t j = 0; j < nvar; ++j) range[j] = par.spread * upper[j] - par.spread * lower[j];
    const T *lo = b.lo.data(), *hi = b.hi.data();
    const uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(nvar);
    const uint64_t cols = static_cast<uint64_t>(nvar);
    uint64_t last = 0, col = 0;  // column of the last mutated gene, followed without a division

    // The block loop, for either source of mutated genes.
    auto run = [&](auto &s) -> int64_t {
        // Blocks of about 4 KiB: each is clipped, then its mutated genes are changed while it is still in
        // the cache (a separate pass would miss the cache on nearly every mutated gene of a large matrix).
        const int64_t block = std::max<int64_t>(1, 512 / nvar);
        for (int64_t r0 = 0; r0 < rows; r0 += block) {
            const int64_t r1 = std::min(rows, r0 + block);

            // 1 - every gene into its bounds (recombination may have stepped outside them).
            bool nonfinite = false;
            for (int64_t r = r0; r < r1; ++r) {
                if constexpr (is_int)
                    clip_row(nvar, in + r * nvar, lo, hi, out + r * nvar);
                else if (integer)
                    nonfinite |= clip_row_rounded(nvar, in + r * nvar, lo, hi, out + r * nvar);
                else
                    nonfinite |= clip_row(nvar, in + r * nvar, lo, hi, out + r * nvar);
            }
            if constexpr (!is_int) {
                if (nonfinite) {
                    for (int64_t i = r0 * nvar; i < r1 * nvar; ++i)
                        if (!std::isfinite(in[i])) return i;
                }
            }

            // 2 - the mutated genes of the block, visited by geometric skips.
            const uint64_t end = static_cast<uint64_t>(r1) * cols;
            for (; !s.done() && s.index() < end; s.next()) {
                const uint64_t i = s.index();
                col += i - last;
                last = i;
                if (col >= cols) col = col < 2 * cols ? col - cols : col % cols;
                const int64_t j = static_cast<int64_t>(col);
                const double x = static_cast<double>(out[i]);
                double v;
                switch (par.kind) {
                    case Mutation::Breeder: {
                        const double delta = s.step();
                        v = x + flip_sign(range[j], s.bit()) * delta;
                        break;
                    }
                    case Mutation::Gauss:
                        v = x + range[j] * rng.normal();
                        break;
                    default: {  // Integer: at least one unit
                        const double size = 1.0 + floor_pos(range[j] * s.step());
                        v = x + flip_sign(size, s.bit());
                        break;
                    }
                }
                if (v != v) v = x;  // inf * 0 from a domain too wide for doubles
                if (integer) v = round_int(v);
                v = clamp(v, lower[j], upper[j]);
                if constexpr (is_int)
                    out[i] = clamp(saturate(v), lo[j], hi[j]);
                else
                    out[i] = v;
            }
        }
        return -1;
    };
    if (par.kind != Mutation::Gauss && par.precision == 16) {  // the default precision
        GenesAhead s(rng, par, n);
        return run(s);
    }
    GeneByGene s(rng, par, n);
    return run(s);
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
