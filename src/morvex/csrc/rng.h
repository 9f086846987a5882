// rng.h: draws from a NumPy bit generator (the bitgen_t behind its capsule) for the kernels.
#pragma once

#include <cmath>
#include <cstdint>

namespace morvex {

// Layout of NumPy's bitgen_t (numpy/random/bitgen.h); the capsule named
// "BitGenerator" of every numpy.random.BitGenerator points at one of these.
struct bitgen_t {
    void *state;
    uint64_t (*next_uint64)(void *st);
    uint32_t (*next_uint32)(void *st);
    double (*next_double)(void *st);
    uint64_t (*next_raw)(void *st);
};

// The random stream of one kernel call. It takes a 256-bit key from the bit generator (four 64-bit
// draws, made by keyed_rng() while holding the bit generator's lock) and expands it with xoshiro256++
// (Blackman & Vigna 2021) inline: a call through the bit generator's function pointer costs more
// than most of the work done per draw. The same generator state thus gives the same results, and
// every call advances the generator by exactly four draws.
class Rng {
public:
    explicit Rng(const uint64_t (&key)[4]) {
        uint64_t any = 0;
        for (int i = 0; i < 4; ++i) any |= (s_[i] = key[i]);
        if (any == 0) s_[0] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
    }

    uint64_t u64() {
        const uint64_t result = rotl(s_[0] + s_[3], 23) + s_[0];
        const uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }

    // Uniform in [0, 1) with 53 random bits.
    double uniform() { return static_cast<double>(u64() >> 11) * 0x1.0p-53; }

    // Uniform in (0, 1]: safe to take the logarithm of.
    double uniform_pos() { return static_cast<double>((u64() >> 11) + 1) * 0x1.0p-53; }

    // Uniform integer in [0, n) without modulo bias (Lemire 2019); n >= 1. The rare case that may
    // reject the draw is out of line, so that the common one is inlined where it is used.
    uint64_t below(uint64_t n) {
        const unsigned __int128 m = static_cast<unsigned __int128>(u64()) * n;
        if (static_cast<uint64_t>(m) < n) return below_rest(n, m);
        return static_cast<uint64_t>(m >> 64);
    }

    // One random bit, taken from a 64-bit word drawn every 64 calls.
    bool bit() {
        if (nbits_ == 0) {
            bits_ = u64();
            nbits_ = 64;
        }
        const bool b = bits_ & 1u;
        bits_ >>= 1;
        --nbits_;
        return b;
    }

    // Standard normal by the ziggurat method (Marsaglia & Tsang 2000, 128 layers): one 64-bit draw
    // for about 98 % of the values. The layer index and the value take separate bits of the draw.
    double normal() { return normal(u64()); }

    // Standard exponential by the ziggurat method (Marsaglia & Tsang 2000, 256 layers) from the
    // 64-bit draw w: the layer takes bits 0-7 and the value bits 11-63, so bits 8-10 stay free for
    // the caller. About 99 % of the values need nothing but w; the rest take further draws here.
    double exponential(uint64_t w) {
        const ExpZiggurat &z = ExpZiggurat::table();
        const unsigned i = static_cast<unsigned>(w & 255u);
        const uint64_t h = w >> 11;
        if (h < z.k[i]) return static_cast<double>(h) * z.w[i];  // inside the layer's rectangle
        return exponential_rest(w);
    }

    // Standard normal as normal(), from the 64-bit draw u; the rare values outside the layers'
    // rectangles take further draws here.
    double normal(uint64_t u) {
        const Ziggurat &z = Ziggurat::table();
        const unsigned i = static_cast<unsigned>(u & 127u);
        const int32_t h = static_cast<int32_t>(u >> 32);
        const int64_t mag = h < 0 ? -static_cast<int64_t>(h) : h;
        if (mag < z.k[i]) return h * z.w[i];
        return normal_rest(u);
    }

private:
    static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    // below(n) for a product m = u n whose low word fell under n: drawn again while that word is under
    // 2^64 mod n.
    __attribute__((noinline)) uint64_t below_rest(uint64_t n, unsigned __int128 m) {
        const uint64_t threshold = (0 - n) % n;
        while (static_cast<uint64_t>(m) < threshold) m = static_cast<unsigned __int128>(u64()) * n;
        return static_cast<uint64_t>(m >> 64);
    }

    // The exponential from w outside its layer's rectangle: the tail or the wedge of the layer, else a
    // fresh draw. Kept out of line, so that the callers' loops keep the generator in registers.
    __attribute__((noinline, cold)) double exponential_rest(uint64_t w) {
        const ExpZiggurat &z = ExpZiggurat::table();
        for (;;) {
            const unsigned i = static_cast<unsigned>(w & 255u);
            const uint64_t h = w >> 11;
            const double x = static_cast<double>(h) * z.w[i];
            if (h < z.k[i]) return x;
            if (i == 0) return ExpZiggurat::r - std::log(uniform_pos());  // the tail beyond r, memoryless
            if (z.f[i] + uniform() * (z.f[i - 1] - z.f[i]) < std::exp(-x)) return x;
            w = u64();
        }
    }

    // The normal from u outside its layer's rectangle: the tail beyond r or the wedge of the layer, else a
    // fresh draw. Kept out of line, as exponential_rest is.
    __attribute__((noinline, cold)) double normal_rest(uint64_t u) {
        const Ziggurat &z = Ziggurat::table();
        for (;;) {
            const unsigned i = static_cast<unsigned>(u & 127u);
            const int32_t h = static_cast<int32_t>(u >> 32);
            const double x = h * z.w[i];
            const int64_t mag = h < 0 ? -static_cast<int64_t>(h) : h;
            if (mag < z.k[i]) return x;
            if (i == 0) {
                double a, b;
                do {
                    a = -std::log(uniform_pos()) / Ziggurat::r;
                    b = -std::log(uniform_pos());
                } while (b + b < a * a);
                return h > 0 ? Ziggurat::r + a : -Ziggurat::r - a;
            }
            if (z.f[i] + uniform() * (z.f[i - 1] - z.f[i]) < std::exp(-0.5 * x * x)) return x;
            u = u64();
        }
    }

    // Layer tables of the exponential ziggurat, built once.
    struct ExpZiggurat {
        static constexpr double r = 7.697117470131487;       // start of the tail
        static constexpr double v = 3.949659822581572e-3;    // area of each layer
        uint64_t k[256];
        double w[256], f[256];

        ExpZiggurat() {
            const double m = 9007199254740992.0;  // 2^53: the scale of the 53-bit draw
            double d = r, t = r;
            const double q = v / std::exp(-d);
            k[0] = static_cast<uint64_t>((d / q) * m);
            k[1] = 0;
            w[0] = q / m;
            w[255] = d / m;
            f[0] = 1.0;
            f[255] = std::exp(-d);
            for (int i = 254; i >= 1; --i) {
                d = -std::log(v / d + std::exp(-d));
                k[i + 1] = static_cast<uint64_t>((d / t) * m);
                t = d;
                f[i] = std::exp(-d);
                w[i] = d / m;
            }
        }

        static const ExpZiggurat &table() { return exp_ziggurat_; }
    };

    // Layer tables of the ziggurat, built once.
    struct Ziggurat {
        static constexpr double r = 3.442619855899;  // start of the tail
        static constexpr double v = 9.91256303526217e-3;  // area of each layer
        int64_t k[128];
        double w[128], f[128];

        Ziggurat() {
            const double m = 2147483648.0;  // 2^31: the scale of the signed 32-bit draw
            double d = r, t = r;
            const double q = v / std::exp(-0.5 * d * d);
            k[0] = static_cast<int64_t>((d / q) * m);
            k[1] = 0;
            w[0] = q / m;
            w[127] = d / m;
            f[0] = 1.0;
            f[127] = std::exp(-0.5 * d * d);
            for (int i = 126; i >= 1; --i) {
                d = std::sqrt(-2.0 * std::log(v / d + std::exp(-0.5 * d * d)));
                k[i + 1] = static_cast<int64_t>((d / t) * m);
                t = d;
                f[i] = std::exp(-0.5 * d * d);
                w[i] = d / m;
            }
        }

        static const Ziggurat &table() { return ziggurat_; }
    };

    // Built when the library is loaded: a table built on first use costs a test of its guard at every
    // use, which the compiler cannot take out of a loop.
    static const ExpZiggurat exp_ziggurat_;
    static const Ziggurat ziggurat_;

    uint64_t s_[4];
    uint64_t bits_ = 0;
    int nbits_ = 0;
};

inline const Rng::ExpZiggurat Rng::exp_ziggurat_;
inline const Rng::Ziggurat Rng::ziggurat_;

// Walks the indices 0 .. n-1 that succeed in independent Bernoulli(p) trials
// by jumping over the failures: the gap to the next success is geometric, so
// the cost is one draw per success instead of one per trial.
class BernoulliSkipper {
public:
    BernoulliSkipper(Rng &rng, double p, uint64_t n) : rng_(rng), n_(n) {
        if (p >= 1.0) {
            mode_ = All;
        } else if (p <= 0.0) {
            mode_ = None;
        } else {
            mode_ = Skip;
            inv_log_q_ = 1.0 / std::log1p(-p);
        }
        next_ = 0;
        advance(true);
    }

    bool done() const { return next_ >= n_; }
    uint64_t index() const { return next_; }
    void next() { advance(false); }

private:
    void advance(bool first) {
        uint64_t step = first ? 0 : 1;
        if (mode_ == None) {
            next_ = n_;
            return;
        }
        if (mode_ == Skip) {
            const double gap = std::floor(std::log(rng_.uniform_pos()) * inv_log_q_);
            if (!(gap < static_cast<double>(n_ - next_))) {
                next_ = n_;
                return;
            }
            step += static_cast<uint64_t>(gap);
        }
        next_ += step;
    }

    enum Mode { All, None, Skip };
    Rng &rng_;
    uint64_t n_;
    uint64_t next_ = 0;
    double inv_log_q_ = 0.0;
    Mode mode_ = Skip;
};

}  // namespace morvex
