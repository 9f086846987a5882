// streams.h: eight xoshiro256++ streams side by side, for kernels that take a draw or two per gene.
#pragma once

#include <cstdint>

#include "rng.h"

namespace morvex {

// One stream makes its draws one after the other, each step waiting on the last; eight independent
// streams advance together, and the compiler can run their plain loops over the lanes in vector
// registers. Draw k of a fill() comes from stream k % 8.
class Streams {
public:
    static constexpr int kLanes = 8;

    // Keyed by 32 draws of rng: the four words of stream 0, then of stream 1, and so on.
    explicit Streams(Rng &rng) {
        for (int l = 0; l < kLanes; ++l) {
            uint64_t any = 0;
            for (int w = 0; w < 4; ++w) any |= s_[w][l] = rng.u64();
            if (any == 0) s_[0][l] = 0x9E3779B97F4A7C15ull;  // the one state xoshiro cannot leave
        }
    }

    // The next len draws (len rounded up to a multiple of kLanes: out needs room for them).
    void fill(uint64_t *out, int64_t len) {
        uint64_t a[kLanes], b[kLanes], c[kLanes], d[kLanes];
        for (int l = 0; l < kLanes; ++l) a[l] = s_[0][l], b[l] = s_[1][l], c[l] = s_[2][l], d[l] = s_[3][l];
        for (int64_t k = 0; k < len; k += kLanes) {
            for (int l = 0; l < kLanes; ++l) {
                const uint64_t sum = a[l] + d[l];
                out[k + l] = ((sum << 23) | (sum >> 41)) + a[l];
                const uint64_t t = b[l] << 17;
                c[l] ^= a[l];
                d[l] ^= b[l];
                b[l] ^= c[l];
                a[l] ^= d[l];
                c[l] ^= t;
                d[l] = (d[l] << 45) | (d[l] >> 19);
            }
        }
        for (int l = 0; l < kLanes; ++l) s_[0][l] = a[l], s_[1][l] = b[l], s_[2][l] = c[l], s_[3][l] = d[l];
    }

    // len rounded up to a whole step of the streams.
    static int64_t padded(int64_t len) { return (len + kLanes - 1) / kLanes * kLanes; }

private:
    uint64_t s_[4][kLanes];
};

}  // namespace morvex
