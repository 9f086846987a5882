// streams.h: eight xoshiro256++ streams side by side, for kernels that take a draw or two per gene.
#pragma once

#include <cstdint>

#include "rng.h"

namespace morvex {

// The words of the eight streams: word w of stream l at [w][l].
typedef uint64_t StreamState[4][8];

// The next len draws of the streams (len a multiple of 8), draw k from stream k % 8. Every path below
// gives the same bits; fill_streams() takes the widest one this CPU runs.
void fill_streams(StreamState &s, uint64_t *out, int64_t len);
void fill_streams_plain(StreamState &s, uint64_t *out, int64_t len);
#if defined(__GNUC__)
#define MORVEX_VECTOR_STREAMS 1
void fill_streams_vector(StreamState &s, uint64_t *out, int64_t len);  // two lanes per vector
#if defined(__x86_64__)
#define MORVEX_AVX2_STREAMS 1
bool cpu_has_avx2();
void fill_streams_avx2(StreamState &s, uint64_t *out, int64_t len);  // four lanes; only where cpu_has_avx2()
#endif
#endif

// One stream makes its draws one after the other, each step waiting on the last; eight independent
// streams advance together in vector registers.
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
    void fill(uint64_t *out, int64_t len) { fill_streams(s_, out, padded(len)); }

    // len rounded up to a whole step of the streams.
    static int64_t padded(int64_t len) { return (len + kLanes - 1) / kLanes * kLanes; }

private:
    alignas(64) StreamState s_;
};

}  // namespace morvex
