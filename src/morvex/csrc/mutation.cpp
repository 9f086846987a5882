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

    // The step of 16 terms from its one draw x: a_i = 1 when nibble 15 - i of x is zero (probability
    // 1/16). The flags (bit 4k of `zero` for nibble k) are packed into bits 0-15 without branches (the
    // number of set flags is random, so a loop over them would be mispredicted); bit k then carries
    // a_{15-k}, whose weight 2^-(15-k) is 2^k 2^-15, so the packed flags times 2^-15 are the step.
    static double sixteen(uint64_t x) {
        uint64_t t = x | (x >> 1);
        t |= t >> 2;
        uint64_t z = ~t & 0x1111111111111111ull;
        z = (z | (z >> 3)) & 0x0303030303030303ull;  // two flags per byte, in bits 0-1
        z = (z | (z >> 6)) & 0x000F000F000F000Full;  // four per 16 bits
        z = (z | (z >> 12)) & 0x000000FF000000FFull;  // eight per 32 bits
        z = (z | (z >> 24)) & 0xFFFFull;
        return static_cast<double>(static_cast<int64_t>(z)) * 0x1.0p-15;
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
    double normal() { return rng_.normal(); }
    bool bit() { return rng_.bit(); }

private:
    Rng &rng_;
    BreederStep step_;
    BernoulliSkipper skip_;
};

// Exactly geometric gaps (the failures before a success of probability p, 0 < p < 1) from one 64-bit
// draw each, bits 8-10 of which stay free. floor(E / lambda) with E ~ Exp(1) and lambda = -log(1 - p)
// is geometric: P(gap >= g) = P(E >= g lambda) = (1 - p)^g. E comes from the ziggurat, which costs
// less than the logarithm of a uniform (the other exact form). For a tiny p, where 1 / lambda is
// huge, the gap comes from the logarithm of a uniform of 53 bits as before. The gap is returned as an
// integer, at most kFar (far beyond the end of any matrix): the conversions between double and the
// unsigned index would take a dozen instructions each, about a tenth of a mutated gene's work.
class GeometricGaps {
public:
    static constexpr int64_t kFar = int64_t{1} << 62;

    explicit GeometricGaps(double p) : ziggurat_(p >= 0x1.0p-30) {
        scale_ = (ziggurat_ ? -1.0 : 1.0) / std::log1p(-p);
    }
    bool by_ziggurat() const { return ziggurat_; }
    int64_t operator()(Rng &rng, uint64_t w) const { return ziggurat_ ? gap<true>(rng, w) : gap<false>(rng, w); }

    // The gap by the method fixed at compile time (by_ziggurat() tells which one this p takes), for loops.
    template <bool Ziggurat>
    int64_t gap(Rng &rng, uint64_t w) const {
        // The floor of g >= 0 by truncation (std::floor is a call without SSE4.1).
        if constexpr (Ziggurat) {
            // No test against kFar: an exponential deviate from the ziggurat is at most its tail's start
            // plus -log(2^-53), below 45, and scale_ at most 1 / p <= 2^30, so g < 2^36.
            return static_cast<int64_t>(rng.exponential(w) * scale_);
        } else {
            const double u = static_cast<double>((w >> 11) + 1) * 0x1.0p-53;  // as Rng::uniform_pos
            const double g = std::log(u) * scale_;
            return g < static_cast<double>(kFar) ? static_cast<int64_t>(g) : kFar;
        }
    }

private:
    bool ziggurat_;
    double scale_;
};

// The mutated genes and their draws, taken kAhead genes ahead so that the draws of several genes
// overlap in the pipeline instead of each waiting for the gap before it. Every gene takes two words:
// one for its value (a step of 16 terms, or a normal deviate), one that gives the gap to the next
// mutated gene and, in bit 8, the sign of the step (when every gene mutates, one word gives the signs
// of a batch). The words of a batch come from eight streams side by side (Streams, keyed by the call's
// stream; word k of the batch from stream k % 8), made in vector registers at a fraction of the cost
// of one stream's; the rare values that need more than their word draw the rest from the call's
// stream. The first gap comes from the call's stream too. The words drawn for genes beyond the last
// are never used, and the streams end with the call.
class GenesAhead {
public:
    GenesAhead(Rng &rng, const MutationParams &par, uint64_t n)
        : rng_(rng), streams_(rng), n_(n), gauss_(par.kind == Mutation::Gauss),
          gaps_(par.pm > 0.0 && par.pm < 1.0 ? par.pm : 0.5) {  // no gaps are drawn for pm 0 or 1
        // As BernoulliSkipper: every gene, none, or geometric gaps.
        const double p = par.pm;
        mode_ = p >= 1.0 ? All : p <= 0.0 ? None : Skip;
        p_ = p;
        uint64_t first = 0;
        if (mode_ == None) {
            first = n_;
        } else if (mode_ == Skip) {
            const auto gap = static_cast<uint64_t>(gaps_(rng_, rng_.u64()));
            first = gap < n_ ? gap : n_;
        }
        index_[0] = first;
        if (first < n_) fill();
    }
    bool done() const { return pos_ >= count_; }

    // The batch as arrays, walked by one loop rather than a call per gene: genes pos() .. count() - 1
    // are drawn and not yet applied, gene t at indices()[t] with its value values()[t] (a step, or a
    // normal deviate for the Gaussian mutation) and its sign in bits()[t]; skip_to(t) marks the genes
    // below t applied, and refills the batch when that empties it and more genes follow (returns false
    // when none do).
    int pos() const { return pos_; }
    int count() const { return count_; }
    const uint64_t *indices() const { return index_; }
    const double *values() const { return step_; }
    const uint64_t *bits() const { return bit_; }
    bool skip_to(int t) {
        pos_ = t;
        if (pos_ < count_) return true;
        if (!more_) return false;
        index_[0] = index_[size_];
        fill();
        return true;
    }

private:
    static constexpr int kAhead = 32;
    static_assert(kAhead <= 64, "the signs of a batch without gaps come from one word");

    // Entries from index_[0] (a gene below n) on: the draws of up to kAhead genes, then the gaps
    // behind them, which give their successors index_[1 .. size_] as long as these are below n. Near
    // the end, or in a small population, no more genes are drawn than about as many as are left.
    void fill() {
        const uint64_t left = n_ - index_[0];
        const double expect = mode_ == Skip ? static_cast<double>(left) * p_ : static_cast<double>(left);
        size_ = expect < kAhead - 2 ? static_cast<int>(expect) + 2 : kAhead;
        // First the words of the batch, then the values from them: gene t's value from word 2t and its
        // gap from word 2t + 1 (with gaps), or its value from word t and the signs from word size_.
        alignas(32) uint64_t w[2 * kAhead + 8];
        uint64_t gap[kAhead];
        if (mode_ == Skip) {
            stream_draws(streams_, w, (2 * size_ + 7) & ~7);
            // A loop for each kind and each way of drawing the gaps: a choice inside the loop cost as
            // much as a ziggurat's fast path.
            auto values = [&](auto zig_c) {
                constexpr bool zig = decltype(zig_c)::value;
                if (gauss_) {
                    for (int t = 0; t < size_; ++t) {
                        step_[t] = rng_.normal(w[2 * t]);
                        gap[t] = static_cast<uint64_t>(gaps_.gap<zig>(rng_, w[2 * t + 1]));
                    }
                } else {
                    for (int t = 0; t < size_; ++t) {
                        step_[t] = BreederStep::sixteen(w[2 * t]);
                        bit_[t] = (w[2 * t + 1] >> 8) & 1u;
                        gap[t] = static_cast<uint64_t>(gaps_.gap<zig>(rng_, w[2 * t + 1]));
                    }
                }
            };
            if (gaps_.by_ziggurat())
                values(std::true_type{});
            else
                values(std::false_type{});
        } else {  // no gaps: the signs of the batch (kAhead <= 64) come from one word
            stream_draws(streams_, w, (size_ + 1 + 7) & ~7);
            const uint64_t signs = w[size_];
            for (int t = 0; t < size_; ++t) {
                step_[t] = gauss_ ? rng_.normal(w[t]) : BreederStep::sixteen(w[t]);
                bit_[t] = (signs >> t) & 1u;
                gap[t] = 0;
            }
        }
        // As BernoulliSkipper::next, on locals (the members would be reloaded after every store to
        // index_). No sum overflows: every index is below n, n below 2^63 and a gap at most 2^62.
        const uint64_t n = n_;
        uint64_t at = index_[0];
        int count = size_;
        bool more = true;
        for (int t = 0; t < size_; ++t) {
            at += 1 + gap[t];
            if (at >= n) {
                count = t + 1;
                more = false;
                break;
            }
            index_[t + 1] = at;
        }
        count_ = count;
        more_ = more;
        pos_ = 0;
    }

    Rng &rng_;
    Streams streams_;
    uint64_t n_;
    bool gauss_;
    GeometricGaps gaps_;
    enum Mode { All, None, Skip } mode_ = Skip;
    double p_ = 0.0;
    uint64_t index_[kAhead + 1];
    double step_[kAhead];
    uint64_t bit_[kAhead];
    int size_ = 0, count_ = 0, pos_ = 0;
    bool more_ = false;
};

// Round to nearest (ties to even, the default rounding mode) without a library call; doubles of
// magnitude 2^52 and above are integers already.
inline double round_int(double v) {
    const double big = std::copysign(4503599627370496.0, v);
    return std::fabs(v) < 4503599627370496.0 ? (v + big) - big : v;
}

// round_int for a loop that vectorises: the sum is formed whatever v is, and the choice is made on
// the bits (a floating-point comparison could trap on NaN, so the compiler keeps it as a branch).
inline double round_int_select(double v) {
    const double big = std::copysign(4503599627370496.0, v);
    const double r = (v + big) - big;
    uint64_t vb, rb;
    std::memcpy(&vb, &v, sizeof vb);
    std::memcpy(&rb, &r, sizeof rb);
    const bool big_v = (vb & 0x7FFFFFFFFFFFFFFFull) >= 0x4330000000000000ull;  // |v| >= 2^52 (or not finite)
    const uint64_t keep = 0 - static_cast<uint64_t>(big_v);
    const uint64_t xb = (vb & keep) | (rb & ~keep);
    double x;
    std::memcpy(&x, &xb, sizeof x);
    return x;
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

// The bits of v - v: all clear (+0.0) for every finite v, those of a NaN otherwise.
inline uint64_t difference_bits(double v) {
    const double z = v - v;
    uint64_t bits;
    std::memcpy(&bits, &z, sizeof bits);
    return bits;
}

// dst = src clipped to [lo, hi] (n genes, lo and hi repeated for every row); returns whether a gene
// is NaN or infinite. Written without branches or early exits so that it vectorises: the genes'
// difference_bits or-ed together are clear unless a gene is not finite (two vector operations per four
// genes, where a test on the exponent field took three and a second load). Built for AVX2 as well
// (MORVEX_CLONES).

MORVEX_CLONES bool clip_row(int64_t n, const double *__restrict src, const double *__restrict lo, const double *__restrict hi,
              double *__restrict dst) {
    uint64_t nonfinite = 0;
#pragma GCC unroll 2
    for (int64_t j = 0; j < n; ++j) {
        const double v = src[j];
        nonfinite |= difference_bits(v);
        const double a = v < lo[j] ? lo[j] : v;
        dst[j] = a > hi[j] ? hi[j] : a;
    }
    return nonfinite != 0;
}

MORVEX_CLONES bool clip_row_rounded(int64_t n, const double *__restrict src, const double *__restrict lo,
                                    const double *__restrict hi, double *__restrict dst) {
    uint64_t nonfinite = 0;
    for (int64_t j = 0; j < n; ++j) {
        const double v = src[j];
        nonfinite |= difference_bits(v);
        const double a = round_int_select(v);
        const double b = a < lo[j] ? lo[j] : a;
        dst[j] = b > hi[j] ? hi[j] : b;
    }
    return nonfinite != 0;
}

MORVEX_CLONES void clip_row(int64_t n, const int64_t *__restrict src, const int64_t *__restrict lo, const int64_t *__restrict hi,
              int64_t *__restrict dst) {
    // Copied as they are while the genes outside their bounds are only counted (a 64-bit integer
    // minimum or maximum costs two instructions per vector before AVX-512); clipped only if any is.
    uint64_t outside = 0;
    for (int64_t j = 0; j < n; ++j) {
        const int64_t v = src[j];
        outside |= static_cast<uint64_t>(v < lo[j]) | static_cast<uint64_t>(v > hi[j]);
        dst[j] = v;
    }
    if (outside)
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

// Mutated gene i (column j) of out from its drawn value (a step of the breeder or integer mutation, or a
// normal deviate) and, for the steps, the sign in the lowest bit of `sign`. Round: an integer step from
// an integer must stay an integer (doubles from 2^53 on are integers). Wide: some column's range is
// infinite (a domain too wide for doubles), where inf * 0 gives NaN; with finite ranges the sum of
// finite terms is finite or infinite, never NaN, so the test is left out.
template <Mutation Kind, bool Round, bool Wide, class T>
inline void change_gene(T *out, uint64_t i, int64_t j, const double *range, const double *lower,
                        const double *upper, double value, uint64_t sign) {
    const double x = static_cast<double>(out[i]);
    double v;
    if constexpr (Kind == Mutation::Breeder)
        v = x + flip_sign(range[j], sign) * value;
    else if constexpr (Kind == Mutation::Gauss)
        v = x + range[j] * value;
    else  // Integer: at least one unit
        v = x + flip_sign(1.0 + floor_pos(range[j] * value), sign);
    if constexpr (Wide) {
        if (v != v) v = x;
    }
    if constexpr (Round) v = round_int(v);
    v = clamp(v, lower[j], upper[j]);
    if constexpr (std::is_same_v<T, int64_t>)
        out[i] = saturate(v);  // monotone, so inside [saturate(lower), saturate(upper)] = [lo, hi]
    else
        out[i] = v;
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
    // Below 2^32 genes, i mod cols = ((magic * i mod 2^64) * cols) >> 64 (Lemire, Kaser & Kurz 2019).
    const bool small = n <= 0xFFFFFFFFull;
    const uint64_t magic = ~0ull / cols + 1;

    // Blocks of about 4 KiB: each is clipped, then its mutated genes are changed while it is still in
    // the cache (a separate pass would miss the cache on nearly every mutated gene of a large matrix).
    // The bounds are repeated for the rows of one block, so that a block is clipped in one long loop
    // rather than one short loop per row (whose set-up and remainder cost as much as the row itself).
    const int64_t block = std::max<int64_t>(1, 512 / nvar);
    const int64_t tile = std::min(rows, block) * nvar;
    Scratch<T, 512> tile_lo(static_cast<size_t>(tile)), tile_hi(static_cast<size_t>(tile));
    std::memcpy(tile_lo.data(), lo, sizeof(T) * static_cast<size_t>(nvar));
    std::memcpy(tile_hi.data(), hi, sizeof(T) * static_cast<size_t>(nvar));
    for (int64_t done = nvar; done < tile;) {  // doubling: a few long copies instead of one per row
        const int64_t more = std::min(done, tile - done);
        std::memcpy(tile_lo.data() + done, tile_lo.data(), sizeof(T) * static_cast<size_t>(more));
        std::memcpy(tile_hi.data() + done, tile_hi.data(), sizeof(T) * static_cast<size_t>(more));
        done += more;
    }

    // Column of the mutated gene i; the genes come in increasing order.
    auto column = [&](uint64_t i) -> int64_t {
        if (small)  // i mod cols, branch-free: the wrap of a running column is a coin flip
            return static_cast<int64_t>((static_cast<unsigned __int128>(magic * i) * cols) >> 64);
        col += i - last;
        last = i;
        if (col >= cols) col = col < 2 * cols ? col - cols : col % cols;
        return static_cast<int64_t>(col);
    };

    // The block loop, for either source of mutated genes, with the kind of mutation, the rounding and
    // the NaN test of wide domains fixed at compile time (a choice per gene cost a tenth of a mutated
    // gene's work).
    auto run = [&](auto &s, auto kind_c, auto round_c, auto wide_c) -> int64_t {
        constexpr Mutation kind = decltype(kind_c)::value;
        constexpr bool round = decltype(round_c)::value, wide = decltype(wide_c)::value;
        constexpr bool batched = std::is_same_v<std::decay_t<decltype(s)>, GenesAhead>;
        for (int64_t r0 = 0; r0 < rows; r0 += block) {
            const int64_t r1 = std::min(rows, r0 + block);

            // 1 - every gene into its bounds (recombination may have stepped outside them).
            const int64_t len = (r1 - r0) * nvar;
            const T *src = in + r0 * nvar;
            T *dst = out + r0 * nvar;
            bool nonfinite = false;
            if constexpr (is_int)
                clip_row(len, src, tile_lo.data(), tile_hi.data(), dst);
            else if (integer)
                nonfinite = clip_row_rounded(len, src, tile_lo.data(), tile_hi.data(), dst);
            else
                nonfinite = clip_row(len, src, tile_lo.data(), tile_hi.data(), dst);
            if constexpr (!is_int) {
                if (nonfinite) {
                    for (int64_t i = r0 * nvar; i < r1 * nvar; ++i)
                        if (!std::isfinite(in[i])) return i;
                }
            }

            // 2 - the mutated genes of the block, visited by geometric skips.
            const uint64_t end = static_cast<uint64_t>(r1) * cols;
            if constexpr (batched) {
                // Straight through the drawn batch: a call per gene to step the source cost as much
                // as the change itself.
                if (s.done()) continue;
                const uint64_t *idx = s.indices();
                const double *val = s.values(), *rg = range.data();
                const uint64_t *bit = s.bits();
                const uint64_t mg = magic, cl = cols;
                // Locals, not the captures: the compiler reloaded these through the closure after every
                // store to the matrix.
                T *const o = out;
                const double *const lw = lower, *const up = upper;
                for (int t = s.pos();;) {
                    const int c = s.count();
                    if (small) {
                        for (; t < c; ++t) {
                            const uint64_t i = idx[t];
                            if (i >= end) break;
                            const auto j = static_cast<int64_t>((static_cast<unsigned __int128>(mg * i) * cl) >> 64);
                            change_gene<kind, round, wide>(o, i, j, rg, lw, up, val[t],
                                                           kind == Mutation::Gauss ? 0 : bit[t]);
                        }
                    } else {
                        for (; t < c && idx[t] < end; ++t)
                            change_gene<kind, round, wide>(o, idx[t], column(idx[t]), rg, lw, up, val[t],
                                                           kind == Mutation::Gauss ? 0 : bit[t]);
                    }
                    if (t < c) {  // the next gene lies in a later block
                        s.skip_to(t);
                        break;
                    }
                    if (!s.skip_to(t)) break;
                    t = s.pos();
                }
            } else {
                for (; !s.done() && s.index() < end; s.next()) {
                    const uint64_t i = s.index();
                    const int64_t j = column(i);
                    // The value's draws before the sign's, for every kind.
                    const double value = kind == Mutation::Gauss ? s.normal() : s.step();
                    const uint64_t sign = kind == Mutation::Gauss ? 0 : s.bit();
                    change_gene<kind, round, wide>(out, i, j, range.data(), lower, upper, value, sign);
                }
            }
        }
        return -1;
    };
    auto with_source = [&](auto &s) -> int64_t {
        using K = Mutation;
        const bool round = integer && par.kind != Mutation::Integer;  // integer steps stay integer
        bool wide = false;
        for (int64_t j = 0; j < nvar; ++j) wide |= !std::isfinite(range[j]);
        auto go = [&](auto kind_c) {
            using Yes = std::true_type;
            using No = std::false_type;
            if (round) return wide ? run(s, kind_c, Yes{}, Yes{}) : run(s, kind_c, Yes{}, No{});
            return wide ? run(s, kind_c, No{}, Yes{}) : run(s, kind_c, No{}, No{});
        };
        switch (par.kind) {
            case K::Breeder: return go(std::integral_constant<K, K::Breeder>{});
            case K::Gauss: return go(std::integral_constant<K, K::Gauss>{});
            default: return go(std::integral_constant<K, K::Integer>{});
        }
    };
    // Drawn ahead where every gene takes the same draws (a Gaussian mutation of every gene gains
    // nothing from it: no gaps to overlap, and a normal deviate is quicker drawn where it is used).
    if (par.kind == Mutation::Gauss ? par.pm < 1.0 : par.precision == 16) {
        GenesAhead s(rng, par, n);
        return with_source(s);
    }
    GeneByGene s(rng, par, n);
    return with_source(s);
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
