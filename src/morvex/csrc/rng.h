// rng.h: the random stream of one kernel call (xoshiro256++), its conversions to floats and its deviates.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
#include <intrin.h>
#endif

// Rare paths kept out of line, so that the common case inlines into the callers' loops.
#if defined(__GNUC__)
#define MORVEX_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define MORVEX_NOINLINE __declspec(noinline)
#else
#define MORVEX_NOINLINE
#endif

namespace morvex {

// The high 64 bits of the 128-bit product a * b, by 32-bit halves: the form every compiler has.
inline uint64_t mul_hi_portable(uint64_t a, uint64_t b) {
    const uint64_t a_lo = a & 0xFFFFFFFFu, a_hi = a >> 32, b_lo = b & 0xFFFFFFFFu, b_hi = b >> 32;
    const uint64_t lo_lo = a_lo * b_lo, hi_lo = a_hi * b_lo, lo_hi = a_lo * b_hi, hi_hi = a_hi * b_hi;
    const uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;  // no overflow: < 3 * 2^32 * 2^32
    return hi_hi + (hi_lo >> 32) + (middle >> 32);
}

// The high 64 bits of a * b (the low ones are a * b itself), by the compiler's 128-bit multiply where it has one.
inline uint64_t mul_hi(uint64_t a, uint64_t b) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 u128;  // (a GCC and Clang extension, said so for -Wpedantic)
    return static_cast<uint64_t>((static_cast<u128>(a) * b) >> 64);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_ARM64))
    return __umulh(a, b);
#else
    return mul_hi_portable(a, b);
#endif
}

// The top 53 bits of w as a multiple of 2^-53: uniform in [0, 1). Bits 11-62 become the mantissa of a
// double in [1/2, 1), less 1/2 where bit 63 is clear (exact): integer and subtraction steps that loops
// over many draws compile to vector code, where vector units lack a 64-bit integer conversion.
inline double unit(uint64_t w) {
    const uint64_t bits = ((w >> 11) & 0x000FFFFFFFFFFFFFull) | 0x3FE0000000000000ull;
    const uint64_t half = ((w >> 63) - 1) & 0x3FE0000000000000ull;
    double v, h;
    std::memcpy(&v, &bits, sizeof v);
    std::memcpy(&h, &half, sizeof h);
    return v - h;
}

// As unit(), shifted up by 2^-53: uniform in (0, 1], safe to take the logarithm of.
inline double unit_pos(uint64_t w) { return static_cast<double>(static_cast<int64_t>((w >> 11) + 1)) * 0x1.0p-53; }

// One step of xoshiro256++ (Blackman & Vigna 2021) on the state s: the next 64-bit draw.
inline uint64_t xoshiro_next(uint64_t (&s)[4]) {
    const auto rotl = [](uint64_t x, int k) { return (x << k) | (x >> (64 - k)); };
    const uint64_t result = rotl(s[0] + s[3], 23) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

// xoshiro256++ (Blackman & Vigna 2021), keyed by four draws of the caller's bit generator: the same
// key gives the same results, and a call through the bit generator's function pointer per draw would
// cost more than most of the work done with the draw.
class Rng {
public:
    explicit Rng(const uint64_t (&key)[4]) {
        uint64_t any = 0;
        for (int i = 0; i < 4; ++i) any |= (s_[i] = key[i]);
        if (any == 0) s_[0] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
    }

    uint64_t u64() { return xoshiro_next(s_); }

    double uniform() { return unit(u64()); }
    double uniform_pos() { return unit_pos(u64()); }

    // Uniform integer in [0, n) without modulo bias (Lemire 2019); n >= 1.
    uint64_t below(uint64_t n) {
        const uint64_t w = u64();
        if (w * n < n) return below_rest(n, w);
        return mul_hi(w, n);
    }

    // lo + a uniform integer in [0, n) from the draw w, n = 0 standing for 2^64; a draw whose low
    // product word falls below 2^64 mod n is replaced by fresh draws of this stream (Lemire 2019).
    uint64_t bounded(uint64_t w, uint64_t n) {
        if (n == 0) return w;
        if (w * n < n) return below_rest(n, w);
        return mul_hi(w, n);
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

    // Standard normal by the ziggurat method (Marsaglia & Tsang 2000, 128 layers) from the draw u: the
    // layer takes bits 0-6, the value bits 32-63; about 98 % of the values need nothing but u.
    double normal(uint64_t u) {
        const Ziggurat &z = normal_table();
        const unsigned i = static_cast<unsigned>(u & 127u);
        const int32_t h = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
        const int64_t mag = h < 0 ? -static_cast<int64_t>(h) : h;
        if (mag < z.k[i]) return h * z.w[i];
        return normal_rest(u);
    }
    double normal() { return normal(u64()); }

    // Standard exponential by the ziggurat method (256 layers) from the draw w: the layer takes bits
    // 0-7, the value bits 11-63, so bits 8-10 stay free for the caller.
    double exponential(uint64_t w) {
        const ExpZiggurat &z = exponential_table();
        const unsigned i = static_cast<unsigned>(w & 255u);
        const uint64_t h = w >> 11;
        if (h < z.k[i]) return static_cast<double>(static_cast<int64_t>(h)) * z.w[i];
        return exponential_rest(w);
    }

private:
    // The draw w whose low product word fell under n: drawn again while that word is under 2^64 mod n.
    MORVEX_NOINLINE uint64_t below_rest(uint64_t n, uint64_t w) {
        const uint64_t threshold = (0 - n) % n;
        while (w * n < threshold) w = u64();
        return mul_hi(w, n);
    }

    struct Ziggurat {
        static constexpr double r = 3.442619855899;        // start of the tail
        static constexpr double v = 9.91256303526217e-3;   // area of each layer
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
    };

    struct ExpZiggurat {
        static constexpr double r = 7.697117470131487;     // start of the tail
        static constexpr double v = 3.949659822581572e-3;  // area of each layer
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
    };

    // Built when the library is loaded: a table built on first use tests its guard at every use.
    static const Ziggurat &normal_table() { return normal_table_; }
    static const ExpZiggurat &exponential_table() { return exponential_table_; }
    static const Ziggurat normal_table_;
    static const ExpZiggurat exponential_table_;

    // The normal from u outside its layer's rectangle: the tail beyond r or the wedge, else a fresh draw.
    MORVEX_NOINLINE double normal_rest(uint64_t u) {
        const Ziggurat &z = normal_table();
        for (;;) {
            const unsigned i = static_cast<unsigned>(u & 127u);
            const int32_t h = static_cast<int32_t>(static_cast<uint32_t>(u >> 32));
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

    // The exponential from w outside its layer's rectangle: the tail (memoryless) or the wedge, else a fresh draw.
    MORVEX_NOINLINE double exponential_rest(uint64_t w) {
        const ExpZiggurat &z = exponential_table();
        for (;;) {
            const unsigned i = static_cast<unsigned>(w & 255u);
            const uint64_t h = w >> 11;
            const double x = static_cast<double>(static_cast<int64_t>(h)) * z.w[i];
            if (h < z.k[i]) return x;
            if (i == 0) return ExpZiggurat::r - std::log(uniform_pos());
            if (z.f[i] + uniform() * (z.f[i - 1] - z.f[i]) < std::exp(-x)) return x;
            w = u64();
        }
    }

    uint64_t s_[4];
    uint64_t bits_ = 0;
    int nbits_ = 0;
};

inline const Rng::Ziggurat Rng::normal_table_;
inline const Rng::ExpZiggurat Rng::exponential_table_;

}  // namespace morvex
