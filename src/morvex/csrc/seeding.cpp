// seeding.cpp: SeedSequence's entropy pool and PCG64 (XSL-RR) for an integer seed (see seeding.h).
#include "seeding.h"

#include "rng.h"

namespace morvex {

namespace {

constexpr uint32_t kInitA = 0x43b0d7e5u, kMultA = 0x931e8875u, kInitB = 0x8b51f9ddu, kMultB = 0x58f38dedu;
constexpr uint32_t kMixL = 0xca01f9ddu, kMixR = 0x4973f715u;
constexpr int kShift = 16;
constexpr int kPool = 4;

uint32_t hashmix(uint32_t value, uint32_t &hash) {
    value ^= hash;
    hash *= kMultA;
    value *= hash;
    return value ^ (value >> kShift);
}

uint32_t mix(uint32_t x, uint32_t y) {
    const uint32_t r = kMixL * x - kMixR * y;
    return r ^ (r >> kShift);
}

struct U128 {
    uint64_t hi, lo;
};

U128 add(U128 a, U128 b) {
    const uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo), lo};
}

U128 mul(U128 a, U128 b) { return {mul_hi(a.lo, b.lo) + a.hi * b.lo + a.lo * b.hi, a.lo * b.lo}; }

}  // namespace

void default_rng_draws(uint64_t seed, uint64_t (&out)[4]) {
    // the seed as 32-bit words, least significant first (one word for a seed below 2**32)
    uint32_t entropy[2] = {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)};
    const int words = (seed >> 32) ? 2 : 1;
    uint32_t pool[kPool];
    uint32_t hash = kInitA;
    for (int i = 0; i < kPool; ++i) pool[i] = hashmix(i < words ? entropy[i] : 0u, hash);
    for (int src = 0; src < kPool; ++src)
        for (int dst = 0; dst < kPool; ++dst)
            if (src != dst) pool[dst] = mix(pool[dst], hashmix(pool[src], hash));
    // generate_state(4, uint64): eight 32-bit words, paired low word first
    uint32_t state[8];
    uint32_t h = kInitB;
    for (int i = 0; i < 8; ++i) {
        uint32_t v = pool[i % kPool] ^ h;
        h *= kMultB;
        v *= h;
        state[i] = v ^ (v >> kShift);
    }
    uint64_t w[4];
    for (int i = 0; i < 4; ++i) w[i] = static_cast<uint64_t>(state[2 * i]) | (static_cast<uint64_t>(state[2 * i + 1]) << 32);
    // PCG64: a 128-bit LCG (in 64-bit halves) with the XSL-RR output
    const U128 mult{0x2360ED051FC65DA4ull, 0x4385DF649FCCF645ull};
    const U128 init{w[0], w[1]};
    const U128 inc{(w[2] << 1) | (w[3] >> 63), (w[3] << 1) | 1u};
    U128 s{0, 0};
    s = add(mul(s, mult), inc);
    s = add(s, init);
    s = add(mul(s, mult), inc);
    for (auto &o : out) {
        s = add(mul(s, mult), inc);
        const uint64_t x = s.hi ^ s.lo;
        const unsigned rot = static_cast<unsigned>(s.hi >> 58);
        o = (x >> rot) | (x << ((64 - rot) & 63));
    }
}

}  // namespace morvex
