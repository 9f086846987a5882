// streams.cpp: the draws of eight xoshiro256++ streams, by a plain loop and, where the compiler has
// vector extensions, in vector registers (integer operations only, so every path gives the same bits).
#include <cstring>

#include "streams.h"

namespace morvex {

void fill_streams_plain(StreamState &s, uint64_t *out, int64_t len) {
    uint64_t a[8], b[8], c[8], d[8];
    for (int l = 0; l < 8; ++l) a[l] = s[0][l], b[l] = s[1][l], c[l] = s[2][l], d[l] = s[3][l];
    for (int64_t k = 0; k < len; k += 8) {
        for (int l = 0; l < 8; ++l) {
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
    for (int l = 0; l < 8; ++l) s[0][l] = a[l], s[1][l] = b[l], s[2][l] = c[l], s[3][l] = d[l];
}

#if defined(MORVEX_VECTOR_STREAMS)

// (The four-lane vectors never cross a call: the loop is inlined into each path.)
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// The plain loop's steps on N lanes per vector, 8 / N vectors per word.
template <int N>
inline __attribute__((always_inline)) void fill_lanes(StreamState &s, uint64_t *out, int64_t len) {
    typedef uint64_t U __attribute__((vector_size(8 * N)));
    constexpr int K = 8 / N;
    U a[K], b[K], c[K], d[K];
    for (int k = 0; k < K; ++k) {
        std::memcpy(&a[k], s[0] + k * N, sizeof(U));
        std::memcpy(&b[k], s[1] + k * N, sizeof(U));
        std::memcpy(&c[k], s[2] + k * N, sizeof(U));
        std::memcpy(&d[k], s[3] + k * N, sizeof(U));
    }
    for (int64_t i = 0; i < len; i += 8) {
        for (int k = 0; k < K; ++k) {
            const U sum = a[k] + d[k];
            const U r = ((sum << 23) | (sum >> 41)) + a[k];
            std::memcpy(out + i + k * N, &r, sizeof(U));
            const U t = b[k] << 17;
            c[k] ^= a[k];
            d[k] ^= b[k];
            b[k] ^= c[k];
            a[k] ^= d[k];
            c[k] ^= t;
            d[k] = (d[k] << 45) | (d[k] >> 19);
        }
    }
    for (int k = 0; k < K; ++k) {
        std::memcpy(s[0] + k * N, &a[k], sizeof(U));
        std::memcpy(s[1] + k * N, &b[k], sizeof(U));
        std::memcpy(s[2] + k * N, &c[k], sizeof(U));
        std::memcpy(s[3] + k * N, &d[k], sizeof(U));
    }
}

}  // namespace

void fill_streams_vector(StreamState &s, uint64_t *out, int64_t len) { fill_lanes<2>(s, out, len); }

#if defined(MORVEX_AVX2_STREAMS)
__attribute__((target("avx2"))) void fill_streams_avx2(StreamState &s, uint64_t *out, int64_t len) {
    fill_lanes<4>(s, out, len);
}

bool cpu_has_avx2() {
    __builtin_cpu_init();  // (may run before the constructors that would otherwise have called it)
    return __builtin_cpu_supports("avx2");
}

namespace {
const bool has_avx2 = cpu_has_avx2();
}
#endif

void fill_streams(StreamState &s, uint64_t *out, int64_t len) {
#if defined(MORVEX_AVX2_STREAMS)
    if (has_avx2) return fill_streams_avx2(s, out, len);
#endif
    fill_streams_vector(s, out, len);
}

#else

void fill_streams(StreamState &s, uint64_t *out, int64_t len) { fill_streams_plain(s, out, len); }

#endif

}  // namespace morvex
